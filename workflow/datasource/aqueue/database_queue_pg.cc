/*
 * Runs each queue operation through queue_session, which gives it a database session and turns
 * connection and statement errors into QueueFailure. Taking a row stamps it with the current time
 * and keeps the same text in holds_. Renewing or deleting a held row then names that text in its
 * WHERE clause, so the statement finds nothing once another taker has stamped the row anew.
 * Operations of one statement commit by themselves; those that need a transaction of several steps
 * commit explicitly.
 */
#include <fmt/format.h>
#include <fmt/printf.h>

#include <functional>

#include "foundation/errors.h"
#include "foundation/uuid.h"
#include "foundation/validator/coerce_or_error.h"
#include "foundation/validator/validators.h"
#include "workflow/datasource/aqueue/database_queue.h"
#include "workflow/datasource/db/errors.h"
#include "workflow/datasource/db/session.h"
#include "workflow/datasource/db/tables.h"
#include "workflow/errors.h"

namespace tessik {
namespace {

using db::Session;

// The message of a failed operation, from the failure's text.
using FailureMessage = std::function<std::string(const std::string& failure)>;

// The message template of an operation, "{self}" and "{exc}" filled in.
FailureMessage from_template(const DatabaseQueue& queue, std::string_view text) {
  // Keeps a reference to the queue and a view of the template, so the function must not outlive
  // either. The message is put together when an operation has failed, not on each call.
  return [&queue, text](const std::string& failure) {
    std::string message;
    // Goes through the template once and does not scan inserted text again: a failure text that
    // happens to contain "{self}" is copied as it stands.
    for (size_t i = 0; i < text.size();) {
      if (text.substr(i).starts_with("{self}")) {
        message += queue.str();
        i += 6;
      } else if (text.substr(i).starts_with("{exc}")) {
        message += failure;
        i += 5;
      } else {
        message += text[i++];
      }
    }
    return message;
  };
}

// The queue session rule: runs op(session) in a new session on the queue's
// database. On a failure inside, the session is rolled back; an operational
// or programming error of the database discards the connection and becomes
// QueueFailure with `message` (empty without one) and the error as cause;
// any other failure passes unchanged. The session is closed in every case.
template <typename Op>
auto queue_session(const DatabaseQueue& queue, const FailureMessage& message, Op&& op) {
  // Declared outside the try block so that the handler can reach it; it is still empty there when
  // opening the session is what failed.
  std::optional<Session> session;
  try {
    session.emplace(db::get_engine_for_settings(queue.db_url()));
    return std::forward<Op>(op)(*session);
  } catch (const db::DatabaseError& e) {
    const bool unreachable = dynamic_cast<const db::OperationalError*>(&e) != nullptr ||
                             dynamic_cast<const db::ProgrammingError*>(&e) != nullptr;
    // Leaves other database errors as they are, for callers such as delete_item that give them a
    // meaning of their own.
    if (!unreachable) throw;
    if (session) session->invalidate();
    throw QueueFailure(message ? message(e.what()) : std::string(), std::current_exception());
  }
}

// Returns the name so that the check can run inside the constructor's initializer list, before the
// base class is built.
std::string checked_base_name(const std::string& base_name, Duration visibility_timeout,
                              const std::string& db_url) {
  // Position 0 is the queue itself.
  static const bedrune::ArgumentCheck check = bedrune::coerce_or_error(
      {nullptr, bedrune::is_postgres_name, bedrune::is_timedelta, bedrune::url});
  check.check({nullptr, bedrune::ParamValue(base_name), bedrune::ParamValue(visibility_timeout),
               bedrune::ParamValue(db_url)});
  return base_name;
}

std::string now_text() { return bedrune::iso8601_utc(bedrune::utcnow()); }

bedrune::log::Logger& logger() {
  return bedrune::log::getLogger("tessik.datasource.aqueue.database");
}

}  // namespace

// The base class is initialized before db_url_, so the URL is checked while the parameter still
// holds it and moved afterwards.
DatabaseQueue::DatabaseQueue(std::string base_name, Duration visibility_timeout, std::string db_url)
    : Queue(checked_base_name(base_name, visibility_timeout, db_url), visibility_timeout),
      db_url_(std::move(db_url)) {
  db::queue_class(table_name());
}

std::int64_t DatabaseQueue::get_count() {
  // With a timeout of 30 s at 12:00:30 the cutoff is 12:00:00: a row held since 11:59:59 counts as
  // available, one held since exactly 12:00:00 does not.
  const std::string cutoff = bedrune::iso8601_utc(bedrune::utcnow() - visibility_timeout());
  return queue_session(*this, nullptr, [&](Session& session) {
    const pqxx::result rows = session.exec(
        fmt::format("SELECT count(*) FROM {} WHERE status = $1 OR (status = $2 AND modified < "
                    "$3::timestamp)",
                    session.quote_name(table_name())),
        {db::READY, db::PROCESSING, cutoff});
    return rows[0][0].as<std::int64_t>();
  });
}

std::optional<Json> DatabaseQueue::get_next_item() {
  // One reading of the clock serves the cutoff, the new modified time and the hold, so the three
  // cannot drift apart.
  const bedrune::Timestamp now = bedrune::utcnow();
  const std::string cutoff = bedrune::iso8601_utc(now - visibility_timeout());
  return queue_session(
      *this, from_template(*this, "Failed to acquire item for {self} ({exc})"),
      [&](Session& session) -> std::optional<Json> {
        // One statement, so one round trip and its own transaction: the
        // oldest available row, locked with rows other takers hold skipped,
        // is marked held from now.
        const std::string table = session.quote_name(table_name());
        const pqxx::result rows = session.exec_autocommit(
            fmt::format("WITH picked AS (SELECT guid FROM {0} WHERE status = $1 OR (status = $2 "
                        "AND modified < $3::timestamp) ORDER BY modified LIMIT 1 "
                        "FOR UPDATE SKIP LOCKED) "
                        "UPDATE {0} AS taken SET status = $2, modified = $4::timestamp "
                        "FROM picked WHERE taken.guid = picked.guid RETURNING taken.guid, "
                        "taken.item",
                        table),
            {db::READY, db::PROCESSING, cutoff, bedrune::iso8601_utc(now)});
        // Empty when no row is available or when other takers have locked those that are; no hold
        // is recorded then.
        if (rows.empty()) return std::nullopt;
        std::string guid = rows[0][0].c_str();
        // Must be the same text the statement wrote, since renew_hold and delete_item find the row
        // by it. The guid is recorded before the next line moves it away.
        holds_.set(guid, bedrune::iso8601_utc(now));
        return Json{{"guid", std::move(guid)}, {"item", db::json_of(rows[0][1])}};
      });
}

std::vector<Json> DatabaseQueue::get_all_items() {
  return queue_session(*this, from_template(*this, "Failed to acquire items for {self} ({exc})"),
                       [&](Session& session) {
                         // The locks last until the session ends, as nothing is committed here.
                         // Without an ORDER BY the rows come in no particular order.
                         const pqxx::result rows = session.exec(fmt::format(
                             "SELECT guid, item, {}, {}, status FROM {} FOR UPDATE SKIP LOCKED",
                             db::canonical_text_of("created"), db::canonical_text_of("modified"),
                             session.quote_name(table_name())));
                         std::vector<Json> items;
                         for (const pqxx::row& row : rows) {
                           items.push_back(Json{{"guid", row[0].c_str()},
                                                {"item", db::json_of(row[1])},
                                                {"created", row[2].c_str()},
                                                {"modified", row[3].c_str()},
                                                {"status", row[4].c_str()}});
                         }
                         return items;
                       });
}

void DatabaseQueue::delete_item(const std::string& guid) {
  const std::string missing = fmt::sprintf("No such item to delete: %s", guid);
  const auto hold = holds_.find(guid);
  if (hold) {
    // Forgotten before the statement runs and whatever its outcome, so a further delete of this
    // guid goes by the guid alone.
    holds_.forget(guid);
    // A hold already known to be lost fails here without asking the database.
    if (hold->lost) throw hold_lost(*this, guid);
  }
  bool deleted = false;
  try {
    queue_session(*this, from_template(*this, "Failed to delete item for {self} ({exc})"),
                  [&](Session& session) {
                    const std::string table = session.quote_name(table_name());
                    // A held row must still carry this object's stamp: if it was taken at 12:00:00
                    // and handed out again at 12:05:00, the first holder's delete matches nothing.
                    // Without a hold, the guid alone decides.
                    const pqxx::result rows =
                        hold ? session.exec_autocommit(
                                   fmt::format("DELETE FROM {} WHERE guid = $1 AND status = $2 AND "
                                               "modified = $3::timestamp",
                                               table),
                                   {guid, db::PROCESSING, hold->token})
                             : session.exec_autocommit(
                                   fmt::format("DELETE FROM {} WHERE guid = $1", table), {guid});
                    deleted = rows.affected_rows() > 0;
                    if (!deleted && !hold) throw bedrune::ValueError(missing);
                  });
  } catch (const db::DatabaseError&) {
    // Receives the database errors that queue_session passes on unchanged and reports them as a
    // missing item, with the error as cause.
    throw bedrune::ValueError(missing, std::current_exception());
  }
  // Reached without a deletion just when there was a hold, because the case without one has thrown
  // inside the session.
  if (!deleted) throw log_hold_lost(logger(), *this, guid);
}

bool DatabaseQueue::renew_hold(const std::string& guid) {
  const auto hold = holds_.find(guid);
  if (!hold) throw not_held(*this, guid);
  // The loss was logged when it was found, so later calls answer from memory.
  if (hold->lost) return false;
  // One text goes both into the row and into holds_, as the next renewal has to match it exactly.
  const std::string now = now_text();
  const bool renewed = queue_session(
      *this, from_template(*this, "Failed to renew item for {self} ({exc})"),
      [&](Session& session) {
        const pqxx::result rows = session.exec_autocommit(
            fmt::format("UPDATE {} SET modified = $4::timestamp WHERE guid = $1 AND status = $2 "
                        "AND modified = $3::timestamp",
                        session.quote_name(table_name())),
            {guid, db::PROCESSING, hold->token, now});
        return rows.affected_rows() > 0;
      });
  if (renewed) {
    // The stored time must move along with the row, or the next renewal or delete would look for
    // the old one. If the session call throws, the hold keeps its earlier time.
    holds_.set(guid, now);
  } else {
    holds_.lose(guid);
    // Called for the log entry; the error it returns is dropped here, whereas delete_item throws
    // it.
    log_hold_lost(logger(), *this, guid);
  }
  return renewed;
}

std::string DatabaseQueue::queue_item(const Json& item) {
  // The item is checked and turned into a parameter first, so an unfit one fails before a session
  // is opened.
  check_item(item);
  const db::Param payload = db::json_param(item);
  return queue_session(*this, from_template(*this, "Failed to queue item for {self} ({exc})"),
                       [&](Session& session) {
                         const std::string guid = bedrune::uuid1_hex();
                         // Serves as created and modified alike. As takers pick the oldest
                         // modified time, it also sets the item's place in the queue.
                         const std::string now = now_text();
                         session.exec_autocommit(
                             fmt::format("INSERT INTO {} (guid, item, status, created, "
                                         "modified) VALUES ($1, $2::jsonb, $3, "
                                         "$4::timestamp, $4::timestamp)",
                                         session.quote_name(table_name())),
                             {guid, payload, db::READY, now});
                         return guid;
                       });
}

void DatabaseQueue::reset_visibility_timeout(const std::string& guid) {
  // This object gives up its hold first, even if the reset then fails: a later renew_hold of the
  // guid throws.
  holds_.forget(guid);
  const std::string message =
      fmt::sprintf("Failed to acquire lock for %s during set_queue_item_status", guid);
  // The message leaves out the failure's text, so a missing table reads the same as a row locked
  // elsewhere; the cause tells them apart.
  queue_session(
      *this, [&](const std::string&) { return message; },
      [&](Session& session) {
        const std::string table = session.quote_name(table_name());
        // Runs in a transaction and not by itself, because the lock has to last until the update
        // below.
        const pqxx::result rows = session.exec(
            fmt::format("SELECT status FROM {} WHERE guid = $1 FOR UPDATE NOWAIT", table), {guid});
        if (rows.empty()) throw QueueFailure(fmt::sprintf("No record found for guid %s", guid));
        // A waiting row keeps its modified time and so its place; a held one gets the current time
        // and goes behind the rows that have waited longer.
        if (std::string_view(rows[0][0].c_str()) != db::READY) {
          session.exec(
              fmt::format("UPDATE {} SET status = $2, modified = $3::timestamp WHERE guid = $1",
                          table),
              {guid, db::READY, now_text()});
        }
        // Makes the update last; without it the change would be rolled back when the session ends.
        session.commit();
      });
}

void DatabaseQueue::destroy() {
  try {
    // The probe is committed on its own, so it stays in the table if the drop below fails.
    queue_item(Json{{"key", "test"}});
  } catch (const std::exception& e) {
    throw QueueFailure(fmt::sprintf("Failed to drop tables for %s (%s)", str(), e.what()),
                       std::current_exception());
  }
  queue_session(*this, from_template(*this, "Failed to drop tables for {self} ({exc})"),
                [&](Session& session) {
                  // Does not fail when the table has disappeared since the probe was written.
                  session.exec("DROP TABLE IF EXISTS " + session.quote_name(table_name()));
                  // Dropping a table is part of the transaction in PostgreSQL, so it takes effect
                  // with this commit.
                  session.commit();
                });
}

}  // namespace tessik
