#include "foundation/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/errors.h"

extern char** environ;

namespace bedrune::process {

namespace {

// A descriptor number above the standard three, so that dup2 onto 0, 1 and 2
// cannot overwrite it (and drops its close-on-exec flag).
int above_standard(int fd) { return fd > 2 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void become_child(pid_t parent, int in, int out, int report, char* const* argv,
                               char* const* envp) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  in = above_standard(in);
  out = above_standard(out);
  if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
    int err = errno;
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  }
  ::execve(argv[0], argv, envp);
  int err = errno;
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

pid_t spawn(const SpawnRequest& request) {
  if (request.argv.empty()) throw ValueError("A child process needs an executable");
  std::vector<char*> argv;
  for (const auto& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  if (request.env) {
    for (const auto& [k, v] : *request.env) env_entries.push_back(k + "=" + v);
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  // The child reports a failed exec through this pipe; a successful exec
  // closes it (close-on-exec), so the parent reads end of file.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw os_error("pipe2", errno);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0)
    become_child(parent, request.stdin_fd, request.stdout_fd, report[1], argv.data(),
                 request.env ? envp.data() : environ);
  const int fork_errno = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    throw os_error("fork", fork_errno);
  }
  // Also here, so that the group exists before the caller signals it.
  ::setpgid(pid, pid);

  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw os_error("Cannot run " + request.argv[0], child_errno);
  }
  return pid;
}

void kill_group(pid_t leader) { ::kill(-leader, SIGKILL); }

}  // namespace bedrune::process
