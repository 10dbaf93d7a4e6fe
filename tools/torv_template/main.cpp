// torv-template: shows the prompt a model receives. Renders a chat template (a template file, or
// the chat_template of a tokenizer_config.json) over a conversation given as JSON, through the
// same chat-template library the engine uses, and prints the prompt exactly, with no newline
// added.
#include <chat_template/chat.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "common/json_reader.h"
#include "file_text.h"

namespace {

// Shows the exact prompt a template produces. It parses the options, then takes the template
// either from a file or from a tokenizer config's chat_template, which also supplies default bos
// and eos tokens. Explicit --bos and --eos override those defaults. It then loads the messages and
// renders them with common_chat_templates_apply, writing the prompt bytes to stdout. Every
// argument or input-file failure prints its own message to stderr and exits with kUsageError (2).
// A template that fails to initialize or apply exits 1, and so does a failed flush of stdout.
constexpr int kUsageError = 2;

// This goes to stdout for an explicit --help and to stderr after a bad argument.
void PrintUsage(std::FILE* out) {
  std::fprintf(
      out,
      "usage: torv-template (--template FILE | --config TOKENIZER_CONFIG [--template-name NAME])\n"
      "                     --messages FILE [--add-generation-prompt] [--no-thinking]\n"
      "                     [--bos TEXT] [--eos TEXT]\n"
      "\n"
      "  --template FILE          a Jinja chat template\n"
      "  --config FILE            a tokenizer_config.json; its chat_template is rendered and\n"
      "                           its bos_token and eos_token are the defaults for --bos, --eos\n"
      "  --template-name NAME     which of several named templates in the config (default:\n"
      "                           the one named \"default\")\n"
      "  --messages FILE          the conversation, [{\"role\": ..., \"content\": ...}, ...];\n"
      "                           '-' reads standard input\n"
      "  --add-generation-prompt  end with the assistant prefix\n"
      "  --no-thinking            set enable_thinking to false\n"
      "  --bos TEXT, --eos TEXT   the bos_token and eos_token the template sees\n"
      "\n"
      "Prints the prompt exactly, without a trailing newline. Exit status 0 on success,\n"
      "1 when the template fails, 2 for bad arguments or input files.\n");
}

// An empty path means the option was not given. bos and eos are optional so that an explicit empty
// token can be told apart from no flag at all.
struct Options {
  std::string template_path;
  std::string config_path;
  std::string template_name = "default";
  std::string messages_path;
  bool add_generation_prompt = false;
  bool enable_thinking = true;
  std::optional<std::string> bos;
  std::optional<std::string> eos;
};

// A later repeat of a flag overwrites the earlier one.
bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // This consumes the next argv entry whatever it is and advances i past it, so "--bos --eos"
    // sets bos to the text "--eos".
    const auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "torv-template: %s needs a value\n", arg.c_str());
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--template") {
      if (!value(o.template_path)) return false;
    } else if (arg == "--config") {
      if (!value(o.config_path)) return false;
    } else if (arg == "--template-name") {
      if (!value(o.template_name)) return false;
    } else if (arg == "--messages") {
      if (!value(o.messages_path)) return false;
    } else if (arg == "--add-generation-prompt") {
      o.add_generation_prompt = true;
    } else if (arg == "--no-thinking") {
      o.enable_thinking = false;
    } else if (arg == "--bos" || arg == "--eos") {
      // The shared buffer is assigned to whichever optional the flag names.
      if (!value(text)) return false;
      (arg == "--bos" ? o.bos : o.eos) = text;
    } else {
      std::fprintf(stderr, "torv-template: unknown argument '%s'\n", arg.c_str());
      return false;
    }
  }
  // Equal emptiness means both or neither were given, and both cases are refused.
  if (o.template_path.empty() == o.config_path.empty()) {
    std::fprintf(stderr, "torv-template: give exactly one of --template and --config\n");
    return false;
  }
  if (o.messages_path.empty()) {
    std::fprintf(stderr, "torv-template: --messages is required\n");
    return false;
  }
  return true;
}

