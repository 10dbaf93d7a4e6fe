/*
 * Builds Unicode normalisers from normalizer configs: ICU's NFC, NFD, NFKC and NFKD forms, a
 * prefix added to non-empty text, pattern replacement, and Sequences that run their steps in order
 * on one string. Make dispatches on the type member and recurses into Sequence with a nesting
 * count. Each normaliser rewrites the text in place.
 */
#include "tokenizer/engine/normalizer.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/utypes.h>

#include <climits>
#include <stdexcept>
#include <vector>

#include "tokenizer/engine/json_fields.h"
#include "tokenizer/engine/pattern.h"

namespace tokenizers::engine {
namespace {

constexpr const char* kWhat = "normalizer";

using FormGetter = const icu::Normalizer2* (*)(UErrorCode&);

class UnicodeForm final : public Normalizer {
 public:
  // getter is one of ICU's Normalizer2 instance functions. A failure to load the form's data is
  // raised here, when the normaliser is built, rather than when it is first used.
  UnicodeForm(FormGetter getter, const std::string& name) {
    UErrorCode status = U_ZERO_ERROR;
    form_ = getter(status);
    if (U_FAILURE(status)) {
      throw std::runtime_error("normalizer " + name + " is not available: " + u_errorName(status));
    }
  }

  void Normalize(std::string& text) const override {
    // ICU takes lengths as int32_t, so longer text cannot be passed to it.
    if (text.size() > static_cast<size_t>(INT32_MAX)) {
      throw std::runtime_error("text of " + std::to_string(text.size()) +
                               " bytes is too long to normalise");
    }
    const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    // Most text is already in the form; checking first spares the copy.
    if (form_->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return;
    // The status is reset so that a failed quick check does not stop the normalisation that
    // follows, since ICU calls return at once on a failure status.
    status = U_ZERO_ERROR;
    std::string out;
    // The sink appends to out, with the input's length reserved up front.
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    form_->normalizeUTF8(0, piece, sink, nullptr, status);
    if (U_FAILURE(status)) {
      throw std::runtime_error(std::string("Unicode normalisation failed: ") + u_errorName(status));
    }
    text.swap(out);
  }

 private:
  const icu::Normalizer2* form_ = nullptr;  // owned by ICU, lives as long as the process
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  void Normalize(std::string& text) const override {
    // Empty text stays empty, so the prefix is never the whole result.
    if (!text.empty()) text.insert(0, prefix_);
  }

 private:
  std::string prefix_;
};

class Replace final : public Normalizer {
 public:
  Replace(const PatternField& pattern, std::string content)
      : pattern_(pattern), content_(std::move(content)) {}
  // Every match of the pattern anywhere in the text is replaced by content.
  void Normalize(std::string& text) const override { pattern_.ReplaceAll(text, content_); }

 private:
  Pattern pattern_;
  std::string content_;
};

class Sequence final : public Normalizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
  void Normalize(std::string& text) const override {
    for (const auto& step : steps_) step->Normalize(text);
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> steps_;
};

std::unique_ptr<Normalizer> Make(const nlohmann::json& config, int nesting) {
  if (config.is_null()) return nullptr;
  const std::string type = ComponentType(config, kWhat);
  // The type string also serves as the form's name in the load error.
  if (type == "NFC") return std::make_unique<UnicodeForm>(&icu::Normalizer2::getNFCInstance, type);
  if (type == "NFD") return std::make_unique<UnicodeForm>(&icu::Normalizer2::getNFDInstance, type);
  if (type == "NFKC") {
    return std::make_unique<UnicodeForm>(&icu::Normalizer2::getNFKCInstance, type);
  }
  if (type == "NFKD") {
    return std::make_unique<UnicodeForm>(&icu::Normalizer2::getNFKDInstance, type);
  }
  if (type == "Prepend") return std::make_unique<Prepend>(StringField(config, kWhat, "prepend"));
  if (type == "Replace") {
    return std::make_unique<Replace>(PatternOf(config, "Replace normalizer"),
                                     StringField(config, kWhat, "content"));
  }
  if (type == "Sequence") {
    CheckSequenceNesting(kWhat, nesting);
    std::vector<std::unique_ptr<Normalizer>> steps;
    for (const auto& step : ArrayField(config, kWhat, "normalizers")) {
      // Null steps build nothing and are left out of the Sequence.
      if (auto normalizer = Make(step, nesting + 1)) steps.push_back(std::move(normalizer));
    }
    return std::make_unique<Sequence>(std::move(steps));
  }
  ThrowUnsupported(kWhat, type);
}

}  // namespace

std::unique_ptr<Normalizer> MakeNormalizer(const nlohmann::json& config) { return Make(config, 0); }

}  // namespace tokenizers::engine
