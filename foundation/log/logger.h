// The logging core: named, dotted, hierarchical loggers with levels,
// handlers, formatters and filters, in the model of the standard declarative
// logging facility, so that logging configuration documents map onto it.
//
//   auto& log = bedrune::log::getLogger("tessik.datasource.aqueue.filesystem");
//   log.info("Queued %s in %s", guid, path);          // printf-style, printf_format.h
//   log.exception("Run op terminating due to exception");  // ERROR + current exception
//
// A message with no arguments is taken literally (a "%" in it is kept).
// A logger's parent is its nearest existing ancestor by name ("a.b.c" hangs
// under "a" until "a.b" is created, then under "a.b"); the root is the
// ancestor of all. Records pass the logger's own filters, then go to the
// handlers of the logger and of its ancestors whose level they reach, up to
// and including the first logger with propagate == false. When no handler is
// found anywhere the record goes to a last-resort plain handler on standard
// error (WARNING and above), as "<message>".
//
// Logging never throws (except bad_alloc): a failing filter, formatter or
// handler is reported on standard error and logging goes on.
//
// Thread safety: every operation may be called from any thread. Each handler
// serialises its own output with a re-entrant lock, so a formatter or filter
// that logs while a record is being handled on the same thread does not
// deadlock; that nested record is written first.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/log/handler.h"
#include "foundation/log/level.h"
#include "foundation/log/percent_formatter.h"
#include "foundation/log/printf_format.h"
#include "foundation/log/record.h"

namespace bedrune::log {

// The format text of a log call together with the source location of the call.
struct Msg {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view> Msg(
      const S& text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

class Logger {
 public:
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }

  // NOTSET (the default, except WARNING for the root) defers to the ancestors.
  void setLevel(int level);
  int level() const;
  // The level of this logger or of its nearest ancestor that has one.
  int getEffectiveLevel() const;
  bool isEnabledFor(int level) const;
  void addHandler(std::shared_ptr<Handler> handler);
  void removeHandler(const std::shared_ptr<Handler>& handler);
  void clearHandlers();
  std::vector<std::shared_ptr<Handler>> handlers() const;
  // Filters of this logger apply to the records logged on it, not to those
  // propagated from descendants.
  void addFilter(std::shared_ptr<Filter> filter);
  void clearFilters();
  void setPropagate(bool propagate);
  bool propagate() const;
  // A disabled logger drops every record logged on it (used by
  // disable_existing_loggers); records of descendants still pass its handlers.
  void setDisabled(bool disabled);
  bool disabled() const;
  Logger* parent() const { return parent_.load(std::memory_order_acquire); }

  template <typename... Args>
  void log(int level, Msg msg, const Args&... args) {
    if (isEnabledFor(level)) emit(level, nullptr, nullptr, msg, format(msg.text, args...));
  }
  // log() with extra record fields (normally a JSON object).
  template <typename... Args>
  void log_extra(int level, const nlohmann::ordered_json& extra, Msg msg, const Args&... args) {
    if (isEnabledFor(level)) emit(level, &extra, nullptr, msg, format(msg.text, args...));
  }
  // log() with the given exception attached to the record.
  template <typename... Args>
  void log_exc(int level, std::exception_ptr exc, Msg msg, const Args&... args) {
    if (isEnabledFor(level)) emit(level, nullptr, exc, msg, format(msg.text, args...));
  }
  template <typename... Args>
  void debug(Msg msg, const Args&... args) {
    log(DEBUG, msg, args...);
  }
  template <typename... Args>
  void info(Msg msg, const Args&... args) {
    log(INFO, msg, args...);
  }
  template <typename... Args>
  void warning(Msg msg, const Args&... args) {
    log(WARNING, msg, args...);
  }
  template <typename... Args>
  void error(Msg msg, const Args&... args) {
    log(ERROR, msg, args...);
  }
  template <typename... Args>
  void critical(Msg msg, const Args&... args) {
    log(CRITICAL, msg, args...);
  }
  // ERROR with the exception currently being handled (std::current_exception()).
  template <typename... Args>
  void exception(Msg msg, const Args&... args) {
    log_exc(ERROR, std::current_exception(), msg, args...);
  }

  // printf-style substitution (printf_format.h); the text unchanged when
  // there are no arguments. A format that does not fit its arguments gives
  // the text followed by a note of the mismatch rather than an error.
  template <typename... Args>
  static std::string format(std::string_view text, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      return std::string(text);
    } else {
      const LogArg converted[] = {to_log_arg(args)...};
      return format_converted(text, converted);
    }
  }

 private:
  static std::string format_converted(std::string_view text, std::span<const LogArg> args);
  friend class Registry;
  Logger(std::string name, Logger* parent);
  // Builds the record of a log call and hands it on as described above.
  void emit(int level, const nlohmann::ordered_json* extra, std::exception_ptr exc, const Msg& msg,
            std::string message);
  void callHandlers(LogRecord& record);

  struct State;
  std::string name_;
  std::atomic<Logger*> parent_;
  std::shared_ptr<State> state_;
};

// The logger of a dotted name, created on first use and kept for the life of
// the process; "" or "root" is the root logger. References stay valid.
Logger& getLogger(std::string_view name);
Logger& rootLogger();
// Names of every logger created so far, the root excluded, sorted.
std::vector<std::string> loggerNames();

// The process's warnings channel: WARNING records on logger "bedrune.warnings".
template <typename... Args>
void warn(Msg msg, const Args&... args) {
  getLogger("bedrune.warnings").warning(msg, args...);
}

}  // namespace bedrune::log
