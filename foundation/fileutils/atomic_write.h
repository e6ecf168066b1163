// Whole-file replacement that readers in other processes never see half done
// and that survives a crash once the call has returned.
//
// The text is written to a new temporary file in the target's directory
// (exclusively created, named "tmp" + random characters), given mode 600 and
// its owner or access on the open file, flushed to stable storage, checked
// for its size and renamed onto the target in one step; then the directory
// is flushed, so that the new name is durable too. Readers see the old
// complete file or the new one, with its final mode and owner. A failure
// before the rename leaves the target as it was and removes the temporary
// file.
//
// Messages of the failures (IOError, the operating system's error as cause
// and its errno where one failed):
//   "Failed to write data to path %s (%s)"            writing, flushing, closing
//                                                     or renaming failed, or
//                                                     flushing the directory
//                                                     (then the new content is
//                                                     in place, but may not
//                                                     survive a crash)
//   "Unexpectedly failed to write data to path %s (%s)"  the text is not UTF-8
//   "Failed to write correct number of bytes (%s, %s, %s)"  temporary path,
//                                                     size on disk, expected size
//
// No locks are taken; when two writers replace the same target the last
// rename wins. Callers that need mutual exclusion hold their own locks.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace bedrune {

// Replaces `path` by `text` (its UTF-8 bytes, nothing added), the new file
// owned by `file_owner` when non-empty, else get_file_user(), and
// `file_group` when non-empty, else get_file_group(); an unset one is the
// writer's (the ownership call is made even when both are unset). Each of
// these fails before anything is written: LookupError for an unknown user or
// group name, the errors of get_file_user()/get_file_group() for a broken
// local settings file; OwnershipError "chown <path>: <error>" (errno, EPERM
// when refused) leaves the target as it was and no temporary file.
void atomically_write_file(const std::string& path, const std::string& text,
                           const std::optional<std::string>& file_owner = std::nullopt,
                           const std::optional<std::string>& file_group = std::nullopt);

// Replaces `path` by `text` as above and, when `add_all_access_user` is
// given and not empty, grants that user full access to the new file before
// it takes the target's name (grant_all_access: its LookupError, and its
// IOError as OwnershipError; either leaves the target as it was). Owner and
// group are not changed. On Windows, where a rename cannot replace a file, an
// existing target is removed first (IOError "Failed to remove %s"), so that
// until the rename a reader finds no file there.
void win_atomically_write_file(
    const std::string& path, const std::string& text,
    const std::optional<std::string>& add_all_access_user = std::nullopt);

// Removes from `dir` the temporary files of writes that never reached their
// rename (the writer was killed): files named as the temporary files above
// are named ("tmp" and 8 characters of a-z, 0-9 and "_", as Python's
// tempfile names them too) whose modification time lies more than `age` in
// the past, so that writes still in progress keep theirs. Answers the paths
// removed. A file that vanishes meanwhile is skipped; IOError with errno
// when the directory cannot be listed or a file cannot be removed.
std::vector<std::string> remove_stale_temporary_files(const std::string& dir,
                                                      std::chrono::nanoseconds age);

}  // namespace bedrune
