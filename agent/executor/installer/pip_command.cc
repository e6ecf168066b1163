/*
 * Assembles pip's argument list, runs it as a child process and turns an unsuccessful run into a
 * logged InstallationError with its cause attached. The argument list and the environment map are
 * built separately and meet only in run_install_command.
 */
#include "agent/executor/installer/pip_command.h"

#include <fmt/format.h>

#include "agent/errors.h"
#include "foundation/process/subprocess.h"

// POSIX leaves this declaration to the program; it must stand outside the namespace to name the C
// library's variable.
extern char** environ;

namespace velto {

std::string_view upgrade_strategy_value(UpgradeStrategy strategy) {
  return strategy == UpgradeStrategy::EAGER ? "eager" : "only-if-needed";
}

std::vector<std::string> pip_install_command(std::vector<std::string> installer,
                                             const std::optional<std::string>& target,
                                             const std::optional<std::string>& index_url,
                                             const std::string& requirement,
                                             InstallSwitches switches) {
  std::vector<std::string> argv = std::move(installer);
  argv.emplace_back("install");
  if (switches.upgrade) {
    argv.emplace_back("--upgrade");
    argv.push_back(
        fmt::format("--upgrade-strategy={}", upgrade_strategy_value(switches.upgrade_strategy)));
  }
  if (target) {
    argv.emplace_back("--target");
    argv.push_back(*target);
  }
  if (switches.disable_version_check) argv.emplace_back("--disable-pip-version-check");
  if (index_url) {
    argv.emplace_back("-i");
    argv.push_back(*index_url);
  }
  argv.push_back(requirement);
  return argv;
}

void run_install_command(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, const ChildWatch& watch,
                         const std::string& requirement, bedrune::log::Logger& log) {
  bedrune::process::Options options;
  options.argv = argv;
  options.env = env;
  watch.apply_to(options);
  bedrune::process::Result result = bedrune::process::run(options);
  // A run stopped by the time limit counts as failed whatever its exit status.
  if (result.returncode == 0 && !result.timed_out) {
    log.debug("Output:\n%s", result.output);
    return;
  }
  std::string command;
  // Joined without quoting, for messages only; the child is given argv element by element.
  for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
  // Made as an exception pointer without being thrown, so one object serves both the log's trace
  // and the cause.
  auto failure =
      result.timed_out
          ? std::make_exception_ptr(bedrune::process::TimeoutExpired(fmt::format(
                "Command '{}' timed out after {} seconds", command,
                std::chrono::duration_cast<std::chrono::seconds>(*options.timeout).count())))
          : std::make_exception_ptr(bedrune::process::CalledProcessError(fmt::format(
                "Command '{}' returned non-zero exit status {}.", command, result.returncode)));
  // The output is logged here because neither exception includes it.
  log.log_exc(bedrune::log::ERROR, failure, "Installation of requirement %s failed.\nOutput:\n%s",
              requirement, result.output);
  throw InstallationError(fmt::format("Installation of requirement {} failed.", requirement),
                          failure);
}

std::map<std::string, std::string> process_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Only the first '=' splits: "A=b=c" gives A the value "b=c".
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // emplace keeps the first of duplicate names.
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

}  // namespace velto