// The path "-" reads all of standard input, and this read always succeeds. If both --config and
// --messages are "-", the second read finds stdin already drained and gets empty text, which then
// fails to parse as JSON.
bool ReadFile(const std::string& path, std::string& out) {
  if (path == "-") {
    out.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::string error;
  if (!torv_tools::ReadFile(path, out, error)) {
    std::fprintf(stderr, "torv-template: %s\n", error.c_str());
    return false;
  }
  return true;
}

// The text as JSON; nothing, after a message naming the file, when it is not JSON.
std::optional<nlohmann::json> ParseFile(const std::string& text, const std::string& path) {
  // Every parse failure names the file, so the user can tell which of the two inputs is bad.
  nlohmann::json json;
  std::string error;
  if (!torv::common::ParseJson(text, json, error)) {
    std::fprintf(stderr, "torv-template: %s is not valid JSON: %s\n", path.c_str(), error.c_str());
    return std::nullopt;
  }
  return json;
}

// A special token in tokenizer_config.json is a string or an AddedToken object with "content".
std::string TokenText(const nlohmann::json& config, const char* key) {
  // A missing key, or a value of any other shape, yields an empty token.
  const auto it = config.find(key);
  if (it == config.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object() && it->contains("content") && (*it)["content"].is_string()) {
    return (*it)["content"].get<std::string>();
  }
  return "";
}

bool LoadConfig(const Options& o, std::string& tmpl, std::string& bos, std::string& eos) {
  std::string text;
  if (!ReadFile(o.config_path, text)) return false;
  const std::optional<nlohmann::json> parsed = ParseFile(text, o.config_path);
  if (!parsed) return false;
  const nlohmann::json& config = *parsed;
  if (!config.is_object()) {
    std::fprintf(stderr, "torv-template: %s is not a JSON object\n", o.config_path.c_str());
    return false;
  }
  const auto it = config.find("chat_template");
  // A null chat_template is treated the same as a missing one.
  if (it == config.end() || it->is_null()) {
    std::fprintf(stderr, "torv-template: %s has no chat_template\n", o.config_path.c_str());
    return false;
  }
  if (it->is_string()) {
    tmpl = it->get<std::string>();
  } else if (it->is_array()) {
    // The loop does not stop at the first match, so among several entries with the same name the
    // last one wins.
    for (const auto& entry : *it) {
      if (entry.is_object() && entry.value("name", "") == o.template_name &&
          entry.contains("template") && entry["template"].is_string()) {
        tmpl = entry["template"].get<std::string>();
      }
    }
    // An empty tmpl covers both no matching entry and a matching entry whose template is the empty
    // string.
    if (tmpl.empty()) {
      std::fprintf(stderr, "torv-template: %s has no chat template named '%s'\n",
                   o.config_path.c_str(), o.template_name.c_str());
      return false;
    }
  } else {
    std::fprintf(stderr, "torv-template: chat_template in %s is neither a string nor a list\n",
                 o.config_path.c_str());
    return false;
  }
  // These are only defaults; main replaces them with any explicit --bos or --eos.
  bos = TokenText(config, "bos_token");
  eos = TokenText(config, "eos_token");
  return true;
}

bool LoadMessages(const std::string& path, std::vector<common_chat_msg>& messages) {
  std::string text;
  if (!ReadFile(path, text)) return false;
  const std::optional<nlohmann::json> parsed = ParseFile(text, path);
  if (!parsed) return false;
  const nlohmann::json& json = *parsed;
  if (!json.is_array()) {
    std::fprintf(stderr, "torv-template: %s is not a JSON list of messages\n", path.c_str());
    return false;
  }
  // The index in each message counts from 0, following the list's order.
  for (size_t i = 0; i < json.size(); ++i) {
    const auto& m = json[i];
    if (!m.is_object() || !m.contains("role") || !m["role"].is_string() || !m.contains("content") ||
        !m["content"].is_string()) {
      std::fprintf(stderr, "torv-template: message %zu needs a string role and a string content\n",
                   i);
      return false;
    }
    // The engine sends only role and content; anything more would show a prompt it never makes.
    for (const auto& item : m.items()) {
      if (item.key() != "role" && item.key() != "content") {
        std::fprintf(
            stderr,
            "torv-template: message %zu: member '%s' is not supported (only role and content)\n", i,
            item.key().c_str());
        return false;
      }
    }
    // The order of the messages is kept, so the template sees the conversation as written.
    messages.push_back({m["role"].get<std::string>(), m["content"].get<std::string>()});
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // --help and -h are recognized only as the sole argument; anywhere else they are unknown
  // arguments.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    PrintUsage(stdout);
    return 0;
  }
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    PrintUsage(stderr);
    return kUsageError;
  }
  std::string tmpl;
  std::string bos;
  std::string eos;
  if (!options.config_path.empty()) {
    // Config and file failures both exit 2, because they are input problems rather than template
    // failures.
    if (!LoadConfig(options, tmpl, bos, eos)) return kUsageError;
  } else if (!ReadFile(options.template_path, tmpl)) {
    return kUsageError;
  }
  // An explicit flag wins even when its text is empty; with --template and no flags, both tokens
  // stay empty.
  if (options.bos) bos = *options.bos;
  if (options.eos) eos = *options.eos;

  common_chat_templates_inputs inputs;
  if (!LoadMessages(options.messages_path, inputs.messages)) return kUsageError;
  inputs.add_generation_prompt = options.add_generation_prompt;
  inputs.enable_thinking = options.enable_thinking;

  const common_chat_templates_ptr templates = common_chat_templates_init(nullptr, tmpl, bos, eos);
  if (!templates) return 1;
  const common_chat_params params = common_chat_templates_apply(templates.get(), inputs);
  // A nonzero status from applying the template counts as a template failure, so the exit code is
  // 1.
  if (params.status != 0) return 1;
  // The prompt's bytes go out as they are, without a trailing newline, so the output matches the
  // prompt exactly.
  std::fwrite(params.prompt.data(), 1, params.prompt.size(), stdout);
  // A write error such as a closed pipe may only surface at flush, and it turns into exit status
  // 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
