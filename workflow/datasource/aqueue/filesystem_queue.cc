#include "workflow/datasource/aqueue/filesystem_queue.h"

#include <fcntl.h>
#include <fmt/printf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "foundation/errors.h"
#include "foundation/fileutils/fileutils.h"
#include "foundation/fileutils/syscalls.h"
#include "foundation/log/logger.h"
#include "foundation/uuid.h"
#include "workflow/datasource/aqueue/queue_directory_index.h"
#include "workflow/datasource/aqueue/unreadable_item.h"
#include "workflow/errors.h"

namespace tessik {
namespace {

using bedrune::IOError;
using bedrune::os_error;
using Nanos = std::chrono::nanoseconds;

constexpr const char* QUEUED = "queued";
constexpr const char* PROCESSING = "processing";
constexpr const char* MOVE_BACK_FAILED =
    "Failed to move item in process_visiblity_timeout -- race condition won by competitor, or "
    "no such item found";

std::mutex FS_LOCK;

bedrune::log::Logger& logger() {
  return bedrune::log::getLogger("tessik.datasource.aqueue.filesystem");
}

// An open file descriptor, closed with the object.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) bedrune::file_syscalls().close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens a file for reading; IOError with errno (ENOENT when it is gone).
Fd open_for_reading(const std::string& path) {
  const int fd = bedrune::file_syscalls().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) throw os_error(path, errno);
  return Fd(fd);
}

std::string read_all(const Fd& fd, const std::string& path) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return text;
    } else if (errno != EINTR) {
      throw os_error(path, errno);
    }
  }
}

// Moves the item file `from` to `to` and returns it open for reading. Its
// modification time is set to now through the open file before the rename,
// so the file never shows under its new name with its old time, and no file
// is created when another process moves it first. IOError with errno from
// the open or the rename (ENOENT: the file is gone); QueueFailure with the
// error text when the time cannot be set.
Fd move_touched(const std::string& from, const std::string& to) {
  Fd fd = open_for_reading(from);
  if (::futimens(fd.get(), nullptr) != 0) {
    const IOError error = os_error(from, errno);
    throw QueueFailure(error.what(), std::make_exception_ptr(error));
  }
  if (bedrune::file_syscalls().rename(from.c_str(), to.c_str()) != 0) {
    throw os_error(fmt::sprintf("rename %s to %s", from, to), errno);
  }
  return fd;
}

bool is_gone(const IOError& error) { return error.errnum() == ENOENT; }

// The modification time of an open file; IOError with errno.
Nanos modification_time_of(const Fd& fd, const std::string& path) {
  struct stat st;
  if (bedrune::file_syscalls().fstat(fd.get(), &st) != 0) throw os_error(path, errno);
  return std::chrono::seconds(st.st_mtim.tv_sec) + Nanos(st.st_mtim.tv_nsec);
}

// The held file `processing`, open, while it still carries the modification
// time `token` that this holder set last; nullopt when it is gone or another
// taker has set its time since. A taker that lost the race for the file may
// still set its time an instant after the winner took it (it opens the file
// before it renames it); a later time within `margin` therefore still counts
// as ours. Another taker's own hold starts at least a visibility timeout
// after ours, since it may take the file only once that has passed.
// QueueFailure when the file cannot be read.
std::optional<Fd> open_if_still_held(const std::string& processing, Nanos token, Nanos margin) {
  try {
    Fd fd = open_for_reading(processing);
    const Nanos mtime = modification_time_of(fd, processing);
    if (mtime >= token && mtime < token + margin) return fd;
  } catch (const IOError& error) {
    if (!is_gone(error)) throw QueueFailure(error.what(), std::current_exception());
  }
  return std::nullopt;
}

Nanos utc_now() {
  return std::chrono::duration_cast<Nanos>(std::chrono::system_clock::now().time_since_epoch());
}

// Puts a held file back into the waiting state, behind the items already
// waiting. When `gone_is_fine`, a file that is already gone is skipped (a
// competitor returned or deleted it first); any other failure is logged and
// fails with QueueFailure. Caller holds FS_LOCK.
void return_to_waiting(const std::string& processing, const std::string& queued,
                       bool gone_is_fine) {
  try {
    move_touched(processing, queued);
  } catch (const IOError& error) {
    if (gone_is_fine && is_gone(error)) return;
    logger().log_exc(bedrune::log::ERROR, std::current_exception(), MOVE_BACK_FAILED);
    throw QueueFailure(MOVE_BACK_FAILED, std::current_exception());
  }
}

// "Queue %s does not exist or is inaccessible (%s)" for a failed listing of
// the waiting files; call inside the catch block of the IOError.
QueueFailure inaccessible(const std::string& queue_path, const IOError& error) {
  return QueueFailure(
      fmt::sprintf("Queue %s does not exist or is inaccessible (%s)", queue_path, error.what()),
      std::current_exception());
}

