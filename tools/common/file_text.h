// Reads a whole file as bytes, for the tools that take a text from a file.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace torv_tools {

// False when the file cannot be opened; out is left as it was.
inline bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream text;
  text << file.rdbuf();
  out = text.str();
  return true;
}

}  // namespace torv_tools
