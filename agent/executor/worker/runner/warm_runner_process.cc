/*
 * Keeps one warm interpreter process alive between jobs and hands out the name of the socket it
 * listens on. for_job() first asks fit_for() whether the current process may serve again, and
 * otherwise stops it and starts another. The environment, folder, folder stamp and job count
 * recorded at the start are what fitness is judged by. A pid_ of -1 means that no process is left
 * to signal or reap.
 */
#include "agent/executor/worker/runner/warm_runner_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/errors.h"

namespace velto {

namespace {

// The descriptor on which velto-ops-runner --warm finds its listening socket.
constexpr int LISTEN_FD = 3;

// Owns one descriptor and closes it when the scope ends, also when an exception is thrown; a
// negative value is held but not closed. It cannot be copied, since two owners would close the
// same descriptor twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A listening local socket under a name the kernel picks (abstract, so it
// leaves no file behind); its name without the leading NUL.
std::string listen_on_new_name(const Fd& sock) {
  // Binding with only the address family makes Linux choose an unused abstract name.
  sa_family_t family = AF_UNIX;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&family), sizeof family) != 0)
    throw bedrune::os_error("Cannot bind the warm runner's socket", errno);
  if (::listen(sock.get(), 8) != 0)
    throw bedrune::os_error("Cannot listen on the warm runner's socket", errno);
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw bedrune::os_error("Cannot name the warm runner's socket", errno);
  // The returned length covers the family field, the leading NUL and the name. A five-character
  // name gives len 8 and name_len 6, so 5 characters are returned, starting after the NUL.
  size_t name_len = len - offsetof(sockaddr_un, sun_path);
  return std::string(addr.sun_path + 1, name_len > 0 ? name_len - 1 : 0);
}

}  // namespace

bool WarmRunnerProcess::FolderStamp::operator==(const FolderStamp& o) const {
  return exists == o.exists && dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
         ctime.tv_nsec == o.ctime.tv_nsec;
}

WarmRunnerProcess::FolderStamp WarmRunnerProcess::stamp_of(const std::string& folder) {
  struct stat st {};
  // A folder that cannot be examined gets the default stamp with exists false, so two such stamps
  // compare equal.
  if (::stat(folder.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
}

WarmRunnerProcess::WarmRunnerProcess(std::string runner_exe, long max_jobs)
    : runner_exe_(std::move(runner_exe)), max_jobs_(max_jobs) {}

WarmRunnerProcess::~WarmRunnerProcess() { stop(); }

void WarmRunnerProcess::stop() {
  // Makes stop() harmless when repeated or when nothing was started. Otherwise the process group
  // is killed first, which also ends jobs forked into it, and then the process itself.
  if (pid_ < 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  // Reaps the killed process so no zombie stays; a wait interrupted by a signal is repeated.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

bool WarmRunnerProcess::fit_for(const std::map<std::string, std::string>& env,
                                const std::string& folder) {
  if (pid_ < 0) return false;
  int status = 0;
  // With WNOHANG the call returns 0 while the process runs. Once it has been reaped its id may be
  // reused, so pid_ is cleared to keep stop() from signalling a stranger.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;  // it has ended; reaped
    return false;
  }
  // With max_jobs_ 1000, the job that finds jobs_ at 999 is still served and the next one causes a
  // replacement.
  return jobs_ < max_jobs_ && env == env_ && folder == folder_ && stamp_of(folder) == stamp_;
}

std::string WarmRunnerProcess::for_job(const std::map<std::string, std::string>& env,
                                       const std::string& folder) {
  if (!fit_for(env, folder)) {
    stop();
    start(env, folder);
  }
  ++jobs_;
  return socket_name_;
}

void WarmRunnerProcess::start(const std::map<std::string, std::string>& env,
                              const std::string& folder) {
  // The stamp first: a change made while the runner starts replaces it.
  FolderStamp stamp = stamp_of(folder);
  Fd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) throw bedrune::os_error("Cannot make the warm runner's socket", errno);
  std::string name = listen_on_new_name(sock);
  // Above descriptor 3, so that the dup2 onto it clears close-on-exec.
  Fd listening(::fcntl(sock.get(), F_DUPFD_CLOEXEC, LISTEN_FD + 1));
  if (listening.get() < 0) throw bedrune::os_error("Cannot keep the warm runner's socket", errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input, output and error all go to /dev/null; descriptor 2 is copied from 1, so 1 has
  // to be opened first.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, listening.get(), LISTEN_FD);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  // Ignored signals and the signal mask are inherited through exec, so the worker's own settings
  // are reset to defaults and an empty mask.
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 makes the child leader of a new group whose id is its pid, which the group kill in
  // stop() relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> words = {runner_exe_, "--warm", std::to_string(::getpid())};
  std::vector<char*> argv;
  // The pointers refer into the strings of words, which must therefore stay unchanged until the
  // spawn; the same holds for entries and envp.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number rather than setting errno. Throwing here leaves pid_ at
  // -1, because nothing has been recorded yet.
  if (rc != 0) throw bedrune::os_error("Cannot run " + runner_exe_, rc);
  // Only the warm runner holds the socket now: when it ends, jobs are
  // refused at once instead of waiting in the queue.
  pid_ = pid;
  socket_name_ = name;
  env_ = env;
  folder_ = folder;
  stamp_ = stamp;
  jobs_ = 0;
}

}  // namespace velto
