/*
 * Forwards store operations to the database functions, handing each the URL that was checked and
 * saved at construction. That URL is the only state this class adds, so no connection or cached
 * row is kept between calls. Most methods are plain calls; creation first builds the full record
 * with the inherited helpers, a workflow update writes the resulting time back into the caller's
 * data, and the jobspec listing translates errors.
 */
#include <fmt/printf.h>

#include "foundation/errors.h"
#include "foundation/validator/coerce_or_error.h"
#include "foundation/validator/type_validators.h"
#include "foundation/validator/validators.h"
#include "workflow/datasource/db/store_operations.h"
#include "workflow/datasource/store/database_store.h"

namespace tessik {
namespace {

// Runs inside the constructor's initialiser list, so a refused URL throws before the store object
// exists.
std::string checked_url(const std::string& base_name, const std::string& db_url) {
  // Position 0 is the store itself.
  static const bedrune::ArgumentCheck check =
      bedrune::coerce_or_error({nullptr, bedrune::text_type, bedrune::url});
  check.check({nullptr, bedrune::ParamValue(base_name), bedrune::ParamValue(db_url)});
  return db_url;
}

}  // namespace

// `base_name` is copied into the base, not moved, because the base is initialised first and
// checked_url still reads the name afterwards.
DatabaseStore::DatabaseStore(std::string base_name, std::string db_url)
    : Store(base_name), db_url_(checked_url(base_name, db_url)) {}

// This replaces the public method as a whole rather than a do_ step, so whatever the base version
// does around an update does not run here.
void DatabaseStore::update_jobspec_status(const std::string& jobspec_guid,
                                          const std::string& status, const std::string& reason) {
  db::update_jobspec_status(jobspec_guid, status, reason, db_url_);
}

void DatabaseStore::cancel_workflow(const std::string& workflow_guid, const std::string& reason) {
  db::cancel_workflow(workflow_guid, reason, db_url_);
}

Json DatabaseStore::do_get_workflow(const std::string& workflow_guid) {
  return db::get_workflow(workflow_guid, db_url_);
}

WorkflowPage DatabaseStore::do_get_workflows(const std::vector<std::string>& sort,
                                             std::optional<std::size_t> limit, std::size_t offset,
                                             const Json& filter) {
  // The filter comes first in the database function but last in this method.
  auto [total, workflows] = db::get_workflows(filter, sort, limit, offset, db_url_);
  return WorkflowPage{total, std::move(workflows)};
}

Json DatabaseStore::do_get_jobspec(const std::string& jobspec_guid) {
  return db::get_jobspec(jobspec_guid, db_url_);
}

void DatabaseStore::do_update_workflow(const std::string& workflow_guid, Json& data) {
  // The right side is evaluated first, so a failed update throws before `data` is touched. On
  // success the caller's record carries the row's modification time.
  data["modified"] = db::update_workflow(workflow_guid, data, db_url_);
}

void DatabaseStore::do_update_jobspec(const std::string& jobspec_guid, const Json& data) {
  db::update_jobspec(jobspec_guid, data, db_url_);
}

std::string DatabaseStore::do_create_new_workflow_from_data(
    const Json& data, const std::optional<std::string>& guid) {
  return db::create_workflow(_create_workflow_dict(data, guid), db_url_);
}

std::string DatabaseStore::do_create_new_jobspec_from_data(
    const std::optional<std::string>& workflow_guid, const Json& data,
    const std::optional<std::string>& guid) {
  return db::create_jobspec(_create_jobspec_dict(workflow_guid, data, guid), db_url_);
}

std::string DatabaseStore::do_lease_jobspec(const std::string& jobspec_guid,
                                            Timestamp expiration_to_set) {
  return db::lease_jobspec(jobspec_guid, expiration_to_set, db_url_);
}

void DatabaseStore::do_renew_lease_jobspec(const std::string& jobspec_guid,
                                           const std::string& lease_guid,
                                           Timestamp expiration_to_set) {
  db::renew_lease_jobspec(jobspec_guid, lease_guid, expiration_to_set, db_url_);
}

Json DatabaseStore::do_unlease_jobspec(const std::string& jobspec_guid,
                                       const std::string& lease_guid) {
  db::unlease_jobspec(jobspec_guid, lease_guid, db_url_);
  // The database call yields nothing to pass on, so the result is JSON null, as in the file store.
  return nullptr;
}

std::vector<std::string> DatabaseStore::do_get_jobspec_ids_for_workflow(
    const std::string& workflow_guid) {
  try {
    return db::get_jobspec_ids_for_workflow(workflow_guid, db_url_);
  } catch (const bedrune::ValueError&) {
    // A missing workflow must stay a ValueError. This handler has to come before the general one,
    // which would otherwise turn it into an IOError.
    throw;
  } catch (const std::exception& e) {
    // The message names the store through str(), not the workflow guid, and the original exception
    // is passed along as the cause.
    throw bedrune::IOError(fmt::sprintf("Failed to get jobspecs for %s (%s)", str(), e.what()),
                           std::current_exception());
  }
}

std::string DatabaseStore::do_set_raw_data(const std::string& data) {
  return db::db_set_raw_data(data, db_url_);
}

void DatabaseStore::do_set_raw_data_by_guid(const std::string& guid, const std::string& data,
                                            bool force) {
  db::db_set_raw_data_by_guid(guid, data, force, db_url_);
}

std::string DatabaseStore::do_get_raw_data(const std::string& guid) {
  return db::db_get_raw_data(guid, db_url_);
}

void DatabaseStore::do_destroy() { db::drop_store_tables(db_url_); }

}  // namespace tessik
