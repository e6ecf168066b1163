// velto-ops-runner: runs one op for the worker in the embedded interpreter.
//
//   velto-ops-runner                    one op, the OpSpec on standard input
//   velto-ops-runner --warm WORKER_PID  the warm runner (warm_runner.h)
//
// Reads one OpSpec in its wire form from standard input. With the extension
// folder named by OPS_INSTALL_PATH it first checks, before the interpreter
// starts, that the op's package is installed there in a version its
// requirement allows; then it starts the interpreter with the folder at the
// front of the module search path and runs the op side of the runner
// protocol (the compiled-in op_subprocess module). The exit status is the
// protocol's: 0 with a result printed between the markers, 42, 55, 21 or 13
// when the op cannot be loaded or called, 2 for a malformed OpSpec, 1 when
// the runner itself fails. "--version" as the only argument prints
// "velto-ops-runner <version>" instead.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "op_job.h"
#include "warm_runner.h"

#if defined(__SANITIZE_ADDRESS__)
// The interpreter holds memory until the process ends, by design: in a
// sanitizer build that is no leak of ours.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("velto-ops-runner %s\n", VELTO_VERSION);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--warm") == 0)
    return velto_ops_runner::serve_jobs(static_cast<pid_t>(std::atol(argv[2])), argv[0]);
  return velto_ops_runner::run_op_job(argc, argv, false);
}
