/*
 * Manages the virtual environment that ops live in: reset() recreates it with Python's venv
 * module, and install() runs pip through the environment's own interpreter. Version lookups start
 * no process; they read the metadata in its site-packages. install() does not create the
 * environment, so it must exist beforehand. Without one configured, changes throw NotAllowed and
 * lookups use the package search path instead.
 */
#include "agent/executor/installer/installer.h"

#include <fmt/format.h>

#include <filesystem>

#include "agent/errors.h"
#include "agent/executor/installer/dist_info.h"
#include "agent/executor/installer/frozen_package_manager.h"
#include "agent/executor/installer/pip_command.h"
#include "agent/executor/installer/requirement.h"
#include "agent/executor/installer/staged_folder.h"
#include "agent/settings/settings.h"
#include "foundation/process/subprocess.h"

namespace velto {

namespace {

bedrune::log::Logger& log() {
  static bedrune::log::Logger& logger =
      bedrune::log::getLogger("velto.executor.installer.installer");
  return logger;
}

// The site-packages directories of a virtual environment.
std::vector<std::string> site_packages(const std::string& virtualenv) {
  std::vector<std::string> dirs;
  if (IS_WINDOWS) {
    dirs.push_back(join_path(virtualenv, "Lib\\site-packages"));
    return dirs;
  }
  std::error_code ec;
  // With ec, a missing lib folder gives an empty iteration instead of an exception, so a lookup
  // then reports the package as not installed.
  for (const auto& entry : std::filesystem::directory_iterator(virtualenv + "/lib", ec)) {
    // An entry "python3" adds "lib/python3/site-packages". That path isn't checked here, since the
    // lookup skips directories that do not exist.
    if (entry.path().filename().string().starts_with("python"))
      dirs.push_back((entry.path() / "site-packages").string());
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

}  // namespace

Installer::Installer(std::optional<std::string> virtualenv, std::optional<std::string> index_url,
                     std::optional<std::string> pip_config_file)
    : virtualenv_(std::move(virtualenv)),
      index_url_(std::move(index_url)),
      env_(process_environment()) {
  // An empty or absent path leaves any PIP_CONFIG_FILE inherited from the process in force.
  if (pip_config_file && !pip_config_file->empty()) env_["PIP_CONFIG_FILE"] = *pip_config_file;
}

const std::string& Installer::virtualenv() const {
  if (!virtualenv_) throw NotAllowed("NO INSTALLATIONS_ALLOWED");
  return *virtualenv_;
}

// Throws NotAllowed through virtualenv() when no environment is configured.
std::string Installer::python_exe() const {
  return join_path(virtualenv(), IS_WINDOWS ? "Scripts\\python.exe" : "bin/python");
}

std::optional<std::string> Installer::get_package_version(const std::string& package_name) {
  // A configured environment is searched alone; the package search path isn't a fallback for
  // packages missing from it.
  auto dirs = virtualenv_ ? site_packages(*virtualenv_) : package_search_path();
  auto version = find_installed_version(lookup_name(package_name), dirs);
  if (!version) log().debug("Package not found: %s", package_name);
  return version;
}

void Installer::reset() {
  if (!virtualenv_) throw NotAllowed("reset not allowed");
  // The old folder goes first because venv, run over an existing environment, would leave its
  // installed packages in place.
  if (std::filesystem::exists(*virtualenv_)) remove_area_path(*virtualenv_, *virtualenv_);
  bedrune::process::Options venv;
  venv.argv = {VELTO_PYTHON_EXECUTABLE, "-m", "venv", *virtualenv_};
  venv.env = env_;
  // Adds the tick callback, the output limit and, when one is set, the time limit; argv and env
  // stay as set above.
  child_watch().apply_to(venv);
  auto result = bedrune::process::run(venv);
  if (result.returncode != 0) {
    // One exception object serves both as the logged failure and as the second argument of the
    // VirtualenvError, so the two describe the same exit status. The child's output goes only to
    // the log.
    auto failure = std::make_exception_ptr(bedrune::process::CalledProcessError(
        fmt::format("Command '{} -m venv {}' returned non-zero exit status {}.",
                    VELTO_PYTHON_EXECUTABLE, *virtualenv_, result.returncode)));
    log().log_exc(bedrune::log::ERROR, failure,
                  "Creating the virtual environment %s failed.\nOutput:\n%s", *virtualenv_,
                  result.output);
    throw VirtualenvError(fmt::format("Creating the virtual environment {} failed.", *virtualenv_),
                          failure);
  }
}

std::optional<std::string> Installer::install(const std::string& requirement) {
  if (!virtualenv_) throw NotAllowed("package installation not allowed");
  // Parsing first makes a malformed requirement fail before pip is started.
  std::string normal = Requirement::parse(requirement).str();
  // No target folder is passed: pip started by the environment's interpreter installs into that
  // environment.
  run_install_command(
      pip_install_command({python_exe(), "-m", "pip"}, std::nullopt, index_url_, normal), env_,
      child_watch(), normal, log());
  return get_package_version(requirement);
}

}  // namespace velto
