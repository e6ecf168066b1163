// The jobspec operations of the database store.
#include <fmt/printf.h>

#include "foundation/errors.h"
#include "workflow/datasource/db/columns.h"
#include "workflow/datasource/db/standard_session.h"
#include "workflow/datasource/db/store_operations.h"

namespace tessik::db {
namespace {

// The skipped keys change through give_status(), which writes them together; update_jobspec()
// ignores them in a record, even when they differ.
const RecordUpdate kJobspecUpdate{"jobspec",
                                  JOBSPEC_COLUMNS,
                                  &JOBSPEC_UPDATE_SCHEMA,
                                  "Jobspec",
                                  {"status", "status_change_times", "reason"}};

// Built once, on the first call. Its column order is the one read_record() expects with
// JOBSPEC_COLUMNS.
const std::string& jobspec_select() {
  static const std::string sql = "SELECT " + select_list(JOBSPEC_COLUMNS) + " FROM jobspec";
  return sql;
}

[[noreturn]] void no_such_jobspec(const std::string& guid) {
  throw bedrune::ValueError(fmt::sprintf("No such jobspec: %s", guid));
}

// Gives the locked row `guid` the status `status` with `reason`.
void give_status(Session& session, const std::string& guid, const std::string& status,
                 const std::string& reason) {
  // One instant serves twice, so the newest status_change_times entry and modified name the same
  // moment.
  const std::string now = bedrune::iso8601_utc(bedrune::utcnow());
  // Appends instead of replacing: ["queued"] given "running" becomes ["queued", "running"]. The
  // ::text casts are needed because to_jsonb() accepts any type and cannot infer that of a bare
  // parameter.
  session.exec(
      "UPDATE jobspec SET status = status || to_jsonb($2::text),"
      " status_change_times = status_change_times || to_jsonb($3::text),"
      " reason = $4, modified = $3::timestamp WHERE guid = $1",
      {guid, status, now, reason});
}

// The current status of a row's status list: its last entry, or "".
std::string current_status(const pqxx::field& status_list) {
  // A NULL, empty or otherwise unusable list gives "", which matches none of the states that
  // cancel_workflow() looks for, so such a row gets no new status.
  if (status_list.is_null()) return "";
  const Json statuses = json_of(status_list);
  if (!statuses.is_array() || statuses.empty() || !statuses.back().is_string()) return "";
  return statuses.back().get<std::string>();
}

}  // namespace

std::string create_jobspec(const Json& record, const OptionalUrl& db_url) {
  return create_record("jobspec", JOBSPEC_COLUMNS, JOBSPEC_SCHEMA, record, db_url);
}

void cancel_workflow(const std::string& workflow_guid, const std::string& reason,
                     const OptionalUrl& db_url) {
  standard_session_semantics(db_url, [&](Session& session) {
    // Locks the workflow's jobspecs until the commit, so no status can change between this read
    // and the updates below. A workflow without jobspecs is no error: the loop has nothing to do.
    const pqxx::result rows = session.exec(
        "SELECT guid, status, lease_guid FROM jobspec WHERE workflow_guid = $1 FOR UPDATE",
        {workflow_guid});
    bool found_running = false;
    std::optional<std::string> first_queued;
    for (const pqxx::row& row : rows) {
      const std::string guid = row[0].c_str();
      // A lease is taken away whatever the status of its row, even when the row is not cancelled.
      if (!row[2].is_null()) {
        session.exec(
            "UPDATE jobspec SET lease_guid = NULL, lease_expiry_time = NULL,"
            " modified = $2::timestamp WHERE guid = $1",
            {guid, bedrune::iso8601_utc(bedrune::utcnow())});
      }
      const std::string status = current_status(row[1]);
      if (status == "running" || status == "finalizing") {
        give_status(session, guid, "cancelled", reason);
        found_running = true;
      } else if (status == "queued" && !first_queued) {
        first_queued = guid;
      }
    }
    // A queued jobspec is cancelled only when none was running or finalizing, and then just the
    // first one met. With running, queued, queued the running one is cancelled and both queued
    // ones stay; with queued, queued only the first is cancelled.
    if (!found_running && first_queued) give_status(session, *first_queued, "cancelled", reason);
    session.commit();
  });
}

void update_jobspec_status(const std::string& guid, const std::string& status,
                           const std::string& reason, const OptionalUrl& db_url) {
  standard_session_semantics(db_url, [&](Session& session) {
    // An UPDATE that matches no row succeeds silently, so the row's existence is tested here, and
    // the lock holds it until the commit.
    if (session.exec("SELECT 1 FROM jobspec WHERE guid = $1 FOR UPDATE", {guid}).empty()) {
      no_such_jobspec(guid);
    }
    give_status(session, guid, status, reason);
    session.commit();
  });
}

void update_jobspec(const std::string& guid, const Json& record, const OptionalUrl& db_url) {
  // Iterating over an array would yield its indexes as keys, so anything but a map is refused
  // before a session is opened.
  if (!record.is_object()) throw bedrune::ValueError("A jobspec update must be a map");
  standard_session_semantics(db_url, [&](Session& session) {
    // The lock keeps the row as it was read until the commit, so update_record() does not compare
    // against values that another session has since changed.
    const pqxx::result rows =
        session.exec(jobspec_select() + " WHERE guid = $1 FOR UPDATE", {guid});
    if (rows.empty()) no_such_jobspec(guid);
    update_record(session, kJobspecUpdate, guid, read_record(rows[0], JOBSPEC_COLUMNS), record);
    session.commit();
  });
}

Json get_jobspec(const std::string& guid, const OptionalUrl& db_url) {
  return standard_session_semantics(db_url, [&](Session& session) {
    // A plain read: it takes no row lock and has nothing to commit.
    const pqxx::result rows = session.exec(jobspec_select() + " WHERE guid = $1", {guid});
    if (rows.empty()) no_such_jobspec(guid);
    return read_record(rows[0], JOBSPEC_COLUMNS);
  });
}

}  // namespace tessik::db
