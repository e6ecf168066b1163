/*
 * Loads a file into a string with plain POSIX calls. Trouble found before the first read yields
 * nullopt and an errno, while a failing read throws, so callers can tell an unavailable file from
 * a broken one.
 */
#include "foundation/config/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/errors.h"

namespace bedrune {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> read_text_file(const std::string& path, int* open_errno) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  int reason = 0;
  if (fd.get() < 0) {
    reason = errno;
  } else if (::fstat(fd.get(), &st) != 0) {
    reason = errno;
  } else if (S_ISDIR(st.st_mode)) {
    // open() with O_RDONLY succeeds on a directory; without this check the first read() would fail
    // and throw instead.
    reason = EISDIR;
  }
  if (reason != 0) {
    if (open_errno != nullptr) *open_errno = reason;
    return std::nullopt;
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw os_error("Cannot read " + path, errno);
    if (n == 0) return content;
    content.append(buffer, size_t(n));
  }
}

}  // namespace bedrune
