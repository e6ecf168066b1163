/*
 * Reads .env files in two passes, fixing the work path between them, and lets a component repeat
 * the second pass later.
 */
#include "agent/settings/startup_env.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "agent/executor/config.h"
#include "agent/settings/dotenv.h"
#include "agent/settings/settings.h"
#include "foundation/errors.h"
#include "foundation/resources.h"

namespace velto {

namespace {

constexpr const char* kSearchFailed = "Error while searching for a .env file";

std::string current_dir() {
  std::error_code ec;
  // The error_code overload does not throw filesystem_error, so a failure leaves as the os_error
  // below.
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) throw bedrune::os_error("Cannot read the current directory", ec.value());
  return cwd.string();
}

}  // namespace

std::string executor_component_dir() { return bedrune::executable_dir(); }

std::string settings_component_dir() {
  return bedrune::share_dir("velto.settings");
}

std::string env_search_dir() { return is_frozen_env() ? current_dir() : executor_component_dir(); }

void load_startup_env() {
  try {
    load_dotenv(settings_component_dir());
  } catch (const bedrune::IOError&) {
    bedrune::log::getLogger("velto.settings")
        .log_exc(bedrune::log::INFO, std::current_exception(), kSearchFailed);
  }
  // Unless an earlier call already fixed it, the work path is taken from the environment as the
  // first read left it; a WORK_PATH set only by the second file comes too late.
  WORK_PATH();
  load_dotenv(env_search_dir());
}

void reload_env(bedrune::log::Logger& log) {
  try {
    load_dotenv(env_search_dir());
  } catch (const bedrune::IOError&) {
    log.log_exc(bedrune::log::INFO, std::current_exception(), kSearchFailed);
  }
}

}  // namespace velto
