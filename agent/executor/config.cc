/*
 * Builds the agent's table of default settings and hands out one process-wide accessor over it.
 * build_config_defaults merges the shared keys with the platform rows, and defaults_ptr keeps the
 * result for the life of the process. CONFIG() wraps that table and the configuration file in a
 * FileConfig on first use. The current accessor is an atomic pointer that readers load without a
 * lock, while building and replacing it happen under the slot's mutex.
 */
#include "agent/executor/config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "agent/settings/trusted_file.h"
#include "foundation/config/file_config.h"
#include "foundation/errors.h"
#include "foundation/log/logger.h"

namespace velto {

namespace {

// A key whose default is platform-specific; a null variable means the
// built-in value is used as it is.
struct PlatformDefault {
  const char* key;
  const char* linux_variable;
  const char* linux_value;
  const char* windows_variable;
  const char* windows_value;
};

// Rows with null variables can't be changed through the environment, only by the configuration
// file or a caller's default. VELTO_INSTALL_BINDIR must expand to a string literal, because it is
// joined to the literal after it at compile time.
constexpr PlatformDefault kPlatformDefaults[] = {
    {"velto_dir", "VELTO_DIR", "/opt/velto", "VELTO_INSTALL_DIR", "C:\\velto"},
    {"ops_install_path", "OPS_INSTALL_PATH", "/var/opt/velto/ops", "OPS_INSTALL_PATH",
     "C:\\velto\\var\\ops"},
    {"ops_virtualenv", "OPS_VIRTUALENV", "/var/opt/velto/ops/pyvenv", "VELTO_OPS_VIRTUALENV",
     "C:\\velto\\var\\ops\\pyvenv"},
    {"pip_config_file", "PIP_CONFIG_FILE", "/etc/velto/pip.conf", "PIP_CONFIG_FILE",
     "C:\\velto\\.pip\\pip.conf"},
    // The programs' own directory in the install tree they were built for.
    {"frozen_pip_exe", "FROZEN_PIP_EXE", VELTO_INSTALL_BINDIR "/pip-installer", "FROZEN_PIP_EXE",
     "C:\\velto\\bin\\pip-installer"},
    {"frozen_ops_runner_exe", "FROZEN_OPS_RUNNER_EXE", VELTO_INSTALL_BINDIR "/velto-ops-runner",
     "FROZEN_OPS_RUNNER_EXE", "C:\\velto\\bin\\velto-ops-runner"},
    {"frozen_vers_file_name", "FROZEN_VERS_FILE_NAME", "pkgs.VERSION", "FROZEN_VERS_FILE_NAME",
     "pkgs.VERSION"},
    {"frozen_tmp_dir", "FROZEN_TMP_DIR", "/opt/velto/tmp", "FROZEN_TMP_DIR", "C:\\velto\\tmp"},
    {"queue.type", nullptr, "LinuxExt4Queue", nullptr, "WindowsQueue"},
    {"runop_dir", nullptr, "bin", nullptr, "Scripts"},
    {"server.log.config", nullptr, "logging/agent-server.yaml", nullptr,
     "logging\\agent-server-win.yaml"},
    {"server.log.file", nullptr, "/var/log/velto/server.log", nullptr,
     "C:\\velto\\log\\server.log"},
    {"server.ssl_certificate", nullptr, "/opt/velto/ssl/executor.crt", nullptr,
     "C:\\velto\\ssl\\executor.crt"},
    {"server.ssl_private_key", nullptr, "/opt/velto/ssl/executor.key", nullptr,
     "C:\\velto\\ssl\\executor.key"},
    {"server.ssl_ca_certs", nullptr, "/opt/velto/ssl/client_ca.crt", nullptr,
     "C:\\velto\\ssl\\client_ca.crt"},
    {"service_group", nullptr, "velto", nullptr, "Administrators"},
    {"store.type", nullptr, "LinuxExt4Store", nullptr, "WindowsStore"},
    {"virtualenv", nullptr, "/opt/velto/pyvenv", nullptr, "C:\\velto\\pyvenv"},
    {"worker.log.config", nullptr, "logging/agent-worker.yaml", nullptr,
     "logging\\agent-worker-win.yaml"},
    {"worker.log.file", nullptr, "/var/log/velto/worker.log", nullptr,
     "C:\\velto\\log\\worker.log"},
};

// The file the accessor reads: config_file_path() when it may be trusted,
// else "" (no file: every lookup takes its fallback). A file named by
// CONFIG_FILE_ENV that does not exist is logged at WARNING.
std::string trusted_config_file() {
  const std::string path = config_file_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a file that was named explicitly earns the warning; a missing default file is passed
    // over silently.
    const std::optional<std::string> named = process_env(CONFIG_FILE_ENV);
    if (named && !named->empty()) {
      bedrune::log::getLogger("velto.settings")
          .warning("Configuration file %s (%s) does not exist; every setting has its default",
                   path, CONFIG_FILE_ENV);
    }
    return path;
  }
  return trusted_or_warn("configuration file", path) ? path : "";
}

const std::shared_ptr<const Json>& defaults_ptr() {
  // WORK_PATH() and the environment variables are read once, here. A later set_config(nullptr)
  // makes the file be read again, but the defaults stay as they were first built.
  static const std::shared_ptr<const Json> defaults =
      std::make_shared<const Json>(build_config_defaults(IS_WINDOWS, WORK_PATH(), process_env));
  return defaults;
}

// The mutex guards history and serialises writers of current. Entries are added and never removed,
// so each replacement keeps its predecessor in memory.
struct ConfigSlot {
  std::mutex mutex;
  // Every accessor ever made current, kept so that references stay valid.
  std::vector<std::unique_ptr<bedrune::Config>> history;
  // Points at an accessor owned by history, or is null when the next CONFIG() has to build one.
  std::atomic<bedrune::Config*> current{nullptr};
};

ConfigSlot& slot() {
  static ConfigSlot* const instance = new ConfigSlot;  // never destroyed: outlives every user
  return *instance;
}

}  // namespace

