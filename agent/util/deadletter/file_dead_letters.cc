/*
 * Keeps dead letters as pairs of files, the item and its letter, and failure counts as one small
 * file per guid. An item moves from the queue's processing file to the pair and, on requeue, back
 * to a queued file. A letter is listed only while its item file exists, so the order in which the
 * two are written, moved and removed decides what a broken-off operation leaves visible. The guid
 * is part of each path, so public methods that take one check it first.
 */
#include "agent/util/deadletter/file_dead_letters.h"

#include <fcntl.h>
#include <fmt/printf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>

#include "agent/util/deadletter/dead_letter_json.h"
#include "foundation/errors.h"
#include "foundation/fileutils/atomic_write.h"
#include "foundation/fileutils/syscalls.h"

namespace velto {
namespace {

constexpr std::string_view ITEM_SUFFIX = "-item";
constexpr std::string_view LETTER_SUFFIX = "-letter";

// EEXIST counts as success, which makes repeated calls and a race with another process harmless.
// One level is created, so the parent must exist.
void make_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) throw bedrune::os_error(path, errno);
}

// Removes the file `path`; false when there was none.
bool remove_if_present(const std::string& path) {
  if (bedrune::file_syscalls().unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw bedrune::os_error(path, errno);
}

// lstat accepts a directory as well as a file, which matters because set_aside() can store an item
// that is a directory.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The content of the file `path`; nullopt when there is none. IOError with
// errno otherwise (EISDIR for a directory).
std::optional<std::string> read_text(const std::string& path) {
  const int fd = bedrune::file_syscalls().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw bedrune::os_error(path, errno);
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // close() may overwrite errno, so it is saved first.
      const int error = errno;
      ::close(fd);
      throw bedrune::os_error(path, error);
    }
  }
  ::close(fd);
  return text;
}

void check_guid(const std::string& guid) {
  // A slash would lead into another directory and a NUL would cut the path short at c_str(). The
  // explicit length 2 keeps the NUL in the search set.
  if (guid.empty() || guid.find_first_of(std::string_view("/\0", 2)) != std::string::npos ||
      guid == "." || guid == "..") {
    throw bedrune::ValueError(fmt::sprintf("Not a queue item guid: %s", guid));
  }
}

void rename_or_fail(const std::string& from, const std::string& to) {
  if (bedrune::file_syscalls().rename(from.c_str(), to.c_str()) != 0) {
    throw bedrune::os_error(fmt::sprintf("rename %s to %s", from, to), errno);
  }
}

}  // namespace

FileDeadLetters::FileDeadLetters(tessik::PosixFilesystemQueue& queue)
    : queue_(queue),
      letters_path_(queue.path_prefix() + "/deadletter"),
      counts_path_(queue.path_prefix() + "/deliveries") {}

std::string FileDeadLetters::item_file(const std::string& guid) const {
  return letters_path_ + "/" + guid + std::string(ITEM_SUFFIX);
}

std::string FileDeadLetters::letter_file(const std::string& guid) const {
  return letters_path_ + "/" + guid + std::string(LETTER_SUFFIX);
}

std::int64_t FileDeadLetters::count_failure(const std::string& guid) {
  check_guid(guid);
  make_directory(counts_path_);
  const std::string path = counts_path_ + "/" + guid;
  std::int64_t count = 0;
  if (const std::optional<std::string> text = read_text(path)) {
    // On text that is no number from_chars leaves count at 0, so counting starts again: "2" gives
    // 3 below, an empty file gives 1.
    std::from_chars(text->data(), text->data() + text->size(), count);  // unreadable: 0
  }
  ++count;
  bedrune::atomically_write_file(path, std::to_string(count));
  return count;
}

void FileDeadLetters::forget(const std::string& guid) {
  check_guid(guid);
  remove_if_present(counts_path_ + "/" + guid);
}

