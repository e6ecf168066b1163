// Installer: the package manager of environment mode, where the ops live in
// a Python virtual environment of their own.
//
// reset() makes the environment with "<python> -m venv", where <python> is
// the interpreter the build was configured with (VELTO_PYTHON_EXECUTABLE);
// install() runs the environment's own pip with the command line of
// pip_install_command (no --target). Versions are read from the metadata in
// the environment's site-packages directories.
//
// Environment mode is chosen by the environment variable VELTO_RUN_MODE =
// "environment" (is_frozen_env()); then get_runner() builds an OpRunner over
// an Installer for setting "ops_virtualenv", and each op runs as
// "<virtualenv>/bin/python <resource_dir()>/scripts/op_subprocess.py".
//
// Logs to "velto.executor.installer.installer". Not thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "agent/executor/installer/package_manager.h"

namespace velto {

class Installer : public AbstractPackageManager {
 public:
  // Over the virtual environment in directory `virtualenv` (which need not
  // exist yet); without one the installer allows no installations. The
  // environment for pip is a copy of the process environment, with
  // "PIP_CONFIG_FILE" set to `pip_config_file` when that is not empty.
  explicit Installer(std::optional<std::string> virtualenv = std::nullopt,
                     std::optional<std::string> index_url = std::nullopt,
                     std::optional<std::string> pip_config_file = std::nullopt);

  // The environment's directory; NotAllowed "NO INSTALLATIONS_ALLOWED" without one.
  const std::string& virtualenv() const;
  // The environment's interpreter, <virtualenv>/bin/python (Scripts\python.exe
  // on Windows); NotAllowed as virtualenv().
  std::string python_exe() const;
  const std::optional<std::string>& index_url() const { return index_url_; }

  // The version of the distribution named by the text's leading name (as
  // FrozenPackageManager looks it up) in the environment's site-packages, or
  // on the package search path without an environment; nullopt when not
  // installed (DEBUG "Package not found: %s").
  std::optional<std::string> get_package_version(const std::string& package_name) override;

  // Removes the environment and creates it again, empty but for what venv
  // puts in. NotAllowed "reset not allowed" without an environment;
  // VirtualenvError "Creating the virtual environment <dir> failed." (the
  // venv command's failure as cause) when venv fails; ValueError for an
  // environment directory "" or "/" (nothing removed); IOError when the old
  // one cannot be removed.
  void reset() override;

  // Installs or upgrades `requirement` with the environment's pip.
  // NotAllowed "package installation not allowed" without an environment;
  // InvalidRequirement before pip runs; InstallationError when pip fails;
  // IOError when the environment's interpreter is missing.
  std::optional<std::string> install(const std::string& requirement) override;

 private:
  std::optional<std::string> virtualenv_;
  std::optional<std::string> index_url_;
  std::map<std::string, std::string> env_;
};

}  // namespace velto
