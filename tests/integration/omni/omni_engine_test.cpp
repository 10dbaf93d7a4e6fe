// The omni model through the C interface on a random bundle: conversations of text and of an
// image answered and reset, failures of every step ending the request and leaving nothing for the
// next conversation, initialisation refusing broken resources, the window's limit, and the online
// text feed.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dnn/zr_testing.h"
#include "omni_engine.h"
#include "support/log_capture.h"
#include "support/media_files.h"
#include "torv_components/tokenizer.h"

namespace torv::testing {
namespace {

using Json = nlohmann::json;

constexpr size_t kSteps = 6;

Json Conversation(const std::string& role, const Json& items) {
  return Json::array({Message(role, items)});
}

Json AudioItem(const std::string& path) { return {{"type", "audio"}, {"audio", path}}; }
Json VideoItem(const std::string& path) {
  return {{"type", "video"}, {"video", path}, {"resized_width", 448}, {"resized_height", 448}};
}

// A WAV file of 16 kHz mono 16-bit samples whose data chunk holds no sample.
void WriteEmptyWave(const std::string& path) {
  const unsigned char header[44] = {'R', 'I', 'F',  'F',  36,  0,   0,    0,    'W', 'A', 'V',
                                    'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                                    1,   0,   0x80, 0x3e, 0,   0,   0x00, 0x7d, 0,   0,   2,
                                    0,   16,  0,    'd',  'a', 't', 'a',  0,    0,   0,   0};
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::fwrite(header, 1, sizeof(header), file), sizeof(header));
  std::fclose(file);
}

// ffmpeg inputs of a tone and of a moving test pattern.
std::string Tone(int rate, const char* seconds) {
  return std::string("-f lavfi -i sine=frequency=440:sample_rate=") + std::to_string(rate) +
         ":duration=" + seconds;
}
std::string Pattern(const char* seconds) { return PatternInput(64, 48, 4, seconds); }

class OmniEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    bundle_ = new OmniBundle(BuildOmniBundle(*dir_));
    cv::Mat picture(300, 500, CV_8UC3);
    cv::RNG(7).fill(picture, cv::RNG::UNIFORM, 0, 256);
    picture_ = new std::string(dir_->Path("noise.png"));
    cv::imwrite(*picture_, picture);
    text_conversation_ = new std::string(WriteConversation(
        *dir_, "text.json",
        Json::array({Message("system", Json::array({TextItem("Be brief.")})),
                     Message("user", Json::array({TextItem("Hello, who are you?")}))})));
    image_conversation_ = new std::string(WriteConversation(
        *dir_, "image.json",
        Json::array(
            {Message("user", Json::array({ImageItem(*picture_), TextItem("Describe it.")}))})));
    image_alone_conversation_ = new std::string(
        WriteConversation(*dir_, "image_alone.json",
                          Json::array({Message("user", Json::array({ImageItem(*picture_)}))})));
    WriteConversation(*dir_, "missing_picture.json",
                      Conversation("user", Json::array({ImageItem(dir_->Path("missing.png")),
                                                        TextItem("Describe it.")})));
    WriteConversation(*dir_, "media_token.json",
                      Conversation("user", Json::array({TextItem("What is <|image_pad|> here?")})));
    WriteConversation(*dir_, "audio_missing.json",
                      Conversation("user", Json::array({AudioItem(dir_->Path("a.wav"))})));
    MakeMediaConversations();
  }

  // Sounds and videos made by the ffmpeg command, and conversations holding them.
  static void MakeMediaConversations() {
    media_failure_ = new std::string();
    const auto make = [](const char* name, const std::string& arguments) {
      std::string failure;
      const std::string path = MakeMedia(*dir_, name, arguments, failure);
      if (!failure.empty()) *media_failure_ += failure + "\n";
      return path;
    };
    // One second mono at the encoder's rate; five seconds of stereo at 44.1 kHz (resampled, three
    // chunks); five milliseconds, shorter than the encoder's three frames.
    const std::string tone = make("tone.wav", Tone(16000, "1") + " -ac 1 -c:a pcm_s16le");
    const std::string long_tone = make("long_tone.wav", Tone(44100, "5") + " -ac 2");
    const std::string short_tone = make("short.wav", Tone(16000, "0.005") + " -c:a pcm_s16le");
    // Four frames at four a second make two sampled frames, one block; eight make two blocks,
    // more than the window holds with the prompt.
    const std::string video = make("video.mp4", Pattern("1") + kMpeg4Video);
    make("video2.mp4", Pattern("2") + kMpeg4Video);
    const std::string sounding = make("sounding.mkv", Pattern("1") + " " + Tone(16000, "1") +
                                                          kMpeg4Video + " -c:a pcm_s16le -ac 1");
    WriteEmptyWave(dir_->Path("empty.wav"));
    dir_->Write("corrupt.mp4", std::string(4096, '\x5a'));
    const auto alone = [](const Json& item) { return Conversation("user", Json::array({item})); };
    media_conversations_ = new std::vector<std::string>{
        WriteConversation(*dir_, "tone.json", alone(AudioItem(tone))),
        WriteConversation(
            *dir_, "image_tone.json",
            Conversation("user", Json::array({ImageItem(*picture_), AudioItem(long_tone)}))),
        WriteConversation(
            *dir_, "video.json",
            Conversation("user", Json::array({VideoItem(video), TextItem("What happens?")}))),
        WriteConversation(*dir_, "sounding.json", alone(VideoItem(sounding))),
        WriteConversation(
            *dir_, "sounding_tone.json",
            Conversation("user", Json::array({VideoItem(sounding), AudioItem(tone)})))};
    WriteConversation(*dir_, "long_tone.json", alone(AudioItem(long_tone)));
    WriteConversation(*dir_, "short.json", alone(AudioItem(short_tone)));
    WriteConversation(*dir_, "empty.json", alone(AudioItem(dir_->Path("empty.wav"))));
    WriteConversation(*dir_, "video2.json", alone(VideoItem(dir_->Path("video2.mp4"))));
    WriteConversation(*dir_, "corrupt.json", alone(VideoItem(dir_->Path("corrupt.mp4"))));
    WriteConversation(*dir_, "picture_as_sound.json", alone(AudioItem(*picture_)));
  }
  static void TearDownTestSuite() {
    delete media_conversations_;
    delete media_failure_;
    delete image_alone_conversation_;
    delete image_conversation_;
    delete text_conversation_;
    delete picture_;
    delete bundle_;
    delete dir_;
  }
  void TearDown() override { zr::testing::ResetFaults(); }

  // A conversation's answer on a fresh engine.
  static OmniRun FreshRun(const std::string& conversation) {
    OmniRun run;
    torv_handle_t handle = OpenOmni(*bundle_);
    EXPECT_NE(handle, nullptr);
    if (handle == nullptr) return run;
    run = RunOmni(handle, conversation, kSteps);
    torv_destroy(&handle);
    EXPECT_EQ(run.rc, 0);
    return run;
  }
  static std::vector<std::string> FreshAnswer(const std::string& conversation) {
    return FreshRun(conversation).answer.pieces;
  }

  inline static TempDir* dir_ = nullptr;
  inline static OmniBundle* bundle_ = nullptr;
  inline static std::string* picture_ = nullptr;
  inline static std::string* text_conversation_ = nullptr;
  inline static std::string* image_conversation_ = nullptr;
  inline static std::string* image_alone_conversation_ = nullptr;
  inline static std::string* media_failure_ = nullptr;
  inline static std::vector<std::string>* media_conversations_ = nullptr;
};