bedrune::IdOrName id_or_name(const std::optional<std::string>& name) {
  if (name) return *name;
  return std::monostate{};
}

Json queue_item_of(std::string guid, const Fd& fd, const std::string& path) {
  return Json{{"guid", std::move(guid)}, {"item", bedrune::loads(read_all(fd, path))}};
}

}  // namespace

PosixFilesystemQueue::PosixFilesystemQueue(std::string base_name, Duration visibility_timeout,
                                           std::string path_prefix, bool safe_to_reconnect_to_path,
                                           std::optional<std::string> file_owner,
                                           std::optional<std::string> file_group)
    : Queue(std::move(base_name), visibility_timeout),
      path_prefix_(std::move(path_prefix)),
      queue_path_((std::filesystem::path(path_prefix_) / "queue").string()),
      file_owner_(std::move(file_owner)),
      file_group_(std::move(file_group)),
      index_(std::make_unique<QueueDirectoryIndex>(queue_path_)) {
  struct stat st;
  if (::stat(path_prefix_.c_str(), &st) != 0) {
    throw bedrune::ValueError(
        fmt::sprintf("Cannot set up a queue on %s, path doesn't exist", path_prefix_));
  }
  if (safe_to_reconnect_to_path && ::stat(queue_path_.c_str(), &st) == 0) {
    logger().debug("Re-connecting to existing queue at %s", queue_path_);
    return;
  }
  if (::mkdir(queue_path_.c_str(), 0777) != 0) {
    // Another process may have created it since the check above.
    if (safe_to_reconnect_to_path && errno == EEXIST) {
      logger().debug("Re-connecting to existing queue at %s", queue_path_);
      return;
    }
    const IOError error = os_error(queue_path_, errno);
    throw bedrune::ValueError(
        fmt::sprintf("No permissions to create %s (%s)", path_prefix_, error.what()),
        std::make_exception_ptr(error));
  }
  bedrune::smart_chown(queue_path_, id_or_name(file_owner_), id_or_name(file_group_));
}

PosixFilesystemQueue::~PosixFilesystemQueue() = default;

std::string PosixFilesystemQueue::guid_of(std::string_view name) {
  std::string_view rest = name.substr(name.find('-') + 1);
  return std::string(rest.substr(0, rest.find('-')));
}

std::string PosixFilesystemQueue::item_path(const char* state, const std::string& guid) const {
  return queue_path_ + "/" + fmt::sprintf("%s-%s-ext", state, guid);
}

void PosixFilesystemQueue::sweep() {
  std::lock_guard lock(FS_LOCK);
  try {
    index_->refresh();
  } catch (const IOError&) {
    throw QueueFailure(fmt::sprintf("No such queue as %s", queue_path_), std::current_exception());
  }
  const Nanos now = utc_now();
  std::vector<std::string> expired;
  for (const auto& [taken, name] : index_->held()) {
    if (now <= taken + visibility_timeout()) break;
    expired.push_back(name);
  }
  for (const std::string& name : expired) {
    return_to_waiting(queue_path_ + "/" + name, item_path(QUEUED, guid_of(name)),
                      /*gone_is_fine=*/true);
  }
}

void PosixFilesystemQueue::refresh_index() {
  try {
    index_->refresh();
  } catch (const IOError& error) {
    throw inaccessible(queue_path_, error);
  }
}

std::int64_t PosixFilesystemQueue::get_count() {
  sweep();
  std::lock_guard lock(FS_LOCK);
  refresh_index();
  return static_cast<std::int64_t>(index_->waiting().size());
}

std::optional<Json> PosixFilesystemQueue::get_next_item() {
  sweep();
  std::lock_guard lock(FS_LOCK);
  refresh_index();
  while (!index_->waiting().empty()) {
    const std::string name = index_->waiting().begin()->second;
    // Taken or gone, the file no longer waits under this name.
    index_->forget(name);
    const std::string guid = guid_of(name);
    const std::string processing = item_path(PROCESSING, guid);
    std::optional<Fd> taken;
    try {
      taken.emplace(move_touched(queue_path_ + "/" + name, processing));
    } catch (const IOError& error) {
      if (is_gone(error)) continue;  // another process took it first
      throw;
    }
    try {
      holds_.set(guid, modification_time_of(*taken, processing));
      return queue_item_of(guid, *taken, processing);
    } catch (const std::exception& error) {
      throw UnreadableItem(
          fmt::sprintf("Queue item %s cannot be read (%s)", processing, error.what()), guid,
          std::current_exception());
    }
  }
  return std::nullopt;
}

std::vector<Json> PosixFilesystemQueue::get_all_items() {
  sweep();
  std::lock_guard lock(FS_LOCK);
  refresh_index();
  std::vector<std::string> names;
  for (const auto& [written, name] : index_->waiting()) names.push_back(name);
  std::vector<Json> items;
  for (const std::string& name : names) {
    const std::string path = queue_path_ + "/" + name;
    std::optional<Fd> file;
    try {
      file.emplace(open_for_reading(path));
    } catch (const IOError& error) {
      if (is_gone(error)) continue;  // taken or deleted since the refresh
      throw;
    }
    items.push_back(queue_item_of(guid_of(name), *file, path));
  }
  return items;
}

