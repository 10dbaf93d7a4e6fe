/*
 * Lays out a prompt for chunked prefill into a fixed key/value window. PlanPrompt checks that the
 * prompt leaves kAnswerRoom free and that whole chunks fit the window, then records the padded
 * size. PadPrompt puts padding position rows before the prompt's own, marks only the last `tokens`
 * window slots as valid keys, and builds the causal mask from these. InsertBeforeAnswerOpening
 * splices ids in just before the final kAnswerOpeningIds ids.
 */
#include "lm_model/omni_model/prompt_layout.h"

#include <algorithm>
#include <numeric>

#include "utils/log.h"

namespace torv::lm_model::omni {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "OmniModel";

// The position every padding row carries.
constexpr int32_t kPaddingPosition = 1;

}  // namespace

int32_t InsertBeforeAnswerOpening(std::vector<int32_t>& ids, const std::vector<int32_t>& block) {
  if (static_cast<int64_t>(ids.size()) < kAnswerOpeningIds) {
    TORV_LOG_ERROR(kTag, "the prompt has {} ids, fewer than the {} that open the answer",
                   ids.size(), kAnswerOpeningIds);
    return -1;
  }
  ids.insert(ids.end() - kAnswerOpeningIds, block.begin(), block.end());
  return 0;
}

int32_t PlanPrompt(int64_t tokens, int64_t chunk, int64_t cache_len, PromptPlan& plan) {
  if (tokens <= 0 || chunk <= 0 || cache_len <= 0) {
    TORV_LOG_ERROR(kTag, "a prompt of {} ids cannot run in chunks of {} over a window of {}",
                   tokens, chunk, cache_len);
    return -1;
  }
  // The count is rounded up to whole chunks. For example, 100 tokens in chunks of 32 give 4
  // chunks, 128 padded slots and 28 padding.
  const int64_t chunks = (tokens + chunk - 1) / chunk;
  // Both the prompt plus the answer room and the rounded-up chunks must fit the window.
  if (tokens > cache_len - kAnswerRoom || chunks * chunk > cache_len) {
    TORV_LOG_ERROR(kTag, "Please reduce your input length.");
    return -1;
  }
  plan = {tokens, chunk, cache_len, chunks * chunk, chunks * chunk - tokens, chunks};
  return 0;
}

int32_t PadPrompt(const PositionIds& positions, const PromptPlan& plan, PaddedPrompt& out) {
  bool fits = positions.size() == 3;
  for (const auto& axis : positions) {
    fits = fits && axis.size() == 1 && static_cast<int64_t>(axis[0].size()) == plan.tokens;
  }
  if (!fits) {
    TORV_LOG_ERROR(kTag, "the position ids are no [3][1][{}] table of the prompt", plan.tokens);
    return -1;
  }
  out.position_ids.assign(3, std::vector<std::vector<int32_t>>(1));
  for (size_t axis = 0; axis < 3; ++axis) {
    std::vector<int32_t>& row = out.position_ids[axis][0];
    // Padding comes first, so the prompt's last token fills the last padded slot.
    row.assign(plan.pad, kPaddingPosition);
    row.insert(row.end(), positions[axis][0].begin(), positions[axis][0].end());
  }
  out.key_valid.assign(plan.cache_len, false);
  // The prompt is right-aligned in the window. With a window of 512 and 100 tokens, only slots
  // 412..511 are valid keys.
  std::fill(out.key_valid.end() - plan.tokens, out.key_valid.end(), true);
  std::vector<int32_t> cache_positions(plan.cache_len);
  std::iota(cache_positions.begin(), cache_positions.end(), 0);
  return BuildCausalMask(cache_positions, out.key_valid, plan.padded, out.causal_mask);
}

}  // namespace torv::lm_model::omni
