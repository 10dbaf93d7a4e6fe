// The perplexity road of the sliding-cache models through torv_ppl: requests, the files a run
// leaves in the working directory, and the engine's own logits of each window for the reference.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "family_roads.h"
#include "support/npy.h"
#include "support/perplexity_request.h"
#include "support/requests.h"
#include "support/working_directory.h"

namespace torv::testing {

// The bytes of a file, and whether it was there (as a regular file).
struct FileBytes {
  bool exists = false;
  std::string bytes;
};

inline FileBytes ReadBytes(const std::filesystem::path& path) {
  if (!std::filesystem::is_regular_file(path)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return {true, std::string(std::istreambuf_iterator<char>(in), {})};
}

// Replaces the file with these bytes.
inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline constexpr const char* kCheckpoint = "ppl_ckpt.json";

// Ten ids behind DeepSeek's begin id: every digit is one id.
inline const std::string kNineDigits = "123456789";

class SlidingPerplexity : public SlidingFamilies {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "work");
    in_work_ = std::make_unique<WorkingDirectory>(dir_.path() / "work");
  }
  void TearDown() override { in_work_.reset(); }

  int32_t Score(SlidingEngine& engine, const std::string& text, const PplOptions& options,
                Answer& answer) {
    return ScoreText(engine.handle(), text, options, answer);
  }

  // The ids the family scores for this text: DeepSeek's begin id and the text's ids, InternLM's
  // "<s>" and the text in its ChatML wrap; of the first text_data_num bytes when that is positive.
  std::vector<int32_t> ScoredIds(torv_model_type_e type, const std::string& text,
                                 int32_t text_data_num) {
    std::string scored = type == TORV_MODEL_DEEPSEEK ? text : "<s>" + ChatMlWrapped(text);
    if (text_data_num > 0) scored = scored.substr(0, static_cast<size_t>(text_data_num));
    std::vector<int32_t> ids = TokenizerOf(type).Encode(scored);
    if (type == TORV_MODEL_DEEPSEEK) ids.insert(ids.begin(), kDeepSeekBegin);
    return ids;
  }

  static nlohmann::json Result(const PplOptions& options) { return ReadPplResult(options); }

  // Runs each window on the engine's model as the evaluation does, from empty caches, and writes
  // the logits that follow each of its tokens, the int16 values of the logits output read with
  // their scale, to dir/window_<w>.npy for the reference. Returns dir.
  std::string WriteEngineLogits(lm_model::SlidingModel& model, const std::vector<int32_t>& ids,
                                const nlohmann::json& windows, const std::string& dir) {
    std::filesystem::create_directories(dir);
    utils::InferParam param;
    param.backends = {utils::kBackendDefault};
    const auto chunk = static_cast<size_t>(model.metadata_.chunk_size_);
    const auto vocab = static_cast<size_t>(model.metadata_.vocab_size_);
    for (size_t w = 0; w < windows.size(); ++w) {
      const auto begin = windows[w][0].get<size_t>();
      const auto end = windows[w][1].get<size_t>();
      const std::vector<int32_t> window(ids.begin() + static_cast<std::ptrdiff_t>(begin),
                                        ids.begin() + static_cast<std::ptrdiff_t>(end));
      const size_t padded = (window.size() + chunk - 1) / chunk * chunk;
      std::vector<std::vector<double>> rows(padded, std::vector<double>(vocab));
      EXPECT_EQ(model.Reset(), 0);
      EXPECT_EQ(model.DoPrefillPplImpl(window, rows, param), 0) << "window " << w;
      // The last chunk's rows are still in the logits output: those of the window's tokens are
      // its int16 values read with the scale.
      const zrDNNTensor& output = (*model.pack_models().prefill_outputs)[0];
      const auto* stored = static_cast<const int16_t*>(output.mem.virt_addr);
      const size_t last_chunk = padded - chunk;
      for (size_t row = std::max(last_chunk, padded - window.size()); row < padded; ++row) {
        for (size_t column = 0; column < vocab; ++column) {
          const int16_t value = stored[(row - last_chunk) * vocab + column];
          if (rows[row][column] != value * static_cast<double>(model.logits_scale())) {
            ADD_FAILURE() << "window " << w << " row " << row << " column " << column
                          << " is not the int16 logit " << value << " read with the scale";
            return dir;
          }
        }
      }
      std::vector<double> values;
      for (size_t k = 0; k < window.size(); ++k) {
        const std::vector<double>& row = rows[padded - window.size() + k];
        values.insert(values.end(), row.begin(), row.end());
      }
      EXPECT_TRUE(WriteNpy<double>(
          dir + "/window_" + std::to_string(w) + ".npy",
          {static_cast<int64_t>(window.size()), static_cast<int64_t>(vocab)}, values));
    }
    return dir;
  }

 private:
  std::unique_ptr<WorkingDirectory> in_work_;
};

}  // namespace torv::testing
