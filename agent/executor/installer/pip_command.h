// pip's install command line and running it: shared by the package managers
// of both run modes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/executor/installer/package_manager.h"
#include "foundation/log/logger.h"

namespace velto {

struct InstallSwitches {
  bool upgrade = true;  // "--upgrade" and "--upgrade-strategy=<strategy>"
  UpgradeStrategy upgrade_strategy = UpgradeStrategy::ONLY_IF_NEEDED;
  bool disable_version_check = true;  // "--disable-pip-version-check"
};

// `installer` (the program and any leading arguments), then "install",
// "--upgrade", "--upgrade-strategy=<strategy>" (one argument), "--target"
// and `target` when given, "--disable-pip-version-check", "-i" and
// `index_url` when given, and last `requirement`.
std::vector<std::string> pip_install_command(std::vector<std::string> installer,
                                             const std::optional<std::string>& target,
                                             const std::optional<std::string>& index_url,
                                             const std::string& requirement,
                                             InstallSwitches switches = {});

// Runs an install command with `env` as its whole environment, its standard
// error joined to its output, waiting as `watch` says (its time limit and
// output limit; its callback's exceptions propagate unwrapped, the
// installer's process group killed). Exit 0: DEBUG "Output:\n%s" on `log`.
// Any other exit: ERROR "Installation of requirement %s failed.\nOutput:\n%s"
// with the trace, then InstallationError "Installation of requirement
// <requirement> failed." with a bedrune::process::CalledProcessError as its
// cause. The time limit passed: the same ERROR and InstallationError, the
// installer's whole process group killed and a
// bedrune::process::TimeoutExpired as the cause. A missing installer is
// the IOError of the operating system, not wrapped.
void run_install_command(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, const ChildWatch& watch,
                         const std::string& requirement, bedrune::log::Logger& log);

// A copy of the process environment.
std::map<std::string, std::string> process_environment();

}  // namespace velto