const std::vector<std::string>& SERVICE_CONFIG_PATHS() {
  static const std::vector<std::string> paths{"torv/velto"};
  return paths;
}

std::string config_file_path() {
  const std::optional<std::string> named = process_env(CONFIG_FILE_ENV);
  return named && !named->empty() ? *named : bedrune::FileConfig::DEFAULT_FILENAME;
}

Json build_config_defaults(bool windows, const std::string& work_path, const EnvLookup& env) {
  const auto under_work_path = [&](const char* name) {
    return join_path(work_path, name, windows);
  };
  // Dotted names such as "queue.name" are flat keys of one object, not nested objects; the
  // platform rows below are stored the same way.
  Json defaults = {
      {"orv_datacenter", "local"},
      {"orv_environment", "local"},
      {"job_requeue_delay", 5},
      {"no_job_sleep_seconds", 1},
      {"queue.name", "executor"},
      {"queue.path", under_work_path("executor")},
      {"queue.visibility_timeout", 2},
      {"restart_trigger", under_work_path("restart")},
      {"server.host", "0.0.0.0"},
      {"server.port", 2224},
      {"service_user", "velto"},
      {"store.path", under_work_path("executor")},
      {"type", "customer"},
      {"agent.log.default_num_lines", 1000},
  };
  for (const PlatformDefault& row : kPlatformDefaults) {
    const char* variable = windows ? row.windows_variable : row.linux_variable;
    // A null variable is never passed to env. Presence alone decides the override, so a variable
    // that env reports as an empty text still replaces the built-in value. On Linux,
    // VELTO_DIR=/srv/velto makes velto_dir "/srv/velto"; without the variable it is "/opt/velto".
    const std::optional<std::string> overridden =
        variable != nullptr ? env(variable) : std::nullopt;
    defaults[row.key] = overridden.value_or(windows ? row.windows_value : row.linux_value);
  }
  return defaults;
}

const Json& CONFIG_DEFAULTS() { return *defaults_ptr(); }

bedrune::Config& CONFIG() {
  ConfigSlot& s = slot();
  // The common path takes no lock. The acquire load pairs with the release stores below, so a
  // thread that sees the pointer also sees the fully built accessor.
  if (bedrune::Config* config = s.current.load(std::memory_order_acquire)) return *config;
  std::lock_guard<std::mutex> lock(s.mutex);
  // Another thread may have built the accessor while this one waited for the mutex; without this
  // second look both would build one.
  if (bedrune::Config* config = s.current.load(std::memory_order_acquire)) return *config;
  // If checking or reading the file throws, current is still null and the lock is released, so the
  // next call starts over.
  s.history.push_back(std::make_unique<bedrune::FileConfig>(CONFIG_PREFIX, trusted_config_file(),
                                                           defaults_ptr()));
  s.current.store(s.history.back().get(), std::memory_order_release);
  return *s.history.back();
}

void set_config(std::unique_ptr<bedrune::Config> config) {
  ConfigSlot& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The pointer is taken before the move below empties config. For nullptr nothing joins history
  // and current becomes null.
  bedrune::Config* next = config.get();
  if (config) s.history.push_back(std::move(config));
  s.current.store(next, std::memory_order_release);
}

bool is_frozen_env() {
  // The text is cached rather than the verdict, so a bad value throws at every call and not just
  // the first. Changing the variable after the first call has no effect.
  static const std::optional<std::string> mode = process_env(RUN_MODE_ENV);
  if (!mode || mode->empty() || *mode == "packaged") return true;
  if (*mode == "environment") return false;
  throw bedrune::ValueError(
      fmt::format("{}={}: the run mode is \"packaged\" or \"environment\"", RUN_MODE_ENV, *mode));
}

// The default of "type" is "customer", so this is true unless a setting says otherwise. The
// comparison is exact: "Customer" gives false.
bool is_customer() { return CONFIG().get("type") == "customer"; }

}  // namespace velto
