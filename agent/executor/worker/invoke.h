// Running one OpSpec in an op runner process and reading its result back.
//
// The OpSpec goes to the runner's standard input as JSON (ipc::dumps of its
// wire form); the runner writes the op's own log output, then the result
// between ipc::MARKER_BEGIN_OP_RESULT and ipc::MARKER_END_OP_RESULT, and
// exits 0. Standard error is joined to the output; the output is read as
// UTF-8 (invalid bytes replaced) with CR LF and lone CR as LF.
//
// One time limit covers writing, reading and waiting: the integer value of
// setting "queue.visibility_timeout" read with the explicit default 1200
// (seconds). The runner process has always ended when an invocation returns
// or throws.
//
// The runner leads a process group of its own, so signals meant for the
// worker's group (Ctrl-C in a terminal) do not reach it; it is killed when
// the worker ends; everything left in its group is killed when the
// invocation ends. Its exit is noticed even while a process it started keeps
// its output open (bedrune::process::run). At most `watch.output_limit`
// bytes of its output are kept, the cut marked.
//
// Outcomes, for both invocations:
//  - time limit passed: the runner's group is killed (SIGKILL) and
//    OpExecutionError "Operation timed out. <output>" is raised, with a
//    bedrune::process::TimeoutExpired as its cause;
//  - exit code 13, 21, 42 or 55 (ipc::EXIT_*: the op cannot be loaded or
//    called): OpInvocationError with the output;
//  - any other exit code N other than 0: OpExecutionError "Op runner exited
//    with code N. <output>"; an end by signal N: OpExecutionError "Op runner
//    was killed by signal N (SIG<NAME>). <output>";
//  - exit code 0 without a result block (markers missing or in the wrong
//    order): ERROR "Process completed successfully, but had invalid output.
//    stdout: %s", then OpExecutionError with the output;
//  - result text that is not JSON: ValueError;
//  - the output before the first begin marker, stripped, is logged at INFO
//    as one record when not empty;
//  - a result map with "error": OpExecutionError whose output is that value;
//  - a result map with "tuple": that list, as a result list;
//  - otherwise the decoded result.
// The result block is found greedily: from the last begin marker that is
// followed by an end marker up to the last end marker.
//
// Other errors: ValueError when the time limit setting is not a whole number
// (before the runner starts); IOError from the operating system when the
// runner cannot be started (a missing or non-executable file).
//
// Logs to "velto.executor.worker.invoke". Invocations block the calling
// thread; packaged-mode invocations set the process locale, so they belong
// to one thread (the worker's).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/executor/child_watch.h"
#include "agent/executor/worker/op_spec.h"

namespace velto {

// What a runner sent back.
struct OpResult {
  Json value;             // the decoded result
  bool is_tuple = false;  // sent as {"tuple": [...]}: a result list (successful, content, delay)
};

// The two parts of a runner's output that has a result block (see above).
struct OpOutput {
  std::string_view result_text;  // between the markers of the result block
  std::string_view op_log;       // before the first begin marker, stripped
};

// The parts of `output` (views into it), or nullopt when it has no result
// block. Pure; the invocations read every runner's output with it.
std::optional<OpOutput> parse_op_output(std::string_view output);

// The environment additions of packaged mode: "PYTHONUTF8" = "1", and on
// Linux "PATH" = "/sbin:/bin:/usr/sbin:/usr/bin", "LC_CTYPE", "LC_ALL" and
// "LANG" = the process locale it sets ("en_US.utf8", else "C.utf8"), and
// "TMP" = setting "frozen_tmp_dir"; it logs INFO "Velto-ex env variables: %s"
// with the names of the worker's environment variables. Empty in environment
// mode. RuntimeError "unsupported locale setting" when neither locale exists.
std::map<std::string, std::string> get_subprocess_env_variables();

// The whole environment of a packaged runner: "OPS_INSTALL_PATH" =
// `ops_inst_path` (the extension folder) with get_subprocess_env_variables().
std::map<std::string, std::string> frozen_subprocess_env(const std::string& ops_inst_path);

// Runs the OpSpec in the packaged runner: the path of setting
// "frozen_ops_runner_exe" alone as the argument vector, and as its whole
// environment frozen_subprocess_env(ops_inst_path).
OpResult invoke_frozen_subprocess(const OpSpec& op_spec, const std::string& ops_inst_path,
                                  const ChildWatch& watch = {});

// Runs the OpSpec with the ops' interpreter `python_exe` and the op script
// op_script_path(); the runner inherits the worker's environment.
OpResult invoke_subprocess(const std::string& python_exe, const OpSpec& op_spec,
                           const ChildWatch& watch = {});

// The op script of environment mode: <resource_dir()>/scripts/op_subprocess.py.
std::string op_script_path();

// The shared run step: starts `argv` with `env` (nullopt: the worker's own),
// feeds it the OpSpec and reads the outcome as described above, waiting as
// `watch` says (its callback's exceptions propagate, the runner killed).
OpResult run_op_process(const OpSpec& op_spec, const std::vector<std::string>& argv,
                        const std::optional<std::map<std::string, std::string>>& env,
                        const ChildWatch& watch = {});

}  // namespace velto
