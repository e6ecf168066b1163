// FrozenPackageManager: the package manager of packaged mode.
//
// Op packages and their dependencies go into an extension folder: the
// packaged installer pip-installer (setting "frozen_pip_exe") is run with
// pip's --target pointing at it, and the op runner loads packages from
// there. Versions of packages built into the packaged executable come from
// the packaged-versions file (setting "frozen_vers_file_name", default
// "pkgs.VERSION", in resource_dir()): a UTF-8 JSON map from package name to
// version text, read once at construction.
//
// Logs to "velto.executor.installer.frozen_package_manager". Not thread-safe:
// a manager belongs to one thread.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "agent/executor/installer/package_manager.h"

namespace velto {

class FrozenPackageManager : public AbstractPackageManager {
 public:
  // Copies the process environment for the installer, sets its
  // "PIP_CONFIG_FILE" to `pip_config_file` when that is not empty and on
  // Linux its "TMP" to setting "frozen_tmp_dir", keeps `index_url`, sets
  // `install_to` (see set_install_to) and loads the packaged versions.
  // Errors: NonFrozenExecutable outside packaged mode; ValueError when the
  // packaged-versions file is not a JSON map of texts; IOError when it
  // exists but cannot be read.
  explicit FrozenPackageManager(std::optional<std::string> install_to = std::nullopt,
                                std::optional<std::string> index_url = std::nullopt,
                                std::optional<std::string> pip_config_file = std::nullopt);

  const std::optional<std::string>& index_url() const { return index_url_; }

  // The extension folder. NotAllowed "NO INSTALLATIONS_ALLOWED" when
  // installations are not allowed.
  const std::string& install_to() const;
  bool installations_allowed() const { return install_to_.has_value(); }

  // A path allows installations into it: the installer path is read from
  // setting "frozen_pip_exe", the folder is appended to the package search
  // path unless it is on it, and the environment's "OPS_INSTALL_PATH" is set
  // to it. nullopt allows no installations.
  void set_install_to(std::optional<std::string> install_to);

  // The entry of the packaged versions for exactly `package_name` when there
  // is one; otherwise the version of the installed distribution named by
  // the text's leading name ("foo-bar>=1.2" -> foo-bar) on the package
  // search path. Not installed: DEBUG "Package not found: %s", nullopt.
  // Other failures: ERROR "Retrieving package version for %s failed.\n
  // Output:\n%s" with the trace, and the error is raised again.
  std::optional<std::string> get_package_version(const std::string& package_name) override;

  // Replaces the extension folder with an empty one (made with missing
  // parents) and removes the old one's contents; the folder is swapped in
  // by rename (StagedFolder), so other workers loading packages from it
  // never find it missing or half-built. NotAllowed "reset not allowed"
  // without installations; ValueError when the folder is "" or "/"; IOError
  // when a folder cannot be made or renamed.
  void reset() override;

  // As reset(), but the new folder holds `requirement`, installed into it
  // (as install() does) before it is swapped in; returns
  // get_package_version(requirement). When the install fails the old folder
  // stays as it was. Errors as reset() and install().
  std::optional<std::string> rebuild(const std::string& requirement);

  // Installs `requirement` into the extension folder (created first when it
  // is missing) with the command line of pip_install_command (the installer
  // path, --target and the folder, -i and the index URL when set, the
  // requirement's normal text) and returns get_package_version(requirement).
  // NotAllowed "package installation not allowed" without installations;
  // InvalidRequirement before the installer runs; InstallationError and
  // IOError as run_install_command says.
  std::optional<std::string> install(const std::string& requirement) override;

  // The installer's environment.
  const std::map<std::string, std::string>& environment() const { return env_; }
  const std::map<std::string, std::string>& packaged_versions() const { return packaged_; }
  const std::string& installer_path() const { return installer_; }

  // "FrozenPackageManager(install_to=<folder or [NO INSTALLATIONS ALLOWED]>,
  // index_url=<URL or NOT SET>, pip_config_file=<PIP_CONFIG_FILE or NOT SET>)".
  std::string str() const;

 private:
  void make_folder();

  std::map<std::string, std::string> env_;
  std::optional<std::string> index_url_;
  std::optional<std::string> install_to_;
  std::string installer_;
  std::map<std::string, std::string> packaged_;
};

// The name a version lookup uses for a package name or requirement text:
// its leading run of ASCII letters, digits, ".", "-" and "_".
std::string lookup_name(const std::string& package_name);

}  // namespace velto
