// Collects the records of one logger (and its descendants) while in scope.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log/logger.h"

namespace testing_support {

// Attaches a collecting handler to the named logger and sets the logger to DEBUG for the lifetime
// of the object, then removes the handler and restores the old level. Records arrive through emit,
// which appends them under the collector's mutex; readers copy them out under the same mutex, so
// other threads may log while a test reads.
class LogCapture {
 public:
  struct Line {
    int level;
    std::string message;
    bool has_exception;
  };

  explicit LogCapture(const std::string& logger_name)
      : logger_(bedrune::log::getLogger(logger_name)),
        saved_level_(logger_.level()),
        handler_(std::make_shared<Collector>()) {
    logger_.setLevel(bedrune::log::DEBUG);
    logger_.addHandler(handler_);
  }
  ~LogCapture() {
    logger_.removeHandler(handler_);
    logger_.setLevel(saved_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard lock(handler_->mutex);
    return handler_->lines;
  }
  // The messages logged at `level`, in order.
  std::vector<std::string> messages(int level) const {
    std::vector<std::string> found;
    // lines() returns a copy, so the mutex is not held during this loop.
    for (const Line& line : lines()) {
      if (line.level == level) found.push_back(line.message);
    }
    return found;
  }

 private:
  struct Collector : bedrune::log::Handler {
    std::mutex mutex;
    std::vector<Line> lines;
    void emit(const bedrune::log::LogRecord& record) override {
      std::lock_guard lock(mutex);
      // Keeps only whether an exception was attached, not the exception itself.
      lines.push_back({record.levelno, record.message, record.exc != nullptr});
    }
  };

  bedrune::log::Logger& logger_;
  int saved_level_;
  std::shared_ptr<Collector> handler_;
};

}  // namespace testing_support
