// The command line of velto-ex.
//
//   velto-ex [--worker_id ID] [--stop-when-empty] [--version] [-h]
//
// --worker_id takes its value as the next argument or joined by "="
// (--worker_id=w7); the last one given wins; default "worker-1". An id is
// made of letters, digits, ".", "_" and "-" and is neither "." nor "..": it
// names the worker's own directory below WORK_PATH/delayqueue.
// --stop-when-empty makes the worker stop once it has no work left.
// --version prints "velto-ex <version>". -h/--help prints the usage line, the
// description "Process worker queue of jobs" and the options' help.
// Arguments the parser does not know are ignored; they are handed back so
// that the caller can log them once logging is set up.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace velto {

inline constexpr const char* DEFAULT_WORKER_ID = "worker-1";

// The version of the programs, the "velto" entry of share/velto/pkgs.VERSION.
inline constexpr const char* VERSION = VELTO_VERSION;

struct WorkerArgs {
  std::string worker_id = DEFAULT_WORKER_ID;
  bool stop_when_empty = false;
  // The arguments that were ignored, in order.
  std::vector<std::string> ignored;
};

struct ParsedWorkerArgs {
  // The arguments to run with; nullopt when the process is to exit at once
  // with `exit_code`.
  std::optional<WorkerArgs> args;
  // 0 after the help or the version was printed to `out`; 2 after a usage
  // error (the usage line and the error printed to `err`): --worker_id
  // without a value or with one that is not a valid id.
  int exit_code = 0;
};

// Empty when `id` is a valid worker id, else what is wrong with it.
std::string worker_id_problem(const std::string& id);

// Parses `args` (the arguments after the program name) of program `prog`.
// Reads nothing but `args`: no settings, no environment.
ParsedWorkerArgs parse_worker_args(const std::string& prog, const std::vector<std::string>& args,
                                   std::ostream& out, std::ostream& err);

}  // namespace velto
