// velto-ops-job: the op process of a job run by a warm runner.
//
//   velto-ops-job SOCKET
//
// Connects to the warm runner listening on the abstract local socket
// SOCKET, hands it this process's standard input, output and error, its
// process group and its environment (warm_protocol.h), and waits: the warm
// runner's child runs the op on those descriptors within this process
// group. Then it ends as the child ended, with the same exit status or by
// the same signal, so that the worker sees the op's process exactly as it
// sees a one-shot velto-ops-runner, and a kill of this process group kills
// the op. Exits 1 with a message when the warm runner cannot be reached or
// goes away before the op has ended.
#include <signal.h>
#include <stddef.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "warm_protocol.h"

extern char** environ;

namespace {

int fail(const char* what) {
  std::printf("velto-ops-job: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strlen(argv[1]) + 1 > sizeof(sockaddr_un::sun_path)) {
    std::printf("usage: velto-ops-job SOCKET\n");
    return 1;
  }
  int sock = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (sock < 0) return fail("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t name_len = std::strlen(argv[1]);
  std::memcpy(addr.sun_path + 1, argv[1], name_len);  // abstract: sun_path[0] is NUL
  socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_len);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0)
    return fail("cannot reach the warm runner");

  std::string request = std::to_string(::getpgrp());
  request += '\0';
  for (char** e = environ; *e != nullptr; ++e) {
    request += *e;
    request += '\0';
  }
  if (request.size() > velto_ops_runner::WARM_REQUEST_MAX) {
    errno = E2BIG;
    return fail("environment");
  }
  int fds[3] = {0, 1, 2};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
  iovec iov{request.data(), request.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(c), fds, sizeof fds);
  ssize_t sent;
  while ((sent = ::sendmsg(sock, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (sent < 0) return fail("cannot hand the job to the warm runner");

  int status = 0;
  ssize_t n;
  while ((n = ::recv(sock, &status, sizeof status, 0)) < 0 && errno == EINTR) {
  }
  if (n != sizeof status) {
    std::printf("velto-ops-job: the warm runner ended before the op\n");
    return 1;
  }
  if (WIFSIGNALED(status)) {
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);  // the op's process has already dumped or not
    ::signal(WTERMSIG(status), SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, WTERMSIG(status));
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::kill(::getpid(), WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
