/*
 * Classifies an exception in two steps: the outer type must be a back-end failure, and only then
 * is its cause chain searched for a database connection error.
 */
#include "agent/executor/worker/db_connection_error.h"

#include "foundation/errors.h"
#include "workflow/errors.h"

#ifdef VELTO_WITH_DATABASE
#include <pqxx/except>

#include "workflow/datasource/db/errors.h"
#endif

namespace velto {

bool is_db_connection_error(const std::exception& e) {
  const bool back_end_failure = dynamic_cast<const tessik::QueueFailure*>(&e) != nullptr ||
                                dynamic_cast<const tessik::StorageFailure*>(&e) != nullptr ||
                                dynamic_cast<const bedrune::IOError*>(&e) != nullptr;
  // A bare connection error that no back-end failure wraps gives false.
  if (!back_end_failure) return false;
#ifdef VELTO_WITH_DATABASE
  return bedrune::find_cause<tessik::db::OperationalError>(e) != nullptr ||
         bedrune::find_cause<pqxx::broken_connection>(e) != nullptr;
#else
  return false;
#endif
}

}  // namespace velto
