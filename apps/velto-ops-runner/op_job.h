// One op run: the OpSpec read from standard input, the package check, the
// op side of the protocol in the interpreter, and the interpreter stopped.
#pragma once

namespace velto_ops_runner {

// Runs the op of the OpSpec on standard input, in the extension folder of
// OPS_INSTALL_PATH; returns the runner's exit status (main.cc). Starts the
// interpreter with `argv` and stops it at the end, unless
// `interpreter_running` (a child forked from the warm runner, whose
// interpreter has the protocol loaded, and which then ends with _exit).
int run_op_job(int argc, char** argv, bool interpreter_running);

}  // namespace velto_ops_runner
