// The database queue of a build without database support: it cannot be
// constructed, so its operations are never reached.
#ifndef VELTO_WITH_DATABASE

#include <fmt/printf.h>

#include "foundation/errors.h"
#include "workflow/datasource/aqueue/database_queue.h"

namespace tessik {
namespace {

[[noreturn]] void unavailable() {
  throw bedrune::RuntimeError(fmt::sprintf(
      "Database storage engine was unable to load. Ensure that %s is installed.", SQL_TOOLKIT));
}

}  // namespace

DatabaseQueue::DatabaseQueue(std::string base_name, Duration visibility_timeout, std::string)
    : Queue(std::move(base_name), visibility_timeout) {
  unavailable();
}

std::int64_t DatabaseQueue::get_count() { unavailable(); }
std::optional<Json> DatabaseQueue::get_next_item() { unavailable(); }
std::vector<Json> DatabaseQueue::get_all_items() { unavailable(); }
void DatabaseQueue::delete_item(const std::string&) { unavailable(); }
bool DatabaseQueue::renew_hold(const std::string&) { unavailable(); }
std::string DatabaseQueue::queue_item(const Json&) { unavailable(); }
void DatabaseQueue::reset_visibility_timeout(const std::string&) { unavailable(); }
void DatabaseQueue::destroy() { unavailable(); }

}  // namespace tessik

#endif  // VELTO_WITH_DATABASE
