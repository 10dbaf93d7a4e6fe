/*
 * Builds pre-tokenizers that cut a text into pieces, each a byte span of PreTokenizedText's text.
 * Split finds pattern matches inside every current piece and marks each stretch as a match or a
 * gap. A delimiter behaviour then decides which stretches join, stay apart or are dropped.
 * ByteLevel optionally puts a space before each piece and then splits with GPT-2's expression.
 * Make threads one flag through nested Sequences so that nothing may follow a ByteLevel.
 */
#include "tokenizer/engine/pre_tokenizer.h"

#include <algorithm>
#include <stdexcept>

#include "tokenizer/engine/json_fields.h"
#include "tokenizer/engine/pattern.h"

namespace tokenizers::engine {
namespace {

constexpr const char* kWhat = "pre_tokenizer";

// GPT-2's word-splitting expression, which ByteLevel applies when use_regex is set.
constexpr const char* kGpt2Pattern =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

enum class Behavior { kRemoved, kIsolated, kMergedWithPrevious, kMergedWithNext, kContiguous };

Behavior ParseBehavior(const std::string& name) {
  if (name == "Removed") return Behavior::kRemoved;
  if (name == "Isolated") return Behavior::kIsolated;
  if (name == "MergedWithPrevious") return Behavior::kMergedWithPrevious;
  if (name == "MergedWithNext") return Behavior::kMergedWithNext;
  if (name == "Contiguous") return Behavior::kContiguous;
  throw std::runtime_error("Split pre_tokenizer: unknown behavior '" + name + "'");
}

struct Cut {
  Span span;
  bool is_match;
};

// Cuts [0, size) into matches and the runs between them, each flagged.
void CoverWithMatches(size_t size, const std::vector<Span>& matches, std::vector<Cut>& cuts) {
  cuts.clear();
  // An empty piece becomes one empty gap, which Split later drops.
  if (size == 0) {
    cuts.push_back({{0, 0}, false});
    return;
  }
  size_t previous = 0;
  for (const Span& match : matches) {
    // Gaps are added only between separated matches, so two touching matches give two adjacent
    // match cuts, while two gaps are never adjacent.
    if (previous != match.first) cuts.push_back({{previous, match.first}, false});
    cuts.push_back({match, true});
    previous = match.second;
  }
  if (previous != size) cuts.push_back({{previous, size}, false});
}

// The pieces a delimiter behaviour makes of the cuts; the flag marks pieces to drop.
void ApplyBehavior(Behavior behavior, const std::vector<Cut>& cuts, std::vector<Cut>& out) {
  // For "a-b" split at "-", the cuts are gap "a", match "-" and gap "b". Removed gives "a", "b";
  // Isolated gives "a", "-", "b"; MergedWithPrevious gives "a-", "b"; MergedWithNext gives "a",
  // "-b". Contiguous joins runs of the same kind and also gives "a", "-", "b".
  out.clear();
  bool previous_match = false;
  switch (behavior) {
    // Removed passes the match flags through, so the matches are the pieces that get dropped.
    case Behavior::kRemoved: out = cuts; return;
    case Behavior::kIsolated:
      for (const Cut& cut : cuts) out.push_back({cut.span, false});
      return;
    case Behavior::kContiguous:
      for (const Cut& cut : cuts) {
        if (cut.is_match == previous_match && !out.empty()) {
          out.back().span.second = cut.span.second;
        } else {
          out.push_back({cut.span, false});
        }
        previous_match = cut.is_match;
      }
      return;
    case Behavior::kMergedWithPrevious:
      for (const Cut& cut : cuts) {
        // A match joins the piece before it only when that piece is a gap; a match directly after
        // another match stands alone.
        if (cut.is_match && !previous_match && !out.empty()) {
          out.back().span.second = cut.span.second;
        } else {
          out.push_back({cut.span, false});
        }
        previous_match = cut.is_match;
      }
      return;
    case Behavior::kMergedWithNext:
      // Walking backwards mirrors MergedWithPrevious, and the reversal restores text order.
      for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
        if (it->is_match && !previous_match && !out.empty()) {
          out.back().span.first = it->span.first;
        } else {
          out.push_back({it->span, false});
        }
        previous_match = it->is_match;
      }
      std::reverse(out.begin(), out.end());
      return;
  }
}

class Split final : public PreTokenizer {
 public:
  Split(const PatternField& pattern, Behavior behavior, bool invert)
      : pattern_(pattern), behavior_(behavior), invert_(invert) {}

