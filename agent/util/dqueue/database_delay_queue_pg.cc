/*
 * Runs the delay queue as SQL on one table, with a new session for each operation. Single
 * operations go through a helper that opens the session and, for most of them, a second one that
 * turns failures into IOError. A pass over the due ids instead keeps its session open between
 * calls, so that the row lock and the uncommitted delete last while the caller works on the id.
 */
#include <fmt/format.h>
#include <fmt/printf.h>

#include <cmath>
#include <optional>

#include "agent/util/dqueue/database_delay_queue.h"
#include "agent/util/dqueue/peekable_priority_queue.h"
#include "foundation/errors.h"
#include "foundation/validator/coerce_or_error.h"
#include "foundation/validator/validators.h"
#include "workflow/datasource/db/session.h"
#include "workflow/datasource/db/tables.h"

namespace velto {
namespace {

using tessik::db::Session;

// Runs op(session) in a new session on the database of `queue`; a failure
// inside rolls the session back and passes on. The session is closed in
// every case.
template <typename Op>
auto delay_queue_session(const DatabaseDelayQueue& queue, Op&& op) {
  // Nothing is committed here: an `op` that writes must call commit() itself, or its changes are
  // rolled back when the session is destroyed.
  Session session(tessik::db::get_engine_for_settings(queue.db_url()));
  return std::forward<Op>(op)(session);
}

// `op` under delay_queue_session, any failure turned into IOError "<what>
// for <queue> (<failure>)".
template <typename Op>
auto wrapped_session(const DatabaseDelayQueue& queue, const char* what, Op&& op) {
  try {
    return delay_queue_session(queue, std::forward<Op>(op));
  } catch (const std::exception& e) {
    // current_exception() has to be called inside the handler, where it still refers to the
    // failure kept as the cause.
    throw bedrune::IOError(fmt::sprintf("%s for %s (%s)", what, queue.str(), e.what()),
                           std::current_exception());
  }
}

constexpr const char* kAcquireFailed = "Failed to acquire item";

bedrune::Timestamp timestamp_of(const pqxx::field& field) {
  // Expects text in the canonical form, which is why peek() selects its times through
  // canonical_text_of; value() throws on other text.
  return bedrune::parse_canonical_timestamp(field.c_str()).value();
}

// Checks both constructor arguments but returns just the name, so it can run in the initializer of
// base_name_, the first member, before db_url is moved from.
std::string checked_base_name(const std::string& base_name, const std::string& db_url) {
  // Position 0 is the queue itself.
  static const bedrune::ArgumentCheck check =
      bedrune::coerce_or_error({nullptr, bedrune::is_postgres_name, bedrune::url});
  check.check({nullptr, bedrune::ParamValue(base_name), bedrune::ParamValue(db_url)});
  return base_name;
}

// One pass of ready(): each hand-out in a transaction of its own, committed
// when the next id is asked for.
class DatabaseReadyJobs : public ReadyJobs {
 public:
  explicit DatabaseReadyJobs(const DatabaseDelayQueue& queue) : queue_(queue) {}

  std::optional<std::string> next() override {
    if (done_) return std::nullopt;
    try {
      // Asking again confirms the previous id. With A and B due, the first call returns A, the
      // second commits A's delete and returns B, the third commits B's and finds nothing. A pass
      // destroyed after the second call leaves B in the table.
      if (session_) {
        session_->commit();
        session_.reset();
      }
      session_.emplace(tessik::db::get_engine_for_settings(queue_.db_url()));
      const std::string table = session_->quote_name(queue_.table_name());
      // FOR UPDATE holds the row until the transaction ends, and SKIP LOCKED passes over rows held
      // by others instead of waiting. The clock is read on each call, so an entry that falls due
      // during the pass is handed out too.
      const pqxx::result rows = session_->exec(
          fmt::format("SELECT guid FROM {} WHERE runat <= $1::timestamp ORDER BY runat, guid "
                      "LIMIT 1 FOR UPDATE SKIP LOCKED",
                      table),
          {tessik::db::time_param(bedrune::utcnow())});
      if (rows.empty()) {
        session_.reset();
        done_ = true;
        return std::nullopt;
      }
      std::string job_id = rows[0][0].c_str();
      session_->exec(fmt::format("DELETE FROM {} WHERE guid = $1", table), {job_id});
      // The session stays open on purpose: the delete is not committed yet.
      return job_id;
    } catch (const std::exception& e) {
      // Dropping the session rolls back, so the entry involved stays in the table; done_ makes
      // later calls return nullopt instead of trying again.
      session_.reset();
      done_ = true;
      throw bedrune::IOError(fmt::sprintf("%s for %s (%s)", kAcquireFailed, queue_.str(), e.what()),
                             std::current_exception());
    }
  }

