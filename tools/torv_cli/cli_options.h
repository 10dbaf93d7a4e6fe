// Command line of torv-cli.
#pragma once

#include <torv.h>

#include <cstdint>
#include <string>

namespace torv_cli {

// params points into this record's strings: keep one Options and do not copy it.
struct Options {
  bool help = false;
  bool self_check = false;
  bool interactive = false;
  torv_common_params_s params{};  // model, paths and sampling
  std::string zrm_path;           // storage behind params' pointers
  std::string tokenizer_path;
  std::string config_path;
  std::string prompt;  // one-shot prompt; empty: read standard input
  bool prompt_given = false;
  std::string system_prompt;    // DeepSeek's chat-template road
  std::string chat_template;    // template text (read from --chat-template-file)
  std::string image_path;       // InternVL: ask about this image
  std::string omni_dir;         // omni: the bundle directory (packs, table, resources/)
  std::string omni_paths[4];    // storage behind params' omni pointers
  std::string conversation;     // omni: the conversation file of the request
  std::string online_video;     // omni online demo: the video whose frames and sound are fed
  int32_t max_new_tokens = -1;  // -1: until the end token
  int32_t backend = TORV_BACKEND_DEFAULT;
  bool quiet = false;  // no performance line
  // Perplexity of the text in ppl_corpus instead of an answer.
  std::string ppl_corpus;
  torv_ppl_params_s ppl{false, 0, 256, 100, nullptr, nullptr};  // strings point into the above
};

// Fills options from argv; false (after printing the reason to standard error) on bad usage.
bool ParseOptions(int argc, char** argv, Options& options);

void PrintUsage();

}  // namespace torv_cli