  void PreTokenize(PreTokenizedText& pre_tokenized) const override {
    std::vector<Span> pieces;
    std::vector<Span> matches;
    std::vector<Cut> cuts;
    std::vector<Cut> kept;
    const std::string_view text = pre_tokenized.text;
    for (const Span& piece : pre_tokenized.pieces) {
      matches.clear();
      // Matches are found in each piece separately, so no match crosses a piece boundary, and
      // spans come back relative to the piece.
      pattern_.FindAll(text.substr(piece.first, piece.second - piece.first), matches);
      CoverWithMatches(piece.second - piece.first, matches, cuts);
      if (invert_) {
        // With invert set, the stretches between matches act as the delimiters and the matches
        // become the content.
        for (Cut& cut : cuts) cut.is_match = !cut.is_match;
      }
      ApplyBehavior(behavior_, cuts, kept);
      for (const Cut& cut : kept) {
        if (cut.is_match || cut.span.first == cut.span.second) continue;
        pieces.emplace_back(piece.first + cut.span.first, piece.first + cut.span.second);
      }
    }
    pre_tokenized.pieces.swap(pieces);
  }

 private:
  Pattern pattern_;
  Behavior behavior_;
  bool invert_;
};

class ByteLevel final : public PreTokenizer {
 public:
  // use_regex builds a Split with GPT-2's expression and Isolated behaviour, so every match and
  // every stretch between matches becomes its own piece.
  ByteLevel(bool add_prefix_space, bool use_regex)
      : add_prefix_space_(add_prefix_space),
        words_(use_regex ? std::make_unique<Split>(PatternField{true, kGpt2Pattern},
                                                   Behavior::kIsolated, false)
                         : nullptr) {}

  void PreTokenize(PreTokenizedText& pre_tokenized) const override {
    // Spaces go in before the word split, so the expression's optional leading space can join a
    // piece's first word.
    if (add_prefix_space_) PrependSpaces(pre_tokenized);
    if (words_) words_->PreTokenize(pre_tokenized);
  }

 private:
  static void PrependSpaces(PreTokenizedText& pre_tokenized) {
    std::string text;
    std::vector<Span> pieces;
    text.reserve(pre_tokenized.text.size() + pre_tokenized.pieces.size());
    for (const Span& piece : pre_tokenized.pieces) {
      const size_t begin = text.size();
      // A piece that already starts with a space is copied unchanged: "Hi" becomes " Hi", while "
      // Hi" stays as it is. The new text holds only the pieces, so bytes outside every piece are
      // dropped.
      if (pre_tokenized.text[piece.first] != ' ') text.push_back(' ');
      text.append(pre_tokenized.text, piece.first, piece.second - piece.first);
      pieces.emplace_back(begin, text.size());
    }
    pre_tokenized.text.swap(text);
    pre_tokenized.pieces.swap(pieces);
  }

  bool add_prefix_space_;
  std::unique_ptr<Split> words_;
};

class Sequence final : public PreTokenizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PreTokenizer>> steps) : steps_(std::move(steps)) {}
  void PreTokenize(PreTokenizedText& pre_tokenized) const override {
    for (const auto& step : steps_) step->PreTokenize(pre_tokenized);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

std::unique_ptr<PreTokenizer> Make(const nlohmann::json& config, int nesting, bool* byte_level) {
  const std::string type = ComponentType(config, kWhat);
  // Once any ByteLevel has been built, even inside a nested Sequence, every later component is
  // refused.
  if (*byte_level) {
    throw std::runtime_error("pre_tokenizer " + type +
                             " after ByteLevel is not supported: ByteLevel must come last");
  }
  if (type == "Split") {
    return std::make_unique<Split>(PatternOf(config, "Split pre_tokenizer"),
                                   ParseBehavior(StringField(config, kWhat, "behavior")),
                                   BoolField(config, kWhat, "invert", false));
  }
  if (type == "ByteLevel") {
    *byte_level = true;
    return std::make_unique<ByteLevel>(BoolField(config, kWhat, "add_prefix_space", true),
                                       BoolField(config, kWhat, "use_regex", true));
  }
  if (type == "Sequence") {
    CheckSequenceNesting(kWhat, nesting);
    std::vector<std::unique_ptr<PreTokenizer>> steps;
    for (const auto& step : ArrayField(config, kWhat, "pretokenizers")) {
      steps.push_back(Make(step, nesting + 1, byte_level));
    }
    return std::make_unique<Sequence>(std::move(steps));
  }
  ThrowUnsupported(kWhat, type);
}

}  // namespace

std::unique_ptr<PreTokenizer> MakePreTokenizer(const nlohmann::json& config, bool* byte_level) {
  *byte_level = false;
  // The flag has already been cleared, so a null config reports to the caller that no ByteLevel
  // was built.
  if (config.is_null()) return nullptr;
  return Make(config, 0, byte_level);
}

}  // namespace tokenizers::engine
