// The door of one handle: counts the public calls in progress so that teardown can wait for them,
// and knows which threads are inside the handle's result callback, where a call that waits for
// the handle's own requests would wait for itself.
//
// Threads: any. Enter and CloseAndDrain may race; a call admitted before CloseAndDrain started is
// waited for, one that arrives after is refused.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace torv::torv_impl {

class CallGate {
 public:
  // One admitted call; leaving its scope lets a waiting teardown go on.
  class Admission {
   public:
    Admission(Admission&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    Admission& operator=(Admission&&) = delete;
    ~Admission();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class CallGate;
    explicit Admission(CallGate* gate) : gate_(gate) {}
    CallGate* gate_;
  };

  // Marks the calling thread as running this handle's callback while it lives. Scopes nest: a
  // callback may run a request of another handle whose callback runs on the same thread.
  class CallbackScope {
   public:
    explicit CallbackScope(const CallGate& gate);
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
    ~CallbackScope();

   private:
    friend class CallGate;
    const CallGate* gate_;
    const CallbackScope* outer_;
  };

  CallGate() = default;
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  // Admits the call named by function, or refuses it after one error line: from inside this
  // handle's callback, and once teardown has begun.
  Admission Enter(const char* function);
  // False, after one error line, on a thread that is running this handle's callback.
  bool CallableHere(const char* function) const;
  // True on a thread that is running this handle's callback, however deeply nested.
  bool InCallback() const;
  // Refuses every later call and waits until the admitted ones have left.
  void CloseAndDrain();

 private:
  std::mutex mutex_;  // orders active_ and closing_ with the waits on drained_
  std::condition_variable drained_;
  int64_t active_ = 0;
  bool closing_ = false;
};

}  // namespace torv::torv_impl
