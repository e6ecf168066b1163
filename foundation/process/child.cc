/*
 * Watches a child through waitid() and an optional pidfd, and makes sure it is killed and reaped
 * when its owner lets go.
 */
#include "foundation/process/child.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "foundation/errors.h"
#include "foundation/process/spawn.h"

namespace bedrune::process {

namespace {

std::atomic<bool> g_no_process_descriptors{false};

int open_process_descriptor(pid_t pid) {
  if (g_no_process_descriptors.load()) return -1;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0 && errno != ENOSYS && errno != EPERM) {
    const int err = errno;
    // The constructor is about to throw, so ~Child() will not run; the child must be killed and
    // reaped here. errno was saved first because these calls can change it.
    kill_group(pid);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw os_error("pidfd_open", err);
  }
  return fd;
}

}  // namespace

Child::Child(pid_t pid) : pid_(pid), exit_fd_(open_process_descriptor(pid)) {}

Child::~Child() {
  if (!reaped_) {
    kill_group();
    reap();
  }
  if (exit_fd_ >= 0) ::close(exit_fd_);
}

bool Child::exited() {
  siginfo_t info{};
  // WNOWAIT leaves the zombie for reap(). With WNOHANG a running child also returns 0, leaving
  // si_pid zero, hence the comparison below.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) throw os_error("waitid", errno);
  }
  return info.si_pid == pid_;
}

void Child::kill_group() { process::kill_group(pid_); }

int Child::reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  reaped_ = true;
  return status;
}

int returncode_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Negation keeps signals apart from exit codes: SIGKILL gives -9.
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

void disable_process_descriptors_for_testing(bool disabled) {
  g_no_process_descriptors.store(disabled);
}

}  // namespace bedrune::process
