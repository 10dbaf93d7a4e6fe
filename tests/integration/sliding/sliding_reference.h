// The oracles of the sliding-cache tests beside the NumPy reference's greedy choices: how far the
// engine may lie from the reference and Python's Jinja2 for DeepSeek's chat template.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "sliding_tokenizers.h"
#include "support/language_model_reference.h"
#include "support/reference_files.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace torv::testing {

// How far the engine's float logits may lie from the float64 reference's: float32 arithmetic
// (the decoder kind's own oracles hold it to 2e-5), plus the rounding of float16 caches (up to
// 3.4e-3 seen there, 5e-3 allowed).
inline constexpr double kFloat32Error = 2e-5;
inline constexpr double kFloat16CacheError = 5e-3;

inline double ArithmeticError(const std::string& cache_type) {
  return cache_type == "float16" ? kFloat16CacheError : kFloat32Error;
}

// The engine takes the largest of its stored logits, each its float value (off by up to the
// arithmetic error e) rounded to the logits' step s: it may take token c over the reference's
// greedy b only when l(b) - l(c) <= s + 2e. Closer candidates are a tie it may break either way.
inline double GreedyTolerance(double logits_step, const std::string& cache_type) {
  return logits_step + 2 * ArithmeticError(cache_type);
}

// The text DeepSeek's chat template renders for a request (system or user may be null), as
// Python's Jinja2 renders it with DeepSeek's markers.
inline std::string RenderDeepSeekChat(const TempDir& dir, const std::string& chat_template,
                                      const char* system, const char* user) {
  nlohmann::json messages = nlohmann::json::array();
  if (system != nullptr) messages.push_back({{"role", "system"}, {"content", system}});
  if (user != nullptr) messages.push_back({{"role", "user"}, {"content", user}});
  const nlohmann::json cases = nlohmann::json::array({{{"template", chat_template},
                                                       {"messages", messages},
                                                       {"add_generation_prompt", user != nullptr},
                                                       {"bos_token", kDeepSeekBeginText},
                                                       {"eos_token", kDeepSeekEndText}}});
  const std::string input = dir.Write("chat_case.json", cases.dump()).string();
  const CommandResult result =
      RunCommand(std::string(TORV_REFERENCE_PYTHON) + " " +
                 ReferencePath("render_chat_template.py") + " < " + ShellQuote(input));
  EXPECT_EQ(result.exit_code, 0) << result.out;
  if (result.exit_code != 0) return {};
  const nlohmann::json rendered = nlohmann::json::parse(result.out).at(0);
  EXPECT_TRUE(rendered.at("ok").get<bool>()) << rendered.dump();
  return rendered.value("prompt", "");
}

}  // namespace torv::testing
