/*
 * Stamps log records with their time, process, thread and source position, and decides which
 * logger names a NameFilter lets through. make fills these fields together, with the file and
 * module names derived from the path and the function name cut from the compiler's signature.
 * Relative times count from a clock reading taken when this code is initialized.
 */
#include "foundation/log/record.h"

#include <errno.h>
#include <unistd.h>

#include "foundation/log/level.h"

namespace bedrune::log {
namespace {

const auto kLoadTime = std::chrono::system_clock::now();

// "void ns::C::f(int) const" -> "ns::C::f"; "ns::f()::<lambda()>" -> "ns::f".
std::string bare_function_name(std::string_view signature) {
  std::size_t paren = signature.find('(');
  const std::size_t call_op = signature.find("operator()");
  // A call operator has its own parentheses at offset 8, so the parameter list is sought after
  // them.
  if (call_op != std::string_view::npos && paren == call_op + 8) {
    paren = signature.find('(', call_op + 10);
  }
  std::string_view head = signature.substr(0, paren);
  int depth = 0;
  std::size_t start = 0;
  // Scanning backwards finds the space after the return type while skipping those inside template
  // arguments, as in ns::C<int, long>::f.
  for (std::size_t i = head.size(); i-- > 0;) {
    if (head[i] == '>') {
      ++depth;
    } else if (head[i] == '<') {
      --depth;
    } else if (head[i] == ' ' && depth == 0) {
      start = i + 1;
      break;
    }
  }
  return std::string(head.substr(start));
}

std::uint64_t current_thread_id() {
  thread_local const std::uint64_t id = static_cast<std::uint64_t>(gettid());
  return id;
}

}  // namespace

LogRecord LogRecord::make(std::string name, int level, std::string msg, std::string message,
                          const std::source_location& where) {
  LogRecord record;
  record.name = std::move(name);
  record.levelno = level;
  record.levelname = level_name(level);
  record.msg = std::move(msg);
  record.message = std::move(message);
  record.created = std::chrono::system_clock::now();
  record.process = getpid();
  record.processName = program_invocation_short_name;
  record.thread = current_thread_id();
  record.pathname = where.file_name();
  const std::size_t slash = record.pathname.rfind('/');
  record.filename =
      slash == std::string::npos ? record.pathname : record.pathname.substr(slash + 1);
  // b.tar.gz gives the module b.tar; a name without a dot is kept whole.
  record.module = record.filename.substr(0, record.filename.rfind('.'));
  record.funcName = bare_function_name(where.function_name());
  record.lineno = static_cast<int>(where.line());
  return record;
}

double LogRecord::created_seconds() const {
  return std::chrono::duration<double>(created.time_since_epoch()).count();
}

double LogRecord::relative_created_ms() const {
  return std::chrono::duration<double, std::milli>(created - kLoadTime).count();
}

bool NameFilter::filter(LogRecord& record) {
  if (name_.empty() || record.name == name_) return true;
  // The size test keeps the index in range. For the filter name net, net.http has a dot at index 3
  // and passes, while network has a w there and fails.
  return record.name.size() > name_.size() && record.name.compare(0, name_.size(), name_) == 0 &&
         record.name[name_.size()] == '.';
}

}  // namespace bedrune::log
