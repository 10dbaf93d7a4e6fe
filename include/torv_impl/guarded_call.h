// Model operations may raise (JSON readers, file readers, OpenCV); none of that may cross the C
// interface. Each call is made through CallGuarded so that an exception becomes the failure of
// the step it came from.
#pragma once

#include <exception>

#include "utils/log.h"

namespace torv::torv_impl {

// Runs call(); returns false (after one error line naming the operation) if it raised.
template <typename Call>
bool CallGuarded(const char* operation, Call&& call) noexcept {
  try {
    call();
    return true;
  } catch (const std::exception& e) {
    TORV_LOG_ERROR("TorvImpl", "{} raised: {}", operation, e.what());
  } catch (...) {
    TORV_LOG_ERROR("TorvImpl", "{} raised an unknown exception", operation);
  }
  return false;
}

}  // namespace torv::torv_impl
