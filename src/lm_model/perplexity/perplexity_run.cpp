/*
 * Computes sliding-window perplexity of a token sequence and reports it. Start checks the
 * parameters and, when resuming, replaces state_ from the checkpoint file. Run then walks windows
 * of max_length tokens that advance by stride, scores each through PerplexityWindows, and adds the
 * scored count and weighted loss to state_. It writes a checkpoint after every window but the
 * last. Finish turns the running sum into average negative log-likelihood and perplexity and
 * writes the result file. Start must run first, because Run trusts the state it leaves.
 */
#include "lm_model/perplexity/perplexity_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "lm_model/perplexity/cross_entropy.h"
#include "lm_model/perplexity/progress_bar.h"

namespace torv::lm_model {
namespace {

TORV_LOG_FILE_INIT();

}  // namespace

PerplexityRun::PerplexityRun(const torv_ppl_params_s& params, const TorvLogTag& tag,
                             PerplexityStyle style, int64_t cache_len, int64_t chunk, int64_t vocab)
    : params_(params),
      tag_(tag),
      style_(style),
      cache_len_(cache_len),
      chunk_(chunk),
      vocab_(vocab) {
  // state_ starts from the parameters so that a fresh run checkpoints and reports them. A resumed
  // checkpoint replaces this state in Start.
  state_.text_data_num = params.text_data_num;
  state_.max_length = params.max_length;
  state_.stride = params.stride;
}

int32_t PerplexityRun::Start() {
  if (params_.resume) {
    std::cout << "加载 ppl_ckpt.json 恢复测试" << std::endl;
    std::string why;
    // Every status but kLoaded logs and returns -1. A resume that fails never falls back to a
    // fresh run.
    switch (ReadCheckpoint(kCheckpointFile, params_, state_, why)) {
      case CheckpointStatus::kLoaded: break;
      case CheckpointStatus::kCannotOpen:
        TORV_LOG_ERROR_AS(tag_, "{}", why);
        TORV_LOG_ERROR_AS(tag_, "无法打开ppl_ckpt.json");
        return -1;
      case CheckpointStatus::kNotJson:
        TORV_LOG_ERROR_AS(tag_, "{}", why);
        TORV_LOG_ERROR_AS(tag_, "ppl_ckpt.json解析失败");
        return -1;
      case CheckpointStatus::kParametersDiffer:
        TORV_LOG_ERROR_AS(tag_,
                          "ppl_ckpt.json记录参数和设定参数不一致 请检查text_data_num max_length "
                          "stride是否和中断前相同");
        return -1;
      case CheckpointStatus::kMalformed:
        TORV_LOG_ERROR_AS(tag_, "ppl_ckpt.json cannot be resumed from: {}", why);
        return -1;
    }
  }
  // Zero is refused as well as negatives. A stride of zero would never move begin_loc, so the loop
  // in Run would not end.
  if (params_.max_length < 1 || params_.stride < 1) {
    TORV_LOG_ERROR_AS(tag_, "max_length 和 stride 值非法 必须为非负数");
    return -1;
  }
  // The window must be strictly shorter than the cache: with a cache of 1024, max_length may be at
  // most 1023.
  if (params_.max_length >= cache_len_) {
    TORV_LOG_ERROR_AS(tag_, "max_length 非法 必须小于 kv cache 长度");
    return -1;
  }
  return 0;
}

// Below 1, the whole text is used. Otherwise the first text_data_num characters are kept, clipped
// to the text: 5000 on a 3000-character text keeps all 3000.
std::string PerplexityRun::Text(const std::string& text) const {
  if (params_.text_data_num < 1) {
    std::cout << "使用完整文本评测" << std::endl;
    return text;
  }
  return text.substr(0, std::min(static_cast<size_t>(params_.text_data_num), text.size()));
}

// Positions from a checkpoint of a longer text could start the loop past the end or mix foreign
// totals into this one, so both must be at most n.
bool PerplexityRun::ResumedStateFits(int64_t n) const {
  if (state_.prev_end_loc <= n && state_.n_tokens <= n) return true;
  TORV_LOG_ERROR_AS(tag_,
                    "ppl_ckpt.json does not belong to this text of {} tokens: it has scored {} "
                    "tokens up to token {}",
                    n, state_.n_tokens, state_.prev_end_loc);
  return false;
}

int32_t PerplexityRun::Run(const std::vector<int32_t>& ids, PerplexityWindows& windows) {
  const auto n = static_cast<int64_t>(ids.size());
  if (!ResumedStateFits(n)) return -1;
  // Rounds max_length up to whole chunks; max_length 1000 with chunk 128 gives 8 × 128 = 1024
  // rows. The buffer is allocated once and reused by every window.
  const int64_t rows = (params_.max_length + chunk_ - 1) / chunk_ * chunk_;
  std::vector<std::vector<double>> logits(static_cast<size_t>(rows),
                                          std::vector<double>(static_cast<size_t>(vocab_), 0.0));
  std::vector<int32_t> labels;
  int64_t windows_scored = 0;
  while (state_.begin_loc < n) {
    const int64_t begin = state_.begin_loc;
    if (style_.bar_before_window) {
      PrintProgressBar(static_cast<int>(begin + params_.stride), static_cast<int>(n));
    }
    // The last window is clipped to n and can be shorter than max_length.
    const int64_t end = std::min<int64_t>(begin + params_.max_length, n);
    const std::vector<int32_t> window(ids.begin() + begin, ids.begin() + end);
    const auto length = static_cast<size_t>(end - begin);
    // The tokens the previous window scored are not scored again.
    labels = window;
    // Counts the leading tokens the previous window already covered, kept within the window. With
    // max_length 1024 and stride 512, the window at 512 has prev_end_loc 1024, so its first 512
    // labels are ignored.
    const int64_t overlap = std::clamp<int64_t>(state_.prev_end_loc - begin, 0, end - begin);
    std::fill_n(labels.begin(), overlap, kIgnoredLabel);
    // windows_scored counts only this call. A resumed run whose first window fails therefore
    // returns -1 even though state_ holds earlier totals.
    if (windows.Run(window, logits) != 0) {
      // The result covers the windows before; with none, there is nothing to report.
      if (style_.failed_window_ends_run && windows_scored > 0) break;
      if (style_.failed_window_ends_run) {
        TORV_LOG_ERROR_AS(
            tag_, "the window of tokens {}..{} could not be scored and none before it", begin, end);
      }
      return -1;
    }
    ++windows_scored;
    // The window's last token has nothing after it to predict, so length - 1 rows are scored, with
    // labels read from index 1.
    const size_t scored_rows = length - 1;
    const double loss = ComputeCrossEntropyLoss(logits, windows.FirstRow(length), labels, 1,
                                                scored_rows, windows.Grid());
    if (style_.bar_before_window) TORV_LOG_DEBUG("", "loss: '{:.5f}'\n", loss);
    // Weighting the window's loss by its count of scored labels keeps nll_sum a per-token sum.
    // Heavily overlapped windows therefore count less.
    const size_t scored = ScoredLabels(labels, 1, scored_rows);
    if (scored > 0) {
      state_.n_tokens += static_cast<int32_t>(scored);
      state_.nll_sum += static_cast<double>(scored) * loss;
    }
    // The window that reaches the end leaves the loop before begin_loc moves, so no checkpoint
    // records it.
    if (begin + params_.max_length >= n) break;
    windows.Reset();
    // Both positions are updated before the checkpoint, so a resume starts at the next window with
    // the right overlap.
    state_.prev_end_loc = static_cast<int32_t>(end);
    state_.begin_loc = static_cast<int32_t>(begin + params_.stride);
    // A checkpoint that cannot be written costs only the chance to resume.
    WriteCheckpoint(kCheckpointFile, state_);
    if (!style_.bar_before_window) {
      PrintProgressBar(state_.begin_loc + params_.stride, static_cast<int>(n), loss);
    }
  }
  return Finish(n);
}

int32_t PerplexityRun::Finish(int64_t n) {
  const double average = state_.nll_sum / static_cast<double>(state_.n_tokens);
  const double perplexity = std::exp(average);
  if (style_.bar_before_window) PrintProgressBar(static_cast<int>(n), static_cast<int>(n));
  std::cout << "\nAverage Negative Log-Likelihood: " << average << std::endl;
  std::cout << "Perplexity: " << perplexity << std::endl;
  if (!style_.bar_before_window) {
    PrintProgressBar(static_cast<int>(n), static_cast<int>(n), perplexity);
  }
  // A null testcase name leaves the suffix alone as the path.
  const std::string path =
      std::string(params_.ppl_testcase != nullptr ? params_.ppl_testcase : "") + kResultSuffix;
  // The reported parameters are those held in state_, which after a resume come from the
  // checkpoint.
  torv_ppl_params_s in_force = params_;
  in_force.text_data_num = state_.text_data_num;
  in_force.max_length = state_.max_length;
  in_force.stride = state_.stride;
  if (!WriteResult(path, in_force, average, perplexity)) {
    TORV_LOG_ERROR_AS(tag_, "无法创建ppl计算结果json文件");
    return -1;
  }
  return 0;
}

}  // namespace torv::lm_model
