// Reads a whole file as bytes, for the tools that take a text from a file.
#pragma once

#include <string>

#include "common/regular_file.h"

namespace torv_tools {

// False, with error saying why, when path names no regular file or it cannot be read; out is left
// as it was.
inline bool ReadFile(const std::string& path, std::string& out, std::string& error) {
  std::string text;
  if (!torv::common::ReadRegularFile(path, text, error)) return false;
  out = std::move(text);
  return true;
}

}  // namespace torv_tools
