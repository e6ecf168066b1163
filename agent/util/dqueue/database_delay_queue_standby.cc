// The database delay queue of a build without database support: it cannot
// be constructed, so its operations are never reached.
#ifndef VELTO_WITH_DATABASE

#include <fmt/printf.h>

#include "agent/util/dqueue/database_delay_queue.h"
#include "foundation/errors.h"
#include "workflow/datasource/aqueue/database_queue.h"

namespace velto {
namespace {

[[noreturn]] void unavailable() {
  throw bedrune::RuntimeError(
      fmt::sprintf("Database queue engine was unable to load. Ensure that %s is installed.",
                   tessik::SQL_TOOLKIT));
}

}  // namespace

DatabaseDelayQueue::DatabaseDelayQueue(std::string, std::string) { unavailable(); }

std::string DatabaseDelayQueue::str() const { unavailable(); }
void DatabaseDelayQueue::enqueue(const std::string&, double) { unavailable(); }
std::unique_ptr<ReadyJobs> DatabaseDelayQueue::ready() { unavailable(); }
DelayQueueEntry DatabaseDelayQueue::peek() { unavailable(); }
bool DatabaseDelayQueue::clear_queue() { unavailable(); }
std::int64_t DatabaseDelayQueue::count() { unavailable(); }
bool DatabaseDelayQueue::is_empty() { unavailable(); }

}  // namespace velto

#endif  // VELTO_WITH_DATABASE
