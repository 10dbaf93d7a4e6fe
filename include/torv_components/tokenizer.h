// The tokenizer facade every model owns: finds which kind of tokenizer definition a directory
// holds, loads it, and encodes prompts, decodes generated ids and recognises the end of sequence.
//
// Threads: immutable after Create; every operation may be called from several threads at once.
// Decode(id) turns one token into text on its own; to stream an answer whose characters span
// several tokens, use StreamDecoder (stream_decoder.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tokenizer/tokenizers.h"

namespace torv::torv_components {

class Tokenizer {
 public:
  // path: the tokenizer directory or any file in it. Null, after error lines saying why, when no
  // tokenizer can be loaded from there.
  static std::unique_ptr<Tokenizer> Create(const std::string& path);

  // Takes ownership of implementation; the end-of-sequence id becomes TokenToId(eos_text), with a
  // warning when that text is no token.
  Tokenizer(std::unique_ptr<tokenizers::Tokenizer> implementation, const std::string& eos_text,
            const std::string& postproc_type);

  // 0 with the ids of the text; -1, after the implementation's error line, when the text cannot be
  // encoded (ids then empty).
  int32_t Encode(const std::string& text, std::vector<int32_t>& ids) const;
  // The ids of the text; empty when it cannot be encoded.
  std::vector<int32_t> Encode(const std::string& text) const;
  std::vector<std::vector<int32_t>> EncodeBatch(const std::vector<std::string>& texts) const;
  std::string Decode(const std::vector<int32_t>& ids) const;
  // The text of one token alone. With the post-processing type "byte_fallback" this is the
  // token's own text with "▁" turned into spaces (byte pieces such as <0x0A> stay as they are).
  std::string Decode(int32_t id) const;
  std::string IdToToken(int32_t id) const;
  // -1 for an empty text.
  int32_t TokenToId(const std::string& text) const;
  bool IsEos(int32_t id) const { return id == eos_id_; }

  int32_t eos_id() const { return eos_id_; }
  // "byte_fallback", "byte_level" or empty.
  const std::string& postproc_type() const { return postproc_type_; }

 private:
  int32_t eos_id_ = -1;
  std::string postproc_type_;
  std::unique_ptr<tokenizers::Tokenizer> implementation_;
};

// Post-processing type of a tokenizer.json: "byte_fallback" when model.byte_fallback is true,
// unchanged for another model object, "byte_level" for any other non-empty JSON value. False,
// after an error line, when the file cannot be read or parsed or holds null or an empty value.
bool GetPostprocType(const std::string& json_path, std::string& type);

// End-of-sequence text of a tokenizer_config.json ("eos_token" as a string or as an object with
// a string "content"); left empty when the file names none. False when it cannot be read or
// parsed, holds null or an empty value, or gives eos_token in another form.
bool GetEosToken(const std::string& config_path, std::string& eos_text);

// The whole file, read in binary; empty, after an error line, when it cannot be read.
std::string LoadBytesFromFile(const std::string& path);

// Every U+2581 ("▁") of text becomes a space; all other bytes stay.
std::string SpaceReplacerDecoder(const std::string& text);

}  // namespace torv::torv_components
