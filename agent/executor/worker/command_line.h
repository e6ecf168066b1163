// The command line of velto-ex.
//
//   velto-ex [--worker_id ID] [--stop-when-empty]
//
// --worker_id takes its value as the next argument or joined by "="
// (--worker_id=w7); the last one given wins; default "worker-1".
// --stop-when-empty makes the worker stop once it has no work left.
// -h/--help prints the usage line, the description "Process worker queue of
// jobs" and the options' help. Arguments the parser does not know are
// ignored.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace velto {

inline constexpr const char* DEFAULT_WORKER_ID = "worker-1";

struct WorkerArgs {
  std::string worker_id = DEFAULT_WORKER_ID;
  bool stop_when_empty = false;
};

struct ParsedWorkerArgs {
  // The arguments to run with; nullopt when the process is to exit at once
  // with `exit_code`.
  std::optional<WorkerArgs> args;
  // 0 after the help was printed to `out`; 2 after a usage error (the usage
  // line and the error printed to `err`): --worker_id without a value or
  // with an empty one.
  int exit_code = 0;
};

// Parses `args` (the arguments after the program name) of program `prog`.
ParsedWorkerArgs parse_worker_args(const std::string& prog, const std::vector<std::string>& args,
                                   std::ostream& out, std::ostream& err);

}  // namespace velto
