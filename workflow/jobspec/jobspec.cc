/*
 * Holds one jobspec in memory and keeps it in step with its record in a Store. An object is built
 * from plain values or by load_from_record_id, and as_dict turns it back into the record that save
 * writes. Status and lease operations go to the store first and change the object's own fields
 * after the store has succeeded, except that a status change on an unsaved jobspec stays in
 * memory. A jobspec may be built without a store, but operations that need one then fail.
 */
#include "workflow/jobspec/jobspec.h"

#include <fmt/printf.h>

#include <chrono>

#include "foundation/errors.h"
#include "foundation/log/logger.h"
#include "foundation/uuid.h"
#include "foundation/validator/type_validators.h"
#include "workflow/utils/kind_validators.h"

namespace tessik {
namespace {

using bedrune::ValueError;

bedrune::log::Logger& logger() { return bedrune::log::getLogger("tessik.jobspec"); }

// Uses the same text form as the store's own status updates, so times added here and there can
// share one list.
std::string now_text() { return bedrune::iso8601_utc(bedrune::utcnow()); }

// A list argument: null or a JSON array.
void check_optional_list(const Json& value) {
  // Null is let through because the constructor replaces it with a default.
  static const bedrune::Validator kNullOrList = bedrune::alternatives({nullptr, json_list});
  check_argument(kNullOrList, value);
}

// A missing key is an error, while a key holding null is returned as null. The reference points
// into the record and is valid only as long as the record is.
const Json& record_field(const Json& record, const char* key) {
  auto hit = record.find(key);
  if (hit == record.end()) {
    throw ValueError(
        fmt::sprintf("Invalid jobspec record, no %s: %s", key, bedrune::dumps(record)));
  }
  return *hit;
}

// A null-or-text field value.
std::optional<std::string> text_or_null(const Json& value, const char* key) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    throw ValueError(
        fmt::sprintf("Invalid jobspec record, %s is not text: %s", key, bedrune::dumps(value)));
  }
  return value.get<std::string>();
}

std::optional<std::string> record_text(const Json& record, const char* key) {
  return text_or_null(record_field(record, key), key);
}

}  // namespace

JobSpec::JobSpec(Store* store_implementation, Json inputs, Json outputs, const Json& command,
                 JobSpecOptions options)
    : store_implementation_(store_implementation),
      lease_timeout_(options.lease_timeout),
      workflow_guid_(std::move(options.workflow_guid)),
      lease_guid_(std::move(options.lease_guid)),
      lease_expiry_time_(options.lease_expiry_time) {
  // All four lists are checked before any of them is moved into the object. Inputs and outputs
  // have no default, so for them null is refused below.
  for (const Json* list :
       {&options.queues, &options.status, &options.metadata, &options.status_change_times}) {
    check_optional_list(*list);
  }
  if (!inputs.is_array() || !outputs.is_array()) {
    throw ValueError("inputs and outputs must be lists or tuples");
  }
  // A map is held as JSON text and a string as it is, so the object keeps one form and command()
  // has to tell them apart again.
  if (command.is_object()) {
    _private_command = bedrune::pretty_json_str(command);
  } else if (command.is_string()) {
    _private_command = command.get<std::string>();
  } else {
    throw ValueError("command must be a string or a dict");
  }
  inputs_ = std::move(inputs);
  outputs_ = std::move(outputs);
  // Only null selects the default; an empty list given by the caller stays empty.
  queues_ = options.queues.is_null() ? Json::array() : std::move(options.queues);
  set_status_fields(std::move(options.status), std::move(options.reason),
                    std::move(options.status_change_times));
  metadata_ = options.metadata.is_null() ? Json::array() : std::move(options.metadata);
  guid_ = options.guid ? std::move(*options.guid) : bedrune::uuid1_hex();
}

// Shared by the constructor and the reload from the store, so both fill gaps alike. With status
// and times both null, each list gets one entry, which keeps them the same length. A missing
// reason becomes empty text, so as_dict does not write null for it.
void JobSpec::set_status_fields(Json status, std::optional<std::string> reason,
                                Json status_change_times) {
  status_ = status.is_null() ? Json::array({JOBSPEC_STATUS.queued}) : std::move(status);
  reason_ = reason ? std::move(*reason) : "";
  status_change_times_ =
      status_change_times.is_null() ? Json::array({now_text()}) : std::move(status_change_times);
}

