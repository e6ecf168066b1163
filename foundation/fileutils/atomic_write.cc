/*
 * Writes a file by way of a temporary one in the same directory, which is renamed onto the target
 * only when complete and flushed. Both public writers go through replace_file() and differ in the
 * callback that sets ownership or access on the temporary. If a step throws before the rename,
 * TempFile's destructor deletes the temporary. One left by a process that died is found later by
 * remove_stale_temporary_files(), from its name and age.
 */
#include "foundation/fileutils/atomic_write.h"

#include <fcntl.h>
#include <fmt/printf.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string_view>

#include "foundation/fileutils/access_grant.h"
#include "foundation/fileutils/os_failure.h"
#include "foundation/fileutils/ownership.h"
#include "foundation/fileutils/remove.h"
#include "foundation/fileutils/syscalls.h"
#include "foundation/settings.h"
#include "foundation/utf8.h"

namespace bedrune {

using fileutils_detail::io_error_from;
using fileutils_detail::os_failure;

namespace {

// random_name() and is_temporary_name() share these three constants. After a change, leftovers
// named by the former pattern are no longer recognised by the cleanup.
constexpr std::string_view TEMP_PREFIX = "tmp";
constexpr std::string_view TEMP_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr size_t TEMP_RANDOM_LENGTH = 8;

std::string random_name() {
  // Each thread seeds its own engine once, so no locking is needed. Names need not be unique, as
  // the exclusive open detects a collision.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, TEMP_ALPHABET.size() - 1);
  std::string name(TEMP_PREFIX);
  for (size_t i = 0; i < TEMP_RANDOM_LENGTH; ++i) name += TEMP_ALPHABET[pick(engine)];
  return name;
}

bool is_temporary_name(std::string_view name) {
  // "tmpa1b2c3d4" has 3 + 8 characters and matches. "tmpfile.txt" is also 11 long but fails
  // because "." is not in the alphabet.
  return name.size() == TEMP_PREFIX.size() + TEMP_RANDOM_LENGTH && name.starts_with(TEMP_PREFIX) &&
         name.find_first_not_of(TEMP_ALPHABET, TEMP_PREFIX.size()) == std::string_view::npos;
}

// A temporary file beside the target, removed again unless it was renamed.
class TempFile {
 public:
  // The temporary shares the target's directory because rename() cannot cross file systems. For a
  // bare name such as "a.txt" the directory is empty and the path stays relative to the working
  // directory.
  explicit TempFile(const std::string& target)
      : target_(target), dir_(std::filesystem::path(target).parent_path().string()) {
    for (int attempt = 0;; ++attempt) {
      path_ = (std::filesystem::path(dir_) / random_name()).string();
      // O_EXCL guarantees that the file is newly created, and mode 0600 keeps others out while it
      // is being filled.
      fd_ = file_syscalls().open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ >= 0) return;
      // A taken name is retried with a new one; attempts 0 to 100 make at most 101 opens. Throwing
      // from the constructor skips the destructor, so a colliding file that belongs to someone
      // else is not unlinked.
      if (errno != EEXIST || attempt == 100) fail("open", errno);
    }
  }
  ~TempFile() {
    if (fd_ >= 0) file_syscalls().close(fd_);
    if (!path_.empty()) file_syscalls().unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  void write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t written = file_syscalls().write(fd_, data.data(), data.size());
      if (written < 0 && errno == EINTR) continue;
      // A write of zero bytes sets no errno, so EIO stands in for it and the loop cannot spin
      // forever. Short writes simply continue with the remainder.
      if (written <= 0) fail("write", written < 0 ? errno : EIO);
      data.remove_prefix(static_cast<size_t>(written));
    }
  }

  // Mode 600 whatever the umask.
  void set_mode() {
    if (file_syscalls().fchmod(fd_, 0600) != 0) fail("fchmod", errno);
  }

  // Flushes the data to stable storage and closes the file, checking that it
  // holds `expected_size` bytes.
  void finish(size_t expected_size) {
    // The data must be on disk before the rename; otherwise a crash could leave the target's name
    // on incomplete content.
    if (file_syscalls().fsync(fd_) != 0) fail("fsync", errno);
    struct stat info;
    if (file_syscalls().fstat(fd_, &info) != 0) fail("fstat", errno);
    // The descriptor is given up before close(), so that if close() fails the destructor does not
    // close the same number again, which another thread may have received by then.
    const int fd = std::exchange(fd_, -1);
    if (file_syscalls().close(fd) != 0) fail("close", errno);
    if (static_cast<size_t>(info.st_size) != expected_size) {
      throw IOError(fmt::sprintf("Failed to write correct number of bytes (%s, %s, %s)", path_,
                                 std::to_string(info.st_size), std::to_string(expected_size)));
    }
  }