// Each conversation streams START, RUNNING ... FINISH with the performance figures, and a model
// reset after it answers the next conversation as a fresh engine does.
TEST_F(OmniEngineTest, ConversationsAnswerAndTheNextIsIndependent) {
  ASSERT_FALSE(HasFailure());
  const std::vector<std::string> conversations = {*text_conversation_, *image_conversation_,
                                                  *image_alone_conversation_};
  std::vector<std::vector<std::string>> fresh;
  for (const std::string& conversation : conversations) fresh.push_back(FreshAnswer(conversation));
  EXPECT_NE(fresh[0], fresh[1]) << "the picture changes nothing";
  torv_handle_t handle = OpenOmni(*bundle_);
  ASSERT_NE(handle, nullptr);
  for (const size_t i : {1, 0, 2, 1, 1}) {
    const OmniRun run = RunOmni(handle, conversations[i], kSteps);
    EXPECT_EQ(run.rc, 0);
    EXPECT_EQ(run.answer.pieces, fresh[i]) << "conversation " << i;
    ASSERT_FALSE(run.answer.states.empty());
    EXPECT_EQ(run.answer.states.front(), TORV_STATE_START);
    EXPECT_TRUE(run.answer.EndedWith(TORV_STATE_FINISH));
    EXPECT_GT(run.answer.performance.prefill_token_num, 0);
  }
  torv_destroy(&handle);
}

