// Handlers: where records go. A handler applies its filters, formats the
// record with its formatter and writes it.
//
// Thread safety: handle() may be called from any thread; each handler
// serialises its output with a re-entrant lock, so a formatter or filter that
// logs while a record is being handled on the same thread does not deadlock,
// and that nested record is written first. setLevel() may be called at any
// time; setFormatter() and addFilter() belong to the set-up, before the
// handler is attached to a logger.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log/record.h"

namespace bedrune::log {

class Handler {
 public:
  virtual ~Handler() = default;

  // Runs the filters, then formats and emits the record under the handler's
  // re-entrant lock. Never throws: a failure is reported by handle_error().
  void handle(LogRecord& record);

  void setLevel(int level) { level_ = level; }
  int level() const { return level_; }
  void setFormatter(std::shared_ptr<Formatter> formatter);
  void addFilter(std::shared_ptr<Filter> filter);
  // The formatted text of a record with this handler's formatter (a plain
  // PercentFormatter("%(message)s") when none is set). Throws what the formatter throws.
  std::string format(const LogRecord& record);
  // Releases resources (sockets, files); later records are dropped.
  virtual void close() {}

 protected:
  // Writes one record. Called with the handler's lock held; may throw.
  virtual void emit(const LogRecord& record) = 0;
  std::recursive_mutex& lock() { return lock_; }

 private:
  std::atomic<int> level_ = 0;
  std::shared_ptr<Formatter> formatter_;
  std::vector<std::shared_ptr<Filter>> filters_;
  std::recursive_mutex lock_;
};

// The error path of the handlers: writes "--- Logging error ---", the error's
// describe() text, the place of the log call and the message text to
// standard error. Never throws.
void handle_error(const LogRecord& record, const std::exception_ptr& error);

// Writes each record and "\n" to a file descriptor it does not own (1 or 2).
class StreamHandler : public Handler {
 public:
  explicit StreamHandler(int fd = 2) : fd_(fd) {}

 protected:
  void emit(const LogRecord& record) override;

 private:
  int fd_;
};

// Appends ("a") or truncates ("w") a file, opened at construction, and writes
// each record and "\n". IOError (with errno) when the file cannot be opened,
// ValueError for another mode.
class FileHandler : public Handler {
 public:
  explicit FileHandler(const std::string& filename, const std::string& mode = "a");
  ~FileHandler() override;
  void close() override;

 protected:
  void emit(const LogRecord& record) override;

 private:
  std::string filename_;
  int fd_ = -1;
};

// Drops every record.
class NullHandler : public Handler {
 protected:
  void emit(const LogRecord&) override {}
};

}  // namespace bedrune::log
