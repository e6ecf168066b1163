// JobSpec: the validating wrapper of one jobspec record. It turns itself into
// the canonical jobspec record, saves itself to and loads itself from a
// store, records status changes with their times, and takes, renews and
// gives back the jobspec's lease through the store. Exclusive processing of
// a jobspec rests on its lease in the store, not on its status.
//
//   JobSpec spec(&store, Json::array(), Json::array(), "echo hi");
//   spec.save();                 // created under its own guid
//   spec.lease();                // IOError when someone holds a valid lease
//   spec.set_status("running", "picked up");   // written through the store
//
// The store is not owned: it must outlive the jobspec. Operations that need
// the store fail with RuntimeError on a jobspec without one; store failures
// pass through unchanged. Logs on "tessik.jobspec".
//
// Thread safety: a JobSpec has no lock and belongs to one thread.
#pragma once

#include <optional>
#include <string>

#include "foundation/jsonutils.h"
#include "foundation/timeutils.h"
#include "workflow/datasource/store/store.h"
#include "workflow/errors.h"
#include "workflow/jobspec/status.h"

namespace tessik {

// The optional construction arguments. Lists must be JSON arrays or null.
struct JobSpecOptions {
  Json status = nullptr;                   // null: ["queued"]
  std::optional<std::string> reason = "";  // null: ""
  Json metadata = nullptr;                 // null: []
  Json queues = nullptr;                   // null: []
  int64_t lease_timeout = DEFAULT_LEASE_TIMEOUT_SECS;
  std::optional<std::string> workflow_guid = std::nullopt;
  std::optional<std::string> lease_guid = std::nullopt;
  std::optional<Timestamp> lease_expiry_time = std::nullopt;
  Json status_change_times = nullptr;              // null: [now as canonical text]
  std::optional<std::string> guid = std::nullopt;  // null: a new guid
};

class JobSpec {
 public:
  // ValueError (argument-check wording) when a list option is neither null
  // nor a list; ValueError "inputs and outputs must be lists or tuples";
  // ValueError "command must be a string or a dict". A map command is kept
  // as its compact sorted JSON text.
  JobSpec(Store* store_implementation, Json inputs, Json outputs, const Json& command,
          JobSpecOptions options = {});

  // The jobspec stored under `guid`: ValueError "Not a store: null" for a
  // null store; get_jobspec's ValueError or IOError; ValueError for a
  // record whose fields have the wrong kinds or whose "lease_expiry_time"
  // is not canonical timestamp text.
  static JobSpec load_from_record_id(const std::string& guid, Store* store_implementation);

  // The command: parsed as JSON when its text begins with "{" (the JSON
  // reader's ValueError when that fails), otherwise the text.
  Json command() const;

  // Reloads status, reason and change times from the stored record.
  void load_status_fields_from_store();

  // The last entry of the status history; ValueError when it is empty.
  std::string get_status() const;

  // The canonical record, keys in this order: "inputs", "outputs",
  // "command" (text), "queues", "status", "reason", "metadata",
  // "lease_timeout", "workflow_guid", "lease_guid", "lease_expiry_time"
  // (canonical text or null), "status_change_times", "guid", "version".
  Json as_dict() const;

  const Json& get_status_change_times() const { return status_change_times_; }

  // Appends `status` (any text) with the current time. Before the jobspec is
  // stored only this object changes; afterwards the change goes through the
  // store's update_jobspec_status and the status fields are reloaded.
  void set_status(const std::string& status, const std::string& reason = "");

  // Appends an entry (text, map or null) to the metadata; nothing is saved.
  void add_metadata(Json entry);

  // Creates the record under this jobspec's guid when the store does not
  // hold it, else replaces it. ValueError for invalid data; StorageFailure.
  void save();

  // Takes the lease until now + lease_timeout; the store's failures (IOError
  // while someone holds a valid lease) pass through, leaving the lease
  // fields unchanged.
  void lease();
  // Moves the expiry of the held lease to now + lease_timeout; failures as
  // the store's renew_lease_jobspec, leaving the lease fields unchanged.
  void renew_lease();
  // Gives the lease back and clears the lease fields; returns the store's
  // value. IOError "You can't unlease a null lease guid, jobspec %s" without
  // a lease guid; the store's failures pass through, fields unchanged.
  Json unlease();
  // Whether the recorded expiry has passed (the store is not asked).
  // ValueError "Can't validly check lease expiry for non existent lease"
  // without an expiry.
  bool lease_is_old() const;

  // True when every input names a stored raw data element (an empty list:
  // true); the store's IOError passes through.
  bool inputs_satisfied() const;

  // "<guid>: (<inputs>) -> (<outputs>) [<status>]", lists as compact JSON.
  std::string str() const;

  Store* store_implementation() const { return store_implementation_; }
  const Json& inputs() const { return inputs_; }
  const Json& outputs() const { return outputs_; }
  const Json& queues() const { return queues_; }
  const Json& status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const Json& metadata() const { return metadata_; }
  int64_t lease_timeout() const { return lease_timeout_; }
  const std::optional<std::string>& workflow_guid() const { return workflow_guid_; }
  const std::optional<std::string>& lease_guid() const { return lease_guid_; }
  const std::optional<Timestamp>& lease_expiry_time() const { return lease_expiry_time_; }
  const std::string& guid() const { return guid_; }

 private:
  Store& store() const;
  // Status, reason and change times, with the defaults for null values.
  void set_status_fields(Json status, std::optional<std::string> reason, Json status_change_times);

  Store* store_implementation_;
  Json inputs_;
  Json outputs_;
  std::string _private_command;
  Json queues_;
  Json status_;
  std::string reason_;
  Json status_change_times_;
  Json metadata_;
  int64_t lease_timeout_;
  std::optional<std::string> workflow_guid_;
  std::optional<std::string> lease_guid_;
  std::optional<Timestamp> lease_expiry_time_;
  std::string guid_;
};

}  // namespace tessik
