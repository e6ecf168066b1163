/*
 * Installs op packages into one extension folder by running the packaged installer, and answers
 * version queries from the packaged table first and installed metadata second. The constructor
 * prepares the environment that every later installer run receives. install() writes straight into
 * the live folder, while reset() and rebuild() prepare a staged folder and swap it in as their
 * last change. Without a folder the manager still answers version queries but refuses to change
 * anything.
 */
#include "agent/executor/installer/frozen_package_manager.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/errors.h"
#include "agent/executor/config.h"
#include "agent/executor/installer/dist_info.h"
#include "agent/executor/installer/pip_command.h"
#include "agent/executor/installer/requirement.h"
#include "agent/executor/installer/resource_dir.h"
#include "agent/executor/installer/staged_folder.h"

namespace velto {

namespace {

bedrune::log::Logger& log() {
  static bedrune::log::Logger& logger =
      bedrune::log::getLogger("velto.executor.installer.frozen_package_manager");
  return logger;
}

std::map<std::string, std::string> load_packaged_versions() {
  std::string path =
      join_path(resource_dir(), bedrune::to_text(CONFIG().get("frozen_vers_file_name")));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return {};
    throw bedrune::os_error("Cannot read " + path, errno);
  }
  std::stringstream text;
  text << in.rdbuf();
  Json versions = bedrune::loads(text.str());
  std::map<std::string, std::string> packaged;
  if (!versions.is_object()) throw bedrune::ValueError(path + " is not a map of package versions");
  for (const auto& [name, version] : versions.items()) {
    // One bad entry fails the whole load, so a manager is never constructed with a partial table.
    if (!version.is_string())
      throw bedrune::ValueError(path + ": the version of " + name + " is not a text");
    packaged[name] = version.get<std::string>();
  }
  return packaged;
}

}  // namespace

// Stops at the first character outside the set: "foo[bar]==2.0" stops at "[" and gives "foo". A
// text that begins with such a character, for example a space, gives "".
std::string lookup_name(const std::string& package_name) {
  size_t end = 0;
  while (end < package_name.size()) {
    unsigned char c = static_cast<unsigned char>(package_name[end]);
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') break;
    ++end;
  }
  return package_name.substr(0, end);
}

FrozenPackageManager::FrozenPackageManager(std::optional<std::string> install_to,
                                           std::optional<std::string> index_url,
                                           std::optional<std::string> pip_config_file) {
  if (!is_frozen_env()) throw NonFrozenExecutable("");
  // Has to come before set_install_to, which writes "OPS_INSTALL_PATH" into this map; assigning
  // the map later would drop that entry.
  env_ = process_environment();
  if (pip_config_file && !pip_config_file->empty()) env_["PIP_CONFIG_FILE"] = *pip_config_file;
  if constexpr (!IS_WINDOWS) env_["TMP"] = bedrune::to_text(CONFIG().get("frozen_tmp_dir"));
  index_url_ = std::move(index_url);
  set_install_to(std::move(install_to));
  packaged_ = load_packaged_versions();
}

const std::string& FrozenPackageManager::install_to() const {
  if (!install_to_) throw NotAllowed("NO INSTALLATIONS_ALLOWED");
  return *install_to_;
}

void FrozenPackageManager::set_install_to(std::optional<std::string> install_to) {
  install_to_ = std::move(install_to);
  // nullopt clears only the folder. The installer path, the search path entry and
  // "OPS_INSTALL_PATH" of an earlier folder stay as they were.
  if (!install_to_) return;
  installer_ = bedrune::to_text(CONFIG().get("frozen_pip_exe"));
  // The search path is shared by the whole process; get_package_version relies on this entry to
  // find what install() puts into the folder.
  add_to_package_search_path(*install_to_);
  env_["OPS_INSTALL_PATH"] = *install_to_;
}

std::optional<std::string> FrozenPackageManager::get_package_version(
    const std::string& package_name) {
  // The full text is the key here, so "foo>=1.2" does not match a packaged "foo" and goes on to
  // the installed metadata under the name "foo".
  if (auto packaged = packaged_.find(package_name); packaged != packaged_.end())
    return packaged->second;
  try {
    auto version = find_installed_version(lookup_name(package_name), package_search_path());
    if (!version) log().debug("Package not found: %s", package_name);
    return version;
  } catch (const std::exception& e) {
    log().exception("Retrieving package version for %s failed.\nOutput:\n%s", package_name,
                    e.what());
    throw;
  }
}

// Callers check install_to_ first, since it is dereferenced here without a test. A folder that
// already exists is not an error.
void FrozenPackageManager::make_folder() {
  std::error_code ec;
  std::filesystem::create_directories(*install_to_, ec);
  if (ec) throw bedrune::os_error("Cannot create " + *install_to_, ec.value());
}

void FrozenPackageManager::reset() {
  if (!install_to_) throw NotAllowed("reset not allowed");
  // Nothing is put into the staged folder, so the swap leaves an empty one in place.
  StagedFolder staged(*install_to_);
  staged.swap_in();
}

std::optional<std::string> FrozenPackageManager::rebuild(const std::string& requirement) {
  if (!install_to_) throw NotAllowed("reset not allowed");
  // Parsed before the staged folder is made, so an invalid requirement fails without touching the
  // disk.
  std::string normal = Requirement::parse(requirement).str();
  StagedFolder staged(*install_to_);
  // The installer's target is the staged path, not the live folder. If the run throws, swap_in()
  // is never reached and the live folder keeps its contents.
  run_install_command(pip_install_command({installer_}, staged.path(), index_url_, normal), env_,
                      child_watch(), normal, log());
  staged.swap_in();
  // Asked only after the swap, because the search path names the live folder and not the staged
  // one.
  return get_package_version(requirement);
}

std::optional<std::string> FrozenPackageManager::install(const std::string& requirement) {
  if (!install_to_) throw NotAllowed("package installation not allowed");
  if (!std::filesystem::exists(*install_to_)) make_folder();
  std::string normal = Requirement::parse(requirement).str();
  run_install_command(pip_install_command({installer_}, *install_to_, index_url_, normal), env_,
                      child_watch(), normal, log());
  return get_package_version(requirement);
}

std::string FrozenPackageManager::str() const {
  // The value can also come from the inherited process environment, so a path may appear here
  // although the constructor was given none.
  auto pip_config = env_.find("PIP_CONFIG_FILE");
  return fmt::format("FrozenPackageManager(install_to={}, index_url={}, pip_config_file={})",
                     install_to_.value_or("[NO INSTALLATIONS ALLOWED]"),
                     index_url_.value_or("NOT SET"),
                     pip_config == env_.end() ? "NOT SET" : pip_config->second);
}

}  // namespace velto
