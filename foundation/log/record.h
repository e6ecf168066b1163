// The log record, and the filter and formatter interfaces that handlers apply
// to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>

namespace bedrune::log {

// One logged event. Filters may change it (add members to `extra`).
struct LogRecord {
  std::string name;  // logger name; "root" for the root logger
  int levelno = 0;
  std::string levelname;
  std::string msg;      // the format text as given
  std::string message;  // msg with its arguments substituted
  std::chrono::system_clock::time_point created;
  pid_t process = 0;
  std::string processName;   // short name of the running program
  std::uint64_t thread = 0;  // kernel thread id
  std::string pathname;      // source file path
  std::string filename;      // last component of pathname
  std::string module;        // filename without its extension
  std::string funcName;      // qualified function name, without return type and parameters
  int lineno = 0;
  // Caller- and filter-supplied fields; an object unless a caller passed another value.
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
  std::exception_ptr exc;  // the exception being handled, if any
  std::string exc_text;    // its log text (bedrune::describe), empty if none

  // A record stamped with the current time, process and thread, the source
  // location `where` and the level's name. Does not throw except bad_alloc.
  static LogRecord make(std::string name, int level, std::string msg, std::string message,
                        const std::source_location& where);

  // Seconds since the epoch, with fraction, and milliseconds since the
  // logging core was loaded.
  double created_seconds() const;
  double relative_created_ms() const;
};

// Decides whether a record is handled; may annotate it. May be called from
// several threads at once for different records.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool filter(LogRecord& record) = 0;
};

// Turns a record into text without a line end (an exception text makes it
// several lines). May be called from several threads at once; it may log.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string format(const LogRecord& record) = 0;
};

// The filter of the standard declarative documents: passes records of the
// logger `name` and its descendants ("a.b" passes "a.b" and "a.b.c", not
// "a.bc"); the empty name passes everything.
class NameFilter : public Filter {
 public:
  explicit NameFilter(std::string name = "") : name_(std::move(name)) {}
  bool filter(LogRecord& record) override;

 private:
  std::string name_;
};

}  // namespace bedrune::log
