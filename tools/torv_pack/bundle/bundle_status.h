// How a step of writing a bundle ends, which decides torv-pack's exit status.
#pragma once

namespace torv::pack {

enum class BundleStatus {
  kOk,
  kRefused,  // what was given does not fit together (exit status 2): nothing was written
  kFailed,   // a file could not be read or written (exit status 1)
};

}  // namespace torv::pack
