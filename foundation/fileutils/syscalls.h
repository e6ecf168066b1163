// The system calls under the file utilities, as a replaceable table.
//
// Every file operation of the utilities goes through file_syscalls(), so a
// test can make one call fail (a write, an fsync, a rename) and watch the
// utilities clean up:
//
//   ScopedSyscalls fault([](FileSyscalls& s) {
//     s.rename = [](const char*, const char*) { errno = EXDEV; return -1; };
//   });
//
// The functions keep the contracts of the POSIX calls of the same name:
// -1 (or a short count) and errno on failure.
//
// Thread safety: the table may be read from any thread; replacing it
// (ScopedSyscalls) is for tests and must not race with file operations.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>

namespace bedrune {

struct FileSyscalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*fsync)(int fd);
  int (*fstat)(int fd, struct stat* out);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*chown)(const char* path, uid_t owner, gid_t group);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
};

// The table in use; initially the operating system's calls.
const FileSyscalls& file_syscalls();

// The operating system's calls.
const FileSyscalls& os_file_syscalls();

// Replaces entries of the table for its lifetime and restores the previous
// table when it ends. Scopes nest.
class ScopedSyscalls {
 public:
  explicit ScopedSyscalls(const std::function<void(FileSyscalls&)>& change);
  ~ScopedSyscalls();
  ScopedSyscalls(const ScopedSyscalls&) = delete;
  ScopedSyscalls& operator=(const ScopedSyscalls&) = delete;

 private:
  FileSyscalls saved_;
};

}  // namespace bedrune
