/*
 * Reads and writes the JSON files of a perplexity run. One is a checkpoint of the run's parameters
 * with its running token count, positions and negative log-likelihood sum. The other is a result
 * file with the parameters, average NLL and perplexity. ReadCheckpoint accepts a checkpoint only
 * if its text_data_num, max_length and stride equal the requested ones, and it reports each
 * outcome as a CheckpointStatus, with a reason in why. Both writers share one pretty printer over
 * ordered JSON, so keys appear in the order they are set.
 */
#include "lm_model/perplexity/perplexity_files.h"

#include <cmath>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/regular_file.h"

namespace torv::lm_model {
namespace {

using Json = nlohmann::ordered_json;

// A checkpoint is a few hundred bytes; anything much larger is not one.
constexpr uint64_t kMaxCheckpointBytes = 1 << 16;
constexpr int kIndent = 4;

// The pretty print both files share. Texts that are not UTF-8 (a path of the caller's) are kept
// with their bad bytes replaced rather than failing the write.
bool WriteJson(const std::string& path, const Json& document) {
  std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!file.is_open()) return false;
  file << document.dump(kIndent, ' ', false, Json::error_handler_t::replace);
  file.close();
  // close flushes the stream, so a write error at the flush still shows in fail().
  return !file.fail();
}

// The value at key as an int32 in [0, INT32_MAX]; false when missing or of another kind.
bool Count(const nlohmann::json& document, const char* key, int32_t& out) {
  const auto it = document.find(key);
  // Values written as floats, such as 3.0, are not integers here and are refused.
  if (it == document.end() || !it->is_number_integer()) return false;
  const auto value = it->get<int64_t>();
  // Negative or oversized values are refused rather than wrapped to int32.
  if (value < 0 || value > std::numeric_limits<int32_t>::max()) return false;
  out = static_cast<int32_t>(value);
  return true;
}

bool SameParameter(const nlohmann::json& document, const char* key, int32_t requested) {
  const auto it = document.find(key);
  // Kind and value must both match: a stored 512 matches a requested 512, a stored "512" does not.
  return it != document.end() && it->is_number_integer() && it->get<int64_t>() == requested;
}

}  // namespace

bool WriteCheckpoint(const std::string& path, const PerplexityCheckpoint& checkpoint) {
  Json document;
  document["text_data_num"] = checkpoint.text_data_num;
  document["max_length"] = checkpoint.max_length;
  document["stride"] = checkpoint.stride;
  document["n_tokens"] = checkpoint.n_tokens;
  document["prev_end_loc"] = checkpoint.prev_end_loc;
  document["begin_loc"] = checkpoint.begin_loc;
  document["nll_sum"] = checkpoint.nll_sum;
  return WriteJson(path, document);
}

CheckpointStatus ReadCheckpoint(const std::string& path, const torv_ppl_params_s& params,
                                PerplexityCheckpoint& checkpoint, std::string& why) {
  std::string text;
  // Files over kMaxCheckpointBytes are rejected here along with unreadable ones.
  if (!common::ReadRegularFile(path, text, why, kMaxCheckpointBytes)) {
    return CheckpointStatus::kCannotOpen;
  }
  nlohmann::json document;
  // Valid JSON that is not an object, such as an array, is also kNotJson.
  if (!common::ParseJson(text, document, why) || !document.is_object()) {
    return CheckpointStatus::kNotJson;
  }
  // Parameters are checked before the counts, so a checkpoint from another run reports
  // kParametersDiffer even if its counts are malformed.
  if (!SameParameter(document, "text_data_num", params.text_data_num) ||
      !SameParameter(document, "max_length", params.max_length) ||
      !SameParameter(document, "stride", params.stride)) {
    return CheckpointStatus::kParametersDiffer;
  }
  PerplexityCheckpoint read;
  // Taken from params, which were just shown to equal the stored values.
  read.text_data_num = params.text_data_num;
  read.max_length = params.max_length;
  read.stride = params.stride;
  const auto sum = document.find("nll_sum");
  if (!Count(document, "n_tokens", read.n_tokens) ||
      !Count(document, "prev_end_loc", read.prev_end_loc) ||
      !Count(document, "begin_loc", read.begin_loc) || sum == document.end() || !sum->is_number()) {
    why = "n_tokens, prev_end_loc and begin_loc must be counts, nll_sum a number";
    return CheckpointStatus::kMalformed;
  }
  // nll_sum may be any JSON number, integers included.
  read.nll_sum = sum->get<double>();
  if (!std::isfinite(read.nll_sum) || read.nll_sum < 0) {
    why = "nll_sum is not a finite, non-negative sum";
    return CheckpointStatus::kMalformed;
  }
  // checkpoint changes only here; every other status leaves its earlier contents.
  checkpoint = read;
  return CheckpointStatus::kLoaded;
}

bool WriteResult(const std::string& path, const torv_ppl_params_s& params, double average_nll,
                 double perplexity) {
  Json parameters;
  // Null paths are written as empty strings.
  parameters["zrm_path"] = params.zrm_path != nullptr ? params.zrm_path : "";
  parameters["ppl_testcase"] = params.ppl_testcase != nullptr ? params.ppl_testcase : "";
  parameters["text_data_num"] = params.text_data_num;
  parameters["max_length"] = params.max_length;
  parameters["stride"] = params.stride;
  Json document;
  document["PPL Parameters"] = parameters;
  document["Average Negative Log-Likelihood"] = average_nll;
  document["Perplexity"] = perplexity;
  return WriteJson(path, document);
}

}  // namespace torv::lm_model
