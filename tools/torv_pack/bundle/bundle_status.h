// How a step of writing a bundle ends, which decides torv-pack's exit status.
#pragma once

#include <string>

namespace torv::pack {

enum class BundleStatus {
  kOk,
  kRefused,  // what was given does not fit together (exit status 2): nothing was written
  kFailed,   // a file could not be read or written (exit status 1)
};

// Sets *error to text and gives kRefused: what the checks of a bundle say when the parts given
// do not fit together.
inline BundleStatus Refuse(const std::string& text, std::string* error) {
  *error = text;
  return BundleStatus::kRefused;
}

}  // namespace torv::pack
