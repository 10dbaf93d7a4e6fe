// The byte-level alphabet of GPT-2 style tokenizers: every byte has a printable character that
// stands for it in vocabularies and merge lists (0x20 is "Ġ", 0x0A is "Ċ", ...). The engine
// encodes on raw bytes and uses this table only at the edges: when it reads a vocabulary and
// when it turns tokens back into bytes.
#pragma once

#include <string>
#include <string_view>

namespace tokenizers::engine {

// UTF-8 text of the character that stands for byte b.
const std::string& ByteLevelChar(unsigned char b);

// Byte that code point cp stands for, or -1 when cp is not in the alphabet.
int ByteLevelByte(char32_t cp);

// Raw bytes of a token written in the alphabet; false (out untouched) when some character of
// the token is outside it, as the text of added tokens often is.
bool ByteLevelToBytes(std::string_view token, std::string& out);

}  // namespace tokenizers::engine
