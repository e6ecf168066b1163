/*
 * Joins an atomic flag, which holds the answer, to a pipe that only ends a blocking poll(). The
 * byte is not read back, so once set the event stays set.
 */
#include "agent/executor/worker/stop_event.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/errors.h"

namespace velto {

StopEvent::StopEvent() {
  static_assert(std::atomic<bool>::is_always_lock_free);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw bedrune::os_error("pipe2", errno);
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

StopEvent::~StopEvent() {
  close(read_fd_);
  close(write_fd_);
}

void StopEvent::set() noexcept {
  // A handler may interrupt code that is about to read errno, so write() must not leave its own
  // value there.
  const int saved_errno = errno;
  set_.store(true, std::memory_order_release);
  // A full pipe already wakes the waiter; the result is of no interest.
  [[maybe_unused]] const ssize_t written = write(write_fd_, "x", 1);
  errno = saved_errno;
}

bool StopEvent::wait(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!is_set()) {
    // Rounded up: 0.4 ms left would otherwise become 0 and end the wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd fd{read_fd_, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno != EINTR) throw bedrune::os_error("poll", errno);
  }
  return is_set();
}

}  // namespace velto
