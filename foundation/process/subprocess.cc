#include "foundation/process/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/process/output_text.h"

extern char** environ;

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

// A started child that is killed and reaped unless it was waited for.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      wait_blocking();
    }
  }
  // The wait status once the child has exited, without blocking.
  std::optional<int> poll_exit() {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (r < 0) throw os_error("waitpid", errno);
    return std::nullopt;
  }
  int wait_blocking() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) break;
    }
    reaped_ = true;
    return status;
  }
  void kill() { ::kill(pid_, SIGKILL); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

int returncode_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

pid_t spawn(const Options& options, int child_in, int child_out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_in, 0);
  posix_spawn_file_actions_adddup2(&actions, child_out, 1);
  posix_spawn_file_actions_adddup2(&actions, child_out, 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& [k, v] : *options.env) env_entries.push_back(k + "=" + v);
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(),
                         options.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw os_error("Cannot run " + options.argv[0], rc);
  return pid;
}

// Reads what is available; false at end of output.
bool read_some(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    throw os_error("Reading the output of a child process", errno);
  }
}

int remaining_ms(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

}  // namespace

Result run(const Options& options) {
  if (options.argv.empty()) throw ValueError("A child process needs an executable");
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  Fd in_read, in_write, out_read, out_write;
  make_pipe(in_read, in_write);
  make_pipe(out_read, out_write);
  SigpipeBlock sigpipe_block;
  Child child(spawn(options, in_read.get(), out_write.get()));
  in_read.reset();
  out_write.reset();
  ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);

  Result result;
  std::string raw;
  size_t written = 0;
  if (options.input.empty()) in_write.reset();

  auto finish_timed_out = [&] {
    child.kill();
    result.returncode = returncode_of(child.wait_blocking());
    if (out_read.open()) read_some(out_read.get(), raw);
    result.timed_out = true;
    result.output = output_text(raw);
    return result;
  };

  while (out_read.open()) {
    pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {in_write.get(), POLLOUT, 0}};
    int wait = remaining_ms(deadline);
    if (wait == 0) return finish_timed_out();
    int n = ::poll(fds, in_write.open() ? 2 : 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("poll", errno);
    }
    if (in_write.open() && fds[1].revents != 0) {
      ssize_t w =
          ::write(in_write.get(), options.input.data() + written, options.input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A child that stops reading (EPIPE) just gets no more input.
      bool failed = w < 0 && errno != EAGAIN && errno != EINTR;
      if (failed || written == options.input.size()) in_write.reset();
    }
    if (fds[0].revents != 0 && !read_some(out_read.get(), raw)) out_read.reset();
  }
  in_write.reset();

  // The output has ended; the child may still be running. Its process file
  // descriptor becomes readable when it exits, so the wait blocks for at most
  // the time left.
  Fd exited;
  exited.adopt(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  if (!exited.open()) throw os_error("pidfd_open", errno);
  for (;;) {
    if (auto status = child.poll_exit()) {
      result.returncode = returncode_of(*status);
      break;
    }
    int wait = remaining_ms(deadline);
    if (wait == 0) return finish_timed_out();
    pollfd fd = {exited.get(), POLLIN, 0};
    if (::poll(&fd, 1, wait) < 0 && errno != EINTR) throw os_error("poll", errno);
  }
  result.output = output_text(raw);
  return result;
}

}  // namespace bedrune::process
