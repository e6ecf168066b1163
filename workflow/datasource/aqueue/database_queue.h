// The database queue: the queue contract (queue.h) on the PostgreSQL table
// <base name>_queue (workflow/datasource/db/tables.h), shared by any number
// of threads and processes on several hosts. The table must exist before
// the queue is used (create_queue_tables makes every bound one).
//
// Single delivery comes from row locks: get_next_item takes the oldest
// available row (by `modified`) with FOR UPDATE SKIP LOCKED, so concurrent
// takers get different rows without waiting. A row is available when its
// status is "READY", or "PROCESSING" with `modified` older than now minus the
// visibility timeout (held too long); no sweep is needed, any taker hands an
// expired row out again, and handing out sets `modified` to now. A take is
// one statement in one round trip, served by the table's index on
// `modified` (ix_<table>_modified, made with the table); a delete and a put
// are one statement each too.
//
// Where this back end differs from the contract's others:
//  - get_all_items lists every row, held ones included, skipping rows that
//    other transactions hold locked, each as {"guid", "item", "created",
//    "modified" (canonical timestamp text), "status"};
//  - reset_visibility_timeout of a waiting item changes nothing and
//    succeeds; of a row locked elsewhere it fails at once with QueueFailure
//    "Failed to acquire lock for %s during set_queue_item_status"; of a
//    missing one with QueueFailure "No record found for guid %s";
//  - delete_item of a missing guid fails with ValueError "No such item to
//    delete: %s", as does a delete that the database refuses for another
//    reason than the ones below; it waits for a row lock held elsewhere
//    (bounded by the connection's lock_timeout option);
//  - holds are fenced by the row's `modified`: renew_hold and the delete of
//    a held item act only on a row that is still "PROCESSING" with the
//    `modified` this object set last (renew_hold sets it to now); renew_hold
//    fails like delete_item, with "Failed to renew item for %s (%s)";
//  - destroy queues the probe item {"key": "test"} to test that the table
//    can be written (QueueFailure "Failed to drop tables for %s (%s)"
//    otherwise), then drops the table.
// Every operation works in a database session of its own. A connection or
// server failure, a row lock not obtainable, or a statement the database
// rejects (a missing table above all) discards the session's connection and
// fails with QueueFailure carrying the database error as cause and the
// message of the operation: "Failed to acquire item for %s (%s)"
// (get_next_item), "Failed to acquire items for %s (%s)" (get_all_items),
// "Failed to delete item for %s (%s)", "Failed to queue item for %s (%s)"
// (the queue's text form, the failure's text), none for get_count. Other
// database errors (a value the column cannot hold) pass unchanged.
//
// In a build without database support (no VELTO_WITH_DATABASE) both classes
// exist but cannot be used: constructing either, with any arguments, fails
// with RuntimeError "Database storage engine was unable to load. Ensure that
// libpqxx is installed.".
#pragma once

#include <string>

#include "workflow/datasource/aqueue/holds.h"
#include "workflow/datasource/aqueue/queue.h"

namespace tessik {

// The SQL toolkit the database layer is built on, as named in messages.
inline constexpr const char* SQL_TOOLKIT = "libpqxx";

class DatabaseQueue : public Queue {
 public:
  // `base_name` must be a PostgreSQL name (^[a-z_][a-z0-9_]*$) and `db_url` a
  // URL; ValueError (argument-check wording) otherwise. Binds the table
  // (queue_class); touches no database.
  DatabaseQueue(std::string base_name, Duration visibility_timeout, std::string db_url);

  const std::string& db_url() const { return db_url_; }
  // The name of the queue's table.
  std::string table_name() const { return base_name() + "_queue"; }

  std::int64_t get_count() override;
  std::optional<Json> get_next_item() override;
  std::vector<Json> get_all_items() override;
  void delete_item(const std::string& guid) override;
  bool renew_hold(const std::string& guid) override;
  std::string queue_item(const Json& item) override;
  void reset_visibility_timeout(const std::string& guid) override;
  void destroy() override;

 protected:
  std::string queue_type() const override { return "database"; }

 private:
  std::string db_url_;
  // The `modified` (canonical timestamp text) this object set last on each
  // row it holds.
  Holds<std::string> holds_;
};

// The name under which the agent configuration chooses the database queue.
class PostgresQueue : public DatabaseQueue {
 public:
  using DatabaseQueue::DatabaseQueue;

 protected:
  std::string queue_type() const override { return "postgres"; }
};

}  // namespace tessik
