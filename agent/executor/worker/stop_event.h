// StopEvent: the worker's stop request, settable from a signal handler and
// waited on by the loop without polling.
//
// set() only stores to a lock-free flag and writes one byte to a non-blocking
// self-pipe, so it is async-signal-safe; wait() is one blocking poll() on the
// pipe with a time limit, which a set() from a handler or another thread ends
// at once.
//
// Thread safety: set() from any thread or signal handler; is_set() from any
// thread; wait() from one thread at a time.
#pragma once

#include <atomic>
#include <chrono>

namespace velto {

class StopEvent {
 public:
  // IOError when the pipe cannot be made.
  StopEvent();
  ~StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  void set() noexcept;
  bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }

  // Returns when the event is set or `timeout` has passed (at once when it is
  // set already or the timeout is not positive); answers is_set(). IOError
  // when poll fails for a reason other than an interrupting signal.
  bool wait(std::chrono::milliseconds timeout);

 private:
  std::atomic<bool> set_{false};
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace velto
