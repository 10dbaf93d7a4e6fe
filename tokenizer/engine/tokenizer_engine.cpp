/*
 * Builds a tokenizer from a parsed definition and runs it. The normaliser, pre-tokeniser, BPE
 * model, post-processor and decoder are each made from their part of the definition. Encoding
 * splits the raw text on added tokens that match unnormalised, normalises each remaining run, and
 * splits it again on normalised added tokens. Only then are the runs pre-tokenised and passed to
 * the model. Decoding looks each id up among the added tokens and then in the model, then runs the
 * decoder or joins the texts with spaces. Truncation, padding, non-zero dropout and subword
 * affixes throw at construction.
 */
#include "tokenizer/engine/tokenizer_engine.h"

#include <stdexcept>
#include <unordered_set>

#include "tokenizer/engine/json_fields.h"
#include "tokenizer/engine/utf8.h"

namespace tokenizers::engine {
namespace {

constexpr const char* kModel = "model";

// A subword prefix or suffix changes every piece's symbols; no supported family uses one.
void RefuseAffix(const nlohmann::json& model, const char* name) {
  auto it = model.find(name);
  // An absent, null or empty-string value counts as unused; any other value throws, a non-string
  // one included.
  if (it == model.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty())) {
    return;
  }
  throw std::runtime_error(std::string("BPE model: '") + name + "' is not supported");
}

BpeOptions ReadBpeOptions(const nlohmann::json& model, bool byte_level) {
  const std::string type = ComponentType(model, kModel);
  if (type != "BPE") ThrowUnsupported(kModel, type);
  auto dropout = model.find("dropout");
  // A dropout of exactly 0 is accepted like an absent one; any other value throws, a non-number
  // included.
  if (dropout != model.end() && !dropout->is_null() &&
      !(dropout->is_number() && dropout->get<double>() == 0.0)) {
    throw std::runtime_error("BPE model: 'dropout' is not supported");
  }
  RefuseAffix(model, "continuing_subword_prefix");
  RefuseAffix(model, "end_of_word_suffix");
  BpeOptions options;
  options.byte_level = byte_level;
  options.byte_fallback = BoolField(model, kModel, "byte_fallback", false);
  options.fuse_unk = BoolField(model, kModel, "fuse_unk", false);
  options.ignore_merges = BoolField(model, kModel, "ignore_merges", false);
  auto unk = model.find("unk_token");
  // A null unk_token leaves the default in BpeOptions.
  if (unk != model.end() && !unk->is_null()) {
    options.unk_token = StringField(model, kModel, "unk_token");
  }
  return options;
}

std::vector<AddedToken> ReadAddedTokens(const nlohmann::json& list) {
  std::vector<AddedToken> tokens;
  // A null list means no added tokens.
  if (list.is_null()) return tokens;
  if (!list.is_array()) throw std::runtime_error("added_tokens is not an array");
  constexpr const char* kWhat = "added_tokens";
  for (const auto& item : list) {
    AddedToken token;
    const int64_t id = IntField(item, kWhat, "id");
    // The range check keeps the narrowing to int32_t below exact.
    if (id < 0 || id > kMaxTokenId) {
      throw std::runtime_error("added_tokens: id " + std::to_string(id) + " is out of range");
    }
    token.id = static_cast<int32_t>(id);
    token.content = StringField(item, kWhat, "content");
    token.special = BoolField(item, kWhat, "special", false);
    token.single_word = BoolField(item, kWhat, "single_word", false);
    token.lstrip = BoolField(item, kWhat, "lstrip", false);
    token.rstrip = BoolField(item, kWhat, "rstrip", false);
    // The reference default: special tokens are matched in the raw text, others after
    // normalisation.
    token.normalized = BoolField(item, kWhat, "normalized", !token.special);
    tokens.push_back(std::move(token));
  }
  return tokens;
}

}  // namespace

TokenizerEngine::TokenizerEngine(TokenizerDefinition definition) {
  if (!definition.truncation.is_null()) {
    throw std::runtime_error("truncation is not supported: prompts are never cut by the tokenizer");
  }
  if (!definition.padding.is_null()) throw std::runtime_error("padding is not supported");
  normalizer_ = MakeNormalizer(definition.normalizer);
  bool byte_level = false;
  pre_tokenizer_ = MakePreTokenizer(definition.pre_tokenizer, &byte_level);
  // The vocabulary is moved into the model, so definition.vocab must not be read after this.
  model_ = std::make_unique<BpeModel>(std::move(definition.vocab), definition.merges,
                                      ReadBpeOptions(definition.model, byte_level));
  post_processor_ = MakePostProcessor(definition.post_processor);
  decoder_ = MakeDecoder(definition.decoder);
  // The added vocabulary gets a non-owning pointer to the engine's normaliser, which may be null.
  added_ = std::make_unique<AddedVocabulary>(ReadAddedTokens(definition.added_tokens),
                                             normalizer_.get());

  // An added token whose content the model already has shares that entry, and the set counts
  // repeated contents once. Example: a 100-token model plus "<s>" (in the model) and "<pad>" (not
  // in it) gives 101.
  std::unordered_set<std::string_view> extra;
  for (const AddedToken& token : added_->tokens()) {
    if (model_->TokenToId(token.content) < 0) extra.insert(token.content);
  }
  vocab_size_ = model_->VocabSize() + extra.size();
  if (vocab_size_ == 0) {
    throw std::runtime_error("the vocabulary is empty: size > 0 does not hold");
  }
}

