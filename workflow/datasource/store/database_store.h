// DatabaseStore and PostgresStore: the store contract over the "workflow",
// "jobspec" and "raw" tables of a PostgreSQL database.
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
  // `base_name` is used only in the text form: every store on one database
  // shares the tables. ValueError when `db_url` is not a URL.
  DatabaseStore(std::string base_name, std::string db_url);

  std::string_view store_type() const override { return "database"; }
  const std::string& db_url() const { return db_url_; }

  // One locked update of the row, not a read followed by a write.
  void update_jobspec_status(const std::string& jobspec_guid, const std::string& status,
                             const std::string& reason) override;
  // Cancels the workflow and its jobspecs.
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
