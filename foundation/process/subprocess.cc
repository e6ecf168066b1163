#include "foundation/process/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/process/capped_output.h"
#include "foundation/process/child.h"
#include "foundation/process/deadline.h"
#include "foundation/process/output_text.h"
#include "foundation/process/spawn.h"

namespace bedrune::process {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw os_error("pipe2", errno);
  read_end.adopt(fds[0]);
  write_end.adopt(fds[1]);
}

// Keeps SIGPIPE blocked on this thread while it lives and discards a SIGPIPE
// that writing to the child raised, so that a broken pipe is only EPIPE.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

constexpr std::size_t READ_CHUNK = 65536;
// Reads per wake-up of the wait, so that a child that writes without pause
// still lets the wait look at the clock.
constexpr int READS_PER_WAKE = 16;
// How often the exit is checked where there is no process descriptor.
constexpr std::chrono::milliseconds EXIT_CHECK_INTERVAL{50};

// Reads what is available (at most READS_PER_WAKE chunks); false at end of
// output.
bool read_some(int fd, CappedOutput& into) {
  char buf[READ_CHUNK];
  for (int reads = 0; reads < READS_PER_WAKE;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(std::string_view(buf, static_cast<size_t>(n)));
      ++reads;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    throw os_error("Reading the output of a child process", errno);
  }
  return true;
}

// The poll() timeout from `now` to `until`: -1 for never.
int poll_timeout(Clock::time_point now, Clock::time_point until) {
  if (until == Clock::time_point::max()) return -1;
  if (until <= now) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace

Result run(const Options& options) {
  if (options.argv.empty()) throw ValueError("A child process needs an executable");
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      options.timeout ? deadline_after(start, *options.timeout) : Clock::time_point::max();
  const std::chrono::milliseconds tick_interval =
      std::max(options.tick_interval, std::chrono::milliseconds(1));
  Clock::time_point next_tick =
      options.on_tick ? deadline_after(start, tick_interval) : Clock::time_point::max();

  Fd in_read, in_write, out_read, out_write;
  make_pipe(in_read, in_write);
  make_pipe(out_read, out_write);
  SigpipeBlock sigpipe_block;
  Child child(spawn({options.argv, options.env, in_read.get(), out_write.get()}));
  in_read.reset();
  out_write.reset();
  ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);

  Result result;
  CappedOutput output(options.output_limit);
  size_t written = 0;
  if (options.input.empty()) in_write.reset();
  // Set once the child has exited or was killed at the time limit; the
  // output is then read until its end or until close_by.
  bool ended = false;
  Clock::time_point close_by = Clock::time_point::max();
  auto end_run = [&](Clock::time_point now) {
    ended = true;
    close_by = deadline_after(now, options.exit_grace);
    in_write.reset();
  };

  for (;;) {
    Clock::time_point now = Clock::now();
    if (!ended && now >= deadline) {
      child.kill_group();
      result.timed_out = true;
      end_run(now);
    } else if (!ended && now >= next_tick) {
      options.on_tick();
      next_tick = deadline_after(Clock::now(), tick_interval);
      continue;
    }
    if (ended && (!out_read.open() || now >= close_by)) break;

    int timeout = poll_timeout(now, ended ? close_by : std::min(deadline, next_tick));
    const bool check_exit_by_waitid = !ended && child.exit_fd() < 0;
    if (check_exit_by_waitid && (timeout < 0 || timeout > EXIT_CHECK_INTERVAL.count()))
      timeout = static_cast<int>(EXIT_CHECK_INTERVAL.count());
    pollfd fds[3];
    nfds_t count = 0;
    pollfd* out_fd = out_read.open() ? &(fds[count++] = {out_read.get(), POLLIN, 0}) : nullptr;
    pollfd* in_fd = in_write.open() ? &(fds[count++] = {in_write.get(), POLLOUT, 0}) : nullptr;
    pollfd* exit_fd =
        !ended && child.exit_fd() >= 0 ? &(fds[count++] = {child.exit_fd(), POLLIN, 0}) : nullptr;
    if (::poll(fds, count, timeout) < 0) {
      if (errno == EINTR) continue;
      throw os_error("poll", errno);
    }

    if (in_fd != nullptr && in_fd->revents != 0) {
      ssize_t w =
          ::write(in_write.get(), options.input.data() + written, options.input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A child that stops reading (EPIPE) just gets no more input.
      bool failed = w < 0 && errno != EAGAIN && errno != EINTR;
      if (failed || written == options.input.size()) in_write.reset();
    }
    if (out_fd != nullptr && out_fd->revents != 0 && !read_some(out_read.get(), output))
      out_read.reset();
    if ((check_exit_by_waitid || (exit_fd != nullptr && exit_fd->revents != 0)) && child.exited())
      end_run(Clock::now());
  }

  // Whatever the child left running in its group ends with the run.
  out_read.reset();
  child.kill_group();
  result.returncode = returncode_of(child.reap());
  result.output_dropped = output.dropped();
  result.output = output_text(output.bytes());
  return result;
}

}  // namespace bedrune::process