JobSpec JobSpec::load_from_record_id(const std::string& guid, Store* store_implementation) {
  Store* store = is_store(store_implementation);
  Json record = store->get_jobspec(guid);
  std::optional<Timestamp> expiry;
  // Null means no lease expiry. Text that is present must parse as a canonical timestamp,
  // otherwise the load fails instead of dropping the expiry.
  if (std::optional<std::string> text = record_text(record, "lease_expiry_time")) {
    expiry = bedrune::parse_canonical_timestamp(*text);
    if (!expiry) {
      throw ValueError(fmt::sprintf("time data '%s' does not match format '%s'", *text,
                                    bedrune::CANONICAL_TIMESTRING_FORMAT));
    }
  }
  // The value returned by the validation, not the raw field, is what becomes the lease timeout
  // below.
  bedrune::ParamValue timeout = bedrune::validate(
      bedrune::integer_type, bedrune::ParamValue(record_field(record, "lease_timeout")), true);
  // The guid is taken from the record, not from the argument, and a null there would make the
  // constructor draw a new one. The command arrives as the text as_dict wrote and is kept
  // unchanged.
  return JobSpec(store, record_field(record, "inputs"), record_field(record, "outputs"),
                 record_field(record, "command"),
                 {
                     .status = record_field(record, "status"),
                     .reason = record_text(record, "reason"),
                     .metadata = record_field(record, "metadata"),
                     .queues = record_field(record, "queues"),
                     .lease_timeout = timeout.json()->get<int64_t>(),
                     .workflow_guid = record_text(record, "workflow_guid"),
                     .lease_guid = record_text(record, "lease_guid"),
                     .lease_expiry_time = expiry,
                     .status_change_times = record_field(record, "status_change_times"),
                     .guid = record_text(record, "guid"),
                 });
}

Json JobSpec::command() const {
  // The first character alone decides: text starting with "{" is parsed, even if it was given as a
  // string, and anything else is returned as text.
  if (_private_command.starts_with("{")) return bedrune::loads(_private_command);
  return _private_command;
}

// Callers fetch the store as their first step, so a jobspec without one fails before any field has
// changed.
Store& JobSpec::store() const {
  if (store_implementation_ == nullptr) {
    throw bedrune::RuntimeError(fmt::sprintf("Jobspec %s has no store", guid_));
  }
  return *store_implementation_;
}

// Refreshes status, reason and change times only; metadata, queues and lease fields keep their
// local values.
void JobSpec::load_status_fields_from_store() {
  Store& source = store();
  logger().info("load_status_fields_from_store called for jobspec %s", guid_);
  Json record = source.get_jobspec(guid_);
  // Unlike record_field, value() turns a missing key into null, which set_status_fields then
  // replaces with its default.
  Json status = record.value("status", Json());
  Json status_change_times = record.value("status_change_times", Json());
  check_optional_list(status);
  check_optional_list(status_change_times);
  set_status_fields(std::move(status), text_or_null(record.value("reason", Json()), "reason"),
                    std::move(status_change_times));
}

std::string JobSpec::get_status() const {
  // back() must not be called on an empty list, so this guard has to come first. The last entry is
  // the current status.
  if (status_.empty()) throw ValueError(fmt::sprintf("Jobspec %s has no status", guid_));
  const Json& last = status_.back();
  return last.is_string() ? last.get<std::string>() : bedrune::dumps(last);
}

Json JobSpec::as_dict() const {
  Json record = Json::object();
  record["inputs"] = inputs_;
  record["outputs"] = outputs_;
  record["command"] = _private_command;
  record["queues"] = queues_;
  record["status"] = status_;
  record["reason"] = reason_;
  record["metadata"] = metadata_;
  record["lease_timeout"] = lease_timeout_;
  // Absent values are written as null, not left out, because load_from_record_id rejects a record
  // that lacks one of these keys.
  record["workflow_guid"] = workflow_guid_ ? Json(*workflow_guid_) : Json();
  record["lease_guid"] = lease_guid_ ? Json(*lease_guid_) : Json();
  record["lease_expiry_time"] =
      lease_expiry_time_ ? Json(bedrune::iso8601_utc(*lease_expiry_time_)) : Json();
  record["status_change_times"] = status_change_times_;
  record["guid"] = guid_;
  record["version"] = JOBSPEC_DATA_VERSION;
  return record;
}

