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
#include "support/requests.h"

namespace torv::testing {

// The evaluation writes its checkpoint into the working directory: a test runs in its own.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& path)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~WorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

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

// What a torv_ppl request asks for.
struct PplOptions {
  int32_t max_length = 4;
  int32_t stride = 2;
  int32_t text_data_num = 0;
  bool resume = false;
  bool clear_history = false;
  std::string testcase = "corpus";
  std::string zrm_path = "model.zrm";
};

inline PplOptions Windows(int32_t max_length, int32_t stride, int32_t text_data_num = 0) {
  PplOptions options;
  options.max_length = max_length;
  options.stride = stride;
  options.text_data_num = text_data_num;
  return options;
}

class SlidingPerplexity : public SlidingFamilies {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "work");
    in_work_ = std::make_unique<WorkingDirectory>(dir_.path() / "work");
  }
  void TearDown() override { in_work_.reset(); }

  // torv_ppl on the engine with this text; the callbacks go to answer.
  int32_t Score(SlidingEngine& engine, const std::string& text, const PplOptions& options,
                Answer& answer) {
    torv_ppl_params_s params{};
    params.resume = options.resume;
    params.text_data_num = options.text_data_num;
    params.max_length = options.max_length;
    params.stride = options.stride;
    params.ppl_testcase = options.testcase.c_str();
    params.zrm_path = options.zrm_path.c_str();
    torv_request_s request = PromptRequest(0, text.c_str());
    request.clear_history = options.clear_history;
    request.ppl = &params;
    const torv_input_s input{1, &request};
    answer.handle = engine.handle();
    return torv_ppl(engine.handle(), &input, &answer);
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

  // The result file of a run, parsed; null when there is none.
  static nlohmann::json Result(const PplOptions& options) {
    const FileBytes file = ReadBytes(options.testcase + ".ppl.json");
    return file.exists ? nlohmann::json::parse(file.bytes) : nlohmann::json();
  }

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
