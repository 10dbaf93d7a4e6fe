/*
 * Turns argv into an Options record and refuses bad combinations before any engine loads.
 * ParseOptions starts from the library's default parameters, with the model type set to qwen, and
 * walks argv through two tables: flags set a boolean, and the other options parse the next
 * argument into a field of Options or params. Once the walk ends, help and self-check return at
 * once. Otherwise the chat template is read, the checks for each model type run (OmniUsable,
 * ImageUsable), and last the C-string pointers of params and ppl are set into Options' strings,
 * which must then stay unchanged and unmoved.
 */
#include "cli_options.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "common/json_reader.h"
#include "common/regular_file.h"
#include "file_text.h"

namespace torv_cli {
namespace {

// Accepts a whole decimal integer in int32 range: "12x" leaves end on 'x' and fails, and base 10
// makes "0x10" fail the same way; out is untouched on failure.
bool ParseInt(const std::string& text, int32_t& out) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // The empty test is needed because strtol on "" leaves end at the terminator, which would
  // otherwise pass as 0.
  if (text.empty() || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<int32_t>(value);
  return true;
}

// Same whole-text rule as ParseInt, with no range check, so anything strtof reads whole, such as
// "1e-3" or "inf", is accepted; out is written before the test, so a refused value has already
// changed the field when ParseOptions returns false.
bool ParseFloat(const std::string& text, float& out) {
  char* end = nullptr;
  out = std::strtof(text.c_str(), &end);
  return !text.empty() && *end == '\0';
}

// The table is built on first call; any name not spelled exactly as in it, "Qwen" for one, is
// refused and out keeps its value.
bool ParseModelType(const std::string& text, torv_model_type_e& out) {
  static const std::map<std::string, torv_model_type_e> kNames = {{"internvl", TORV_MODEL_INTERNVL},
                                                                  {"deepseek", TORV_MODEL_DEEPSEEK},
                                                                  {"qwen", TORV_MODEL_QWEN},
                                                                  {"internlm", TORV_MODEL_INTERNLM},
                                                                  {"omni", TORV_MODEL_OMNI}};
  const auto found = kNames.find(text);
  if (found == kNames.end()) return false;
  out = found->second;
  return true;
}

// The "chat_template" text of tokenizer_config.json in the tokenizer directory.
bool ReadTokenizerChatTemplate(const std::string& tokenizer_dir, std::string& out,
                               std::string& error) {
  std::string text;
  if (!torv_tools::ReadFile(tokenizer_dir + "/tokenizer_config.json", text, error)) return false;
  nlohmann::json config;
  if (!torv::common::ParseJson(text, config, error)) return false;
  // find is only called on an object: an array or scalar config reads as having no template.
  const auto found = config.is_object() ? config.find("chat_template") : config.end();
  // A chat_template that is present but not a string, such as a list, is refused like a missing
  // one.
  if (found == config.end() || !found->is_string()) {
    error = "tokenizer_config.json has no chat_template text";
    return false;
  }
  out = found->get<std::string>();
  return true;
}

}  // namespace

// The defaults in this text are written here, not read from the library: the sampling ones must
// follow torv_create_default_param, and the perplexity ones the 256 and 100 of Options::ppl's
// initialiser.
void PrintUsage() {
  std::printf(
      "torv-cli: generation and chat with the torv engine from the command line.\n"
      "\n"
      "Usage:\n"
      "  torv-cli -m PACK -t TOKENIZER [-p PROMPT] [options]   one answer (prompt from stdin\n"
      "                                                       when -p is not given)\n"
      "  torv-cli -m PACK -t TOKENIZER -i [options]            interactive chat\n"
      "  torv-cli -m PACK -t TOKENIZER --ppl CORPUS [options]  perplexity of a text\n"
      "  torv-cli --model-type omni --omni DIR --conversation FILE   answer a conversation\n"
      "  torv-cli --model-type omni --omni DIR --online-video FILE [-p TEXT]\n"
      "                                                       feed a video, answer online\n"
      "  torv-cli --self-check                                 check the library\n"
      "\n"
      "Model:\n"
      "  -m, --model PACK          model pack (zrm) of the decoder\n"
      "  -t, --tokenizer DIR       tokenizer directory (tokenizer.json, tokenizer_config.json, "
      "...)\n"
      "  --model-type T            qwen (default), deepseek, internlm, internvl or omni\n"
      "  --config FILE             InternVL configuration file\n"
      "  --omni DIR                omni bundle: vision.zrm, audio.zrm, text.zrm, embed_tokens.bin\n"
      "                            and resources/ (what torv-pack --bundle omni writes)\n"
      "  --lm-flag                 the pack has three cache tensors per layer\n"
      "\n"
      "Request:\n"
      "  -p, --prompt TEXT         the prompt (omni online demo: the turn's text)\n"
      "  -i, --interactive         multi-turn chat; the history is kept until /reset,\n"
      "                            /quit or end of input ends the session\n"
      "  --system TEXT             system prompt (DeepSeek's chat template)\n"
      "  --chat-template-file F    chat template text (DeepSeek; default: the chat_template of\n"
      "                            the tokenizer directory's tokenizer_config.json)\n"
      "  --image FILE              ask about this image (InternVL; without it the question is\n"
      "                            asked without a picture)\n"
      "  --conversation FILE       the omni conversation to answer (a JSON file of messages\n"
      "                            with text, image, audio and video items; the media files\n"
      "                            are named in the items and read by the engine)\n"
      "  --online-video FILE       omni online demo: the engine runs in online mode and is fed\n"
      "                            the video's frames as NV12 (sampled as a conversation's\n"
      "                            video is: 2 per second, 2 to 10; an odd width or height\n"
      "                            loses its last column or row), then its sound track as\n"
      "                            16 kHz mono in 100 ms pieces, then --prompt as the turn's\n"
      "                            text: the user's for a silent video, the system's for one\n"
      "                            with sound (the model answers user text with sound not at\n"
      "                            all); the video, the sound and the text are separate items\n"
      "  -n, --max-new-tokens N    stop an answer after N pieces of text\n"
      "  --backend N               accelerator core of the tasks: 1 any (default), 2..5 core 0..3\n"
      "\n"
      "Perplexity (qwen, deepseek, internlm, internvl; the progress and the result go to standard "
      "output,\n"
      "and to CORPUS.ppl.json, with a checkpoint ppl_ckpt.json in the working directory):\n"
      "  --ppl CORPUS              score the text of this file\n"
      "  --max-length N            tokens of one window, below the cache window (256)\n"
      "  --stride N                tokens from one window to the next (100)\n"
      "  --text-data-num N         score the first N bytes of the text only (0: all of it)\n"
      "  --resume                  go on from ppl_ckpt.json of an interrupted run\n"
      "\n"
      "Sampling (defaults are the library's):\n"
      "  --top-k N                 candidates kept (10; 1 is greedy)\n"
      "  --top-p X                 nucleus mass (0.95)\n"
      "  --min-p X                 minimum probability relative to the best (0.05)\n"
      "  --temperature X           (0.8)\n"
      "  --typical-p X             locally typical mass (1.0, off)\n"
      "  --min-keep N              (10)\n"
      "  --penalty-last-n N        window of recent tokens for penalties (32; the penalties\n"
      "                            apply to the internlm model type only)\n"
      "  --repeat-penalty X        (1.0, off)\n"
      "  --frequency-penalty X     (0.0)\n"
      "  --presence-penalty X      (0.0)\n"
      "\n"
      "Other:\n"
      "  -q, --quiet               no performance line\n"
      "  --self-check              initialise the library, print its version and model types\n"
      "  -h, --help                this text\n"
      "\n"
      "The answer goes to standard output as it is generated; the performance line (time to\n"
      "first token, prefill and decode tokens per second, and for internvl the vision\n"
      "encoder's time) and the library's log lines go to\n"
      "standard error. Ctrl-C stops the current answer; in a chat, Ctrl-C at the prompt ends it.\n"
      "Set MLOG_LEVEL=debug to see the engine's debug lines.\n");
}

namespace {

// An image question goes to the InternVL model, and a picture that cannot be read would be
// answered without it: both are refused before the engine loads.
bool ImageUsable(const Options& options, std::string& error) {
  // Checked in order (model type, perplexity clash, readable file), and the first failure is the
  // one reported.
  if (options.params.model_type != TORV_MODEL_INTERNVL) {
    error = "--image is served by --model-type internvl only";
    return false;
  }
  if (!options.ppl_corpus.empty()) {
    error = "--ppl scores a text and takes no --image";
    return false;
  }
  torv::common::RegularFile file;
  // Opening proves the path names a readable regular file; Open fills error, which is then
  // prefixed.
  if (!file.Open(options.image_path, error)) {
    error = "cannot read the image: " + error;
    return false;
  }
  return true;
}

// An omni engine answers one conversation file, or in the online demo one fed video and text, from
// a bundle directory; the paths of the bundle's files go into the parameters.
bool OmniUsable(Options& options, std::string& error) {
  // Online mode is decided by --online-video alone, and each check below depends on it.
  const bool online = !options.online_video.empty();
  // Without --omni, or with neither a conversation nor a video, there is nothing to answer.
  if (options.omni_dir.empty() || (options.conversation.empty() && !online)) {
    error = "omni needs --omni DIR and --conversation FILE (or --online-video FILE)";
    return false;
  }
  if (online && !options.conversation.empty()) {
    error = "--conversation and --online-video exclude each other";
    return false;
  }
  // Chat, perplexity and --image are refused in both modes, --system only online, where --prompt
  // becomes the turn's text.
  if (options.interactive || !options.ppl_corpus.empty() || !options.image_path.empty() ||
      (online && !options.system_prompt.empty())) {
    error = online ? "the online demo feeds --online-video FILE with --prompt only"
                   : "omni answers --conversation FILE only (its images are items of the "
                     "conversation)";
    return false;
  }
  // A prompt is refused only beside a conversation, whose text lives in the file; online it is the
  // text fed after the video.
  if (options.prompt_given && !online) {
    error = "omni answers --conversation FILE only (its text is an item of the conversation)";
    return false;
  }
  // The bundle's file names are fixed, and tokenizer_path is overwritten even when -t was given,
  // so the bundle's resources directory wins.
  const std::string dir = options.omni_dir + "/";
  options.omni_paths[0] = dir + "vision.zrm";
  options.omni_paths[1] = dir + "audio.zrm";
  options.omni_paths[2] = dir + "text.zrm";
  options.omni_paths[3] = dir + "embed_tokens.bin";
  options.tokenizer_path = dir + "resources";
  torv_common_params_s& p = options.params;
  // params keeps c_str pointers into omni_paths of the same Options: reassigning those strings, or
  // copying the record, leaves them pointing at old storage.
  p.vit_zrm_path = options.omni_paths[0].c_str();
  p.audio_zrm_path = options.omni_paths[1].c_str();
  p.text_zrm_path = options.omni_paths[2].c_str();
  p.embed_tokens_path = options.omni_paths[3].c_str();
  p.online_mode = online;
  return true;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options& options) {
  options.params = torv_create_default_param();
  // The library's own default type, which the self-check expects to be deepseek, is replaced; the
  // other defaults stay the library's.
  options.params.model_type = TORV_MODEL_QWEN;
  torv_common_params_s& p = options.params;
  std::string template_file;

  using Handler = std::function<bool(const std::string&)>;
  // Each helper builds a handler holding a reference to its field, so parsing writes straight into
  // options and params; the references are valid because options outlives these local maps.
  const auto integer = [](int32_t& field) {
    return Handler([&field](const std::string& v) { return ParseInt(v, field); });
  };
  const auto real = [](float& field) {
    return Handler([&field](const std::string& v) { return ParseFloat(v, field); });
  };
  const auto text = [](std::string& field) {
    return Handler([&field](const std::string& v) {
      field = v;
      return true;
    });
  };
  // Each option here consumes the next argv entry, and one given twice keeps its last value; -p
  // and --prompt also set prompt_given, so an empty -p "" still counts as a prompt.
  const std::map<std::string, Handler> with_value = {
      {"-m", text(options.zrm_path)},
      {"--model", text(options.zrm_path)},
      {"-t", text(options.tokenizer_path)},
      {"--tokenizer", text(options.tokenizer_path)},
      {"--config", text(options.config_path)},
      {"--model-type", [&](const std::string& v) { return ParseModelType(v, p.model_type); }},
      {"-p",
       [&](const std::string& v) {
         options.prompt_given = true;
         options.prompt = v;
         return true;
       }},
      {"--prompt",
       [&](const std::string& v) {
         options.prompt_given = true;
         options.prompt = v;
         return true;
       }},
      {"--system", text(options.system_prompt)},
      {"--chat-template-file", text(template_file)},
      {"--image", text(options.image_path)},
      {"--omni", text(options.omni_dir)},
      {"--conversation", text(options.conversation)},
      {"--online-video", text(options.online_video)},
      {"-n", integer(options.max_new_tokens)},
      {"--max-new-tokens", integer(options.max_new_tokens)},
      {"--backend", integer(options.backend)},
      {"--top-k", integer(p.top_k)},
      {"--top-p", real(p.top_p)},
      {"--min-p", real(p.min_p)},
      {"--temperature", real(p.temperature)},
      {"--typical-p", real(p.typical_p)},
      {"--min-keep", integer(p.min_keep)},
      {"--penalty-last-n", integer(p.penalty_last_n)},
      {"--repeat-penalty", real(p.repeat_penalty)},
      {"--frequency-penalty", real(p.frequency_penalty)},
      {"--presence-penalty", real(p.presence_penalty)},
      {"--ppl", text(options.ppl_corpus)},
      {"--max-length", integer(options.ppl.max_length)},
      {"--stride", integer(options.ppl.stride)},
      {"--text-data-num", integer(options.ppl.text_data_num)},
  };
  const std::map<std::string, std::function<void()>> flags = {
      {"-h", [&] { options.help = true; }},
      {"--help", [&] { options.help = true; }},
      {"--self-check", [&] { options.self_check = true; }},
      {"-i", [&] { options.interactive = true; }},
      {"--interactive", [&] { options.interactive = true; }},
      {"--lm-flag", [&] { p.lm_flag = true; }},
      {"-q", [&] { options.quiet = true; }},
      {"--quiet", [&] { options.quiet = true; }},
      {"--resume", [&] { options.ppl.resume = true; }},
  };

  // Flags are looked up first; an argument in neither table, a bare prompt word without -p or a
  // --top-k=5 form, is an unknown option.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (const auto flag = flags.find(arg); flag != flags.end()) {
      flag->second();
      continue;
    }
    const auto option = with_value.find(arg);
    if (option == with_value.end()) {
      std::fprintf(stderr, "torv-cli: unknown option %s (see --help)\n", arg.c_str());
      return false;
    }
    // A valued option at the end of argv has nothing to read.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "torv-cli: %s needs a value\n", arg.c_str());
      return false;
    }
    // ++i consumes the value whatever it looks like: in -p -i, "-i" becomes the prompt, not a
    // flag.
    if (!option->second(argv[++i])) {
      std::fprintf(stderr, "torv-cli: bad value '%s' for %s\n", argv[i], arg.c_str());
      return false;
    }
  }
  // Help and self-check skip every check below, so -h without -m or -t still prints usage; the
  // path pointers of params are then left unset.
  if (options.help || options.self_check) return true;

  std::string error;
  // A template file is read whatever the model type; ReadFile leaves chat_template unchanged when
  // it fails.
  if (!template_file.empty() &&
      !torv_tools::ReadFile(template_file, options.chat_template, error)) {
    std::fprintf(stderr, "torv-cli: cannot read the chat template: %s\n", error.c_str());
    return false;
  }
  // DeepSeek renders every prompt through a chat template: the tokenizer's own, unless given.
  if (p.model_type == TORV_MODEL_DEEPSEEK && options.chat_template.empty() &&
      options.ppl_corpus.empty() &&
      !ReadTokenizerChatTemplate(options.tokenizer_path, options.chat_template, error)) {
    // Perplexity runs skip the template, so a tokenizer directory without one fails here only for
    // prompts and chats.
    std::fprintf(stderr, "torv-cli: deepseek needs a chat template (--chat-template-file): %s\n",
                 error.c_str());
    return false;
  }
  // Omni takes its paths from the bundle, InternVL needs only --config, and the other types need
  // both --model and --tokenizer; the omni-only options are refused for non-omni types only once
  // those paths are present.
  if (p.model_type == TORV_MODEL_OMNI) {
    if (!OmniUsable(options, error)) {
      std::fprintf(stderr, "torv-cli: %s\n", error.c_str());
      return false;
    }
  } else if (p.model_type == TORV_MODEL_INTERNVL
                 ? options.config_path.empty()
                 : options.zrm_path.empty() || options.tokenizer_path.empty()) {
    std::fprintf(stderr, p.model_type == TORV_MODEL_INTERNVL
                             ? "torv-cli: --config is required for internvl\n"
                             : "torv-cli: --model and --tokenizer are required\n");
    return false;
  } else if (!options.conversation.empty() || !options.omni_dir.empty() ||
             !options.online_video.empty()) {
    std::fprintf(stderr,
                 "torv-cli: --omni, --conversation and --online-video are served by --model-type "
                 "omni\n");
    return false;
  }
  if (options.interactive && options.prompt_given) {
    std::fprintf(stderr, "torv-cli: --prompt and --interactive exclude each other\n");
    return false;
  }
  // For every model type a prompt or a chat is refused beside --ppl.
  if (!options.ppl_corpus.empty() && (options.interactive || options.prompt_given)) {
    std::fprintf(stderr, "torv-cli: --ppl scores a file and takes no prompt\n");
    return false;
  }
  if (!options.image_path.empty() && !ImageUsable(options, error)) {
    std::fprintf(stderr, "torv-cli: %s\n", error.c_str());
    return false;
  }
  // -1 means until the end token and passes, given or by default; 0 and anything below -1, -5 for
  // one, are refused.
  if (options.max_new_tokens == 0 || options.max_new_tokens < -1) {
    std::fprintf(stderr, "torv-cli: --max-new-tokens must be at least 1\n");
    return false;
  }
  // Pointers are taken only now, when no string above will change again: ppl_testcase points at an
  // empty string without --ppl, p.zrm_path at an empty one for omni, and config_path is null
  // rather than empty.
  options.ppl.ppl_testcase = options.ppl_corpus.c_str();
  options.ppl.zrm_path = options.zrm_path.c_str();
  p.zrm_path = options.zrm_path.c_str();
  p.tokenizer_path = options.tokenizer_path.c_str();
  p.config_path = options.config_path.empty() ? nullptr : options.config_path.c_str();
  return true;
}

}  // namespace torv_cli
