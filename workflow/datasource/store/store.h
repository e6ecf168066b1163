// The store contract of the workflow library: persistence of workflows,
// jobspecs (each with at most one lease) and raw data elements, each kept
// under a guid.
//
// Records are JSON maps (bedrune::Json); date-times inside them are canonical
// timestamp text ("%Y-%m-%dT%H:%M:%S.%fZ"). A record handed out by a store is
// the caller's own copy: changing it never changes the store.
//
// `Store` implements the operations that are the same for every back end and
// checks the arguments of the back-end operations before it hands them on, so
// every public operation fails with ValueError on a bad argument before it
// touches any state. Back ends implement the protected `do_*` operations.
//
// Thread safety: every back end may be used from any number of threads at
// once. `update_jobspec_status` is a read-modify-write without a lock on the
// file and in-memory stores: of two concurrent status changes one may be lost.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/jsonutils.h"
#include "foundation/timeutils.h"
#include "workflow/errors.h"

namespace tessik {

using bedrune::Json;
using bedrune::Timestamp;

// Allowed sort fields per data kind ("workflows"). A kind without an entry,
// or with an empty one, may be sorted by any field.
using ValidSorts = std::map<std::string, std::vector<std::string>, std::less<>>;

// The answer of get_workflows: the number of all workflows that pass the
// filter, and those of them inside the requested window.
struct WorkflowPage {
  std::size_t total = 0;
  std::vector<Json> workflows;
};

// Walks workflow records in a back end's order, counting those that pass a
// metadata filter (the n-th match is n, from 1) and keeping the matches with
// offset < n <= offset + limit.
class WorkflowWindow {
 public:
  WorkflowWindow(const Json& filter, std::optional<std::size_t> limit, std::size_t offset);
  void offer(Json workflow);
  WorkflowPage take() { return std::move(page_); }

 private:
  const Json& filter_;
  std::optional<std::size_t> limit_;
  std::size_t offset_;
  WorkflowPage page_;
};

class Store {
 public:
  explicit Store(std::string base_name);
  virtual ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The store's name; what it names belongs to the back end.
  const std::string& base_name() const { return base_name_; }

  // Class-level constants of a back end: the allowed sort fields (none
  // listed: no restriction) and the type name (empty: none).
  virtual const ValidSorts& valid_sorts() const;
  virtual std::string_view store_type() const { return {}; }

  // store_type(); NotImplementedError "Subclasses must have either a
  // get_type() method, or specify a store_type." when it is empty.
  virtual std::string get_type() const;
  // "Store(<type>)/<base name>"; fails like get_type().
  std::string str() const;

  // Passes when valid_sorts() lists nothing for `datatype` or lists every
  // field; otherwise NotImplementedError "Sorting by %s not allowed. Valid
  // sort fields: %s" naming the first field not listed.
  void validate_sort(std::string_view datatype, const std::vector<std::string>& sort_fields) const;

  // A new workflow record: a copy of `data` with "guid" (`guid`, or a new
  // one), "created" and "modified" (now, as canonical text) set. ValueError
  // "Invalid workflow data: %s (%s)" when the record breaks WORKFLOW_SCHEMA.
  Json _create_workflow_dict(const Json& data, const std::optional<std::string>& guid) const;
  // A new jobspec record: a copy of `data` with "guid" (`guid`, or a new one)
  // and "workflow_guid" (null when absent) set. ValueError "Invalid jobspec
  // data: %s (%s)" (the data as given) when it breaks JOBSPEC_SCHEMA.
  Json _create_jobspec_dict(const std::optional<std::string>& workflow_guid, const Json& data,
                            const std::optional<std::string>& guid) const;

  // Appends `status` and the current time to the stored jobspec's "status"
  // and "status_change_times" and sets its "reason", then writes the whole
  // record back. Failures of get_jobspec and update_jobspec pass through.
  virtual void update_jobspec_status(const std::string& jobspec_guid, const std::string& status,
                                     const std::string& reason);

  // ---- The back-end operations ----

  // The workflow record. ValueError if there is no such workflow; IOError if
  // it cannot be read.
  Json get_workflow(const std::string& workflow_guid);

  // The workflows whose metadata pass `filter` (a map of metadata key to the
  // text form of its value), in the back end's order for `sort` (field names,
  // "-" first for descending). NotImplementedError for a sort field the back
  // end does not offer, before anything is read; IOError on a read failure.
  WorkflowPage get_workflows(const std::vector<std::string>& sort = {},
                             std::optional<std::size_t> limit = std::nullopt,
                             std::size_t offset = 0, const Json& filter = Json::object());

  // The jobspec record. ValueError if there is no such jobspec; IOError if it
  // cannot be read.
  Json get_jobspec(const std::string& jobspec_guid);

  // Replaces the stored workflow by the complete record `data`, after setting
  // its "modified" to now (the caller's map is changed). ValueError if there
  // is no such workflow or the record is invalid; StorageFailure if it
  // cannot be saved.
  void update_workflow(const std::string& workflow_guid, Json& data);

  // Replaces the stored jobspec by the complete record `data`. ValueError if
  // there is no such jobspec or the record is invalid; StorageFailure if it
  // cannot be saved.
  void update_jobspec(const std::string& jobspec_guid, const Json& data);

