// The raw data operations of the database store.
#include <fmt/printf.h>

#include "foundation/errors.h"
#include "foundation/uuid.h"
#include "workflow/datasource/db/standard_session.h"
#include "workflow/datasource/db/store_operations.h"

namespace tessik::db {
namespace {

[[noreturn]] void not_found(const std::string& guid) {
  throw bedrune::ValueError(fmt::sprintf("Raw item not found for guid %s", guid));
}

}  // namespace

// The guid is returned only after commit() succeeds, so a caller that receives one can rely on the
// row being stored.
std::string db_set_raw_data(const std::string& data, const OptionalUrl& db_url) {
  return standard_session_semantics(db_url, [&](Session& session) {
    const std::string guid = bedrune::uuid1_hex();
    session.exec(
        "INSERT INTO raw (guid, data, created, modified) VALUES ($1, $2, $3::timestamp, "
        "$3::timestamp)",
        {guid, data, bedrune::iso8601_utc(bedrune::utcnow())});
    session.commit();
    return guid;
  });
}

void db_set_raw_data_by_guid(const std::string& guid, const std::string& data, bool force,
                             const OptionalUrl& db_url) {
  standard_session_semantics(db_url, [&](Session& session) {
    const Params params{guid, data, bedrune::iso8601_utc(bedrune::utcnow())};
    if (force) {
      // On a taken guid only data and modified are replaced, so the row keeps its first created
      // time; a missing guid gets both times from $3.
      session.exec(
          "INSERT INTO raw (guid, data, created, modified) VALUES ($1, $2, $3::timestamp, "
          "$3::timestamp) ON CONFLICT (guid) DO UPDATE SET data = EXCLUDED.data, "
          "modified = EXCLUDED.modified",
          params);
    } else if (session
                   .exec("UPDATE raw SET data = $2, modified = $3::timestamp WHERE guid = $1",
                         params)
                   .affected_rows() == 0) {
      // Zero affected rows means that no row has this guid. Throwing here skips commit(), and
      // closing the session then rolls the transaction back.
      not_found(guid);
    }
    session.commit();
  });
}

std::string db_get_raw_data(const std::string& guid, const OptionalUrl& db_url) {
  return standard_session_semantics(db_url, [&](Session& session) {
    const pqxx::result rows = session.exec("SELECT data FROM raw WHERE guid = $1", {guid});
    if (rows.empty()) not_found(guid);
    // The column may hold NULL, which is answered as an empty text, so a caller cannot tell it
    // from a stored empty text.
    return rows[0][0].is_null() ? std::string() : std::string(rows[0][0].c_str());
  });
}

}  // namespace tessik::db
