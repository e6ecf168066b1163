/*
 * Issues the PostgreSQL DDL for three fixed store tables and for queue and delay-queue tables
 * whose names are chosen at run time. A run-time name enters through bind_table, which checks it
 * and keeps one binding per name and kind in a registry guarded by a mutex. The bulk create and
 * drop functions walk that registry, so they reach only tables already bound in this process. The
 * statements use IF EXISTS or IF NOT EXISTS, so repeating them is harmless, but an existing table
 * with other columns is left unaltered.
 */
#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>

#include "foundation/validator/coerce_or_error.h"
#include "foundation/validator/validators.h"
#include "workflow/datasource/db/standard_session.h"
#include "workflow/datasource/db/tables.h"

namespace tessik::db {
namespace {

constexpr const char* kWorkflowTable = R"(CREATE TABLE IF NOT EXISTS workflow (
  guid varchar(64) PRIMARY KEY,
  meta jsonb,
  unmanaged_inputs jsonb,
  version varchar(32),
  created timestamp,
  modified timestamp,
  status varchar(64)))";

// The REFERENCES clause needs the workflow table to exist first. It makes the database refuse a
// jobspec whose workflow_guid names no workflow row, while NULL stays allowed.
constexpr const char* kJobspecTable = R"(CREATE TABLE IF NOT EXISTS jobspec (
  guid varchar(64) PRIMARY KEY,
  inputs jsonb,
  outputs jsonb,
  command varchar(1024),
  queues jsonb,
  status jsonb,
  status_change_times jsonb,
  reason text,
  meta jsonb,
  lease_timeout integer,
  workflow_guid varchar(64) REFERENCES workflow (guid),
  lease_guid varchar(64),
  lease_expiry_time timestamp,
  version varchar(32),
  created timestamp,
  modified timestamp))";

constexpr const char* kJobspecIndex =
    "CREATE INDEX IF NOT EXISTS ix_jobspec_lease_guid ON jobspec (lease_guid)";

constexpr const char* kRawTable = R"(CREATE TABLE IF NOT EXISTS raw (
  guid varchar(64) PRIMARY KEY,
  data text,
  created timestamp,
  modified timestamp))";

constexpr const char* kQueueColumns = R"((
  guid varchar(64) PRIMARY KEY,
  item jsonb,
  status varchar(64),
  created timestamp,
  modified timestamp))";

constexpr const char* kDelayQueueColumns = R"((
  guid varchar(64) PRIMARY KEY,
  runat timestamp,
  created timestamp,
  modified timestamp))";

// Runs `statements` in one transaction.
void run_ddl(const OptionalUrl& db_url, const std::vector<std::string>& statements) {
  standard_session_semantics(db_url, [&](Session& session) {
    for (const std::string& statement : statements) session.exec(statement);
    session.commit();
  });
}

using Registry = std::map<std::string, std::unique_ptr<TableBinding>, std::less<>>;

std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The two maps are allocated once and never freed, so references handed out by bind_table outlive
// static destruction at exit. Hold registry_mutex() while using the returned map.
Registry& registry(TableBinding::Kind kind) {
  static auto* queues = new Registry();
  static auto* delay_queues = new Registry();
  return kind == TableBinding::Kind::kQueue ? *queues : *delay_queues;
}

// The bound tables of one kind, in name order.
std::vector<const TableBinding*> bound(TableBinding::Kind kind) {
  // The lock covers only the copying of pointers. They stay valid afterwards because nothing here
  // erases an entry, so slow database work can follow without blocking bind_table.
  std::lock_guard lock(registry_mutex());
  std::vector<const TableBinding*> tables;
  for (const auto& [name, table] : registry(kind)) tables.push_back(table.get());
  return tables;
}

}  // namespace

const TableBinding& bind_table(const std::string& table_name, TableBinding::Kind kind) {
  static const bedrune::ArgumentCheck check = bedrune::coerce_or_error({bedrune::is_postgres_name});
  // A bad name throws here, before the lock is taken and before anything enters the registry.
  check.check({bedrune::ParamValue(table_name)});
  std::lock_guard lock(registry_mutex());
  Registry& tables = registry(kind);
  auto found = tables.find(table_name);
  if (found == tables.end()) {
    found =
        tables
            .emplace(table_name, std::unique_ptr<TableBinding>(new TableBinding(table_name, kind)))
            .first;
  }
  return *found->second;
}

void TableBinding::create(const OptionalUrl& db_url) const {
  standard_session_semantics(db_url, [&](Session& session) {
    // PostgreSQL takes parameters for values only, so a table name has to be quoted into the
    // statement text.
    const std::string table = session.quote_name(name_);
    session.exec(fmt::format("CREATE TABLE IF NOT EXISTS {} {}", table,
                             kind_ == Kind::kQueue ? kQueueColumns : kDelayQueueColumns));
    if (kind_ == Kind::kQueue) {
      session.exec(fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} (modified)",
                               session.quote_name(queue_take_index(name_)), table));
    } else {
      // A hand-out reads the earliest due entry from this index, so finding
      // nothing due reads no row.
      session.exec(fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} (runat, guid)",
                               session.quote_name("ix_" + name_ + "_runat"), table));
    }
    session.commit();
  });
}

void TableBinding::drop(const OptionalUrl& db_url) const {
  standard_session_semantics(db_url, [&](Session& session) {
    // Dropping a table also drops its indexes. The binding stays registered, so a later
    // create_queue_tables or create_delayqueue_tables makes the table again.
    session.exec("DROP TABLE IF EXISTS " + session.quote_name(name_));
    session.commit();
  });
}

std::string queue_take_index(std::string_view table_name) {
  return fmt::format("ix_{}_modified", table_name);
}

const TableBinding& queue_class(const std::string& table_name) {
  return bind_table(table_name, TableBinding::Kind::kQueue);
}

const TableBinding& delayqueue_class(const std::string& table_name) {
  return bind_table(table_name, TableBinding::Kind::kDelayQueue);
}

void create_store_tables(const OptionalUrl& db_url) {
  // The order matters: jobspec refers to workflow, and the index needs jobspec.
  run_ddl(db_url, {kWorkflowTable, kJobspecTable, kJobspecIndex, kRawTable});
}

void drop_store_tables(const OptionalUrl& db_url) {
  // One DROP naming both jobspec and workflow satisfies the foreign key between them; dropping
  // workflow alone first would be refused.
  run_ddl(db_url, {"DROP TABLE IF EXISTS jobspec, workflow, raw"});
}

void create_queue_tables(const OptionalUrl& db_url) {
  // Each table gets a transaction of its own, so a failure part way leaves the earlier tables, in
  // name order, created.
  for (const TableBinding* table : bound(TableBinding::Kind::kQueue)) table->create(db_url);
}

void drop_queue_tables(const OptionalUrl& db_url) {
  for (const TableBinding* table : bound(TableBinding::Kind::kQueue)) table->drop(db_url);
}

void create_delayqueue_tables(const OptionalUrl& db_url) {
  for (const TableBinding* table : bound(TableBinding::Kind::kDelayQueue)) table->create(db_url);
}

void drop_delayqueue_tables(const OptionalUrl& db_url) {
  for (const TableBinding* table : bound(TableBinding::Kind::kDelayQueue)) table->drop(db_url);
}

}  // namespace tessik::db
