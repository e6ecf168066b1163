/*
 * Keeps a stack of maps for each thread and merges them into the log records made on that thread.
 * Constructors push, the destructor pops and the filter reads, all through the same thread-local
 * vector, so no lock is needed.
 */
#include "agent/log/log_context.h"

#include <mutex>

#include "foundation/errors.h"
#include "foundation/log/factories.h"

namespace velto {
namespace {

std::vector<bedrune::Json>& stack() {
  thread_local std::vector<bedrune::Json> entries;
  return entries;
}

}  // namespace

log_context::log_context(bedrune::Json entries) {
  if (!entries.is_object()) {
    throw bedrune::ValueError("A log context must be a map, not " + bedrune::dumps(entries));
  }
  stack().push_back(std::move(entries));
}

log_context::log_context(
    std::initializer_list<std::pair<const std::string, bedrune::Json>> entries) {
  bedrune::Json map = bedrune::Json::object();
  for (const auto& [key, value] : entries) map[key] = value;
  stack().push_back(std::move(map));
}

// Removes whatever is on top, so contexts must end in the reverse order of their creation, as
// block scopes do.
log_context::~log_context() { stack().pop_back(); }

const std::vector<bedrune::Json>& current_log_context() { return stack(); }

bool LogContextFilter::filter(bedrune::log::LogRecord& record) {
  const auto& contexts = stack();
  if (contexts.empty()) return true;
  if (record.extra.is_null()) record.extra = bedrune::Json::object();
  if (!record.extra.is_object()) return true;
  // Indexing inserts a null for a missing key, so a missing and a null "data" take the same path
  // below.
  bedrune::Json& data = record.extra["data"];
  if (data.is_null()) data = bedrune::Json::object();
  if (!data.is_object()) return true;
  // Later maps overwrite earlier ones: with {"id": 1} outside and {"id": 2} inside, the record
  // gets 2.
  for (const auto& entries : contexts) {
    for (const auto& [key, value] : entries.items()) data[key] = value;
  }
  return true;
}

void register_log_factories() {
  static std::once_flag once;
  std::call_once(once, [] {
    bedrune::log::register_filter_factory(
        "velto.log", "LogContextFilter",
        [](bedrune::log::FactoryArgs&) { return std::make_shared<LogContextFilter>(); });
  });
}

}  // namespace velto
