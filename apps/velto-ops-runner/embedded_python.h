// The interpreter the op runner embeds, started for op runs, and the op
// side of the runner protocol loaded into it.
#pragma once

#include <string>
#include <vector>

namespace velto_ops_runner {

// Starts the interpreter as every op run needs it and nothing more: isolated
// (PYTHON* variables, the user's site directory and the current directory
// play no part), without the site module (the ops' packages come from the
// extension folder, where the installer puts each package with all its
// dependencies), in UTF-8 mode when PYTHONUTF8 is "1", with the default
// signal handlers (SIGINT raises KeyboardInterrupt). `argv` becomes
// sys.argv. Ends the process with the interpreter's message when it cannot
// start.
void start_interpreter(int argc, char** argv);

// Loads the compiled-in op script as module "op_subprocess". Needs a started
// interpreter; false (with the error printed) when it fails.
bool load_protocol();

// Puts `folder` at the front of sys.path; false (with the error printed)
// when it fails.
bool add_module_path(const std::string& folder);

// For a warm runner, before its first fork: imports the standard modules
// that ops commonly use (never an op's package) and moves every object to
// the collector's permanent generation, so that forked children neither pay
// for those imports nor copy the pages the collector would touch.
void prepare_for_forks();

// In a forked child: os.environ (and the C environment) become exactly
// `entries` ("NAME=value" each).
bool replace_environment(const std::vector<std::string>& entries);

// op_subprocess.run(spec, install_path or None, package_checked): the
// protocol's exit status; SystemExit gives its code; any other error is
// printed ("velto-ops-runner failed: ...") and gives 1.
int run_protocol(const std::string& op_spec_text, const std::string& install_path,
                 bool package_checked);

// Stops the interpreter (atexit functions, waits for non-daemon threads,
// flushes the standard streams); `status` when that succeeds, else 120.
int finish_interpreter(int status);

// In a forked child, which ends with _exit: what stopping the interpreter
// does that an op can see (non-daemon threads waited for, atexit functions
// run, the standard streams flushed), without tearing down the interpreter
// the child shares with its warm parent. `status`, or 120 when the streams
// cannot be flushed.
int finish_forked_child(int status);

}  // namespace velto_ops_runner
