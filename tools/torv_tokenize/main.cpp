// torv-tokenize: what the engine feeds a model. Loads a tokenizer location exactly as the engine
// does and encodes text to ids, or decodes ids back to text.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <mlog/mlog.h>
#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "torv_components/tokenizer.h"

namespace {

// Exit status 1 covers a tokenizer that cannot load, ids or text that fail, and an unknown id; 2
// is only for wrong usage.
constexpr int kFailure = 1;
constexpr int kUsage = 2;

void PrintUsage(FILE* out) {
  std::fprintf(
      out,
      "usage: torv-tokenize [--decode] [--tokens] [--verbose] <tokenizer-path> [input]\n"
      "\n"
      "Loads the tokenizer at <tokenizer-path> (its directory, or any file in it) as the engine\n"
      "does, then encodes the input text to token ids, printed as one JSON array. Without an\n"
      "input argument the text is all of standard input, byte for byte (a trailing newline is\n"
      "part of it). No special tokens are added, as for a prompt.\n"
      "\n"
      "  --decode    the input is token ids (a JSON array, or integers separated by spaces or\n"
      "              commas); prints the text they decode to, exactly, with no newline added\n"
      "  --tokens    when encoding, also print each token as the vocabulary writes it, as a\n"
      "              JSON array\n"
      "  --verbose   show the engine's debug lines\n"
      "  --help      this text\n"
      "\n"
      "Exit status: 0 done, 1 the tokenizer cannot be loaded, the input is not valid or the\n"
      "text cannot be encoded, 2 wrong usage.\n");
}

// When input is empty (no value), main reads all of standard input instead.
struct Options {
  bool decode = false;
  bool tokens = false;
  bool verbose = false;
  std::string path;
  std::optional<std::string> input;
};

// Nothing (after a message) on wrong usage.
std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  std::vector<std::string> positional;
  bool options_done = false;
  // A lone "--" ends option parsing, so later words go to positional even if they start with "--".
  // For example, "-- --x" makes "--x" the tokenizer path.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && arg == "--decode") {
      options.decode = true;
    } else if (!options_done && arg == "--tokens") {
      options.tokens = true;
    } else if (!options_done && arg == "--verbose") {
      options.verbose = true;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
      std::fprintf(stderr, "torv-tokenize: unknown option %s\n", arg.c_str());
      return std::nullopt;
    } else {
      positional.push_back(arg);
    }
  }
  // Exactly one or two positional words are accepted: the tokenizer path, then optional input
  // text. Three words print the usage text and give exit status 2.
  if (positional.empty() || positional.size() > 2) {
    PrintUsage(stderr);
    return std::nullopt;
  }
  options.path = positional[0];
  if (positional.size() == 2) options.input = positional[1];
  return options;
}

std::string ReadStandardInput() {
  std::cin >> std::noskipws;
  // Reads until end of file without dropping whitespace, so a trailing newline becomes part of the
  // text to encode.
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// Token ids from a JSON array or from integers separated by spaces or commas.
std::optional<std::vector<int32_t>> ParseIds(const std::string& text) {
  std::vector<int32_t> ids;
  // Leading whitespace is skipped only to choose the format: if the first other character is '[',
  // the text is parsed as JSON.
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && text[first] == '[') {
    nlohmann::json json;
    std::string error;
    if (!torv::common::ParseJson(text, json, error) || !json.is_array()) {
      std::fprintf(stderr, "torv-tokenize: the ids are not a valid JSON array%s%s\n",
                   error.empty() ? "" : ": ", error.c_str());
      return std::nullopt;
    }
    for (const auto& id : json) {
      // Rejects non-integers such as 1.5 or "7", and values outside int32, such as 3000000000.
      if (!id.is_number_integer() || id.get<int64_t>() < INT32_MIN ||
          id.get<int64_t>() > INT32_MAX) {
        std::fprintf(stderr, "torv-tokenize: not a token id: %s\n",
                     torv::common::Excerpt(id).c_str());
        return std::nullopt;
      }
      ids.push_back(static_cast<int32_t>(id.get<int64_t>()));
    }
    return ids;
  }
  size_t pos = 0;
  // Commas and whitespace both separate words, so "1, 2,3" gives 1, 2 and 3. Input that is empty
  // or only separators gives an empty id list.
  while ((pos = text.find_first_not_of(" \t\r\n,", pos)) != std::string::npos) {
    // On the last word, end is npos. substr then takes the rest of the text, and the next search
    // from npos ends the loop.
    const size_t end = text.find_first_of(" \t\r\n,", pos);
    const std::string word = text.substr(pos, end - pos);
    pos = end;
    char* stop = nullptr;
    // errno is cleared first so an overflow (ERANGE) can be told apart. The *stop check rejects
    // trailing junk such as "12a" and a bare "-".
    errno = 0;
    const long long id = std::strtoll(word.c_str(), &stop, 10);
    if (errno != 0 || *stop != '\0' || id < INT32_MIN || id > INT32_MAX) {
      std::fprintf(stderr, "torv-tokenize: not a token id: '%s'\n", word.c_str());
      return std::nullopt;
    }
    ids.push_back(static_cast<int32_t>(id));
  }
  return ids;
}

std::string Json(const nlohmann::json& value) {
  // Prints on one line without escaping non-ASCII. Invalid UTF-8 in a token is replaced rather
  // than making dump throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int Encode(const torv::torv_components::Tokenizer& tokenizer, const Options& options,
           const std::string& text) {
  std::vector<int32_t> ids;
  // Nothing is printed on stdout unless the whole text encodes.
  if (tokenizer.Encode(text, ids) != 0) {
    std::fprintf(stderr, "torv-tokenize: the text cannot be encoded (see the line above)\n");
    return kFailure;
  }
  std::printf("%s\n", Json(ids).c_str());
  if (options.tokens) {
    nlohmann::json tokens = nlohmann::json::array();
    // The second array matches the first position by position: each id's spelling in the
    // vocabulary.
    for (int32_t id : ids) tokens.push_back(tokenizer.IdToToken(id));
    std::printf("%s\n", Json(tokens).c_str());
  }
  return 0;
}

int Decode(const torv::torv_components::Tokenizer& tokenizer, const std::string& input) {
  const auto ids = ParseIds(input);
  if (!ids) return kFailure;
  for (int32_t id : *ids) {
    // An empty spelling counts as an unknown id. Every id is checked before decoding, so a bad id
    // prints nothing on stdout.
    if (tokenizer.IdToToken(id).empty()) {
      std::fprintf(stderr, "torv-tokenize: no token has the id %d\n", id);
      return kFailure;
    }
  }
  const std::string text = tokenizer.Decode(*ids);
  // fwrite writes the exact bytes, including any NUL bytes, with no newline added.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // "--help" is found anywhere on the line, even after "--" or beside invalid words. It prints to
  // stdout and exits 0.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      PrintUsage(stdout);
      return 0;
    }
  }
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) return kUsage;
  if (options->verbose) {
    morak::mlog::MorakLog::GetInstance().SetLogLevel(nullptr, morak::mlog::kLevelDebug);
  }
  // The tokenizer is loaded before input is read, so a load failure exits without consuming
  // standard input.
  const auto tokenizer = torv::torv_components::Tokenizer::Create(options->path);
  if (!tokenizer) {
    std::fprintf(stderr, "torv-tokenize: cannot load a tokenizer from %s\n", options->path.c_str());
    return kFailure;
  }
  // An input argument on the command line takes precedence over standard input.
  const std::string input = options->input ? *options->input : ReadStandardInput();
  return options->decode ? Decode(*tokenizer, input) : Encode(*tokenizer, *options, input);
}
