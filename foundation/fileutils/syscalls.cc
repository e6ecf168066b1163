/*
 * Holds one process-wide table of function pointers that starts as a copy of the operating
 * system's calls. file_syscalls() hands out a reference to it, so a change by ScopedSyscalls also
 * reaches code that already holds the reference, until the saved copy is put back.
 */
#include "foundation/fileutils/syscalls.h"

#include <fcntl.h>
#include <unistd.h>

namespace bedrune {

namespace {

int os_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t os_write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int os_fsync(int fd) { return ::fsync(fd); }
int os_fstat(int fd, struct stat* out) { return ::fstat(fd, out); }
int os_close(int fd) { return ::close(fd); }
int os_rename(const char* from, const char* to) { return ::rename(from, to); }
int os_unlink(const char* path) { return ::unlink(path); }
int os_chown(const char* path, uid_t owner, gid_t group) { return ::chown(path, owner, group); }
int os_fchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int os_fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }

FileSyscalls& current() {
  static FileSyscalls table = os_file_syscalls();
  return table;
}

}  // namespace

const FileSyscalls& os_file_syscalls() {
  // Filled by position, so the order must follow the struct; fsync and close share a type, and
  // swapping them would still compile.
  static const FileSyscalls os{&os_open,   &os_write,  &os_fsync, &os_fstat,  &os_close,
                               &os_rename, &os_unlink, &os_chown, &os_fchown, &os_fchmod};
  return os;
}

const FileSyscalls& file_syscalls() { return current(); }

ScopedSyscalls::ScopedSyscalls(const std::function<void(FileSyscalls&)>& change)
    : saved_(current()) {
  change(current());
}

// Restores the whole table, so nested scopes must end in reverse order of their creation.
ScopedSyscalls::~ScopedSyscalls() { current() = saved_; }

}  // namespace bedrune
