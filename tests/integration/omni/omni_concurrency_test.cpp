// Two omni engines answer conversations with sound at once, one thread each: the audio front
// ends plan their transforms and run their encoders side by side, and each answer is the one it
// gives alone. The thread sanitizer build runs it.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "omni_engine.h"
#include "support/media_files.h"

namespace torv::testing {
namespace {

constexpr size_t kSteps = 4;

TEST(OmniConcurrency, TwoEnginesWithSoundAnswerAsAlone) {
  TempDir dir;
  const OmniBundle bundle = BuildOmniBundle(dir);
  std::array<std::string, 2> conversations;
  for (size_t i = 0; i < conversations.size(); ++i) {
    std::string failure;
    const std::string tone =
        MakeMedia(dir, "tone" + std::to_string(i) + ".wav",
                  "-f lavfi -i sine=frequency=" + std::to_string(300 + 200 * i) +
                      ":sample_rate=16000:duration=" + std::to_string(1 + i) + " -c:a pcm_s16le",
                  failure);
    ASSERT_EQ(failure, "");
    conversations[i] = WriteConversation(
        dir, "tone" + std::to_string(i) + ".json",
        nlohmann::json::array(
            {Message("user", nlohmann::json::array({{{"type", "audio"}, {"audio", tone}}}))}));
  }
  std::array<torv_handle_t, 2> handles{OpenOmni(bundle), OpenOmni(bundle)};
  ASSERT_NE(handles[0], nullptr);
  ASSERT_NE(handles[1], nullptr);
  std::array<OmniRun, 2> alone;
  for (size_t i = 0; i < handles.size(); ++i) {
    alone[i] = RunOmni(handles[i], conversations[i], kSteps);
    ASSERT_EQ(alone[i].rc, 0);
  }
  std::array<OmniRun, 2> together;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < handles.size(); ++i) {
    threads.emplace_back([&, i] { together[i] = RunOmni(handles[i], conversations[i], kSteps); });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < handles.size(); ++i) {
    EXPECT_EQ(together[i].rc, 0) << "engine " << i;
    EXPECT_EQ(together[i].answer.pieces, alone[i].answer.pieces) << "engine " << i;
    torv_destroy(&handles[i]);
  }
}

}  // namespace
}  // namespace torv::testing