 private:
  const DatabaseDelayQueue& queue_;
  // The session of the id handed out last; its destruction rolls back.
  std::optional<Session> session_;
  bool done_ = false;
};

}  // namespace

DatabaseDelayQueue::DatabaseDelayQueue(std::string base_name, std::string db_url)
    : base_name_(checked_base_name(base_name, db_url)), db_url_(std::move(db_url)) {
  tessik::db::delayqueue_class(table_name());
}

std::string DatabaseDelayQueue::str() const {
  return fmt::sprintf("DelayQueue(%s)/%s", queue_type(), base_name_);
}

void DatabaseDelayQueue::enqueue(const std::string& job_id, double delay) {
  // The bound keeps the conversion below in range: 1e11 seconds are 1e17 microseconds, and a
  // signed 64-bit count ends near 9.2e18. A negative delay passes and is due at once.
  if (!std::isfinite(delay) || std::abs(delay) > 1e11) {
    throw bedrune::ValueError(fmt::sprintf("Not a delay in seconds: %s", std::to_string(delay)));
  }
  const bedrune::Timestamp now = bedrune::utcnow();
  const auto runat = now + std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::duration<double>(delay));
  const tessik::db::Param runat_text = tessik::db::time_param(runat);
  wrapped_session(*this, "Failed to queue item", [&](Session& session) {
    // On a conflict the existing row wins, so queueing a job again neither shortens nor extends
    // its wait.
    session.exec(fmt::format("INSERT INTO {} (guid, runat, created, modified) VALUES ($1, "
                             "$2::timestamp, $3::timestamp, $3::timestamp) ON CONFLICT (guid) DO "
                             "NOTHING",
                             session.quote_name(table_name())),
                 {job_id, runat_text, tessik::db::time_param(now)});
    session.commit();
  });
}

std::unique_ptr<ReadyJobs> DatabaseDelayQueue::ready() {
  return std::make_unique<DatabaseReadyJobs>(*this);
}

DelayQueueEntry DatabaseDelayQueue::peek() {
  const std::optional<DelayQueueEntry> entry = wrapped_session(
      *this, kAcquireFailed, [&](Session& session) -> std::optional<DelayQueueEntry> {
        const pqxx::result rows = session.exec(fmt::format(
            "SELECT guid, {}, {}, {} FROM {} ORDER BY runat, guid LIMIT 1",
            tessik::db::canonical_text_of("runat"), tessik::db::canonical_text_of("created"),
            tessik::db::canonical_text_of("modified"), session.quote_name(table_name())));
        if (rows.empty()) return std::nullopt;
        return DelayQueueEntry{rows[0][0].c_str(), timestamp_of(rows[0][1]),
                               timestamp_of(rows[0][2]), timestamp_of(rows[0][3])};
      });
  // Thrown outside the lambda, so wrapped_session cannot turn an empty table into an IOError.
  if (!entry) throw Empty("The queue is empty");
  return *entry;
}

bool DatabaseDelayQueue::clear_queue() {
  // Uses the plain helper, so a failed delete reaches the caller with its own type.
  delay_queue_session(*this, [&](Session& session) {
    session.exec("DELETE FROM " + session.quote_name(table_name()));
    session.commit();
  });
  // Looks again in a new session, so an entry added by another worker meanwhile gives false.
  return is_empty();
}

std::int64_t DatabaseDelayQueue::count() {
  return wrapped_session(*this, kAcquireFailed, [&](Session& session) {
    return session.exec("SELECT count(*) FROM " + session.quote_name(table_name()))[0][0]
        .as<std::int64_t>();
  });
}

bool DatabaseDelayQueue::is_empty() {
  return wrapped_session(*this, kAcquireFailed, [&](Session& session) {
    // LIMIT 1 lets the database stop at the first row instead of counting them all.
    return session.exec("SELECT 1 FROM " + session.quote_name(table_name()) + " LIMIT 1").empty();
  });
}

}  // namespace velto
