// The op package manager contract, its factory and the upgrade strategies.
//
// A package manager installs op packages (PEP 508 requirements, with their
// dependencies) into the ops' installation area and answers which version
// of a package is installed. Packaged mode uses FrozenPackageManager (an
// extension folder filled by pip-installer), environment mode Installer (a
// virtual environment of the ops).
//
// Thread safety: a manager belongs to one thread (the worker's).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/executor/child_watch.h"

namespace velto {

enum class UpgradeStrategy { ONLY_IF_NEEDED, EAGER };

// "only-if-needed" or "eager": the value pip's --upgrade-strategy takes.
std::string_view upgrade_strategy_value(UpgradeStrategy strategy);

class AbstractPackageManager {
 public:
  // Reads the bounds of its child processes from the settings: at most
  // ops_output_limit() bytes of output kept, ops_install_timeout() as the
  // time limit (ValueError naming the setting when one is invalid).
  AbstractPackageManager();
  virtual ~AbstractPackageManager() = default;

  // The installed version of `package_name` (a name, or a requirement text
  // whose name is looked up), or nullopt when it is not installed.
  virtual std::optional<std::string> get_package_version(const std::string& package_name) = 0;

  // Empties the installation area and creates it again.
  virtual void reset() = 0;

  // Installs or upgrades a PEP 508 requirement with its dependencies;
  // returns the version then installed (nullopt when it cannot be told).
  // InstallationError when the installer fails.
  virtual std::optional<std::string> install(const std::string& requirement) = 0;

  // How the manager's child processes (installer, virtual environment
  // creation) are waited for from now on: the callback, how much output is
  // kept and their time limit. An exception of the callback kills the
  // child's process group and propagates out of the operation that started
  // it, unwrapped.
  void set_child_watch(ChildWatch watch) { watch_ = std::move(watch); }
  const ChildWatch& child_watch() const { return watch_; }

 private:
  ChildWatch watch_;
};

// The manager of the current run mode (is_frozen_env()).
//  - Packaged mode: a FrozenPackageManager; with `support_installs` it
//    installs into `install_to`, or setting "ops_install_path" when none is
//    given; without, it allows no installations (even when `install_to` is
//    given).
//  - Environment mode: an Installer; with `support_installs` over the
//    virtual environment `install_to`, or setting "ops_virtualenv"; without,
//    one that allows no installations.
// `index_url` and `pip_config_file` are passed on when given. Errors are
// those of the managers' constructors.
std::shared_ptr<AbstractPackageManager> get_package_manager(
    bool support_installs = false, const std::optional<std::string>& install_to = std::nullopt,
    const std::optional<std::string>& index_url = std::nullopt,
    const std::optional<std::string>& pip_config_file = std::nullopt);

}  // namespace velto