bool FileDeadLetters::set_aside(const DeadLetter& letter, const std::optional<bedrune::Json>&) {
  check_guid(letter.guid);
  make_directory(letters_path_);
  // The file name the queue gives an item while a worker holds it; if it is gone, the item is no
  // longer ours to set aside.
  const std::string held = queue_.queue_path() + "/processing-" + letter.guid + "-ext";
  std::optional<std::string> content;
  try {
    content = read_text(held);
  } catch (const bedrune::IOError& e) {
    // Opening a directory for reading succeeds, and it is read() that fails with EISDIR.
    if (e.errnum() != EISDIR) throw;
    // No file to copy and no file for the queue to delete: the directory
    // itself moves, after its letter.
    bedrune::atomically_write_file(letter_file(letter.guid), bedrune::dumps(to_json(letter)));
    // This one rename both takes the item out of the queue and makes the letter listable, as the
    // letter already exists.
    rename_or_fail(held, item_file(letter.guid));
    forget(letter.guid);
    return true;
  }
  if (!content) return false;
  // Both copies are stored before the queue deletes its own, so the content exists somewhere at
  // each moment.
  bedrune::atomically_write_file(item_file(letter.guid), *content);
  bedrune::atomically_write_file(letter_file(letter.guid), bedrune::dumps(to_json(letter)));
  try {
    queue_.delete_item(letter.guid);
  } catch (const bedrune::ValueError&) {
    // The queue refused the delete, so the copies are withdrawn; otherwise the item would exist
    // both here and in the queue.
    remove_if_present(letter_file(letter.guid));
    remove_if_present(item_file(letter.guid));
    return false;
  }
  forget(letter.guid);
  return true;
}

std::vector<DeadLetter> FileDeadLetters::list() {
  std::vector<DeadLetter> letters;
  std::error_code ec;
  // The error_code overloads end the loop instead of throwing; ec is judged after it, where a
  // missing directory just means no dead letters yet.
  for (std::filesystem::directory_iterator it(letters_path_, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(LETTER_SUFFIX)) continue;
    // For example "ab-letter" has 9 characters, less 7 for the suffix, which leaves "ab".
    const std::string guid = name.substr(0, name.size() - LETTER_SUFFIX.size());
    if (!exists(item_file(guid))) continue;
    const std::optional<std::string> text = read_text(letter_file(guid));
    if (!text) continue;  // purged since the listing
    try {
      letters.push_back(dead_letter_of(bedrune::loads(*text)));
    } catch (const bedrune::ValueError& e) {
      // A letter that cannot be read still names its item.
      letters.push_back(DeadLetter{guid, std::nullopt, {}, 0, e.what()});
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw bedrune::os_error(letters_path_, ec.value());
  }
  sort_oldest_first(letters);
  return letters;
}

bool FileDeadLetters::requeue(const std::string& guid) {
  check_guid(guid);
  const std::string item = item_file(guid);
  if (!exists(item)) return false;
  // The count goes before the item returns, so a worker that takes it at once starts from zero.
  forget(guid);
  // Waiting from now on, behind the items already waiting.
  if (::utimensat(AT_FDCWD, item.c_str(), nullptr, 0) != 0) throw bedrune::os_error(item, errno);
  // If the work stops after this rename, the leftover letter has no item file and list() skips it.
  rename_or_fail(item, queue_.queue_path() + "/queued-" + guid + "-ext");
  remove_if_present(letter_file(guid));
  return true;
}

bool FileDeadLetters::purge(const std::string& guid) {
  check_guid(guid);
  const std::string item = item_file(guid);
  std::error_code ec;
  // remove_all also handles an item that is a directory, and returns 0 without an error when
  // nothing is there.
  const bool had_item = std::filesystem::remove_all(item, ec) > 0;
  if (ec) throw bedrune::os_error(item, ec.value());
  const bool had_letter = remove_if_present(letter_file(guid));
  forget(guid);
  return had_item || had_letter;
}

// Going through list() leaves out letters without an item file, at the cost of reading each listed
// letter.
std::int64_t FileDeadLetters::count() { return static_cast<std::int64_t>(list().size()); }

}  // namespace velto