std::vector<int32_t> TokenizerEngine::Encode(std::string_view text, bool add_special_tokens) const {
  std::string repaired;
  if (!IsValidUtf8(text)) {
    repaired = ToValidUtf8(text);
    text = repaired;
  }
  std::vector<int32_t> ids;
  // This reserve is only a size guess; ids can grow past it.
  ids.reserve(text.size() / 3 + 1);
  std::vector<AddedVocabulary::Segment> raw_segments;
  std::vector<AddedVocabulary::Segment> segments;
  std::string run;
  // In this first pass, segments with a non-negative id are added tokens and the rest are byte
  // ranges of text.
  added_->Split(text, /*normalized=*/false, raw_segments);
  for (const auto& raw : raw_segments) {
    if (raw.id >= 0) {
      ids.push_back(raw.id);
      continue;
    }
    // The run string is reused across segments so that its buffer is kept.
    run.assign(text.substr(raw.begin, raw.end - raw.begin));
    if (normalizer_) normalizer_->Normalize(run);
    segments.clear();
    // Offsets of these segments point into run, not into text.
    added_->Split(run, /*normalized=*/true, segments);
    for (const auto& segment : segments) {
      if (segment.id >= 0) {
        ids.push_back(segment.id);
      } else {
        EncodeRun(std::string_view(run).substr(segment.begin, segment.end - segment.begin), ids);
      }
    }
  }
  // The post-processor runs only when the caller asks for special tokens.
  if (add_special_tokens && post_processor_) post_processor_->Process(ids);
  return ids;
}

void TokenizerEngine::EncodeRun(std::string_view text, std::vector<int32_t>& ids) const {
  if (text.empty()) return;
  if (!pre_tokenizer_) {
    model_->Encode(text, ids);
    return;
  }
  // The pre-tokeniser starts from one piece covering the whole text and may rewrite the text as
  // well as split it.
  PreTokenizedText pre_tokenized{std::string(text), {{0, text.size()}}};
  pre_tokenizer_->PreTokenize(pre_tokenized);
  // Piece spans index the pre-tokenised text, which can differ from the input run.
  const std::string_view pieces = pre_tokenized.text;
  for (const Span& piece : pre_tokenized.pieces) {
    model_->Encode(pieces.substr(piece.first, piece.second - piece.first), ids);
  }
}

std::vector<std::vector<int32_t>> TokenizerEngine::EncodeBatch(
    const std::vector<std::string>& texts, bool add_special_tokens) const {
  std::vector<std::vector<int32_t>> out;
  out.reserve(texts.size());
  // Each text is encoded on its own, and the first exception ends the whole batch.
  for (const std::string& text : texts) out.push_back(Encode(text, add_special_tokens));
  return out;
}

std::optional<std::string_view> TokenizerEngine::TokenText(int32_t id) const {
  // An added token takes precedence over the model for the same id.
  if (const AddedToken* added = added_->FindById(id)) return std::string_view(added->content);
  return model_->IdToToken(id);
}

std::string TokenizerEngine::Decode(const std::vector<int32_t>& ids, bool skip_special_tokens,
                                    size_t* unknown_ids) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  size_t unknown = 0;
  for (int32_t id : ids) {
    const AddedToken* added = added_->FindById(id);
    // A skipped special token is never looked up and is not counted as unknown.
    if (added != nullptr && skip_special_tokens && added->special) continue;
    const std::optional<std::string_view> text = TokenText(id);
    // An id found neither among the added tokens nor in the model is counted and left out.
    if (!text) {
      ++unknown;
      continue;
    }
    tokens.emplace_back(*text);
  }
  if (unknown_ids != nullptr) *unknown_ids = unknown;
  std::string out;
  if (!decoder_) {
    // Without a decoder the reference joins token texts with spaces.
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out.append(tokens[i]);
    }
    return out;
  }
  // The decoder rewrites the token list in place, and the pieces are then joined with no
  // separator.
  decoder_->Decode(tokens);
  for (const std::string& token : tokens) out.append(token);
  return out;
}

std::string TokenizerEngine::IdToToken(int32_t id) const {
  const std::optional<std::string_view> text = TokenText(id);
  // An unknown id gives an empty string, the same as a token whose text is empty.
  return text ? std::string(*text) : std::string();
}

int32_t TokenizerEngine::TokenToId(std::string_view token) const {
  // Added tokens are checked first, then the model's answer is returned as it is.
  if (const AddedToken* added = added_->FindByContent(token)) return added->id;
  return model_->TokenToId(token);
}

}  // namespace tokenizers::engine
