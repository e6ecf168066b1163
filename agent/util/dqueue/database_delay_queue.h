// DatabaseDelayQueue and PostgresDelayQueue: the delay queue (delay_queue.h)
// on the PostgreSQL table <base name>_delayqueue
// (workflow/datasource/db/tables.h), one row per pending job id (the primary
// key, so a job id has at most one pending entry) with the moment it becomes
// ready. Shared by every worker on the database: it survives restarts
// without reloading, and any number of threads and processes may drain one
// table at once. The table must exist before the queue is used
// (tessik::db::create_delayqueue_tables, or velto-jobs db init).
//
// ready() hands out each due job id inside a transaction of its own that
// holds the entry locked and deleted: the deletion is committed only when
// the caller asks for the next id, and rolled back when the caller stops
// (the pass is destroyed), so the entry then stays, still ready, for a later
// pass. Other workers skip entries locked by a pass, so a job id is handed
// to one worker at a time.
//
// Messages name the queue by its text form, e.g.
// "DelayQueue(postgres)/executor".
//
// Thread safety: an instance may be used from any number of threads; a pass
// (ReadyJobs) belongs to one thread.
//
// In a build without database support both names still exist, and
// constructing either, with any arguments, fails at once with RuntimeError
// "Database queue engine was unable to load. Ensure that libpqxx is
// installed.".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/util/dqueue/delay_queue.h"
#include "foundation/timeutils.h"

namespace velto {

// An entry of the table.
struct DelayQueueEntry {
  std::string guid;  // the job id
  bedrune::Timestamp runat;
  bedrune::Timestamp created;
  bedrune::Timestamp modified;
};

class DatabaseDelayQueue : public DelayQueue {
 public:
  // `base_name` must be a PostgreSQL name (^[a-z_][a-z0-9_]*$) and `db_url` a
  // URL; ValueError (argument-check wording) otherwise. Binds the table;
  // touches no database.
  DatabaseDelayQueue(std::string base_name, std::string db_url);

  const std::string& db_url() const { return db_url_; }
  std::string table_name() const { return base_name_ + "_delayqueue"; }
  // "DelayQueue(<type>)/<base name>", the type "database" or "postgres".
  std::string str() const;

  // Adds `job_id`, ready `delay` seconds from now (fractions allowed). A job
  // id that already has an entry keeps it, unchanged. ValueError when
  // `delay` is not a finite number. IOError "Failed to queue item for %s
  // (%s)" (the text form, the failure's text; cause: the failure) when it
  // cannot be inserted.
  void enqueue(const std::string& job_id, double delay) override;

  // The due job ids, earliest ready time first (see above). next() fails
  // with IOError "Failed to acquire item for %s (%s)" (cause: the failure)
  // when the database fails, which ends the pass; the entry of the id
  // handed out before then stays. Must not outlive the queue.
  std::unique_ptr<ReadyJobs> ready() override;

  // The entry with the earliest ready time, due or not. IOError "Failed to
  // acquire item for %s (%s)" when the database fails; Empty (as the file
  // delay queue's priority queue) when there is no entry.
  DelayQueueEntry peek();

  // Deletes every entry; then is_empty(). Database failures pass unchanged
  // (the kinds of workflow/datasource/db/errors.h).
  bool clear_queue() override;

  // The number of entries, due or not. IOError "Failed to acquire item for
  // %s (%s)" when the database fails.
  std::int64_t count();

  // Whether the table has no entry. IOError "Failed to acquire item for %s
  // (%s)" when the database fails.
  bool is_empty() override;

 protected:
  virtual const char* queue_type() const { return "database"; }

 private:
  std::string base_name_;
  std::string db_url_;
};

// The name under which the agent configuration chooses the database delay
// queue.
class PostgresDelayQueue : public DatabaseDelayQueue {
 public:
  using DatabaseDelayQueue::DatabaseDelayQueue;

 protected:
  const char* queue_type() const override { return "postgres"; }
};

}  // namespace velto
