// DatabaseDeadLetters: the dead letters (dead_letters.h) of a database queue,
// in two tables of its own beside the queue's table, which the shared take
// never reads:
//   <base name>_deadletter  guid varchar(64) primary key, item jsonb,
//                           job_id text, reason text, deliveries integer,
//                           set_aside timestamp
//   <base name>_deliveries  guid varchar(64) primary key, deliveries
//                           integer, modified timestamp
// Both are created where missing at the first use of an instance (and by
// create_tables()). Any number of workers may share them; a failure count
// is incremented in one statement.
//
// Failures: IOError "Failed to <what> for dead letters of %s (%s)" (the
// queue's text form, the failure's text), the database error as cause.
//
// In a build without database support constructing one fails with
// RuntimeError, as for the database queue.
#pragma once

#include "agent/util/deadletter/dead_letters.h"
#include "workflow/datasource/aqueue/database_queue.h"

namespace velto {

class DatabaseDeadLetters : public DeadLetters {
 public:
  explicit DatabaseDeadLetters(tessik::DatabaseQueue& queue);

  // Creates both tables where missing.
  void create_tables();
  std::string letters_table() const { return queue_.base_name() + "_deadletter"; }
  std::string counts_table() const { return queue_.base_name() + "_deliveries"; }

  std::int64_t count_failure(const std::string& guid) override;
  void forget(const std::string& guid) override;
  bool set_aside(const DeadLetter& letter, const std::optional<bedrune::Json>& item) override;
  std::vector<DeadLetter> list() override;
  // The item gets its guid back, unless a row with that guid is queued.
  bool requeue(const std::string& guid) override;
  bool purge(const std::string& guid) override;
  std::int64_t count() override;

 private:
  void ensure_tables();

  tessik::DatabaseQueue& queue_;
  bool tables_made_ = false;
};

}  // namespace velto