std::vector<std::string> PosixFilesystemQueue::get_held_file_names() {
  sweep();
  std::lock_guard lock(FS_LOCK);
  refresh_index();
  std::vector<std::string> names;
  for (const auto& [taken, name] : index_->held()) names.push_back(name);
  return names;
}

void PosixFilesystemQueue::delete_item(const std::string& guid) {
  if (const auto hold = holds_.find(guid)) {
    holds_.forget(guid);
    if (hold->lost) throw hold_lost(*this, guid);
    return delete_held(guid, hold->token);
  }
  sweep();
  std::lock_guard lock(FS_LOCK);
  const std::string processing = item_path(PROCESSING, guid);
  if (bedrune::file_syscalls().unlink(processing.c_str()) == 0) return;
  logger().info("Failed to unlink %s", processing);
  const std::string queued = item_path(QUEUED, guid);
  if (bedrune::file_syscalls().unlink(queued.c_str()) == 0) return;
  const IOError error = os_error(queued, errno);
  logger().info("Failed to unlink %s (%s), no such guid recorded at all", queued, error.what());
  throw bedrune::ValueError(fmt::sprintf("Queue %s had no such item %s", base_name(), guid),
                            std::make_exception_ptr(error));
}

Nanos PosixFilesystemQueue::hold_margin() const {
  return std::min<Nanos>(visibility_timeout() / 2, std::chrono::seconds(1));
}

void PosixFilesystemQueue::delete_held(const std::string& guid, Nanos token) {
  std::lock_guard lock(FS_LOCK);
  const std::string processing = item_path(PROCESSING, guid);
  if (!open_if_still_held(processing, token, hold_margin()))
    throw log_hold_lost(logger(), *this, guid);
  if (bedrune::file_syscalls().unlink(processing.c_str()) != 0) {
    // ENOENT: another process moved it since the check; it was not ours.
    if (errno == ENOENT) throw log_hold_lost(logger(), *this, guid);
    const IOError error = os_error(processing, errno);
    throw QueueFailure(error.what(), std::make_exception_ptr(error));
  }
}

bool PosixFilesystemQueue::renew_hold(const std::string& guid) {
  const auto hold = holds_.find(guid);
  if (!hold) throw not_held(*this, guid);
  if (hold->lost) return false;
  std::lock_guard lock(FS_LOCK);
  const std::string processing = item_path(PROCESSING, guid);
  const std::optional<Fd> fd = open_if_still_held(processing, hold->token, hold_margin());
  if (!fd) {
    holds_.lose(guid);
    log_hold_lost(logger(), *this, guid);
    return false;
  }
  try {
    if (::futimens(fd->get(), nullptr) != 0) throw os_error(processing, errno);
    holds_.set(guid, modification_time_of(*fd, processing));
  } catch (const IOError& error) {
    throw QueueFailure(error.what(), std::current_exception());
  }
  return true;
}

std::string PosixFilesystemQueue::queue_item(const Json& item) {
  check_item(item);
  const std::string text = bedrune::pretty_json_str(item);
  sweep();
  const std::string guid = bedrune::uuid1_hex();
  const std::string path = item_path(QUEUED, guid);
  std::lock_guard lock(FS_LOCK);
  try {
    write_item_file(path, text);
  } catch (const bedrune::OwnershipError&) {
    throw;
  } catch (const IOError& error) {
    throw QueueFailure(error.what(), std::current_exception());
  }
  return guid;
}

void PosixFilesystemQueue::reset_visibility_timeout(const std::string& guid) {
  holds_.forget(guid);
  std::lock_guard lock(FS_LOCK);
  return_to_waiting(item_path(PROCESSING, guid), item_path(QUEUED, guid),
                    /*gone_is_fine=*/false);
}

void PosixFilesystemQueue::destroy() {
  try {
    bedrune::rm_path(queue_path_);
  } catch (const IOError& error) {
    throw QueueFailure(error.what(), std::current_exception());
  }
}

void PosixFilesystemQueue::write_item_file(const std::string& path, const std::string& text) {
  bedrune::atomically_write_file(path, text, file_owner_, file_group_);
}

WindowsQueue::WindowsQueue(std::string base_name, Duration visibility_timeout,
                           std::string path_prefix, bool safe_to_reconnect_to_path,
                           std::optional<std::string> all_access_user)
    : PosixFilesystemQueue(std::move(base_name), visibility_timeout, std::move(path_prefix),
                           safe_to_reconnect_to_path),
      all_access_user_(std::move(all_access_user)) {}

void WindowsQueue::write_item_file(const std::string& path, const std::string& text) {
  bedrune::win_atomically_write_file(path, text, all_access_user_);
}

}  // namespace tessik
