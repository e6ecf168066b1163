/*
 * Opens the file, creating it if needed, and stamps both times through the descriptor, so they
 * land on the very file that was opened.
 */
#include "foundation/fileutils/touch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "foundation/fileutils/os_failure.h"
#include "foundation/fileutils/syscalls.h"

namespace bedrune {

using fileutils_detail::os_failure;

void touch(const std::string& path, const std::optional<FileTimes>& times) {
  const FileSyscalls& sys = file_syscalls();
  // Without O_TRUNC, existing content stays as it is.
  const int fd = sys.open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw os_failure("open", path, errno);
  timespec stamps[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  if (times) stamps[0] = {static_cast<time_t>(times->first), 0};
  if (times) stamps[1] = {static_cast<time_t>(times->second), 0};
  const int set = ::futimens(fd, stamps);
  // Saved because close may overwrite errno before the failure is reported.
  const int set_errno = errno;
  sys.close(fd);
  if (set != 0) throw os_failure("utime", path, set_errno);
}

}  // namespace bedrune