  // Renames the file onto the target and flushes the directory, so that the
  // new name survives a crash.
  void rename_onto_target() {
    if (file_syscalls().rename(path_.c_str(), target_.c_str()) != 0) fail("rename", errno);
    // The temporary name is gone now, and clearing it stops the destructor from unlinking it. A
    // failure after this point is still thrown although the target already has the new content.
    path_.clear();
    const std::string dir = dir_.empty() ? "." : dir_;
    const int fd = file_syscalls().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) fail_on("open", dir, errno);
    const int synced = file_syscalls().fsync(fd);
    // Saved because the close() below may change errno.
    const int sync_errno = errno;
    file_syscalls().close(fd);
    if (synced != 0) fail_on("fsync", dir, sync_errno);
  }

 private:
  [[noreturn]] void fail(const char* call, int errnum) const { fail_on(call, path_, errnum); }
  [[noreturn]] void fail_on(const char* call, const std::string& on, int errnum) const {
    throw io_error_from(
        fmt::sprintf("Failed to write data to path %s (%s)", target_, std::strerror(errnum)),
        os_failure(call, on, errnum));
  }

  std::string target_;
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

// Writes `text` to a temporary file, lets `prepare` set its owner or access
// (on the open file, before anyone can see it), makes it durable and renames
// it onto `path`.
void replace_file(const std::string& path, const std::string& text,
                  const std::function<void(TempFile&)>& prepare) {
  // Checked before a temporary exists, so invalid text leaves the directory untouched.
  if (const auto bad = find_invalid_utf8(text)) {
    throw IOError(fmt::sprintf("Unexpectedly failed to write data to path %s (%s)", path,
                               fmt::sprintf("text is not valid UTF-8 at byte %d", *bad)));
  }
  TempFile temp(path);
  temp.write_all(text);
  // This has to precede prepare(): on a file with a POSIX ACL the group bits of the mode act as
  // the mask, so a later change to 0600 would cancel access granted to a named user. Changing the
  // mode could also be refused once the file has another owner.
  temp.set_mode();
  prepare(temp);
  temp.finish(text.size());
  temp.rename_onto_target();
}

std::optional<std::string> chosen(const std::optional<std::string>& given,
                                  std::optional<std::string> (*fallback)()) {
  // A non-empty argument wins over the configured value, and an empty string counts as unset in
  // both places. A nullopt result leaves that id alone.
  if (given && !given->empty()) return given;
  std::optional<std::string> configured = fallback();
  if (configured && configured->empty()) return std::nullopt;
  return configured;
}

}  // namespace

void atomically_write_file(const std::string& path, const std::string& text,
                           const std::optional<std::string>& file_owner,
                           const std::optional<std::string>& file_group) {
  const std::optional<std::string> owner = chosen(file_owner, &get_file_user);
  const std::optional<std::string> group = chosen(file_group, &get_file_group);
  // An id of -1 tells fchown() to keep the current one. Names are resolved before replace_file()
  // runs, so a failed lookup creates no temporary.
  const uid_t uid = owner ? uid_for_user(*owner) : static_cast<uid_t>(-1);
  const gid_t gid = group ? gid_for_group(*group) : static_cast<gid_t>(-1);
  replace_file(path, text, [&](TempFile& temp) {
    if (file_syscalls().fchown(temp.fd(), uid, gid) != 0) {
      const IOError failure = os_failure("chown", path, errno);
      throw OwnershipError(failure.what(), failure.errnum());
    }
  });
}

void win_atomically_write_file(const std::string& path, const std::string& text,
                               const std::optional<std::string>& add_all_access_user) {
#ifdef _WIN32
  if (std::filesystem::exists(path)) rm_file(path);
#endif
  const bool grant = add_all_access_user && !add_all_access_user->empty();
  replace_file(path, text, [&](TempFile& temp) {
    if (!grant) return;
    // The grant is made on the temporary, so the target appears with the access already in place.
    // An OwnershipError passes through as it is, and another IOError is wrapped in one with the
    // original as its cause.
    try {
      grant_all_access(temp.path(), *add_all_access_user);
    } catch (const OwnershipError&) {
      throw;
    } catch (const IOError& failure) {
      throw OwnershipError(failure.what(), failure.errnum(), std::current_exception());
    }
  });
}

std::vector<std::string> remove_stale_temporary_files(const std::string& dir,
                                                      std::chrono::nanoseconds age) {
  // With an age of one hour at 12:00 the cutoff is 11:00: a file last modified at 10:59 is
  // removed, one modified at exactly 11:00 stays.
  const auto cutoff = std::chrono::system_clock::now() - age;
  std::vector<std::string> removed;
  std::error_code ec;
  // The error_code overloads do not throw on a listing error but end the loop, so ec has to be
  // checked after it.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_temporary_name(name)) continue;
    const std::string path = it->path().string();
    struct stat info;
    // lstat() looks at a symbolic link itself, which the regular-file test below then rejects.
    // ENOENT means that the file was renamed or deleted since it was listed, which is normal while
    // writers are running.
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;
      throw os_failure("stat", path, errno);
    }
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    // A recent file may belong to a write still in progress, so it is kept.
    if (!S_ISREG(info.st_mode) || written >= cutoff) continue;
    if (file_syscalls().unlink(path.c_str()) != 0) {
      if (errno == ENOENT) continue;
      throw os_failure("unlink", path, errno);
    }
    removed.push_back(path);
  }
  if (ec) throw os_failure("list", dir, ec.value());
  return removed;
}

}  // namespace bedrune
