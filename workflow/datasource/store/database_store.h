// DatabaseStore and PostgresStore: the store contract over the "workflow",
// "jobspec" and "raw" tables of a PostgreSQL database (see
// workflow/datasource/db/tables.h; the tables must exist, create_store_tables
// makes them). Every operation is the data operation of the same name in
// workflow/datasource/db/store_operations.h on the store's own URL, with its
// failures; where the store differs from the file and in-memory stores:
//  - every store on one database shares the three tables, whatever its base
//    name, which appears only in the text form;
//  - update_workflow and update_jobspec write only the fields that differ
//    from the stored row, and only the fields an update may change
//    (ValueError "... update is invalid (diffs): %s (%s)" otherwise);
//    update_workflow sets the caller's "modified" to the row's modification
//    time, which stays as it was when nothing differed; update_jobspec
//    leaves the status fields to update_jobspec_status;
//  - the jobspec record's lease fields are the row's lease, and unleasing
//    always needs the matching lease guid;
//  - a lease operation that finds the row locked by another transaction
//    fails with ValueError "... already in lease process";
//  - get_workflows orders by every sort name in turn, the first deciding
//    first; a sort name must be a column of the workflow table;
//  - get_jobspec_ids_for_workflow turns every failure but ValueError into
//    IOError "Failed to get jobspecs for %s (%s)";
//  - destroy() drops the three tables with all their rows, for every store
//    on the database; operations on it then fail with ProgrammingError until
//    the tables are made again.
//
// Thread safety: a store may be used from any number of threads; every
// operation uses a database session of its own.
//
// In a build without database support both names still exist, derive from
// no Store, and constructing either, with any arguments, fails at once with
// RuntimeError "Database storage engine was unable to load. Ensure that
// libpqxx is installed."; a test whether a store is a DatabaseStore is then
// simply false.
#pragma once

#include <string>

#include "workflow/datasource/store/store.h"

namespace tessik {

#ifdef VELTO_WITH_DATABASE

class DatabaseStore : public Store {
 public:
  // `base_name` is used only in the text form. ValueError (argument-check
  // wording, without the URL's password) when `db_url` is not a URL.
  DatabaseStore(std::string base_name, std::string db_url);

  std::string_view store_type() const override { return "database"; }
  const std::string& db_url() const { return db_url_; }

  // One locked update of the row, not a read followed by a write.
  void update_jobspec_status(const std::string& jobspec_guid, const std::string& status,
                             const std::string& reason) override;
  // Clears the leases of the workflow's jobspecs and cancels its running
  // ones, or else its first queued one (store_operations.h).
  void cancel_workflow(const std::string& workflow_guid, const std::string& reason);

 protected:
  Json do_get_workflow(const std::string& workflow_guid) override;
  WorkflowPage do_get_workflows(const std::vector<std::string>& sort,
                                std::optional<std::size_t> limit, std::size_t offset,
                                const Json& filter) override;
  Json do_get_jobspec(const std::string& jobspec_guid) override;
  void do_update_workflow(const std::string& workflow_guid, Json& data) override;
  void do_update_jobspec(const std::string& jobspec_guid, const Json& data) override;
  std::string do_create_new_workflow_from_data(const Json& data,
                                               const std::optional<std::string>& guid) override;
  std::string do_create_new_jobspec_from_data(const std::optional<std::string>& workflow_guid,
                                              const Json& data,
                                              const std::optional<std::string>& guid) override;
  std::string do_lease_jobspec(const std::string& jobspec_guid,
                               Timestamp expiration_to_set) override;
  void do_renew_lease_jobspec(const std::string& jobspec_guid, const std::string& lease_guid,
                              Timestamp expiration_to_set) override;
  Json do_unlease_jobspec(const std::string& jobspec_guid, const std::string& lease_guid) override;
  std::vector<std::string> do_get_jobspec_ids_for_workflow(
      const std::string& workflow_guid) override;
  std::string do_set_raw_data(const std::string& data) override;
  void do_set_raw_data_by_guid(const std::string& guid, const std::string& data,
                               bool force) override;
  std::string do_get_raw_data(const std::string& guid) override;
  void do_destroy() override;

 private:
  std::string db_url_;
};

class PostgresStore : public DatabaseStore {
 public:
  using DatabaseStore::DatabaseStore;
  std::string_view store_type() const override { return "postgres"; }
};

#else

namespace database_store_detail {
[[noreturn]] void unavailable();
}  // namespace database_store_detail

class DatabaseStore {
 public:
  template <typename... Args>
  explicit DatabaseStore(Args&&...) {
    database_store_detail::unavailable();
  }
  virtual ~DatabaseStore() = default;
};

class PostgresStore : public DatabaseStore {
 public:
  using DatabaseStore::DatabaseStore;
};

#endif

}  // namespace tessik
