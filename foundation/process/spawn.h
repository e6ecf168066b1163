// Starting a child process that leads a process group of its own and dies
// with the thread that started it.
//
// The child:
//  - is the leader of a new process group (its group id is its pid), so that
//    signals the terminal sends to the caller's group (Ctrl-C, Ctrl-\) do not
//    reach it, and kill_group() reaches it and everything it started;
//  - gets SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG);
//    when the caller is already gone by the time that is set up, the child
//    exits with 127 before it runs anything;
//  - has every signal at its default disposition and none blocked, whatever
//    the caller ignores or blocks;
//  - has `stdin_fd` as standard input and `stdout_fd` as standard output and
//    standard error, and none of the caller's close-on-exec descriptors.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bedrune::process {

struct SpawnRequest {
  // argv[0] is the path of the executable; PATH is not searched. Not empty.
  std::vector<std::string> argv;
  // The child's whole environment; nullopt passes the caller's on unchanged.
  std::optional<std::map<std::string, std::string>> env;
  int stdin_fd = -1;
  int stdout_fd = -1;
};

// Starts the child and returns its pid once it runs the executable.
// ValueError for an empty argv. IOError (os_error, with the errno of exec,
// e.g. ENOENT or EACCES) naming argv[0] when the executable cannot be run;
// the child has then been reaped.
pid_t spawn(const SpawnRequest& request);

// Sends SIGKILL to every process of the group led by `leader`. Safe as long
// as the leader has not been reaped (its group id cannot be reused before).
void kill_group(pid_t leader);

}  // namespace bedrune::process
