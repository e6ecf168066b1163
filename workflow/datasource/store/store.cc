/*
 * Carries out the parts of a store that do not depend on the back end. Public operations that take
 * a record or filter check that it is a map and then hand over to the matching do_* virtual, while
 * the others forward directly. The record builders and the update stamp give back ends complete,
 * schema-checked records. WorkflowWindow and metadata_doesnt_match do the filtering and paging for
 * a listing, fed one record at a time.
 */
#include "workflow/datasource/store/store.h"

#include <fmt/printf.h>

#include <algorithm>

#include "foundation/errors.h"
#include "foundation/uuid.h"
#include "workflow/utils/copy_append.h"
#include "workflow/utils/kind_validators.h"
#include "workflow/utils/record_schema.h"

namespace tessik {
namespace {

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

// The text a metadata value is compared by.
std::string filter_text(const Json& value) {
  // Text is taken raw, because dumps would put quotes around it and a filter value of abc would
  // then not equal the stored abc.
  if (value.is_string()) return value.get<std::string>();
  // A stored true matches the filter text "True", not the JSON spelling "true".
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return bedrune::dumps(value);
}

// Record arguments are checked as maps, the way every argument check reports.
void check_map_argument(const Json& data) { check_argument(json_map, data); }

}  // namespace

// The filter is held by reference, so the caller's map must outlive the window. A temporary would
// be gone before the first offer().
WorkflowWindow::WorkflowWindow(const Json& filter, std::optional<std::size_t> limit,
                               std::size_t offset)
    : filter_(filter), limit_(limit), offset_(offset) {}

// A match raises the total even when it falls outside the window, so a back end must offer all its
// records, not stop once the page is full.
void WorkflowWindow::offer(Json workflow) {
  if (metadata_doesnt_match(workflow, filter_)) return;
  std::size_t n = ++page_.total;
  // With offset 2 and limit 3, matches 3 to 5 are kept (5 - 2 = 3), while match 6 gives 4 and only
  // counts. Testing n > offset_ first keeps the unsigned subtraction from wrapping, and
  // subtracting avoids an overflow of offset + limit. A limit of 0 keeps nothing but still counts.
  if (n > offset_ && (!limit_ || n - offset_ <= *limit_)) {
    page_.workflows.push_back(std::move(workflow));
  }
}

Store::Store(std::string base_name) : base_name_(std::move(base_name)) {}

Store::~Store() = default;

const ValidSorts& Store::valid_sorts() const {
  static const ValidSorts kNone;
  return kNone;
}

std::string Store::get_type() const {
  std::string_view type = store_type();
  if (type.empty()) {
    throw bedrune::NotImplementedError(
        "Subclasses must have either a get_type() method, or specify a store_type.");
  }
  return std::string(type);
}

std::string Store::str() const { return fmt::sprintf("Store(%s)/%s", get_type(), base_name_); }

// Fields are compared as whole text, with a leading "-" left on, so a descending sort passes only
// if the list contains that form too.
void Store::validate_sort(std::string_view datatype,
                          const std::vector<std::string>& sort_fields) const {
  const ValidSorts& sorts = valid_sorts();
  auto entry = sorts.find(datatype);
  if (entry == sorts.end() || entry->second.empty()) return;
  const std::vector<std::string>& allowed = entry->second;
  for (const std::string& field : sort_fields) {
    if (std::find(allowed.begin(), allowed.end(), field) == allowed.end()) {
      throw bedrune::NotImplementedError(fmt::sprintf(
          "Sorting by %s not allowed. Valid sort fields: %s", field, join(allowed, ", ")));
    }
  }
}

// Any "guid", "created" or "modified" already in the data is overwritten in the copy; the caller's
// map stays as it was.
Json Store::_create_workflow_dict(const Json& data, const std::optional<std::string>& guid) const {
  check_map_argument(data);
  // The clock is read once, so "created" and "modified" of a new record are identical.
  std::string now = bedrune::iso8601_utc(bedrune::utcnow());
  Json record = data;
  record["guid"] = guid ? *guid : bedrune::uuid1_hex();
  record["created"] = now;
  record["modified"] = now;
  // The check runs after the three fields are set, so the schema sees the record as it would be
  // stored. A result that holds a value is the failure text.
  if (auto failure = WORKFLOW_SCHEMA.check(record)) {
    throw bedrune::ValueError(
        fmt::sprintf("Invalid workflow data: %s (%s)", bedrune::dumps(record), *failure));
  }
  return record;
}

Json Store::_create_jobspec_dict(const std::optional<std::string>& workflow_guid, const Json& data,
                                 const std::optional<std::string>& guid) const {
  check_map_argument(data);
  Json record = data;
  record["guid"] = guid ? *guid : bedrune::uuid1_hex();
  // The argument wins over a "workflow_guid" inside the data, even when it is absent: the field
  // then becomes null.
  record["workflow_guid"] = workflow_guid ? Json(*workflow_guid) : Json(nullptr);
  if (auto failure = JOBSPEC_SCHEMA.check(record)) {
    throw bedrune::ValueError(
        fmt::sprintf("Invalid jobspec data: %s (%s)", bedrune::dumps(data), *failure));
  }
  return record;
}

// The stamp comes before the check, so a record that is refused still leaves the new "modified" in
// the caller's map.
void Store::stamp_and_check_workflow_update(Json& data) {
  data["modified"] = bedrune::iso8601_utc(bedrune::utcnow());
  if (auto failure = WORKFLOW_SCHEMA.check(data)) {
    throw bedrune::ValueError(
        fmt::sprintf("Invalid workflow data: %s (%s)", bedrune::dumps(data), *failure));
  }
}

void Store::update_jobspec_status(const std::string& jobspec_guid, const std::string& status,
                                  const std::string& reason) {
  Json record = get_jobspec(jobspec_guid);
  // The status and its time are appended in the same pass to keep both lists in step: one status
  // with one time becomes two with two.
  record["status"] = copy_append(record["status"], status);
  record["status_change_times"] =
      copy_append(record["status_change_times"], bedrune::iso8601_utc(bedrune::utcnow()));
  record["reason"] = reason;
  // Until this call the changes exist only in the local copy, so a failure further up leaves the
  // stored record alone.
  update_jobspec(jobspec_guid, record);
}

Json Store::get_workflow(const std::string& workflow_guid) {
  return do_get_workflow(workflow_guid);
}

WorkflowPage Store::get_workflows(const std::vector<std::string>& sort,
                                  std::optional<std::size_t> limit, std::size_t offset,
                                  const Json& filter) {
  // The sort fields are checked before the filter, so a call with both wrong reports the sort
  // field.
  validate_sort("workflows", sort);
  check_map_argument(filter);
  return do_get_workflows(sort, limit, offset, filter);
}

Json Store::get_jobspec(const std::string& jobspec_guid) { return do_get_jobspec(jobspec_guid); }

void Store::update_workflow(const std::string& workflow_guid, Json& data) {
  check_map_argument(data);
  do_update_workflow(workflow_guid, data);
}

void Store::update_jobspec(const std::string& jobspec_guid, const Json& data) {
  check_map_argument(data);
  do_update_jobspec(jobspec_guid, data);
}

std::string Store::create_new_workflow_from_data(const Json& data,
                                                 const std::optional<std::string>& guid_) {
  // The record builders repeat this check because they are public and can be reached without
  // passing through here.
  check_map_argument(data);
  return do_create_new_workflow_from_data(data, guid_);
}

std::string Store::create_new_jobspec_from_data(const std::optional<std::string>& workflow_guid,
                                                const Json& data,
                                                const std::optional<std::string>& guid_) {
  check_map_argument(data);
  return do_create_new_jobspec_from_data(workflow_guid, data, guid_);
}

std::string Store::lease_jobspec(const std::string& jobspec_guid, Timestamp expiration_to_set) {
  return do_lease_jobspec(jobspec_guid, expiration_to_set);
}

void Store::renew_lease_jobspec(const std::string& jobspec_guid, const std::string& lease_guid,
                                Timestamp expiration_to_set) {
  do_renew_lease_jobspec(jobspec_guid, lease_guid, expiration_to_set);
}

Json Store::unlease_jobspec(const std::string& jobspec_guid, const std::string& lease_guid) {
  return do_unlease_jobspec(jobspec_guid, lease_guid);
}

std::vector<std::string> Store::get_jobspec_ids_for_workflow(const std::string& workflow_guid) {
  return do_get_jobspec_ids_for_workflow(workflow_guid);
}

std::string Store::set_raw_data(const std::string& data) { return do_set_raw_data(data); }

void Store::set_raw_data_by_guid(const std::string& guid, const std::string& data, bool force) {
  do_set_raw_data_by_guid(guid, data, force);
}

std::string Store::get_raw_data(const std::string& guid) { return do_get_raw_data(guid); }

void Store::destroy() { do_destroy(); }

bool metadata_doesnt_match(const Json& workflow, const Json& filter) {
  // This test comes before the metadata lookup, so a workflow without metadata still passes an
  // empty filter.
  if (filter.empty()) return false;
  auto metadata = workflow.find("metadata");
  if (metadata == workflow.end() || !metadata->is_object()) return true;
  for (const auto& [key, wanted] : filter.items()) {
    auto value = metadata->find(key);
    // A filter value that is not text matches nothing: for a stored 3, the filter value "3" passes
    // and the number 3 does not. Every key has to match; the first that fails rejects the
    // workflow.
    if (value == metadata->end() || !wanted.is_string()) return true;
    if (filter_text(*value) != wanted.get_ref<const std::string&>()) return true;
  }
  return false;
}

// Hands the same pointer back so that the check can stand inside an expression; ownership does not
// change.
Store* is_store(Store* value) {
  if (value == nullptr) throw bedrune::ValueError("Not a store: null");
  return value;
}

}  // namespace tessik
