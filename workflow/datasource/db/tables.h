// The tables of the database back ends, and their creation and removal.
//
//   "workflow"                 guid varchar(64) primary key, meta jsonb,
//                              unmanaged_inputs jsonb, version varchar(32),
//                              created timestamp, modified timestamp,
//                              status varchar(64)
//   "jobspec"                  guid varchar(64) primary key, inputs jsonb,
//                              outputs jsonb, command varchar(1024),
//                              queues jsonb, status jsonb,
//                              status_change_times jsonb, reason text,
//                              meta jsonb, lease_timeout integer,
//                              workflow_guid varchar(64) references
//                              workflow (guid), lease_guid varchar(64)
//                              (indexed), lease_expiry_time timestamp,
//                              version varchar(32), created timestamp,
//                              modified timestamp
//   "raw"                      guid varchar(64) primary key, data text,
//                              created timestamp, modified timestamp
//   <base name>_queue          guid varchar(64) primary key, item jsonb,
//                              status varchar(64), created timestamp,
//                              modified timestamp; indexed on modified
//                              (ix_<table name>_modified), the order in
//                              which takers hand rows out
//   <base name>_delayqueue     guid varchar(64) primary key, runat timestamp,
//                              created timestamp, modified timestamp;
//                              indexed on (runat, guid)
//                              (ix_<table name>_runat), the hand-out order
//
// Every timestamp is a timestamp without time zone holding UTC. The columns
// have no defaults: created and modified are filled by the code that writes
// a row, with the current UTC time unless the row's values are given, and
// every update of a row sets modified.
//
// Table management takes an optional database URL, get_db_url() when absent.
// Failures: StorageFailure "Encountered DB error" (cause: the
// OperationalError) when the database cannot be reached; the other
// database errors of errors.h unchanged.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessik::db {

// The two states of a queue row.
inline constexpr const char* READY = "READY";
inline constexpr const char* PROCESSING = "PROCESSING";

inline constexpr const char* QUEUE_TABLE_SUFFIX = "_queue";
inline constexpr const char* DELAY_QUEUE_TABLE_SUFFIX = "_delayqueue";

using OptionalUrl = std::optional<std::string>;

// The binding of one queue or delay-queue table: its name and its layout.
class TableBinding {
 public:
  enum class Kind { kQueue, kDelayQueue };

  const std::string& name() const { return name_; }
  Kind kind() const { return kind_; }

  // Creates the table where it is missing, and a queue table's take index
  // where that is missing (also on a table made without it) / drops the
  // table, with its index, where it exists.
  void create(const OptionalUrl& db_url = std::nullopt) const;
  void drop(const OptionalUrl& db_url = std::nullopt) const;

 private:
  friend const TableBinding& bind_table(const std::string&, Kind);
  TableBinding(std::string name, Kind kind) : name_(std::move(name)), kind_(kind) {}

  std::string name_;
  Kind kind_;
};

// The binding of the queue table `table_name` (base name + "_queue"), made
// once per name and kept for the life of the process. ValueError
// "Not a valid Postgres name (%s): %s" (argument-check wording) for a name
// that does not match ^[a-z_][a-z0-9_]*$.
const TableBinding& queue_class(const std::string& table_name);

// The name of the index on `modified` of the queue table `table_name`.
// PostgreSQL cuts names at 63 bytes, so a very long table name gives a cut
// index name; the cut is the same on every call.
std::string queue_take_index(std::string_view table_name);

// The same for the delay-queue table `table_name` (base name + "_delayqueue").
const TableBinding& delayqueue_class(const std::string& table_name);

// Creates "workflow", "jobspec" (with the foreign key and the index) and
// "raw" where missing / drops the three tables with all their rows.
void create_store_tables(const OptionalUrl& db_url = std::nullopt);
void drop_store_tables(const OptionalUrl& db_url = std::nullopt);

// Creates / drops every queue table bound so far in this process.
void create_queue_tables(const OptionalUrl& db_url = std::nullopt);
void drop_queue_tables(const OptionalUrl& db_url = std::nullopt);

// Creates / drops every delay-queue table bound so far in this process.
void create_delayqueue_tables(const OptionalUrl& db_url = std::nullopt);
void drop_delayqueue_tables(const OptionalUrl& db_url = std::nullopt);

}  // namespace tessik::db
