// torv-cli: the engine from the command line. A client of the public C interface; the omni online
// demo decodes its video with the library's media pieces (torv_media), not with the engine.
#include <torv.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "cli_options.h"
#include "file_text.h"
#include "online_feeds.h"
#include "session.h"

namespace {

struct ModelTypeName {
  torv_model_type_e type;
  const char* name;
};

constexpr ModelTypeName kModelTypes[] = {
    {TORV_MODEL_INTERNVL, "internvl"}, {TORV_MODEL_DEEPSEEK, "deepseek"}, {TORV_MODEL_QWEN, "qwen"},
    {TORV_MODEL_RESERVED, "reserved"}, {TORV_MODEL_INTERNLM, "internlm"}, {TORV_MODEL_OMNI, "omni"},
};

// Goes once through the life of a handle: the reserved model type must be refused at
// initialisation and the handle must still be released cleanly.
int SelfCheck() {
  std::printf("torv %s\n", TORV_VERSION_STRING);
  std::printf("model types:\n");
  for (const auto& model : kModelTypes) std::printf("  %d %s\n", model.type, model.name);

  torv_common_params_s params = torv_create_default_param();
  if (params.model_type != TORV_MODEL_DEEPSEEK || params.top_k != 10) {
    std::fprintf(stderr, "self-check: unexpected default parameters\n");
    return 1;
  }
  params.model_type = TORV_MODEL_RESERVED;
  torv_handle_t handle = nullptr;
  const int32_t init_rc = torv_init(&params, nullptr, &handle);
  const int32_t destroy_rc = torv_destroy(&handle);
  if (init_rc != 1 || destroy_rc != 0 || handle != nullptr) {
    std::fprintf(stderr, "self-check: handle life cycle failed (init %d, destroy %d)\n", init_rc,
                 destroy_rc);
    return 1;
  }
  std::printf("self-check: ok\n");
  return 0;
}

// Reads whole standard input as one prompt.
std::string ReadStandardInput() {
  std::string text;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), stdin)) > 0) text.append(buffer, n);
  return text;
}

// A chat: every line is a turn of one conversation; /reset starts a new one.
int Chat(torv_cli::Session& session) {
  bool clear_history = false;
  std::string line;
  for (;;) {
    std::fputs("> ", stdout);
    std::fflush(stdout);
    if (!std::getline(std::cin, line) || torv_cli::Session::TakeInterrupt()) break;
    if (line == "/quit") break;
    if (line == "/reset") {
      clear_history = true;
      std::fputs("(new conversation)\n", stdout);
      continue;
    }
    if (line.empty()) continue;
    // A conversation grows until the model's window is full; then every turn fails until a reset.
    if (!session.Ask(line, clear_history)) {
      std::fputs(
          "(the turn failed; when the conversation has filled the model's window, /reset "
          "starts a new one)\n",
          stdout);
    }
    clear_history = false;
  }
  std::fputs("\n", stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  torv_cli::Options options;
  if (!torv_cli::ParseOptions(argc, argv, options)) return 2;
  if (options.help) {
    torv_cli::PrintUsage();
    return 0;
  }
  if (options.self_check) return SelfCheck();

  // The online demo's video is decoded before the engine loads: a file that cannot be fed fails
  // at once.
  torv::lm_model::omni::VideoFeeds video;
  if (!options.online_video.empty() &&
      torv::lm_model::omni::LoadVideoFeeds(options.online_video, video) != 0) {
    std::fprintf(stderr, "torv-cli: the video %s cannot be fed (see the lines above)\n",
                 options.online_video.c_str());
    return 1;
  }
  torv_cli::Session session(options);
  if (!session.Open()) return 1;
  torv_cli::Session::CatchInterrupts();
  if (options.interactive) return Chat(session);
  if (!options.ppl_corpus.empty()) {
    std::string corpus;
    std::string error;
    if (!torv_tools::ReadFile(options.ppl_corpus, corpus, error)) {
      std::fprintf(stderr, "torv-cli: cannot read the corpus: %s\n", error.c_str());
      return 1;
    }
    return session.Score(corpus) ? 0 : 1;
  }
  if (!options.online_video.empty() &&
      !torv_cli::FeedVideo(session.handle(), video, options.prompt)) {
    return 1;
  }
  if (options.params.model_type == TORV_MODEL_OMNI)
    return session.Ask(std::string(), false) ? 0 : 1;
  const std::string prompt = options.prompt_given ? options.prompt : ReadStandardInput();
  return session.Ask(prompt, false) ? 0 : 1;
}
