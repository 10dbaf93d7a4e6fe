// Keeps exceptions inside the runtime: every C entry point runs its body through Guarded, which
// turns an escaping exception (allocation failure, thread creation failure) into a status.
#pragma once

#include <exception>
#include <new>

#include "dnn/zr_runtime.h"
#include "host/log.h"

namespace zr::host {

template <typename Body>
int Guarded(const char* tag, const char* function, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    ZR_LOG_ERROR(tag, "{}: out of memory", function);
    return ZR_ERR_OUT_OF_MEMORY;
  } catch (const std::exception& e) {
    ZR_LOG_ERROR(tag, "{}: {}", function, e.what());
  } catch (...) {
    ZR_LOG_ERROR(tag, "{}: unexpected failure", function);
  }
  return ZR_ERR_EXECUTION;
}

}  // namespace zr::host
