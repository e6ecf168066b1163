/*
 * Stores each handled record twice, as text and as a copy, in two vectors that share their
 * indexes.
 */
#include "foundation/log/list_handler.h"

namespace bedrune::log {

std::vector<std::string> ListHandler::lines() {
  std::lock_guard guard(lock());
  return lines_;
}

std::vector<LogRecord> ListHandler::records() {
  std::lock_guard guard(lock());
  return records_;
}

void ListHandler::clear() {
  std::lock_guard guard(lock());
  lines_.clear();
  records_.clear();
}

void ListHandler::emit(const LogRecord& record) {
  // Formatting comes first, so if it throws, neither vector has grown.
  std::string line = format(record);
  lines_.push_back(std::move(line));
  records_.push_back(record);
}

}  // namespace bedrune::log
