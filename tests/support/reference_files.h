// Paths of the test oracles and their assets, and reading them. A missing asset fails the test
// that needs it loudly (it is never skipped): run scripts/setup.sh to install it.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace torv::testing {

// The source tree's tests/reference directory, set by the build.
inline std::string ReferencePath(const std::string& relative) {
  return std::string(TORV_REFERENCE_DIR) + "/" + relative;
}

inline std::string ReadReferenceFile(const std::string& relative) {
  const std::string path = ReferencePath(relative);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("missing test asset " + path +
                             " (scripts/setup.sh installs the reference files)");
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace torv::testing