// Sounds, videos with and without their sound track, a sound beside a picture or a video: each
// answers on an engine that answered others before as on a fresh one, so nothing of a medium
// outlives its request.
TEST_F(OmniEngineTest, MediaConversationsAnswerAndTheNextIsIndependent) {
  ASSERT_EQ(*media_failure_, "");
  const std::vector<std::string>& conversations = *media_conversations_;
  std::vector<std::vector<std::string>> fresh;
  for (const std::string& conversation : conversations) {
    fresh.push_back(FreshAnswer(conversation));
    EXPECT_FALSE(fresh.back().empty()) << conversation;
  }
  torv_handle_t handle = OpenOmni(*bundle_);
  ASSERT_NE(handle, nullptr);
  for (const size_t i : {3, 0, 4, 2, 1, 3, 2}) {
    const OmniRun run = RunOmni(handle, conversations[i], kSteps);
    EXPECT_EQ(run.rc, 0) << conversations[i];
    EXPECT_EQ(run.answer.pieces, fresh[i]) << conversations[i];
    EXPECT_TRUE(run.answer.EndedWith(TORV_STATE_FINISH)) << conversations[i];
  }
  torv_destroy(&handle);
}

// A failure at any step ends the request; the conversation after it answers as on a fresh
// engine, and no accelerator allocation is left behind.
struct StepFailure {
  const char* name;
  std::function<void(int32_t chunks)> arm;  // armed before the failing request of so many chunks
  std::string conversation;                 // empty: the image conversation
  bool error_callback;                      // the failure comes after the answer started
  std::string message;                      // a line of the model
};

void PrintTo(const StepFailure& c, std::ostream* out) { *out << c.name; }

