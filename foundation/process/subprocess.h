// Running a child process with its input given and its output collected.
//
//   bedrune::process::Options opts;
//   opts.argv = {"/usr/bin/python3", "script.py"};
//   opts.input = spec_text;
//   opts.timeout = std::chrono::seconds(1200);
//   bedrune::process::Result r = bedrune::process::run(opts);
//
// The child gets standard input on a pipe that receives `input` and is then
// closed, and standard output and standard error joined on one pipe. The
// input is written and the output read at the same time, so a child that
// writes much before it reads all of its input does not block. Every signal
// has its default disposition in the child and none is blocked, whatever the
// caller ignores or blocks. The child has no other descriptors of the caller
// that are marked close-on-exec.
//
// Thread safety: run() may be called from several threads at once. It blocks
// SIGPIPE on the calling thread while it writes, so a child that exits
// without reading its input does not end the caller.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/errors.h"

namespace bedrune::process {

// The time limit of a child passed; the cause that callers attach to the
// error they raise for it.
BEDRUNE_DEFINE_ERROR(TimeoutExpired, Error);
// A child exited with a status that means failure; likewise a cause.
BEDRUNE_DEFINE_ERROR(CalledProcessError, Error);

struct Options {
  // argv[0] is the path of the executable; PATH is not searched. Not empty.
  std::vector<std::string> argv;
  // The child's whole environment; nullopt passes the caller's on unchanged.
  std::optional<std::map<std::string, std::string>> env;
  // Written to the child's standard input, which is then closed.
  std::string input;
  // The limit on writing, reading and waiting together; nullopt for none.
  std::optional<std::chrono::milliseconds> timeout;
};

struct Result {
  // The exit status, or -N when signal N ended the child.
  int returncode = 0;
  // True when the time limit passed: the child was killed with SIGKILL.
  bool timed_out = false;
  // Everything the child wrote to standard output and standard error, as
  // output_text() reads it (invalid UTF-8 replaced, line ends as LF).
  std::string output;
};

// Starts the child, feeds it `input`, collects its output and waits for it
// to exit. When the time limit passes the child is killed, the output it had
// written is read, and the result has timed_out set. The child has always
// ended when run() returns or throws.
//
// Errors: ValueError for an empty argv. IOError (os_error, with errno) when
// the child cannot be started, e.g. ENOENT for a missing executable or
// EACCES for one that is not executable, naming argv[0]; IOError when a
// pipe cannot be made or read.
Result run(const Options& options);

}  // namespace bedrune::process
