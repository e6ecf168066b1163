// The database dead letters of a build without database support: a database
// queue cannot be constructed there, so neither can they.
#ifndef VELTO_WITH_DATABASE

#include <fmt/printf.h>

#include "agent/util/deadletter/database_dead_letters.h"
#include "foundation/errors.h"

namespace velto {
namespace {

[[noreturn]] void unavailable() {
  throw bedrune::RuntimeError(
      fmt::sprintf("Database storage engine was unable to load. Ensure that %s is installed.",
                   tessik::SQL_TOOLKIT));
}

}  // namespace

DatabaseDeadLetters::DatabaseDeadLetters(tessik::DatabaseQueue& queue) : queue_(queue) {
  unavailable();
}
void DatabaseDeadLetters::create_tables() { unavailable(); }
void DatabaseDeadLetters::ensure_tables() { unavailable(); }
std::int64_t DatabaseDeadLetters::count_failure(const std::string&) { unavailable(); }
void DatabaseDeadLetters::forget(const std::string&) { unavailable(); }
bool DatabaseDeadLetters::set_aside(const DeadLetter&, const std::optional<bedrune::Json>&) {
  unavailable();
}
std::vector<DeadLetter> DatabaseDeadLetters::list() { unavailable(); }
bool DatabaseDeadLetters::requeue(const std::string&) { unavailable(); }
bool DatabaseDeadLetters::purge(const std::string&) { unavailable(); }
std::int64_t DatabaseDeadLetters::count() { unavailable(); }

}  // namespace velto

#endif  // VELTO_WITH_DATABASE
