#include "tokenizer/engine/decoder.h"

#include <stdexcept>

#include "tokenizer/engine/byte_level.h"
#include "tokenizer/engine/json_fields.h"
#include "tokenizer/engine/pattern.h"
#include "tokenizer/engine/utf8.h"

namespace tokenizers::engine {
namespace {

constexpr const char* kWhat = "decoder";

// Tokens in the byte-level alphabet become their bytes; a token with characters outside it (an
// added token, typically) keeps its own text. The bytes of all tokens then become one text, with
// ill-formed UTF-8 replaced.
class ByteLevel final : public Decoder {
 public:
  void Decode(std::vector<std::string>& tokens) const override {
    std::string bytes;
    for (const std::string& token : tokens) {
      if (!ByteLevelToBytes(token, bytes)) bytes.append(token);
    }
    tokens.assign(1, IsValidUtf8(bytes) ? std::move(bytes) : ToValidUtf8(bytes));
  }
};

class Replace final : public Decoder {
 public:
  Replace(const PatternField& pattern, std::string content)
      : pattern_(pattern), content_(std::move(content)) {}
  void Decode(std::vector<std::string>& tokens) const override {
    for (std::string& token : tokens) pattern_.ReplaceAll(token, content_);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

// Byte tokens (<0xNN>) in a row become the text their bytes spell, each ill-formed subpart
// replaced by U+FFFD. (The Rust reference turns every byte token of a run into U+FFFD as soon as
// one byte is ill-formed; that lets a stray byte at the end erase characters decoded before it,
// so no stream of an answer could ever agree with the whole answer. The JavaScript reference
// replaces only the ill-formed bytes, as done here.)
class ByteFallback final : public Decoder {
 public:
  void Decode(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    std::string bytes;
    const auto flush = [&] {
      if (bytes.empty()) return;
      out.push_back(ToValidUtf8(bytes));
      bytes.clear();
    };
    for (std::string& token : tokens) {
      const int byte = ByteOf(token);
      if (byte >= 0) {
        bytes.push_back(static_cast<char>(byte));
        continue;
      }
      flush();
      out.push_back(std::move(token));
    }
    flush();
    tokens.swap(out);
  }

 private:
  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }
  // The byte a token such as "<0xE4>" stands for, or -1.
  static int ByteOf(const std::string& token) {
    if (token.size() != 6 || token.compare(0, 3, "<0x") != 0 || token[5] != '>') return -1;
    const int high = HexDigit(token[3]);
    const int low = HexDigit(token[4]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
  }
};

class Fuse final : public Decoder {
 public:
  void Decode(std::vector<std::string>& tokens) const override {
    std::string joined;
    for (const std::string& token : tokens) joined.append(token);
    tokens.assign(1, std::move(joined));
  }
};

// Removes up to `start` leading and `stop` trailing occurrences of one character from each token.
class Strip final : public Decoder {
 public:
  Strip(std::string content, size_t start, size_t stop)
      : content_(std::move(content)), start_(start), stop_(stop) {}

  void Decode(std::vector<std::string>& tokens) const override {
    for (std::string& token : tokens) {
      std::string_view text = token;
      for (size_t i = 0; i < start_ && text.substr(0, content_.size()) == content_; ++i) {
        text.remove_prefix(content_.size());
      }
      for (size_t i = 0; i < stop_ && text.size() >= content_.size() &&
                         text.substr(text.size() - content_.size()) == content_;
           ++i) {
        text.remove_suffix(content_.size());
      }
      token = std::string(text);
    }
  }

 private:
  std::string content_;
  size_t start_;
  size_t stop_;
};

class Sequence final : public Decoder {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Decoder>> steps) : steps_(std::move(steps)) {}
  void Decode(std::vector<std::string>& tokens) const override {
    for (const auto& step : steps_) step->Decode(tokens);
  }

 private:
  std::vector<std::unique_ptr<Decoder>> steps_;
};

size_t CountField(const nlohmann::json& config, const char* name) {
  const int64_t count = IntField(config, "Strip decoder", name);
  if (count < 0) {
    throw std::runtime_error("Strip decoder: member '" + std::string(name) +
                             "' must not be negative");
  }
  return static_cast<size_t>(count);
}

std::unique_ptr<Decoder> Make(const nlohmann::json& config, int nesting) {
  if (config.is_null()) return nullptr;
  const std::string type = ComponentType(config, kWhat);
  if (type == "ByteLevel") return std::make_unique<ByteLevel>();
  if (type == "Replace") {
    return std::make_unique<Replace>(PatternOf(config, "Replace decoder"),
                                     StringField(config, kWhat, "content"));
  }
  if (type == "ByteFallback") return std::make_unique<ByteFallback>();
  if (type == "Fuse") return std::make_unique<Fuse>();
  if (type == "Strip") {
    std::string content = StringField(config, "Strip decoder", "content");
    if (content.empty() || CharLength(content, 0) != content.size()) {
      throw std::runtime_error("Strip decoder: member 'content' must be one character");
    }
    return std::make_unique<Strip>(std::move(content), CountField(config, "start"),
                                   CountField(config, "stop"));
  }
  if (type == "Sequence") {
    CheckSequenceNesting(kWhat, nesting);
    std::vector<std::unique_ptr<Decoder>> steps;
    for (const auto& step : ArrayField(config, kWhat, "decoders")) {
      if (auto decoder = Make(step, nesting + 1)) steps.push_back(std::move(decoder));
    }
    return std::make_unique<Sequence>(std::move(steps));
  }
  ThrowUnsupported(kWhat, type);
}

}  // namespace

std::unique_ptr<Decoder> MakeDecoder(const nlohmann::json& config) { return Make(config, 0); }

}  // namespace tokenizers::engine