  // Stores the record built by _create_workflow_dict and returns its guid.
  // ValueError for invalid data; StorageFailure if it cannot be saved.
  std::string create_new_workflow_from_data(const Json& data,
                                            const std::optional<std::string>& guid_ = {});

  // Stores the record built by _create_jobspec_dict under `workflow_guid`
  // (not checked for existence) and returns its guid. ValueError for
  // invalid data; StorageFailure if it cannot be saved.
  std::string create_new_jobspec_from_data(const std::optional<std::string>& workflow_guid,
                                           const Json& data,
                                           const std::optional<std::string>& guid_ = {});

  // Gives the jobspec a new lease valid until `expiration_to_set` and returns
  // the lease guid. ValueError if there is no such jobspec; IOError if it
  // holds a valid lease; StorageFailure if the lease cannot be saved.
  std::string lease_jobspec(const std::string& jobspec_guid, Timestamp expiration_to_set);

  // Moves the expiry of the jobspec's lease `lease_guid`, expired or not.
  // ValueError if there is no such jobspec or the lease guid does not match;
  // IOError if the jobspec has no lease; StorageFailure if it cannot be saved.
  void renew_lease_jobspec(const std::string& jobspec_guid, const std::string& lease_guid,
                           Timestamp expiration_to_set);

  // Removes the jobspec's lease `lease_guid` (the file and in-memory stores
  // also remove an expired lease of any guid) and returns a back-end value
  // (null for those two). ValueError if there is no such jobspec or the lease
  // guid does not match; IOError if the jobspec has no lease;
  // StorageFailure if the lease cannot be removed.
  Json unlease_jobspec(const std::string& jobspec_guid, const std::string& lease_guid);

  // The guids of the jobspecs created under the workflow. ValueError if
  // there is no such workflow; IOError if they cannot be read.
  std::vector<std::string> get_jobspec_ids_for_workflow(const std::string& workflow_guid);

  // Stores `data` under a new guid and returns it. StorageFailure if it
  // cannot be saved.
  std::string set_raw_data(const std::string& data);

  // Makes `data` the complete text of the element `guid`, creating the
  // element when it is absent and `force` is true; a reader never sees a mix
  // of old and new text. ValueError (nothing stored) if the element is absent
  // and `force` is false; StorageFailure if it cannot be saved.
  void set_raw_data_by_guid(const std::string& guid, const std::string& data, bool force = false);

  // The text last written under `guid`, unchanged. ValueError if there is no
  // such element; IOError if it cannot be read.
  std::string get_raw_data(const std::string& guid);

  // Removes everything the store holds. StorageFailure if it cannot.
  void destroy();

 protected:
  // The back-end operations, called after the arguments have been checked.
  virtual Json do_get_workflow(const std::string& workflow_guid) = 0;
  virtual WorkflowPage do_get_workflows(const std::vector<std::string>& sort,
                                        std::optional<std::size_t> limit, std::size_t offset,
                                        const Json& filter) = 0;
  virtual Json do_get_jobspec(const std::string& jobspec_guid) = 0;
  virtual void do_update_workflow(const std::string& workflow_guid, Json& data) = 0;
  virtual void do_update_jobspec(const std::string& jobspec_guid, const Json& data) = 0;
  virtual std::string do_create_new_workflow_from_data(const Json& data,
                                                       const std::optional<std::string>& guid) = 0;
  virtual std::string do_create_new_jobspec_from_data(
      const std::optional<std::string>& workflow_guid, const Json& data,
      const std::optional<std::string>& guid) = 0;
  virtual std::string do_lease_jobspec(const std::string& jobspec_guid,
                                       Timestamp expiration_to_set) = 0;
  virtual void do_renew_lease_jobspec(const std::string& jobspec_guid,
                                      const std::string& lease_guid,
                                      Timestamp expiration_to_set) = 0;
  virtual Json do_unlease_jobspec(const std::string& jobspec_guid,
                                  const std::string& lease_guid) = 0;
  virtual std::vector<std::string> do_get_jobspec_ids_for_workflow(
      const std::string& workflow_guid) = 0;
  virtual std::string do_set_raw_data(const std::string& data) = 0;
  virtual void do_set_raw_data_by_guid(const std::string& guid, const std::string& data,
                                       bool force) = 0;
  virtual std::string do_get_raw_data(const std::string& guid) = 0;
  virtual void do_destroy() = 0;

  // "modified" of `data` set to now, then the record checked against
  // WORKFLOW_SCHEMA: ValueError "Invalid workflow data: %s (%s)".
  static void stamp_and_check_workflow_update(Json& data);

 private:
  std::string base_name_;
};

// True when `workflow` does not pass `filter`: some filter key is missing
// from its "metadata" map, or the filter's value is not text, or differs from
// the text form of the metadata value (text as is, whole numbers in decimal,
// booleans as "True"/"False"). An empty filter lets every workflow pass.
bool metadata_doesnt_match(const Json& workflow, const Json& filter);

// `value` when it is a store; ValueError "Not a store: %s" for null.
Store* is_store(Store* value);

}  // namespace tessik
