/*
 * Keeps failure counts and set-aside items in two tables next to the queue's own table, using
 * short database sessions. Operations make sure the tables exist, then run their statements
 * through one helper that opens the session and turns failures into IOError. A guid's count grows
 * with its failures; setting the item aside moves it from the queue to the letters table and
 * clears the count, and requeueing moves it back. Changes spanning several statements in one
 * session take effect at commit(), while single-statement changes use exec_autocommit().
 */
#include <fmt/format.h>
#include <fmt/printf.h>

#include "agent/util/deadletter/database_dead_letters.h"
#include "foundation/errors.h"
#include "workflow/datasource/db/session.h"
#include "workflow/datasource/db/tables.h"

namespace velto {
namespace {

using tessik::db::Session;

// `op(session)` in a session on the queue's database; any failure becomes
// IOError "Failed to <what> for dead letters of <queue> (<failure>)".
template <typename Op>
auto in_session(const tessik::DatabaseQueue& queue, const char* what, Op&& op) {
  // The session lives only for this call, so `op` must return values that do not depend on it.
  // Exceptions derived from std::exception leave as IOError, including those from parsing a
  // result, so a caller cannot catch a more specific type from inside `op`.
  try {
    Session session(tessik::db::get_engine_for_settings(queue.db_url()));
    return std::forward<Op>(op)(session);
  } catch (const std::exception& e) {
    throw bedrune::IOError(
        fmt::sprintf("Failed to %s for dead letters of %s (%s)", what, queue.str(), e.what()),
        std::current_exception());
  }
}

bedrune::Timestamp timestamp_of(const pqxx::field& field) {
  return bedrune::parse_canonical_timestamp(field.c_str()).value();
}

}  // namespace

DatabaseDeadLetters::DatabaseDeadLetters(tessik::DatabaseQueue& queue) : queue_(queue) {}

void DatabaseDeadLetters::create_tables() {
  in_session(queue_, "create the tables", [&](Session& session) {
    session.exec(fmt::format(
        "CREATE TABLE IF NOT EXISTS {} (guid varchar(64) PRIMARY KEY, item jsonb, job_id text, "
        "reason text, deliveries integer, set_aside timestamp)",
        session.quote_name(letters_table())));
    session.exec(fmt::format(
        "CREATE TABLE IF NOT EXISTS {} (guid varchar(64) PRIMARY KEY, deliveries integer, "
        "modified timestamp)",
        session.quote_name(counts_table())));
    session.commit();
  });
  // Reached only when in_session() did not throw, so after a failure the next operation tries the
  // creation again.
  tables_made_ = true;
}

void DatabaseDeadLetters::ensure_tables() {
  if (tables_made_) return;
  try {
    create_tables();
  } catch (const bedrune::IOError&) {
    // Another worker creating them at the same moment makes one of two
    // creations fail; the second try finds them.
    create_tables();
  }
}

std::int64_t DatabaseDeadLetters::count_failure(const std::string& guid) {
  ensure_tables();
  return in_session(queue_, "count a failure", [&](Session& session) {
    const std::string table = session.quote_name(counts_table());
    // Inserting and incrementing in one statement means two workers reporting the same guid cannot
    // lose a count. The first failure inserts 1; the next conflicts on the guid, adds one to the
    // stored row and returns 2.
    const pqxx::result rows = session.exec_autocommit(
        fmt::format("INSERT INTO {0} (guid, deliveries, modified) VALUES ($1, 1, $2::timestamp) "
                    "ON CONFLICT (guid) DO UPDATE SET deliveries = {0}.deliveries + 1, "
                    "modified = EXCLUDED.modified RETURNING deliveries",
                    table),
        {guid, tessik::db::time_param(bedrune::utcnow())});
    return rows[0][0].as<std::int64_t>();
  });
}

void DatabaseDeadLetters::forget(const std::string& guid) {
  ensure_tables();
  in_session(queue_, "forget a count", [&](Session& session) {
    session.exec_autocommit(
        fmt::format("DELETE FROM {} WHERE guid = $1", session.quote_name(counts_table())), {guid});
  });
}

bool DatabaseDeadLetters::set_aside(const DeadLetter& letter,
                                    const std::optional<bedrune::Json>& item) {
  ensure_tables();
  // The letter is written before the queue row is deleted, so a stop between the two steps leaves
  // the item in both places rather than in neither. A repeat for the same guid overwrites the
  // earlier letter.
  in_session(queue_, "set an item aside", [&](Session& session) {
    session.exec_autocommit(
        fmt::format("INSERT INTO {} (guid, item, job_id, reason, deliveries, set_aside) VALUES "
                    "($1, $2::jsonb, $3, $4, $5, $6::timestamp) ON CONFLICT (guid) DO UPDATE SET "
                    "item = EXCLUDED.item, job_id = EXCLUDED.job_id, reason = EXCLUDED.reason, "
                    "deliveries = EXCLUDED.deliveries, set_aside = EXCLUDED.set_aside",
                    session.quote_name(letters_table())),
        {letter.guid, tessik::db::json_param(item.value_or(nullptr)), letter.job_id, letter.reason,
         std::to_string(letter.deliveries), tessik::db::time_param(letter.set_aside)});
  });
  try {
    queue_.delete_item(letter.guid);
  } catch (const bedrune::ValueError&) {
    // The queue refused the deletion with ValueError, so the letter just written is withdrawn and
    // false tells the caller that nothing was set aside. purge() also removes the failure count.
    purge(letter.guid);
    return false;
  }
  forget(letter.guid);
  return true;
}

std::vector<DeadLetter> DatabaseDeadLetters::list() {
  ensure_tables();
  std::vector<DeadLetter> letters = in_session(queue_, "list", [&](Session& session) {
    std::vector<DeadLetter> found;
    // The time is selected as canonical text because timestamp_of() parses that form.
    const pqxx::result rows = session.exec(fmt::format(
        "SELECT guid, job_id, {}, deliveries, reason FROM {}",
        tessik::db::canonical_text_of("set_aside"), session.quote_name(letters_table())));
    for (const auto& row : rows) {
      DeadLetter letter{row[0].c_str(), std::nullopt, timestamp_of(row[2]),
                        row[3].as<std::int64_t>(), row[4].c_str()};
      // A null job_id stays nullopt, keeping a letter without a job distinct from one whose job id
      // is empty.
      if (!row[1].is_null()) letter.job_id = row[1].c_str();
      found.push_back(std::move(letter));
    }
    return found;
  });
  // The query has no ORDER BY, so the order of the result comes from this sort alone.
  sort_oldest_first(letters);
  return letters;
}

bool DatabaseDeadLetters::requeue(const std::string& guid) {
  ensure_tables();
  return in_session(queue_, "requeue", [&](Session& session) {
    // Deleting with RETURNING claims the letter and fetches its item in one statement, so of two
    // workers requeueing the same guid only one gets a row.
    const pqxx::result moved =
        session.exec(fmt::format("DELETE FROM {} WHERE guid = $1 RETURNING item",
                                 session.quote_name(letters_table())),
                     {guid});
    if (moved.empty()) return false;
    const tessik::db::Param now = tessik::db::time_param(bedrune::utcnow());
    // When the guid is already queued, the existing row is kept and the stored item is dropped;
    // the letter and its count still go, and the result is still true.
    session.exec(fmt::format("INSERT INTO {} (guid, item, status, created, modified) VALUES ($1, "
                             "$2::jsonb, $3, $4::timestamp, $4::timestamp) ON CONFLICT (guid) DO "
                             "NOTHING",
                             session.quote_name(queue_.table_name())),
                 {guid, moved[0][0].c_str(), tessik::db::READY, now});
    session.exec(fmt::format("DELETE FROM {} WHERE guid = $1", session.quote_name(counts_table())),
                 {guid});
    // Commits the three changes together; if a statement fails before this, the letter is not
    // lost.
    session.commit();
    return true;
  });
}

bool DatabaseDeadLetters::purge(const std::string& guid) {
  ensure_tables();
  return in_session(queue_, "purge", [&](Session& session) {
    const pqxx::result gone =
        session.exec(fmt::format("DELETE FROM {} WHERE guid = $1 RETURNING guid",
                                 session.quote_name(letters_table())),
                     {guid});
    // The count is deleted even when no letter was found, but the result reports only whether a
    // letter was removed.
    session.exec(fmt::format("DELETE FROM {} WHERE guid = $1", session.quote_name(counts_table())),
                 {guid});
    session.commit();
    return !gone.empty();
  });
}

std::int64_t DatabaseDeadLetters::count() {
  ensure_tables();
  return in_session(queue_, "count", [&](Session& session) {
    return session.exec("SELECT count(*) FROM " + session.quote_name(letters_table()))[0][0]
        .as<std::int64_t>();
  });
}

}  // namespace velto
