/*
 * Drives one engine handle through answers and perplexity runs. Open creates the handle with
 * OnResult as its callback. Ask and Score reset the per-answer state, submit one request with this
 * Session as userdata, and then read what OnResult stored. A process-wide flag, raised by the
 * SIGINT handler, is polled by a watcher thread during Ask to abort the running answer; outside an
 * answer, TakeInterrupt hands that flag to the caller. Open must come before Ask and Score, since
 * handle_ starts null.
 */
#include "session.h"

#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

namespace torv_cli {
namespace {

// Set only by OnInterrupt and cleared only by TakeInterrupt; volatile sig_atomic_t is the type a
// signal handler may write.
volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

}  // namespace

void Session::CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a chat waiting for input sees the interrupt
  sigaction(SIGINT, &action, nullptr);
}

bool Session::TakeInterrupt() {
  // Read and then cleared, so each raised flag is reported once.
  const bool interrupted = g_interrupted != 0;
  g_interrupted = 0;
  return interrupted;
}

Session::~Session() {
  // Only a handle that Open created is destroyed; torv_destroy takes its address.
  if (handle_ != nullptr) torv_destroy(&handle_);
}

bool Session::Open() {
  if (torv_init(&options_.params, &Session::OnResult, &handle_) == 0) return true;
  std::fprintf(stderr, "torv-cli: the engine could not be initialised (see the lines above)\n");
  return false;
}

void Session::OnResult(torv_result_s* result, torv_state_e state, void* userdata) {
  auto* self = static_cast<Session*>(userdata);
  switch (state) {
    // The first piece stamps the time to first token, then falls through and is printed and
    // counted like every later piece.
    case TORV_STATE_START: self->first_piece_ = std::chrono::steady_clock::now(); [[fallthrough]];
    case TORV_STATE_RUNNING: {
      std::fputs(result->text, stdout);
      std::fflush(stdout);
      const int32_t tokens = ++self->tokens_;
      // Zero or less means no limit. With a limit of 5, the abort is issued as the fifth piece
      // arrives, so each piece counts as one token.
      if (self->options_.max_new_tokens > 0 && tokens == self->options_.max_new_tokens) {
        torv_abort(self->handle_);
      }
      break;
    }
    case TORV_STATE_FINISH: self->performance_ = result->performance; break;
    case TORV_STATE_ERROR: self->failed_ = true; break;
  }
}

bool Session::Ask(const std::string& prompt, bool clear_history) {
  torv_request_s request{};
  request.request_id = 0;
  request.input_type = TORV_INPUT_PROMPT;
  request.clear_history = clear_history;
  request.prompt = prompt.c_str();
  request.backend = static_cast<torv_infer_backend_e>(options_.backend);
  request.system_prompt = options_.system_prompt.empty() ? nullptr : options_.system_prompt.c_str();
  request.chat_template = options_.chat_template.empty() ? nullptr : options_.chat_template.c_str();
  // InternVL answers image requests; one without a picture is its question alone.
  torv_image_s image{};
  if (options_.params.model_type == TORV_MODEL_INTERNVL) {
    image.images_path = options_.image_path.empty() ? nullptr : options_.image_path.c_str();
    request.input_type = TORV_INPUT_IMAGE;
    request.images = &image;
    request.count = 1;
  }
  // The omni model answers the conversation file, whose items hold the text and the media; in
  // online mode it answers what was fed and reads no file.
  const bool omni = options_.params.model_type == TORV_MODEL_OMNI;
  // Offline omni requests name the conversation file; online ones carry no path.
  if (omni && !options_.params.online_mode)
    request.conversation_path = options_.conversation.c_str();
  torv_input_s input{1, &request};

  // Clears the previous answer's state before submitting, since OnResult only ever adds to it.
  tokens_ = 0;
  failed_ = false;
  performance_ = torv_model_performance_s{};
  // Drops a Ctrl-C pressed before this answer, so it cannot abort the new one.
  TakeInterrupt();
  std::atomic<bool> done{false};
  // Ctrl-C during an answer stops that answer, not the program.
  std::thread watcher([&] {
    // Polling every 20 ms means an abort follows a Ctrl-C within about that long while the call
    // runs.
    while (!done) {
      if (TakeInterrupt()) torv_abort(handle_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  submitted_ = std::chrono::steady_clock::now();
  const int32_t rc = omni ? torv_omni(handle_, &input, this) : torv_infer(handle_, &input, this);
  // done is set only after the call returns, and the join comes before any result is read, so the
  // watcher can abort up to the end.
  done = true;
  watcher.join();
  std::fputs("\n", stdout);
  std::fflush(stdout);
  // Failure is either the call's return code or an ERROR state reported through OnResult.
  if (rc != 0 || failed_) {
    std::fprintf(stderr, "torv-cli: the request failed (see the lines above)\n");
    return false;
  }
  if (!options_.quiet) PrintPerformance();
  return true;
}

bool Session::Score(const std::string& text) {
  torv_request_s request{};
  request.input_type = TORV_INPUT_PROMPT;
  request.prompt = text.c_str();
  request.backend = static_cast<torv_infer_backend_e>(options_.backend);
  // The perplexity window settings come from the options, not from the text.
  request.ppl = &options_.ppl;
  const torv_input_s input{1, &request};
  failed_ = false;
  const int32_t rc = torv_ppl(handle_, &input, this);
  std::fputs("\n", stdout);
  if (rc != 0 || failed_) {
    std::fprintf(stderr, "torv-cli: the perplexity run failed (see the lines above)\n");
    return false;
  }
  // The reported name is derived from the corpus path in the options, not from the scored text.
  std::fprintf(stderr, "torv-cli: result written to %s.ppl.json\n", options_.ppl_corpus.c_str());
  return true;
}

void Session::PrintPerformance() const {
  // With no piece received, first_piece_ belongs to no piece of this answer, so the time to first
  // token reads 0.
  const double first_ms =
      tokens_ > 0 ? std::chrono::duration<double, std::milli>(first_piece_ - submitted_).count()
                  : 0.0;
  std::fprintf(stderr,
               "[time to first token %.1f ms | prefill %lld tokens, %.1f tokens/s | decode %lld "
               "tokens, %.1f tokens/s, %.2f ms/token]\n",
               first_ms, static_cast<long long>(performance_.prefill_token_num),
               performance_.prefill_speed, static_cast<long long>(performance_.decode_token_num),
               performance_.decode_speed, performance_.decode_cost_per_token_ms);
  // The vision-encoder time is printed only for InternVL, the only model type given an image here.
  if (options_.params.model_type == TORV_MODEL_INTERNVL) {
    std::fprintf(stderr, "[vision encoder and embeddings %.1f ms]\n", performance_.vit_cost_ms);
  }
}

}  // namespace torv_cli
