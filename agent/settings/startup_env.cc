#include "agent/settings/startup_env.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "agent/executor/config.h"
#include "agent/settings/dotenv.h"
#include "agent/settings/settings.h"
#include "foundation/errors.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace velto {

namespace {

constexpr const char* kSearchFailed = "Error while searching for a .env file";

std::string current_dir() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) throw bedrune::os_error("Cannot read the current directory", ec.value());
  return cwd.string();
}

}  // namespace

std::string executable_dir() {
#ifdef _WIN32
  char buffer[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  if (n == 0 || n == MAX_PATH) throw bedrune::IOError("Cannot find the running executable");
  return std::filesystem::path(std::string(buffer, n)).parent_path().string();
#else
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw bedrune::os_error("Cannot find the running executable", ec.value());
  return exe.parent_path().string();
#endif
}

std::string executor_component_dir() { return executable_dir(); }

std::string settings_component_dir() {
  return (std::filesystem::path(executable_dir()) / ".." / "share" / "velto" / "settings")
      .lexically_normal()
      .string();
}

std::string env_search_dir() { return is_frozen_env() ? current_dir() : executor_component_dir(); }

void load_startup_env() {
  try {
    load_dotenv(settings_component_dir());
  } catch (const bedrune::IOError&) {
    bedrune::log::getLogger("velto.settings")
        .log_exc(bedrune::log::INFO, std::current_exception(), kSearchFailed);
  }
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