void JobSpec::set_status(const std::string& status, const std::string& reason) {
  Store& target = store();
  try {
    // Called only to learn whether the jobspec is stored; the record itself is dropped. ValueError
    // means it is not, and the change then waits in memory for save().
    target.get_jobspec(guid_);
  } catch (const ValueError&) {
    status_.push_back(status);
    reason_ = reason;
    status_change_times_.push_back(now_text());
    return;
  }
  target.update_jobspec_status(guid_, status, reason);
  // The store appended to its own record with its own time, so reading it back replaces the local
  // lists, including local status changes that were never saved.
  load_status_fields_from_store();
}

void JobSpec::add_metadata(Json entry) { metadata_.push_back(std::move(entry)); }

void JobSpec::save() {
  Store& target = store();
  Json record = as_dict();
  // The flag moves the write out of the try block. Otherwise a ValueError for an invalid record
  // would be taken for a jobspec that is not stored.
  bool stored = true;
  try {
    target.get_jobspec(guid_);
  } catch (const ValueError&) {
    stored = false;
  }
  if (stored) {
    // This replaces the complete record, so stored status entries and lease fields that this
    // object has not loaded are overwritten.
    target.update_jobspec(guid_, record);
  } else {
    target.create_new_jobspec_from_data(workflow_guid_, record, guid_);
  }
}

void JobSpec::lease() {
  Store& target = store();
  // One expiry is computed and used for both the store and the object. The fields are set after
  // the store call, so a refused lease leaves the earlier values in place.
  Timestamp expiry = bedrune::utcnow() + std::chrono::seconds(lease_timeout_);
  lease_guid_ = target.lease_jobspec(guid_, expiry);
  lease_expiry_time_ = expiry;
}

void JobSpec::renew_lease() {
  Store& target = store();
  // The new expiry counts from now, not from the old expiry: with a timeout of 60, a renewal 50
  // seconds into the lease ends it at 110 seconds, not 120.
  Timestamp expiry = bedrune::utcnow() + std::chrono::seconds(lease_timeout_);
  // A missing lease guid is not caught here, unlike in unlease(); the store's own check has to
  // answer.
  target.renew_lease_jobspec(guid_, lease_guid_.value_or(""), expiry);
  lease_expiry_time_ = expiry;
}

Json JobSpec::unlease() {
  Store& target = store();
  if (!lease_guid_) {
    throw bedrune::IOError(fmt::sprintf("You can't unlease a null lease guid, jobspec %s", guid_));
  }
  Json result;
  try {
    result = target.unlease_jobspec(guid_, *lease_guid_);
  } catch (const bedrune::IOError&) {
    logger().info("Unable to unlease %s; probably invalid lease guid (%s)", guid_, *lease_guid_);
    // Rethrowing skips the resets below, so the object keeps its lease fields whenever the store
    // did not release the lease.
    throw;
  }
  lease_expiry_time_.reset();
  lease_guid_.reset();
  return result;
}

bool JobSpec::lease_is_old() const {
  if (!lease_expiry_time_) {
    throw ValueError("Can't validly check lease expiry for non existent lease");
  }
  // Compares the local copy of the expiry with the clock, without asking the store. At the exact
  // moment of expiry the lease does not yet count as old.
  return bedrune::utcnow() > *lease_expiry_time_;
}

// Each input is taken as the guid of a raw data element and read in full just to see that it
// exists. The first missing or non-text input ends the walk with false; an empty list gives true.
bool JobSpec::inputs_satisfied() const {
  Store& source = store();
  for (const Json& input : inputs_) {
    if (!input.is_string()) return false;
    try {
      source.get_raw_data(input.get<std::string>());
    } catch (const ValueError&) {
      return false;
    }
  }
  return true;
}

// Goes through get_status(), so it throws ValueError when the status list is empty.
std::string JobSpec::str() const {
  return fmt::sprintf("%s: (%s) -> (%s) [%s]", guid_, bedrune::dumps(inputs_),
                      bedrune::dumps(outputs_), get_status());
}

}  // namespace tessik
