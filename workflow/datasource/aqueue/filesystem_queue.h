// The file system queue: the queue contract (queue.h) over a directory in
// which every item is one small JSON file, shared with other processes.
//
// The queue directory is "queue" under `path_prefix`. Its files:
//   "queued-<guid>-ext"      waiting to be handed out
//   "processing-<guid>-ext"  handed out; its modification time is the moment
//                            it was handed out
// Other files (temporary files of a write in progress) are ignored. The guid
// of a file is the text between the first and the second "-" of its name.
// A file holds pretty_json_str(item) (compact, sorted keys, ASCII only, no
// line end): the item {"job_id": "abc"} is the file {"job_id":"abc"}. Files
// that another process writes in this format are taken like our own.
//
// Items are handed out oldest modification time first, equal times in
// order of their paths; modification times are read with the file system's
// full (nanosecond) resolution. Putting an item back into the waiting state
// sets its modification time to now, behind the items already waiting.
//
// get_count, get_next_item, get_all_items, delete_item and queue_item begin
// with a sweep that returns held files whose modification time plus this
// instance's visibility timeout lies in the past.
//
// Each instance keeps an index of the directory's item files and their
// times (queue_directory_index.h), current through the kernel's change
// notifications, so a take reads the times of new and changed files only
// and finds the oldest without sorting: its cost does not grow with the
// number of items waiting. Where notifications are unavailable every
// operation lists the directory.
//
// Between processes the only coordination is the atomicity of rename: new
// files appear complete (atomically_write_file), and of two processes that
// try to take one file only one rename succeeds. A taker whose chosen file
// was taken, deleted or returned by another process since it listed the
// directory skips it and goes on with the next file; a sweep that finds a
// held file already gone does the same.
//
// Thread safety: every operation may be called from any thread. One lock,
// FS_LOCK, shared by all file system queues of the process, serialises the
// sweeps and the main part of each operation; another thread may act between
// an operation's sweep and its main part.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/datasource/aqueue/holds.h"
#include "workflow/datasource/aqueue/queue.h"

namespace tessik {

class QueueDirectoryIndex;

class PosixFilesystemQueue : public Queue {
 public:
  // Sets up the queue directory under `path_prefix`:
  //  - ValueError "Cannot set up a queue on %s, path doesn't exist"
  //    (path_prefix) when `path_prefix` does not exist;
  //  - with `safe_to_reconnect_to_path` and an existing queue directory, uses
  //    it unchanged;
  //  - otherwise creates it (ValueError "No permissions to create %s (%s)"
  //    with path_prefix and the error text when that fails, also when it
  //    exists) and gives it `file_owner` and `file_group` (smart_chown; its
  //    LookupError or IOError reaches the caller).
  // New item files get `file_owner` and `file_group`, or the library defaults.
  PosixFilesystemQueue(std::string base_name, Duration visibility_timeout, std::string path_prefix,
                       bool safe_to_reconnect_to_path = false,
                       std::optional<std::string> file_owner = std::nullopt,
                       std::optional<std::string> file_group = std::nullopt);
  ~PosixFilesystemQueue() override;

  // The guid in the name of a queue file (no directory part): the text
  // between its first and its second "-", up to the end when there is no
  // second "-", and the whole name when there is no "-" at all.
  static std::string guid_of(std::string_view name);

  const std::string& path_prefix() const { return path_prefix_; }
  // The queue directory: path_prefix + "/queue".
  const std::string& queue_path() const { return queue_path_; }

  // Failures of the sweep, in every operation that begins with one:
  // QueueFailure "No such queue as %s" (queue directory) when the directory
  // cannot be listed or a time cannot be read; QueueFailure "Failed to move
  // item in process_visiblity_timeout -- race condition won by competitor, or
  // no such item found" when a held file cannot be moved back.

