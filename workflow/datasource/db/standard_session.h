// The standard session semantics of the store's data operations and of table
// management.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include "workflow/datasource/db/errors.h"
#include "workflow/datasource/db/session.h"
#include "workflow/datasource/db/settings.h"
#include "workflow/errors.h"

namespace tessik::db {

// Runs op(session) on a new session on the engine of `db_url` (get_db_url()
// when absent) and answers its result; `op` commits its own changes. On an
// OperationalError the session is rolled back, its connection discarded, and
// the call fails with StorageFailure "Encountered DB error" carrying the
// OperationalError as cause; on a DataError it is rolled back and the call
// fails with UnsupportedData carrying the database error's text (and the
// error as cause); any other failure rolls back and passes unchanged. The
// session is closed in every case.
template <typename Op>
auto standard_session_semantics(const std::optional<std::string>& db_url, Op&& op) {
  Engine& engine = get_engine_for_settings(db_url ? *db_url : get_db_url());
  std::optional<Session> session;
  try {
    session.emplace(engine);
    return std::forward<Op>(op)(*session);
  } catch (const OperationalError&) {
    if (session) session->invalidate();
    throw StorageFailure("Encountered DB error", std::current_exception());
  } catch (const DataError& e) {
    throw UnsupportedData(e.what(), std::current_exception());
  }
}

}  // namespace tessik::db
