/*
 * Runs an op in a child process and turns what comes back into an OpResult or an exception. Both
 * invoke functions only choose the command and environment; run_op_process sends the spec,
 * enforces the time limit and hands the finished process to read_op_result. That function judges
 * the exit code first, then cuts the output at the markers and decodes the result. Packaged mode
 * also changes the locale of the whole worker process while building the environment.
 */
#include "agent/executor/worker/invoke.h"

#include <fmt/format.h>

#include <algorithm>
#include <clocale>
#include <cstring>

#include "agent/executor/config.h"
#include "agent/executor/installer/pip_command.h"
#include "agent/executor/installer/resource_dir.h"
#include "agent/executor/worker/op_errors.h"
#include "agent/scripts/ipc.h"
#include "foundation/log/logger.h"
#include "foundation/process/deadline.h"
#include "foundation/process/subprocess.h"

namespace velto {

namespace {

bedrune::log::Logger& log() {
  static bedrune::log::Logger& logger = bedrune::log::getLogger("velto.executor.worker.invoke");
  return logger;
}

std::string_view strip(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(space);
  // An all-blank text must leave here, since substr at npos would throw.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// Lists the names only, so that the values of the environment stay out of the log.
std::string environment_names() {
  std::string names;
  for (const auto& [name, value] : process_environment())
    names += (names.empty() ? "" : ", ") + name;
  return names;
}

// Sets the process locale, all categories, to the first of the UTF-8
// locales that exists; its name.
std::string set_utf8_locale() {
  // setlocale returns null and changes nothing when a locale is missing, so the next name can be
  // tried.
  for (const char* name : {"en_US.utf8", "C.utf8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) return name;
  }
  throw bedrune::RuntimeError("unsupported locale setting");
}

// The exit codes by which the runner says it cannot load or call the op.
bool is_package_problem(int returncode) {
  return returncode == ipc::EXIT_METHOD_NOT_FOUND ||
         returncode == ipc::EXIT_PACKAGE_IMPORT_FAILED ||
         returncode == ipc::EXIT_PACKAGE_NOT_FOUND || returncode == ipc::EXIT_VERSION_CONFLICT;
}

// "Op runner exited with code N. <output>" or "Op runner was killed by
// signal N (SIGNAME). <output>".
std::string runner_failure_text(int returncode, const std::string& output) {
  // The caller has already dealt with 0, so what is left below is a negative signal number: -9
  // reads as signal 9 (SIGKILL). sigabbrev_np gives the name without "SIG", or null for an unknown
  // signal.
  if (returncode > 0) return fmt::format("Op runner exited with code {}. {}", returncode, output);
  const char* abbrev = ::sigabbrev_np(-returncode);
  return fmt::format("Op runner was killed by signal {} (SIG{}). {}", -returncode,
                     abbrev != nullptr ? abbrev : "?", output);
}

// Order matters: the package exit codes are nonzero too, so they are tested before the general
// failure, and the output is searched for a result only after exit code 0.
OpResult read_op_result(const OpSpec& op_spec, const bedrune::process::Result& process) {
  const std::string& output = process.output;
  if (is_package_problem(process.returncode))
    throw OpInvocationError(op_spec, process.returncode, output);
  if (process.returncode != 0)
    throw OpExecutionError(op_spec, process.returncode,
                           runner_failure_text(process.returncode, output));

  const std::optional<OpOutput> parts = parse_op_output(output);
  if (!parts) {
    log().error("Process completed successfully, but had invalid output. stdout: %s", output);
    throw OpExecutionError(op_spec, process.returncode, output);
  }
  Json value = ipc::loads(parts->result_text);
  if (!parts->op_log.empty()) log().info("%s", parts->op_log);

  // The presence of the key decides, not its value, so {"error": null} is a failure as well; a map
  // with both keys counts as an error.
  if (value.is_object() && value.contains("error"))
    throw OpExecutionError(op_spec, process.returncode, value["error"]);
  if (value.is_object() && value.contains("tuple")) return {value["tuple"], true};
  return {std::move(value), false};
}

}  // namespace

// With B and E for the markers, "log B1E B2E" gives the result text "2" and the log "log": the
// result comes from the last block, while the log stops at the first B.
std::optional<OpOutput> parse_op_output(std::string_view output) {
  const size_t end = output.rfind(ipc::MARKER_END_OP_RESULT);
  // An end marker too close to the start has no room for a begin marker before it. Without this
  // test the unsigned subtraction below would wrap and the search could find a begin marker behind
  // the end.
  if (end == std::string_view::npos || end < ipc::MARKER_BEGIN_OP_RESULT.size())
    return std::nullopt;
  const size_t begin =
      output.rfind(ipc::MARKER_BEGIN_OP_RESULT, end - ipc::MARKER_BEGIN_OP_RESULT.size());
  if (begin == std::string_view::npos) return std::nullopt;
  const size_t text_start = begin + ipc::MARKER_BEGIN_OP_RESULT.size();
  return OpOutput{output.substr(text_start, end - text_start),
                  strip(output.substr(0, output.find(ipc::MARKER_BEGIN_OP_RESULT)))};
}

std::map<std::string, std::string> get_subprocess_env_variables() {
  std::map<std::string, std::string> env;
  if (!is_frozen_env()) return env;
  env["PYTHONUTF8"] = "1";
  if constexpr (!IS_WINDOWS) {
    log().info("Velto-ex env variables: %s", environment_names());
    env["PATH"] = "/sbin:/bin:/usr/sbin:/usr/bin";
    // May throw, and on success the new locale stays in force for the worker itself, not just for
    // the runner.
    std::string locale = set_utf8_locale();
    env["LC_CTYPE"] = env["LC_ALL"] = env["LANG"] = locale;
    env["TMP"] = bedrune::to_text(CONFIG().get("frozen_tmp_dir"));
  }
  return env;
}

std::map<std::string, std::string> frozen_subprocess_env(const std::string& ops_inst_path) {
  std::map<std::string, std::string> env = get_subprocess_env_variables();
  env["OPS_INSTALL_PATH"] = ops_inst_path;
  return env;
}

OpResult invoke_frozen_subprocess(const OpSpec& op_spec, const std::string& ops_inst_path,
                                  const ChildWatch& watch) {
  std::map<std::string, std::string> env = frozen_subprocess_env(ops_inst_path);
  std::string runner = bedrune::to_text(CONFIG().get("frozen_ops_runner_exe"));
  return run_op_process(op_spec, {runner}, env, watch);
}

OpResult invoke_subprocess(const std::string& python_exe, const OpSpec& op_spec,
                           const ChildWatch& watch) {
  return run_op_process(op_spec, {python_exe, op_script_path()}, std::nullopt, watch);
}

std::string op_script_path() { return resource_dir() + "/scripts/op_subprocess.py"; }

// Blocks until the runner has ended. Exceptions from reading the setting, encoding the spec or
// starting the process pass through unchanged.
OpResult run_op_process(const OpSpec& op_spec, const std::vector<std::string>& argv,
                        const std::optional<std::map<std::string, std::string>>& env,
                        const ChildWatch& watch) {
  // Read before the runner starts, so that a bad setting starts nothing.
  std::int64_t limit = bedrune::to_int(CONFIG().get("queue.visibility_timeout", 1200));

  bedrune::process::Options options;
  options.argv = argv;
  options.env = env;
  options.input = ipc::dumps(op_spec.as_dict());
  // The timeout is assigned after the watch has filled in its options, so the limit from the
  // setting is the one that holds. A negative setting is raised to 0.
  watch.apply_to(options);
  // A limit beyond what the clock can hold means none (deadline.h).
  options.timeout = bedrune::process::saturating_duration_cast<std::chrono::milliseconds>(
      std::chrono::seconds(std::max<std::int64_t>(limit, 0)));
  bedrune::process::Result process = bedrune::process::run(options);

  // Tested before the exit code, because a runner killed at the limit would otherwise be reported
  // as an ordinary death by signal.
  if (process.timed_out) {
    auto cause = std::make_exception_ptr(bedrune::process::TimeoutExpired(
        fmt::format("Command '{}' timed out after {} seconds", argv.front(), limit)));
    throw OpExecutionError(op_spec, process.returncode,
                           fmt::format("Operation timed out. {}", process.output), cause);
  }
  return read_op_result(op_spec, process);
}

}  // namespace velto
