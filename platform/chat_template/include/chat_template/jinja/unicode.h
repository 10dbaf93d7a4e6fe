// UTF-8 text as Python's str sees it: code points, whitespace, case. Templates index, slice, strip
// and measure strings by code point, so every such operation goes through here.
//
// Bytes that are not valid UTF-8 each count as one code point and come back unchanged when the
// text is encoded again, so nothing a caller passes in is ever lost or altered.
//
// Threads: all functions may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace chat_template::jinja::unicode {

// Decodes the code point at pos and advances pos past it.
char32_t Next(std::string_view text, size_t& pos);
void Append(char32_t cp, std::string& out);

std::u32string Decode(std::string_view text);
std::string Encode(std::u32string_view text);

bool IsAscii(std::string_view text);
// Number of code points.
size_t Length(std::string_view text);

// Python's str.isspace.
bool IsSpace(char32_t cp);
bool IsAlpha(char32_t cp);
bool IsDigit(char32_t cp);
bool IsUpper(char32_t cp);
bool IsLower(char32_t cp);
char32_t ToUpper(char32_t cp);
char32_t ToLower(char32_t cp);

// Case mappings that may give several characters (German sharp s upper-cases to "SS").
void AppendUpper(char32_t cp, std::string& out);
void AppendLower(char32_t cp, std::string& out);
void AppendTitle(char32_t cp, std::string& out);

std::string Upper(std::string_view text);
std::string Lower(std::string_view text);

// Python's str.strip family; chars empty means whitespace.
std::string_view Strip(std::string_view text, std::string_view chars, bool left, bool right);
bool IsWhitespaceOnly(std::string_view text);

}  // namespace chat_template::jinja::unicode
