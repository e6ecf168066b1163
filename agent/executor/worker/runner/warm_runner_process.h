// The warm runner process of a worker (velto-ops-runner --warm): an
// interpreter started once, from which each job's op process is forked.
// Jobs reach it through velto-ops-job, which the worker runs in place of the
// one-shot runner (same input, output, exit codes, environment, time limit
// and kill).
//
// The warm runner is started in a process group of its own, with the
// worker's environment for ops, and dies with the worker. It is replaced
// before a job when it has ended, when the extension folder has changed
// since it started (an install, a repair, another worker's install), when
// the environment for ops differs, and after a bounded number of jobs.
// Belongs to the worker's thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>

namespace velto {

class WarmRunnerProcess {
 public:
  // `runner_exe`: velto-ops-runner; `max_jobs`: jobs served before it is
  // replaced.
  WarmRunnerProcess(std::string runner_exe, long max_jobs);
  ~WarmRunnerProcess();
  WarmRunnerProcess(const WarmRunnerProcess&) = delete;
  WarmRunnerProcess& operator=(const WarmRunnerProcess&) = delete;

  // The name of the local socket of a warm runner fit for one more job in
  // `folder` with environment `env` (velto-ops-job's argument), starting
  // one when needed. IOError when it cannot be started.
  std::string for_job(const std::map<std::string, std::string>& env, const std::string& folder);

  // Ends the running warm runner, if any; the next job starts a new one.
  void stop();

  // The process id of the running warm runner, or -1.
  pid_t pid() const { return pid_; }

 private:
  struct FolderStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{}, ctime{};
    bool operator==(const FolderStamp& o) const;
  };
  static FolderStamp stamp_of(const std::string& folder);
  bool fit_for(const std::map<std::string, std::string>& env, const std::string& folder);
  void start(const std::map<std::string, std::string>& env, const std::string& folder);

  std::string runner_exe_;
  long max_jobs_;
  pid_t pid_ = -1;
  std::string socket_name_;
  std::map<std::string, std::string> env_;
  std::string folder_;
  FolderStamp stamp_;
  long jobs_ = 0;
};

}  // namespace velto
