/*
 * Carries a record from handle() to a file descriptor. handle() runs the filters, then takes the
 * lock and calls the subclass's emit(), which in the writing handlers formats the record and
 * passes it to write_line. Failures travel up as exceptions to handle(), where handle_error turns
 * them into a notice on standard error.
 */
#include "foundation/log/handler.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/errors.h"
#include "foundation/log/percent_formatter.h"

namespace bedrune::log {
namespace {

// Writes all of `text`; false with errno set on failure.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write() may accept only part: if it takes 60 of 100 bytes, the next turn sends the other 40.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes `text` and a line end; IOError naming `target` on failure.
void write_line(int fd, const std::string& text, const std::string& target) {
  if (!write_all(fd, text + "\n")) throw os_error("Cannot write " + target, errno);
}

}  // namespace

void Handler::handle(LogRecord& record) {
  try {
    // Filters run before the lock is taken, so several threads may be in the same filter at once.
    for (const auto& filter : filters_) {
      if (!filter->filter(record)) return;
    }
    std::lock_guard guard(lock_);
    emit(record);
  } catch (...) {
    handle_error(record, std::current_exception());
  }
}

void Handler::setFormatter(std::shared_ptr<Formatter> formatter) {
  formatter_ = std::move(formatter);
}

void Handler::addFilter(std::shared_ptr<Filter> filter) { filters_.push_back(std::move(filter)); }

std::string Handler::format(const LogRecord& record) {
  // Never deleted, so records logged while static objects are being destroyed can still be
  // formatted.
  static PercentFormatter* const plain = new PercentFormatter();
  return formatter_ ? formatter_->format(record) : plain->format(record);
}

void handle_error(const LogRecord& record, const std::exception_ptr& error) {
  try {
    const std::string text = "--- Logging error ---\n" + describe(error) + "\nLogged from file " +
                             record.pathname + ", line " + std::to_string(record.lineno) +
                             "\nMessage: '" + record.msg + "'\n";
    write_all(2, text);
  } catch (...) {
    write_all(2, "--- Logging error ---\n");
  }
}

void StreamHandler::emit(const LogRecord& record) { write_line(fd_, format(record), "log stream"); }

FileHandler::FileHandler(const std::string& filename, const std::string& mode)
    : filename_(filename) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (mode == "a") {
    flags |= O_APPEND;
  } else if (mode == "w") {
    flags |= O_TRUNC;
  } else {
    // Thrown before open(), so a wrong mode neither creates nor truncates a file.
    throw ValueError("Unsupported log file mode '" + mode + "' (use \"a\" or \"w\")");
  }
  fd_ = ::open(filename.c_str(), flags, 0666);
  if (fd_ < 0) throw os_error("Cannot open log file '" + filename + "'", errno);
}

FileHandler::~FileHandler() {
  if (fd_ >= 0) ::close(fd_);
}

void FileHandler::close() {
  // The lock keeps the descriptor from being closed in the middle of an emit(); the -1 then makes
  // later records drop and the destructor skip a second close.
  std::lock_guard guard(lock());
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FileHandler::emit(const LogRecord& record) {
  if (fd_ < 0) return;
  write_line(fd_, format(record), "log file '" + filename_ + "'");
}

}  // namespace bedrune::log
