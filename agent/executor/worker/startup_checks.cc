/*
 * Tests the accounts, programs and directories that the settings name, and throws a StartupError
 * for the first that cannot be used. check_startup() picks the checks from the back-end types and
 * the run mode; the helpers report a problem through fail(), which puts its origin, such as
 * "Setting queue.path", before the cause. Order matters where one check builds on another: a base
 * directory is required before the directory below it. Of the helpers here, only the delay-queue
 * one writes to disk, and only it can end in a warning instead of an error.
 */
#include "agent/executor/worker/startup_checks.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent/executor/config.h"
#include "agent/settings/duration_settings.h"
#include "agent/settings/settings.h"
#include "foundation/fileutils/ownership.h"
#include "foundation/log/logger.h"

namespace velto {
namespace {

// The same logger name as in worker.cc, so a warning given here appears among the worker's own
// lines.
bedrune::log::Logger& logger() { return bedrune::log::getLogger("velto.executor.worker.worker"); }

// A null setting becomes an empty string, which require_program() then reports as "no program is
// named".
std::string text_setting(const bedrune::Config& config, const char* key) {
  const Json value = config.get(key);
  return value.is_null() ? std::string() : bedrune::to_text(value);
}

// A process may run under an id without an account entry, as is common in containers; the bare
// number is named then.
std::string process_user() {
  const struct passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? fmt::format("user {}", entry->pw_name)
                          : fmt::format("uid {}", ::geteuid());
}

[[noreturn]] void fail(const std::string& origin, const std::string& problem) {
  throw StartupError(fmt::format("{}: {}", origin, problem));
}

// AT_EACCESS makes the test use the effective ids; without it faccessat() would test the real
// ones.
bool usable(const std::string& path, int mode) {
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

void require_account(const bedrune::Config& config) {
  const std::string user = text_setting(config, "service_user");
  const std::string group = text_setting(config, "service_group");
  try {
    bedrune::uid_for_user(user);
  } catch (const bedrune::LookupError&) {
    fail("Setting service_user", fmt::format("there is no user \"{}\" on this machine", user));
  }
  try {
    bedrune::gid_for_group(group);
  } catch (const bedrune::LookupError&) {
    fail("Setting service_group", fmt::format("there is no group \"{}\" on this machine", group));
  }
}

void require_program(const bedrune::Config& config, const char* key) {
  const std::string path = text_setting(config, key);
  const std::string origin = fmt::format("Setting {}", key);
  // stat() follows symbolic links, so a link to an executable file passes.
  struct stat st {};
  if (path.empty()) fail(origin, "no program is named");
  if (::stat(path.c_str(), &st) != 0) fail(origin, fmt::format("{}: {}", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) fail(origin, fmt::format("{} is not a file", path));
  if (!usable(path, X_OK)) {
    fail(origin, fmt::format("{} is not executable by {}", path, process_user()));
  }
}

// `path` is a directory this process can read, write and enter.
void require_dir(const std::string& origin, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail(origin, fmt::format("{}: {}", path, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) fail(origin, fmt::format("{} is not a directory", path));
  if (!usable(path, R_OK | W_OK | X_OK)) {
    fail(origin, fmt::format("{} is not readable and writable by {}", path, process_user()));
  }
}

// `path` is such a directory, or its nearest existing ancestor lets this
// process make it.
void require_dir_or_parent(const std::string& origin, const std::string& path) {
  std::filesystem::path at = std::filesystem::absolute(path).lexically_normal();
  if (std::filesystem::exists(at)) return require_dir(origin, at.string());
  // Climbs to the nearest ancestor that exists: for /srv/a/b with only /srv present, `at` goes
  // from /srv/a/b to /srv/a and stops at /srv. The root_path test ends the climb at the root,
  // whose parent is itself.
  while (at.has_parent_path() && at != at.root_path() && !std::filesystem::exists(at)) {
    at = at.parent_path();
  }
  // Making an entry in a directory takes write and search permission but not read, so R_OK is not
  // asked for here.
  if (!std::filesystem::is_directory(at) || !usable(at.string(), W_OK | X_OK)) {
    fail(origin, fmt::format("{} does not exist and {} cannot make it in {}", path,
                             process_user(), at.string()));
  }
}

bool is_file_type(const std::string& type) {
  return type == "LinuxExt4Queue" || type == "WindowsQueue" || type == "LinuxExt4Store" ||
         type == "WindowsStore";
}

void require_delay_queue_dir(const bedrune::Config& config, const std::string& work_path,
                             const std::string& worker_id) {
  const std::string dir = join_path(join_path(work_path, "delayqueue"), worker_id);
  try {
    // WORK_PATH itself must exist already: without this check create_directories() would make a
    // mistyped path with all its parents.
    require_dir("WORK_PATH", work_path);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) fail("WORK_PATH", fmt::format("cannot make {}: {}", dir, ec.message()));
    // create_directories() reports no error for a directory that is there already, so its access
    // still has to be tested.
    require_dir("WORK_PATH", dir);
  } catch (const StartupError& e) {
    if (!bedrune::to_bool(config.get(ALLOW_WITHOUT_PERSISTENCE, false))) {
      // The first failure is attached as the cause, so the error shows both the setting that
      // decides and the path that failed.
      throw StartupError(
          fmt::format("The delay queue cannot keep pending retries in {} ({} is false)", dir,
                      ALLOW_WITHOUT_PERSISTENCE),
          std::current_exception());
    }
    logger().warning("%s; running without persistence (%s)", e.what(), ALLOW_WITHOUT_PERSISTENCE);
  }
}

}  // namespace

void check_startup(const bedrune::Config& config, const std::string& work_path,
                   const std::string& worker_id) {
  check_duration_settings(config);
  const std::string queue_type = text_setting(config, "queue.type");
  const std::string store_type = text_setting(config, "store.type");
  const bool file_queue = is_file_type(queue_type);
  const bool file_store = is_file_type(store_type);
  if constexpr (!IS_WINDOWS) {
    if (file_queue || file_store) require_account(config);
  }
  if (is_frozen_env()) {
    require_program(config, "frozen_ops_runner_exe");
    require_program(config, "frozen_pip_exe");
  }
  if (file_queue) {
    const std::string path = text_setting(config, "queue.path");
    require_dir("Setting queue.path", path);
    // `path` has just passed, so a missing "queue" directory can be judged by its direct parent.
    require_dir_or_parent("Setting queue.path", join_path(path, "queue"));
  }
  if (file_store) {
    const std::string path = text_setting(config, "store.path");
    require_dir("Setting store.path", path);
    require_dir_or_parent("Setting store.path", join_path(path, "store"));
  }
  const char* extensions = is_frozen_env() ? "ops_install_path" : "ops_virtualenv";
  require_dir_or_parent(fmt::format("Setting {}", extensions), text_setting(config, extensions));
  if (queue_type == "LinuxExt4Queue" || queue_type == "WindowsQueue") {
    require_delay_queue_dir(config, work_path, worker_id);
  }
}

}  // namespace velto
