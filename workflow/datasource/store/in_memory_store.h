// InMemoryStore: the store contract in the memory of the process.
//
// The base name is a namespace: every InMemoryStore of the process with the
// same base name sees the same workflows, jobspecs, leases and raw data;
// different names are separate. Nothing outlives the process. Records are
// kept as compact sorted JSON text, so every read hands out a fresh copy.
//
// Orders: get_workflows() walks the workflows in order of writing (a new
// guid goes to the end, an update moves the workflow to the end, creating a
// guid that is present keeps its place), reversed when any sort field starts
// with "-". get_jobspec_ids_for_workflow() answers in creation order.
// Lease expiries are kept at full (microsecond) precision.
//
// destroy() removes the namespace for every object of that name at once.
// Afterwards reads of single items fail with ValueError (not present), as do
// updates, lease operations and raw writes without force; get_workflows
// fails with IOError; creations and other raw writes fail with
// StorageFailure. A new InMemoryStore of the name starts a fresh namespace
// that the old objects then share.
//
// Thread safety: any number of threads. Every single read, insertion,
// replacement, move or removal is atomic; lease, renew and unlease hold
// STORE_LOCK across their test and change. Other sequences (such as
// update_jobspec_status) are not atomic.
#pragma once

#include <mutex>
#include <string>

#include "workflow/datasource/store/store.h"

namespace tessik {

class InMemoryStore : public Store {
 public:
  // Joins the namespace `base_name`, creating it empty when absent.
  explicit InMemoryStore(std::string base_name);

  const ValidSorts& valid_sorts() const override;
  std::string_view store_type() const override { return "in_memory"; }

  // The process-wide lock over every namespace.
  static std::mutex STORE_LOCK;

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
  void require_jobspec(const std::string& jobspec_guid);
  [[noreturn]] void namespace_gone_storage_failure();
};

}  // namespace tessik