  // The number of queued files. QueueFailure "Queue %s does not exist or is
  // inaccessible (%s)" (queue directory, error text) when listing fails.
  std::int64_t get_count() override;
  // Takes the oldest queued file: renames it to its processing name with its
  // modification time set to now, then reads and parses it. QueueFailure
  // "Queue %s does not exist or is inaccessible (%s)" when listing fails;
  // IOError when the file cannot be opened or renamed; QueueFailure with
  // the error text when its time cannot be set; UnreadableItem (a
  // ValueError, unreadable_item.h) naming the guid when it cannot be read or
  // is not valid JSON. After a read or parse failure the file stays held.
  std::optional<Json> get_next_item() override;
  // The queued files oldest first, read and parsed (failures as for
  // get_next_item).
  std::vector<Json> get_all_items() override;
  // The names of the processing files, oldest first (after a sweep; listing
  // failures as for get_count).
  std::vector<std::string> get_held_file_names();
  // Removes the item's processing file, else its queued file (each failure
  // logged at INFO). ValueError "Queue %s had no such item %s" (base name,
  // guid) when neither exists. An item this object holds: its processing
  // file is removed while it still has the modification time this object
  // set last, or one at most hold_margin() later (HoldLost otherwise,
  // queue.h); its queued file never. QueueFailure with the error text when
  // the file cannot be removed.
  void delete_item(const std::string& guid) override;
  // Sets the modification time of the held file to now, while it still has
  // the time this object set last; that time is what every taker of the
  // directory reads as the start of the hold. QueueFailure with the error
  // text when the file cannot be read or its time set.
  bool renew_hold(const std::string& guid) override;
  // Writes pretty_json_str(item) to a new queued file, durable when the call
  // returns. ValueError when `item` is not a map; QueueFailure with the
  // IOError's text when the write fails; a failure to set the owner, group or
  // access (LookupError, OwnershipError) reaches the caller unchanged. After
  // any failure nothing is queued.
  std::string queue_item(const Json& item) override;
  // Moves the held file back to the waiting state, modification time now.
  // Error log and QueueFailure "Failed to move item in
  // process_visiblity_timeout -- race condition won by competitor, or no such
  // item found" when it is not held; QueueFailure with the error text when
  // its time cannot be set.
  void reset_visibility_timeout(const std::string& guid) override;
  // Removes the queue directory with everything in it; QueueFailure "Failed
  // to remove %s" (queue directory) when that fails. Every later operation
  // fails in its sweep.
  void destroy() override;

 protected:
  std::string queue_type() const override { return "linux_ext4"; }
  // Writes a new item file whole; IOError when the write fails.
  virtual void write_item_file(const std::string& path, const std::string& text);

 private:
  void sweep();
  // Brings the index up to date; QueueFailure "Queue %s does not exist or
  // is inaccessible (%s)" when that fails. Caller holds FS_LOCK.
  void refresh_index();
  // delete_item() of an item this object holds, with the time it set last.
  void delete_held(const std::string& guid, std::chrono::nanoseconds token);
  // How much later than the time this object set a held file may show and
  // still be its own: half the visibility timeout, at most a second.
  std::chrono::nanoseconds hold_margin() const;
  std::string item_path(const char* state, const std::string& guid) const;

  std::string path_prefix_;
  std::string queue_path_;
  std::optional<std::string> file_owner_;
  std::optional<std::string> file_group_;
  std::unique_ptr<QueueDirectoryIndex> index_;
  // The modification time this object set last on each file it holds.
  Holds<std::chrono::nanoseconds> holds_;
};

// The name under which the agent configuration chooses the POSIX queue.
class LinuxExt4Queue : public PosixFilesystemQueue {
 public:
  using PosixFilesystemQueue::PosixFilesystemQueue;
};

// The queue for Windows hosts: item files are written with
// win_atomically_write_file and grant `all_access_user` full access; owner
// and group are never changed.
class WindowsQueue : public PosixFilesystemQueue {
 public:
  WindowsQueue(std::string base_name, Duration visibility_timeout, std::string path_prefix,
               bool safe_to_reconnect_to_path = false,
               std::optional<std::string> all_access_user = std::nullopt);

  const std::optional<std::string>& all_access_user() const { return all_access_user_; }

 protected:
  void write_item_file(const std::string& path, const std::string& text) override;

 private:
  std::optional<std::string> all_access_user_;
};

}  // namespace tessik
