// Running a child process with its input given and its output collected.
//
//   bedrune::process::Options opts;
//   opts.argv = {"/usr/bin/python3", "script.py"};
//   opts.input = spec_text;
//   opts.timeout = std::chrono::seconds(1200);
//   opts.on_tick = [&] { renew_hold(); };
//   bedrune::process::Result r = bedrune::process::run(opts);
//
// The child is started by spawn() (spawn.h): it leads a process group of its
// own, dies with the calling thread, has every signal at its default
// disposition and none blocked, and none of the caller's close-on-exec
// descriptors. It gets standard input on a pipe that receives `input` and is
// then closed, and standard output and standard error joined on one pipe.
//
// One wait watches everything at once: the input is written, the output read
// and the child's exit noticed as they happen (poll() on the pipes and the
// child's process descriptor), with a timeout that ends at the next tick or
// at the deadline, whichever comes first. So a child that writes much before
// it reads its input does not block, output that never ends cannot hold off
// the time limit, and the exit is seen even while a process the child left
// behind keeps the output open. Once the child has exited, what is left of
// the output is read for at most `exit_grace`, then the pipe is closed.
// Where the kernel has no process descriptors (Child::exit_fd() -1) the exit
// is checked with waitid() each time the wait wakes, and the wait wakes at
// least every 50 ms.
//
// When run() returns or throws, the child has been reaped and its whole
// process group has been sent SIGKILL: nothing the child started in its
// group outlives the run.
//
// Thread safety: run() may be called from several threads at once. It blocks
// SIGPIPE on the calling thread while it writes, so a child that exits
// without reading its input does not end the caller. Signals that interrupt
// the wait (EINTR) do not end it; the caller's handlers run as usual.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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
  // The limit on writing, reading and waiting together, from the start of
  // run(); nullopt for none. A limit too large for the clock means none.
  std::optional<std::chrono::milliseconds> timeout;
  // Called on run()'s thread about every `tick_interval` while the child
  // runs (the first call one interval after the start), never while run()
  // is in another call of it. The wait goes on when it returns. An exception
  // it throws ends the run: the child's group is killed, the child reaped,
  // and the exception propagates out of run(). An interval below 1 ms
  // counts as 1 ms.
  std::function<void()> on_tick;
  std::chrono::milliseconds tick_interval{1000};
  // At most this many bytes of output are kept (CappedOutput: the first and
  // the last half, with cut_marker() between); nullopt keeps everything.
  std::optional<std::size_t> output_limit;
  // How long output is still read after the child has exited, or after it
  // was killed at the time limit.
  std::chrono::milliseconds exit_grace{200};
};

struct Result {
  // The exit status, or -N when signal N ended the child.
  int returncode = 0;
  // True when the time limit passed: the child was killed with SIGKILL.
  bool timed_out = false;
  // Everything the child wrote to standard output and standard error (as
  // much as output_limit keeps), as output_text() reads it (invalid UTF-8
  // replaced, line ends as LF).
  std::string output;
  // Bytes of output left out under output_limit.
  std::size_t output_dropped = 0;
};

// Starts the child, feeds it `input`, collects its output and waits for it
// to exit. When the time limit passes the child's group is killed, the
// output written until then is read (for at most `exit_grace`), and the
// result has timed_out set. The child has always ended when run() returns or
// throws.
//
// Errors: ValueError for an empty argv. IOError (os_error, with errno) when
// the child cannot be started, e.g. ENOENT for a missing executable or
// EACCES for one that is not executable, naming argv[0]; IOError when a
// pipe cannot be made or read; whatever on_tick throws.
Result run(const Options& options);

}  // namespace bedrune::process
