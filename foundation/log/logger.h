// The logging core: named, dotted, hierarchical loggers with levels,
// handlers, formatters and filters, in the model of the standard declarative
// logging facility, so that logging configuration documents map onto it.
//
//   auto& log = bedrune::log::getLogger("tessik.datasource.aqueue.filesystem");
//   log.info("Queued %s in %s", guid, path);          // printf-style, fmt::sprintf
//   log.exception("Run op terminating due to exception");  // ERROR + current exception
//
// A message with no arguments is taken literally (a "%" in it is kept).
// Records propagate from a logger to its ancestors' handlers unless a logger
// on the way has propagate == false. When no handler is found anywhere the
// record goes to a last-resort plain handler on standard error (WARNING and
// above), as "<message>".
//
// Thread safety: every operation may be called from any thread. Each handler
// serialises its own output with a re-entrant lock, so a formatter or filter
// that logs while a record is being handled on the same thread does not
// deadlock; that nested record is written first.
#pragma once

#include <fmt/printf.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace bedrune::log {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "NOTSET", or "Level %d".
std::string level_name(int level);
// The level of a name as above (upper case) or a decimal number; ValueError otherwise.
int level_from_name(const std::string& name);

// One logged event. Filters may change it (add members to `extra`).
struct LogRecord {
  std::string name;       // logger name; "root" for the root logger
  int levelno = NOTSET;
  std::string levelname;
  std::string msg;        // the format text as given
  std::string message;    // msg with its arguments substituted
  std::chrono::system_clock::time_point created;
  pid_t process = 0;
  std::uint64_t thread = 0;  // kernel thread id
  std::string pathname;   // source file path
  std::string filename;   // last component of pathname
  std::string module;     // filename without its extension
  std::string funcName;
  int lineno = 0;
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();  // caller- and filter-supplied fields
  std::exception_ptr exc;  // the exception being handled, if any
  std::string exc_text;    // its log text (bedrune::describe), empty if none
};

// Decides whether a record is handled; may annotate it.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool filter(LogRecord& record) = 0;
};

// Turns a record into one line of text (without the line end).
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string format(const LogRecord& record) = 0;
};

// %-style attribute formatter: "%(asctime)s %(levelname)s %(name)s %(message)s".
// Supported attributes: asctime, levelname, levelno, name, message, process,
// thread, filename, lineno, funcName, module, pathname, created, msecs, with
// the conversions s, d and f and optional width/flags ("%(levelname)-8s").
// asctime uses `datefmt` (strftime, local time) or "%Y-%m-%d %H:%M:%S,mmm".
// An exception text, when present, follows the line after a newline.
class PercentFormatter : public Formatter {
 public:
  explicit PercentFormatter(std::string fmt = "%(message)s", std::string datefmt = "");
  std::string format(const LogRecord& record) override;

 private:
  std::string fmt_;
  std::string datefmt_;
};

class Handler {
 public:
  virtual ~Handler() = default;

  // Runs the filters, then formats and emits the record under the handler's
  // re-entrant lock. Never throws: a failing emit is reported on standard error.
  void handle(LogRecord& record);

  void setLevel(int level) { level_ = level; }
  int level() const { return level_; }
  void setFormatter(std::shared_ptr<Formatter> formatter);
  void addFilter(std::shared_ptr<Filter> filter);
  // The formatted text of a record with this handler's formatter (a plain
  // PercentFormatter when none is set).
  std::string format(const LogRecord& record);
  // Releases resources (sockets, files); the handler may not be used afterwards.
  virtual void close() {}

 protected:
  // Writes one formatted record. Called with the handler's lock held.
  virtual void emit(const LogRecord& record) = 0;

 private:
  int level_ = NOTSET;
  std::shared_ptr<Formatter> formatter_;
  std::vector<std::shared_ptr<Filter>> filters_;
  std::recursive_mutex lock_;
};

// Writes each record and "\n" to a file descriptor it does not own (1 or 2).
class StreamHandler : public Handler {
 public:
  explicit StreamHandler(int fd = 2);

 protected:
  void emit(const LogRecord& record) override;

 private:
  int fd_;
};

// Appends ("a") or truncates ("w") a file and writes each record and "\n".
// IOError when the file cannot be opened.
class FileHandler : public Handler {
 public:
  explicit FileHandler(const std::string& filename, const std::string& mode = "a");
  ~FileHandler() override;
  void close() override;

 protected:
  void emit(const LogRecord& record) override;

 private:
  int fd_ = -1;
};

class NullHandler : public Handler {
 protected:
  void emit(const LogRecord&) override {}
};

// The format text of a log call together with the source location of the call.
struct Msg {
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  Msg(const S& text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

class Logger {
 public:
  const std::string& name() const { return name_; }

  void setLevel(int level);
  int level() const;
  // The level of this logger or of its nearest ancestor that has one.
  int getEffectiveLevel() const;
  bool isEnabledFor(int level) const;
  void addHandler(std::shared_ptr<Handler> handler);
  void removeHandler(const std::shared_ptr<Handler>& handler);
  void clearHandlers();
  std::vector<std::shared_ptr<Handler>> handlers() const;
  void addFilter(std::shared_ptr<Filter> filter);
  void clearFilters();
  void setPropagate(bool propagate);
  bool propagate() const;
  // A disabled logger drops every record (used by disable_existing_loggers).
  void setDisabled(bool disabled);
  Logger* parent() const;

  template <typename... Args>
  void log(int level, Msg msg, const Args&... args) {
    if (isEnabledFor(level)) emit(level, nullptr, nullptr, msg, format(msg.text, args...));
  }
  // log() with extra record fields (a JSON object).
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
  void debug(Msg msg, const Args&... args) { log(DEBUG, msg, args...); }
  template <typename... Args>
  void info(Msg msg, const Args&... args) { log(INFO, msg, args...); }
  template <typename... Args>
  void warning(Msg msg, const Args&... args) { log(WARNING, msg, args...); }
  template <typename... Args>
  void error(Msg msg, const Args&... args) { log(ERROR, msg, args...); }
  template <typename... Args>
  void critical(Msg msg, const Args&... args) { log(CRITICAL, msg, args...); }
  // ERROR with the exception currently being handled (std::current_exception()).
  template <typename... Args>
  void exception(Msg msg, const Args&... args) {
    log_exc(ERROR, std::current_exception(), msg, args...);
  }

  // printf-style substitution; the text unchanged when there are no arguments.
  // A format that does not fit its arguments gives the text followed by a
  // note of the mismatch rather than an error.
  template <typename... Args>
  static std::string format(std::string_view text, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      return std::string(text);
    } else {
      try {
        return fmt::sprintf(text, args...);
      } catch (const std::exception& e) {
        return std::string(text) + " [log format error: " + e.what() + "]";
      }
    }
  }

 private:
  friend class Registry;
  Logger(std::string name, Logger* parent);
  void emit(int level, const nlohmann::ordered_json* extra, std::exception_ptr exc, const Msg& msg,
            std::string message);

  struct State;
  std::string name_;
  Logger* parent_;
  std::shared_ptr<State> state_;
};

// The logger of a dotted name, created on first use and kept for the life of
// the process; "" or "root" is the root logger. References stay valid.
Logger& getLogger(std::string_view name);
Logger& rootLogger();
// Names of every logger created so far, the root excluded.
std::vector<std::string> loggerNames();

// The process's warnings channel: WARNING records on logger "bedrune.warnings".
template <typename... Args>
void warn(Msg msg, const Args&... args) {
  getLogger("bedrune.warnings").warning(msg, args...);
}

}  // namespace bedrune::log
