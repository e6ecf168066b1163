// The database queue: the queue contract (queue.h) on the PostgreSQL table
// <base name>_queue, shared by processes on several hosts.
//
// In a build without database support (no VELTO_WITH_DATABASE) both classes
// exist but cannot be used: constructing either, with any arguments, fails
// with RuntimeError "Database storage engine was unable to load. Ensure that
// libpqxx is installed.".
#pragma once

#include <string>

#include "workflow/datasource/aqueue/queue.h"

namespace tessik {

// The SQL toolkit the database layer is built on, as named in messages.
inline constexpr const char* SQL_TOOLKIT = "libpqxx";

class DatabaseQueue : public Queue {
 public:
  // `base_name` must be a PostgreSQL name (^[a-z_][a-z0-9_]*$) and `db_url` a
  // URL; ValueError otherwise.
  DatabaseQueue(std::string base_name, Duration visibility_timeout, std::string db_url);

  const std::string& db_url() const { return db_url_; }

  std::int64_t get_count() override;
  std::optional<Json> get_next_item() override;
  std::vector<Json> get_all_items() override;
  void delete_item(const std::string& guid) override;
  std::string queue_item(const Json& item) override;
  void reset_visibility_timeout(const std::string& guid) override;
  void destroy() override;

 protected:
  std::string queue_type() const override { return "database"; }

 private:
  std::string db_url_;
};

// The name under which the agent configuration chooses the database queue.
class PostgresQueue : public DatabaseQueue {
 public:
  using DatabaseQueue::DatabaseQueue;

 protected:
  std::string queue_type() const override { return "postgres"; }
};

}  // namespace tessik
