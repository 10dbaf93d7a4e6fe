/*
 * Counts the public calls running on one handle so that the handle can be torn down only after
 * they have all left. Enter admits a call and returns an Admission. Destroying the Admission gives
 * the slot back and wakes CloseAndDrain when the count reaches zero. CloseAndDrain refuses every
 * later Enter and then blocks until the count is zero. CallbackScope keeps a thread-local chain of
 * the gates whose result callback the thread is running, so a call from inside that callback is
 * refused rather than left waiting on itself.
 */
#include "torv_impl/call_gate.h"

#include "utils/log.h"

namespace torv::torv_impl {
namespace {

TORV_LOG_FILE_INIT();
constexpr const char* kTag = "TorvImpl";

// The innermost callback the current thread is running; the outer ones follow through outer_.
thread_local const CallGate::CallbackScope* tls_callback_scope = nullptr;

}  // namespace

CallGate::Admission::~Admission() {
  // A null gate marks a refused admission, which holds no slot to give back.
  if (gate_ == nullptr) return;
  std::lock_guard<std::mutex> lock(gate_->mutex_);
  if (--gate_->active_ == 0) gate_->drained_.notify_all();
}

CallGate::CallbackScope::CallbackScope(const CallGate& gate)
    : gate_(&gate), outer_(tls_callback_scope) {
  // The chain nests, so callbacks of different gates can run inside one another on one thread.
  tls_callback_scope = this;
}

CallGate::CallbackScope::~CallbackScope() { tls_callback_scope = outer_; }

bool CallGate::InCallback() const {
  // The whole chain is walked, so this gate's callback still counts when another gate's callback
  // runs inside it.
  for (const CallbackScope* scope = tls_callback_scope; scope != nullptr; scope = scope->outer_) {
    if (scope->gate_ == this) return true;
  }
  return false;
}

bool CallGate::CallableHere(const char* function) const {
  if (!InCallback()) return true;
  TORV_LOG_ERROR(kTag,
                 "{} cannot be called from the result callback of its own handle: it would wait "
                 "for the request that is calling back (torv_abort can be called there)",
                 function);
  return false;
}

CallGate::Admission CallGate::Enter(const char* function) {
  if (!CallableHere(function)) return Admission(nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  if (closing_) {
    TORV_LOG_ERROR(kTag, "{}: the handle is being destroyed", function);
    return Admission(nullptr);
  }
  ++active_;
  return Admission(this);
}

void CallGate::CloseAndDrain() {
  std::unique_lock<std::mutex> lock(mutex_);
  closing_ = true;
  // The predicate covers spurious wakeups. closing_ is never cleared here, so once drained the
  // gate admits no more calls.
  drained_.wait(lock, [&] { return active_ == 0; });
}

}  // namespace torv::torv_impl