class StepFailureTest : public OmniEngineTest, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(StepFailureTest, EndsTheRequestAndTheNextConversationAnswersAsTheFirst) {
  ASSERT_EQ(*media_failure_, "");
  const StepFailure& c = GetParam();
  const OmniRun first = FreshRun(*image_conversation_);
  const std::vector<std::string>& fresh = first.answer.pieces;
  const auto chunks =
      static_cast<int32_t>(first.answer.performance.prefill_token_num / bundle_->options.chunk);
  ASSERT_GT(chunks, 2);
  torv_handle_t handle = OpenOmni(*bundle_);
  ASSERT_NE(handle, nullptr);
  const uint64_t live = zr::testing::ReadMemoryCounters().allocations_live;
  const std::string conversation =
      c.conversation.empty() ? *image_conversation_ : dir_->Path(c.conversation);
  {
    LogCapture log;
    c.arm(chunks);
    const OmniRun failed = RunOmni(handle, conversation, kSteps);
    zr::testing::ResetFaults();
    EXPECT_EQ(failed.rc, 1);
    EXPECT_EQ(failed.answer.EndedWith(TORV_STATE_ERROR), c.error_callback);
    EXPECT_TRUE(log.HasFragment(c.message)) << log.Dump();
  }
  const OmniRun next = RunOmni(handle, *image_conversation_, kSteps);
  EXPECT_EQ(next.rc, 0);
  EXPECT_EQ(next.answer.pieces, fresh);
  EXPECT_EQ(zr::testing::ReadMemoryCounters().allocations_live, live);
  torv_destroy(&handle);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, StepFailureTest,
    ::testing::Values(
        // Tasks in order: the vision run, the prefill's chunks, one per decode step.
        StepFailure{"VisionRun", [](int32_t) { zr::testing::FailTask(1, 10); }, "", false,
                    "VisualDnnModelInfer visual failed"},
        StepFailure{"SecondPrefillChunk", [](int32_t) { zr::testing::FailTask(3, 10); }, "", true,
                    "TextDnnModelInfer text_model_prefill failed"},
        StepFailure{"ThirdDecodeStep",
                    [](int32_t chunks) { zr::testing::FailTask(1 + chunks + 3, 10); }, "", true,
                    "TextDnnModelInfer text_model_decode failed"},
        StepFailure{"MissingPicture", [](int32_t) {}, "missing_picture.json", false,
                    "Failed to load image: "},
        StepFailure{"MediaTokenInText", [](int32_t) {}, "media_token.json", false,
                    "holds the media token <|image_pad|>"},
        StepFailure{"MissingSound", [](int32_t) {}, "audio_missing.json", false,
                    "the media file cannot be read"},
        StepFailure{"PictureAsSound", [](int32_t) {}, "picture_as_sound.json", false,
                    "has no audio stream"},
        StepFailure{"SoundWithoutSamples", [](int32_t) {}, "empty.json", false, "holds no sound"},
        StepFailure{"SoundOfTwoFrames", [](int32_t) {}, "short.json", false,
                    "too short for the audio encoder"},
        StepFailure{"CorruptVideo", [](int32_t) {}, "corrupt.json", false,
                    "Could not open video file."},
        // The long tone's second chunk; the video's second block.
        StepFailure{"SecondAudioChunk", [](int32_t) { zr::testing::FailTask(2, 10); },
                    "long_tone.json", false, "AudioDnnModelInfer audio_tower failed"},
        StepFailure{"SecondVideoBlock", [](int32_t) { zr::testing::FailTask(2, 10); },
                    "video2.json", false, "VisualDnnModelInfer visual failed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torv::testing

namespace torv::testing {
namespace {

// A bundle directory whose files link to the suite's bundle, except the one a case replaces.
class BrokenBundle {
 public:
  BrokenBundle(const OmniBundle& source, const TempDir& dir)
      : dir_(dir), root_(dir.Path("bundle")) {
    std::filesystem::create_directories(root_ + "/resources");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source.dir)) {
      if (!entry.is_regular_file()) continue;
      std::filesystem::create_symlink(
          entry.path(), root_ + "/" + std::filesystem::relative(entry.path(), source.dir).string());
    }
    bundle_ = source;
    bundle_.dir = root_;
    bundle_.text_pack = root_ + "/text.zrm";
    bundle_.vision_pack = root_ + "/vision.zrm";
    bundle_.audio_pack = root_ + "/audio.zrm";
    bundle_.embed_tokens = root_ + "/embed_tokens.bin";
    bundle_.resources = root_ + "/resources";
  }
  const OmniBundle& bundle() const { return bundle_; }
  // Replaces the link at name by a file of bytes, or removes it (nullopt).
  void Replace(const std::string& name, const std::optional<std::string>& bytes) {
    std::filesystem::remove(root_ + "/" + name);
    if (bytes) dir_.Write("bundle/" + name, *bytes);
  }
  // Links name to another file.
  void Link(const std::string& name, const std::string& target) {
    std::filesystem::remove(root_ + "/" + name);
    std::filesystem::create_symlink(target, root_ + "/" + name);
  }

 private:
  const TempDir& dir_;
  std::string root_;
  OmniBundle bundle_;
};

std::string Head(const std::string& path, int64_t drop) {
  std::string bytes = ReadFileBytes(path);
  bytes.resize(bytes.size() - static_cast<size_t>(drop));
  return bytes;
}

struct BrokenResource {
  const char* name;
  std::function<void(BrokenBundle&, const OmniBundle& good)> breakIt;
  std::string message;
};

TEST_F(OmniEngineTest, InitialisationRefusesBrokenFilesNamingThem) {
  ASSERT_FALSE(HasFailure());
  const std::string mel = bundle_->resources + "/mel_filters_t.txt";
  const BrokenResource kCases[] = {
      {"mel bank one number short",
       [&](BrokenBundle& b, const OmniBundle&) {
         std::string text = ReadFileBytes(mel);
         text.resize(text.find_last_of(' '));
         b.Replace("resources/mel_filters_t.txt", text);
       },
       "Not enough elements in file!"},
      {"mel bank missing",
       [](BrokenBundle& b, const OmniBundle&) { b.Replace("resources/mel_filters_t.txt", {}); },
       "Failed to open file: "},
      {"cosines one byte short",
       [](BrokenBundle& b, const OmniBundle& good) {
         b.Replace("resources/text_cos.bin", Head(good.resources + "/text_cos.bin", 1));
       },
       "File size mismatch. Expected bytes: 3145728, got: 3145727"},
      {"sines missing",
       [](BrokenBundle& b, const OmniBundle&) { b.Replace("resources/text_sin.bin", {}); },
       "Failed to open file: "},
      {"embedding table one value short",
       [](BrokenBundle& b, const OmniBundle& good) {
         b.Replace("embed_tokens.bin", Head(good.embed_tokens, 4));
       },
       "embed tokens init failed"},
      {"tokenizer configuration not JSON",
       [](BrokenBundle& b, const OmniBundle&) {
         b.Replace("resources/tokenizer_config.json", "{\"chat_template\": ");
       },
       "the tokenizer configuration cannot be read"},
      {"tokenizer missing",
       [](BrokenBundle& b, const OmniBundle&) { b.Replace("resources/tokenizer.json", {}); },
       "tokenizer create failed"},
      {"vision pack missing",
       [](BrokenBundle& b, const OmniBundle&) { b.Replace("vision.zrm", {}); },
       "visual model manager init failed"},
      {"audio pack in the vision's place",
       [](BrokenBundle& b, const OmniBundle& good) { b.Link("vision.zrm", good.audio_pack); },
       "get visual model name failed"},
      {"vision pack in the audio's place",
       [](BrokenBundle& b, const OmniBundle& good) { b.Link("audio.zrm", good.vision_pack); },
       "get audio model name failed"},
      {"vision pack in the text's place",
       [](BrokenBundle& b, const OmniBundle& good) { b.Link("text.zrm", good.vision_pack); },
       "text model manager init failed"},
  };
  for (const auto& c : kCases) {
    TempDir dir;
    BrokenBundle bundle(*bundle_, dir);
    c.breakIt(bundle, *bundle_);
    LogCapture log;
    torv_handle_t handle = OpenOmni(bundle.bundle());
    EXPECT_EQ(handle, nullptr) << c.name;
    if (handle != nullptr) torv_destroy(&handle);
    EXPECT_TRUE(log.HasFragment(c.message)) << c.name << "\n" << log.Dump();
  }
}

// A prompt id outside the embedding table (a token the tokenizer knows and the model does not)
// fails the request instead of reading past the table.
TEST_F(OmniEngineTest, APromptIdOutsideTheTableFailsTheRequest) {
  ASSERT_FALSE(HasFailure());
  TempDir dir;
  BrokenBundle bundle(*bundle_, dir);
  Json tokenizer = Json::parse(ReadFileBytes(bundle_->resources + "/tokenizer.json"));
  tokenizer["added_tokens"].push_back({{"id", 160000},
                                       {"content", "<|beyond|>"},
                                       {"single_word", false},
                                       {"lstrip", false},
                                       {"rstrip", false},
                                       {"normalized", false},
                                       {"special", true}});
  bundle.Replace("resources/tokenizer.json", tokenizer.dump());
  torv_handle_t handle = OpenOmni(bundle.bundle());
  ASSERT_NE(handle, nullptr);
  const std::string conversation = WriteConversation(
      dir, "beyond.json", Conversation("user", Json::array({TextItem("What is <|beyond|>?")})));
  LogCapture log;
  const OmniRun run = RunOmni(handle, conversation);
  EXPECT_EQ(run.rc, 1);
  EXPECT_TRUE(run.answer.pieces.empty());
  EXPECT_TRUE(log.HasFragment("Token ID out of range in EmbedLookup: 160000")) << log.Dump();
  EXPECT_EQ(RunOmni(handle, *text_conversation_, kSteps).answer.pieces,
            FreshAnswer(*text_conversation_));
  torv_destroy(&handle);
}

// The window holds C positions: after a prefill of P, the answer has its first token and C - P
// decode steps, then ends.
TEST(OmniWindowTest, TheAnswerEndsWhenTheWindowIsFull) {
  TempDir dir;
  OmniBundleOptions options;
  options.chunk = 32;
  options.cache = 128;
  const OmniBundle bundle = BuildOmniBundle(dir, options);
  ASSERT_FALSE(::testing::Test::HasFailure());
  torv_handle_t handle = OpenOmni(bundle);
  ASSERT_NE(handle, nullptr);
  const std::string conversation = WriteConversation(
      dir, "text.json",
      Conversation("user", Json::array({TextItem("Tell me a long story about the sea.")})));
  LogCapture log;
  const OmniRun run = RunOmni(handle, conversation);
  torv_destroy(&handle);
  EXPECT_EQ(run.rc, 0);
  EXPECT_TRUE(run.answer.EndedWith(TORV_STATE_FINISH));
  const int64_t padded = run.answer.performance.prefill_token_num;
  EXPECT_GT(padded, 0);
  EXPECT_EQ(static_cast<int64_t>(run.answer.pieces.size()), 1 + 128 - padded);
  EXPECT_TRUE(log.HasFragment("已达到token数量上限")) << log.Dump();
}

// Online mode: the fed texts make the conversation, answered as the same conversation from a
// file; a request without a text feed of its turn fails; media feeds and text feeds outside
// online mode are refused.
TEST_F(OmniEngineTest, OnlineModeAnswersTheFedTextAndRefusesLateOrOfflineFeeds) {
  ASSERT_FALSE(HasFailure());
  const std::vector<std::string> from_file = FreshAnswer(*text_conversation_);
  torv_handle_t handle = OpenOmni(*bundle_, true);
  ASSERT_NE(handle, nullptr);
  for (int turn = 0; turn < 2; ++turn) {
    ASSERT_EQ(torv_omni_feed_text_online(handle, "Be brief.", "Hello, who are you?"), 0);
    const OmniRun run = RunOmni(handle, "", kSteps);
    EXPECT_EQ(run.rc, 0);
    EXPECT_EQ(run.answer.pieces, from_file) << "turn " << turn;
  }
  {
    LogCapture log;
    const OmniRun unfed = RunOmni(handle, "");
    EXPECT_EQ(unfed.rc, 1);
    EXPECT_TRUE(unfed.answer.pieces.empty());
    EXPECT_TRUE(log.HasFragment("no text was fed for this turn")) << log.Dump();
  }
  const std::vector<uint8_t> plane(64 * 64 * 3 / 2, 128);
  torv_video_frame_s frame{};
  frame.y_data = plane.data();
  frame.uv_data = plane.data() + 64 * 64;
  frame.width = 64;
  frame.height = 64;
  const std::vector<float> samples(1600, 0.0f);
  {
    // Media fed after the text are not in the turn the text built: answering the text alone
    // would drop them without a word.
    ASSERT_EQ(torv_omni_feed_text_online(handle, "Be brief.", "Hello, who are you?"), 0);
    ASSERT_EQ(torv_omni_feed_video_online(handle, &frame), 0);
    LogCapture log;
    const OmniRun late = RunOmni(handle, "");
    EXPECT_EQ(late.rc, 1);
    EXPECT_TRUE(log.HasFragment("video frames were fed after the text")) << log.Dump();
    EXPECT_EQ(torv_omni_feed_audio_online(handle, samples.data(), -1), 1);
  }
  {
    // A feed of no samples leaves a sound item without a sound: it fails when it is answered.
    ASSERT_EQ(torv_omni_feed_audio_online(handle, samples.data(), 0), 0);
    ASSERT_EQ(torv_omni_feed_text_online(handle, "Listen.", ""), 0);
    LogCapture log;
    EXPECT_EQ(RunOmni(handle, "").rc, 1);
    EXPECT_TRUE(log.HasFragment("an audio clip of 0 samples has no features")) << log.Dump();
  }
  // The failed turn's frames went with it.
  ASSERT_EQ(torv_omni_feed_text_online(handle, "Be brief.", "Hello, who are you?"), 0);
  EXPECT_EQ(RunOmni(handle, "", kSteps).answer.pieces, from_file);
  torv_destroy(&handle);

  handle = OpenOmni(*bundle_, false);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(torv_omni_feed_text_online(handle, "Be brief.", "Hello"), 1);
  EXPECT_EQ(torv_omni_feed_video_online(handle, &frame), 1);
  EXPECT_EQ(torv_omni_feed_audio_online(handle, samples.data(), 1600), 1);
  torv_destroy(&handle);
}

}  // namespace
}  // namespace torv::testing
