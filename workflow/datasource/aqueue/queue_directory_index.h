// QueueDirectoryIndex: the item files of one queue directory with their
// modification times, kept current without listing the directory again.
//
// The index holds every file whose name begins with "queued-" (waiting) or
// "processing-" (held), each with its modification time, oldest first and
// equal times in name order. It learns of changes from the kernel's change
// notifications on the directory (inotify): refresh() reads the
// notifications that arrived since its last call and reads the time of each
// item file they name again, through the open directory. So it sees what
// every process does in the directory, whichever way it writes: files
// written in place or renamed there, times changed after a rename, files
// removed or renamed away.
//
// refresh() lists the directory in full instead the first time, after the
// kernel dropped notifications (its queue overflowed), after the directory
// itself was removed, moved or changed, and on every call where the system
// offers no notifications (or no more watches). Notifications cover changes
// made on this host; a directory on a network file system shared with other
// hosts needs a listing on every call (watch = false).
//
// The index is a view, not a lock: a file it lists may be gone by the time
// the caller acts on it (another process took or removed it); the caller
// tells it so with forget().
//
// Not thread-safe: the caller serialises every call (FS_LOCK does so for
// the file system queue). An index belongs to the process that made it: a
// child made by fork() shares its notifications and must make its own.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tessik {

class QueueDirectoryIndex {
 public:
  using Nanos = std::chrono::nanoseconds;
  // A modification time (since the epoch, UTC) and a file name.
  using Entry = std::pair<Nanos, std::string>;

  // Touches nothing yet: the first refresh() watches and lists `dir`.
  // Without `watch` every refresh() lists the directory in full.
  explicit QueueDirectoryIndex(std::string dir, bool watch = true);
  ~QueueDirectoryIndex();
  QueueDirectoryIndex(const QueueDirectoryIndex&) = delete;
  QueueDirectoryIndex& operator=(const QueueDirectoryIndex&) = delete;

  // Brings the index up to date with the directory. IOError with errno when
  // the directory cannot be opened or listed, or a time cannot be read; the
  // next call lists the directory in full again.
  void refresh();

  // The waiting and the held files as of the last refresh(), oldest first.
  const std::set<Entry>& waiting() const { return waiting_; }
  const std::set<Entry>& held() const { return held_; }

  // Drops `name`, which the caller found gone, until a notification or a
  // listing shows it again.
  void forget(const std::string& name);

 private:
  // (Re)opens the directory, watches it where possible and lists it.
  void rescan();
  // Reads the pending notifications: the names to read again, and whether
  // a full listing is due.
  void read_notifications();
  // Reads the time of `name` again: updates, adds or drops its entry.
  void recheck(const std::string& name);
  void put(const std::string& name, Nanos time);
  void stop_watching() noexcept;

  std::string dir_;
  bool watch_;
  int dir_fd_ = -1;
  int notify_fd_ = -1;
  int watch_fd_ = -1;
  bool rescan_due_ = true;
  std::set<std::string> changed_;
  std::unordered_map<std::string, Nanos> times_;
  std::set<Entry> waiting_;
  std::set<Entry> held_;
};

// True for the name of an item file: "queued-…" or "processing-…".
bool is_item_file_name(std::string_view name);

}  // namespace tessik
