#include "workflow/datasource/aqueue/queue_directory_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/errors.h"

namespace tessik {
namespace {

using bedrune::os_error;

constexpr std::string_view QUEUED_PREFIX = "queued-";
constexpr std::string_view PROCESSING_PREFIX = "processing-";

// Every change that can add, remove or re-time a file of the directory.
constexpr uint32_t WATCHED = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                             IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF |
                             IN_ONLYDIR;

QueueDirectoryIndex::Nanos time_of(const struct stat& st) {
  return std::chrono::seconds(st.st_mtim.tv_sec) + QueueDirectoryIndex::Nanos(st.st_mtim.tv_nsec);
}

}  // namespace

bool is_item_file_name(std::string_view name) {
  return name.starts_with(QUEUED_PREFIX) || name.starts_with(PROCESSING_PREFIX);
}

QueueDirectoryIndex::QueueDirectoryIndex(std::string dir, bool watch)
    : dir_(std::move(dir)), watch_(watch) {}

QueueDirectoryIndex::~QueueDirectoryIndex() {
  stop_watching();
  if (notify_fd_ >= 0) ::close(notify_fd_);
}

void QueueDirectoryIndex::stop_watching() noexcept {
  if (watch_fd_ >= 0) ::inotify_rm_watch(notify_fd_, watch_fd_);
  watch_fd_ = -1;
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
}

void QueueDirectoryIndex::refresh() {
  read_notifications();
  while (rescan_due_) {
    rescan();
    if (watch_fd_ < 0) return;  // nothing to read again: the listing is current
    // What changed while the listing ran is read again below.
    read_notifications();
  }
  for (auto name = changed_.begin(); name != changed_.end(); name = changed_.erase(name)) {
    recheck(*name);
  }
}

void QueueDirectoryIndex::rescan() {
  stop_watching();
  changed_.clear();
  times_.clear();
  waiting_.clear();
  held_.clear();
  if (watch_ && notify_fd_ < 0) notify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // The watch comes first, so that no change between it and the listing is lost.
  if (notify_fd_ >= 0) watch_fd_ = ::inotify_add_watch(notify_fd_, dir_.c_str(), WATCHED);
  dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) throw os_error(dir_, errno);
  DIR* listing = ::fdopendir(::dup(dir_fd_));
  if (listing == nullptr) throw os_error(dir_, errno);
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (is_item_file_name(entry->d_name)) recheck(entry->d_name);
    errno = 0;
  }
  const int failure = errno;
  ::closedir(listing);
  if (failure != 0) throw os_error(dir_, failure);
  rescan_due_ = false;
}

void QueueDirectoryIndex::read_notifications() {
  // The kernel reports the removal of a directory only once nothing holds
  // it open, and the index does: a directory without links is gone.
  struct stat st;
  if (watch_fd_ < 0 || ::fstat(dir_fd_, &st) != 0 || st.st_nlink == 0) {
    rescan_due_ = true;
    return;
  }
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(notify_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: nothing more
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        rescan_due_ = true;
      } else if (event->wd != watch_fd_) {
        // A watch given up earlier.
      } else if (event->len == 0 || (event->mask & IN_IGNORED)) {
        rescan_due_ = true;  // the directory itself changed
      } else if (is_item_file_name(event->name)) {
        changed_.insert(event->name);
      }
    }
  }
}

void QueueDirectoryIndex::recheck(const std::string& name) {
  struct stat st;
  if (::fstatat(dir_fd_, name.c_str(), &st, 0) == 0) return put(name, time_of(st));
  if (errno != ENOENT) {
    rescan_due_ = true;
    throw os_error(dir_ + "/" + name, errno);
  }
  forget(name);
}

void QueueDirectoryIndex::put(const std::string& name, Nanos time) {
  std::set<Entry>& entries = name.starts_with(QUEUED_PREFIX) ? waiting_ : held_;
  auto [known, added] = times_.try_emplace(name, time);
  if (!added) {
    if (known->second == time) return;
    entries.erase({known->second, name});
    known->second = time;
  }
  entries.emplace(time, name);
}

void QueueDirectoryIndex::forget(const std::string& name) {
  const auto known = times_.find(name);
  if (known == times_.end()) return;
  (name.starts_with(QUEUED_PREFIX) ? waiting_ : held_).erase({known->second, name});
  times_.erase(known);
}

}  // namespace tessik
