#define PY_SSIZE_T_CLEAN
#include "warm_runner.h"

#include <Python.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "embedded_python.h"
#include "op_job.h"
#include "warm_protocol.h"

namespace velto_ops_runner {

namespace {

struct Request {
  pid_t group = 0;
  std::vector<std::string> environment;
  int fds[3] = {-1, -1, -1};
};

void close_fds(Request& r) {
  for (int& fd : r.fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// One request from a connection; false when it is not a whole one.
bool receive(int conn, Request& r) {
  std::vector<char> data(WARM_REQUEST_MAX);
  alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))];
  iovec iov{data.data(), data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(conn, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count && i < 3; ++i)
      std::memcpy(&r.fds[i], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
  }
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || r.fds[2] < 0) return false;
  std::string text(data.data(), static_cast<size_t>(n));
  size_t end = text.find('\0');
  if (end == std::string::npos) return false;
  r.group = static_cast<pid_t>(std::atol(text.substr(0, end).c_str()));
  for (size_t start = end + 1; start < text.size();) {
    end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    r.environment.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return r.group > 0;
}

// The job's process id when it runs as the runner's own user (no other user
// may hand it jobs), else 0.
pid_t peer_of(int conn) {
  ucred peer{};
  socklen_t len = sizeof peer;
  bool ok = ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid();
  return ok ? peer.pid : 0;
}

[[noreturn]] void run_child(Request& r, pid_t warm_runner, const sigset_t& old_mask,
                            std::initializer_list<int> runner_fds) {
  PyOS_AfterFork_Child();
  for (int fd : runner_fds) ::close(fd);
  ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  if (::setpgid(0, r.group) != 0) ::_exit(1);  // 0: a group of its own
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != warm_runner) ::_exit(1);
  for (int i = 0; i < 3; ++i) ::dup2(r.fds[i], i);  // dup2 clears close-on-exec
  close_fds(r);
  if (!replace_environment(r.environment)) ::_exit(finish_forked_child(1));
  ::_exit(run_op_job(0, nullptr, true));
}

// Waits for the child while watching the job's connection: a job that goes
// away takes its child's process group with it. The child's wait status.
int wait_child(pid_t child, pid_t group, int conn, int child_exits) {
  bool killed = false;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) return status;
    if (r < 0 && errno != EINTR) return W_EXITCODE(1, 0);
    pollfd fds[2] = {{child_exits, POLLIN, 0}, {conn, POLLIN, 0}};
    if (::poll(fds, killed ? 1 : 2, -1) < 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info;
      while (::read(child_exits, &info, sizeof info) > 0) {
      }
    }
    if (!killed && fds[1].revents != 0) {
      ::kill(-group, SIGKILL);
      ::kill(child, SIGKILL);
      killed = true;
    }
  }
}

}  // namespace

int serve_jobs(pid_t worker, char* program) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != worker) return 0;
  char* argv[] = {program, nullptr};
  start_interpreter(1, argv);
  if (!load_protocol()) return finish_interpreter(1);
  prepare_for_forks();

  sigset_t chld, old_mask;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, &old_mask);
  int child_exits = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  if (child_exits < 0) return finish_interpreter(1);
  const pid_t self = ::getpid();

  for (;;) {
    int conn = ::accept4(WARM_LISTEN_FD, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return finish_interpreter(1);
    }
    Request r;
    pid_t job = peer_of(conn);
    if (job > 0 && receive(conn, r)) {
      // The child joins the job's group only when the job leads one of its
      // own; else it leads its own, and no kill reaches beyond the op.
      if (r.group != job) r.group = 0;
      PyOS_BeforeFork();
      pid_t child = ::fork();
      if (child == 0) run_child(r, self, old_mask, {WARM_LISTEN_FD, conn, child_exits});
      PyOS_AfterFork_Parent();
      close_fds(r);
      pid_t group = r.group != 0 ? r.group : child;
      int status = child > 0 ? wait_child(child, group, conn, child_exits) : W_EXITCODE(1, 0);
      ::send(conn, &status, sizeof status, MSG_NOSIGNAL);
    }
    close_fds(r);
    ::close(conn);
  }
}

}  // namespace velto_ops_runner
