/*
 * Builds post-processors that rewrite the ids of an encoded text. ByteLevel leaves the ids as they
 * are, TemplateProcessing wraps them in special-token ids, and Sequence applies its steps in
 * order. Make dispatches on the type member. TemplateProcessing resolves each template item to
 * fixed ids once, in its constructor, so Process only concatenates.
 */
#include "tokenizer/engine/post_processor.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/json_reader.h"
#include "tokenizer/engine/json_fields.h"

namespace tokenizers::engine {
namespace {

constexpr const char* kWhat = "post_processor";
constexpr const char* kTemplate = "TemplateProcessing post_processor";

class ByteLevel final : public PostProcessor {
 public:
  // The ids pass through unchanged.
  void Process(std::vector<int32_t>&) const override {}
};

// The "single" template: special tokens and the text ("Sequence" A) in the template's order.
class TemplateProcessing final : public PostProcessor {
 public:
  explicit TemplateProcessing(const nlohmann::json& config) {
    // Without special_tokens the template may hold only the text, since every SpecialToken lookup
    // then fails.
    const nlohmann::json& special_tokens =
        config.contains("special_tokens") ? config["special_tokens"] : nlohmann::json::object();
    for (const auto& item : ArrayField(config, kTemplate, "single")) {
      // Only the single-text template is read, so the one sequence it may name is A.
      if (item.contains("Sequence")) {
        const std::string name = StringField(item["Sequence"], kTemplate, "id");
        if (name != "A") {
          throw std::runtime_error(std::string(kTemplate) + ": the single template names '" + name +
                                   "', which is not the text A");
        }
        parts_.push_back({true, {}});
        continue;
      }
      if (!item.contains("SpecialToken")) {
        throw std::runtime_error(std::string(kTemplate) + ": unknown template item " +
                                 torv::common::Excerpt(item));
      }
      const std::string name = StringField(item["SpecialToken"], kTemplate, "id");
      if (!special_tokens.is_object() || !special_tokens.contains(name)) {
        throw std::runtime_error(std::string(kTemplate) + ": special token '" + name +
                                 "' is not in special_tokens");
      }
      Part part{false, {}};
      for (const auto& id : ArrayField(special_tokens[name], kTemplate, "ids")) {
        // Each id is checked to lie in 0..INT32_MAX before it is read as int32_t.
        if (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<int64_t>() > INT32_MAX) {
          throw std::runtime_error(std::string(kTemplate) + ": special token '" + name +
                                   "' has an invalid id");
        }
        part.ids.push_back(id.get<int32_t>());
      }
      parts_.push_back(std::move(part));
    }
  }

  // With single [CLS, A, SEP], CLS ids [101] and SEP ids [102], the ids [7, 8] become [101, 7, 8,
  // 102]; an A listed twice copies the text twice.
  void Process(std::vector<int32_t>& ids) const override {
    std::vector<int32_t> out;
    // The reserve assumes one id per part; a longer special token only makes the vector grow.
    out.reserve(ids.size() + parts_.size());
    for (const Part& part : parts_) {
      if (part.is_text) {
        out.insert(out.end(), ids.begin(), ids.end());
      } else {
        out.insert(out.end(), part.ids.begin(), part.ids.end());
      }
    }
    ids.swap(out);
  }

 private:
  // is_text marks where the text goes; otherwise ids holds the special token's ids.
  struct Part {
    bool is_text;
    std::vector<int32_t> ids;
  };
  std::vector<Part> parts_;
};

class Sequence final : public PostProcessor {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PostProcessor>> steps) : steps_(std::move(steps)) {}
  void Process(std::vector<int32_t>& ids) const override {
    for (const auto& step : steps_) step->Process(ids);
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> steps_;
};

std::unique_ptr<PostProcessor> Make(const nlohmann::json& config, int nesting) {
  if (config.is_null()) return nullptr;
  const std::string type = ComponentType(config, kWhat);
  if (type == "ByteLevel") return std::make_unique<ByteLevel>();
  if (type == "TemplateProcessing") return std::make_unique<TemplateProcessing>(config);
  if (type == "Sequence") {
    CheckSequenceNesting(kWhat, nesting);
    std::vector<std::unique_ptr<PostProcessor>> steps;
    for (const auto& step : ArrayField(config, kWhat, "processors")) {
      // Null steps are dropped rather than kept as empty processors.
      if (auto processor = Make(step, nesting + 1)) steps.push_back(std::move(processor));
    }
    return std::make_unique<Sequence>(std::move(steps));
  }
  ThrowUnsupported(kWhat, type);
}

}  // namespace

// A null config yields no processor.
std::unique_ptr<PostProcessor> MakePostProcessor(const nlohmann::json& config) {
  return Make(config, 0);
}

}  // namespace tokenizers::engine
