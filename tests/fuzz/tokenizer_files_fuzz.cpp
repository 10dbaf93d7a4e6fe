// libFuzzer target for the tokenizer definition loader. An input is a tokenizer.json, a
// tokenizer_config.json and a short text, separated by zero bytes (which JSON text never holds);
// a missing part takes a plain default. The two files are written into a directory and loaded as
// a model loads its tokenizer; a tokenizer that loads encodes the text and decodes what it got,
// whole, one id at a time and as a stream. Whatever the bytes, loading must refuse them or give a
// tokenizer that does all this without a crash, a hang or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scratch_directory.h"
#include "torv_components/stream_decoder.h"
#include "torv_components/tokenizer.h"

namespace {

// A longer text only gives a hostile expression more places to spend its retries.
constexpr size_t kMaxText = 32;
constexpr std::string_view kDefaultConfig = R"({"eos_token": "</s>"})";
constexpr std::string_view kDefaultText = "Hello world, \xE4\xBD\xA0\xE5\xA5\xBD!";

// The input up to the next zero byte, or all of it; the rest stays in input.
std::string_view NextPart(std::string_view& input) {
  const size_t end = input.find('\0');
  const std::string_view part = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  return part;
}

void Exercise(const torv::torv_components::Tokenizer& tokenizer, const std::string& text) {
  std::vector<int32_t> ids;
  if (tokenizer.Encode(text, ids) != 0) return;
  tokenizer.Decode(ids);
  tokenizer.EncodeBatch({text, std::string()});
  torv::torv_components::StreamDecoder stream(tokenizer);
  for (const int32_t id : ids) {
    tokenizer.Decode(id);
    tokenizer.TokenToId(tokenizer.IdToToken(id));
    tokenizer.IsEos(id);
    stream.Push(id);
  }
  stream.Flush();
  // Ids no token has: the edges of int32 and one past the vocabulary.
  tokenizer.Decode({-1, INT32_MAX, INT32_MIN, static_cast<int32_t>(ids.size())});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view definition = NextPart(input);
  const bool has_config = !input.empty();
  const std::string_view config = has_config ? NextPart(input) : kDefaultConfig;
  const std::string_view text = has_config && !input.empty() ? input : kDefaultText;
  torv::fuzz::WriteScratchFile("tokenizer.json", definition);
  torv::fuzz::WriteScratchFile("tokenizer_config.json", config);
  const auto tokenizer =
      torv::torv_components::Tokenizer::Create(torv::fuzz::ScratchDirectory().string());
  if (tokenizer) Exercise(*tokenizer, std::string(text.substr(0, kMaxText)));
  return 0;
}
