// The data operations of the database store on the "workflow", "jobspec" and
// "raw" tables (see tables.h).
//
// Every operation checks its arguments first (records against the schemas
// of record_schema.h: ValueError before any database work), then runs under
// standard_session_semantics on the database `db_url` (get_db_url() when
// absent) and commits its own changes before it answers. Besides the
// failures named below, every operation fails with
//   StorageFailure "Encountered DB error"  the database cannot be reached or
//                                          a row lock is not obtainable;
//                                          cause: the OperationalError
//   UnsupportedData                        a value unfit for its column
//                                          (text too long, ...), with the
//                                          database's text
// and passes other database errors (errors.h) unchanged. Nothing of a failed
// operation is committed.
//
// Records: a workflow record holds "guid", "metadata", "unmanaged_inputs",
// "version", "created", "modified" (canonical timestamp text) and "status";
// a jobspec record "guid", "inputs", "outputs", "command", "queues",
// "status", "status_change_times", "reason", "metadata", "lease_timeout",
// "workflow_guid", "lease_guid", "lease_expiry_time" (canonical timestamp
// text or null) and "version". Giving a jobspec a status appends the status
// to "status" and the current UTC time to "status_change_times" and sets
// "reason".
//
// Row locks: update_workflow and the three lease operations lock their row
// without waiting; cancel_workflow, update_jobspec_status and
// update_jobspec wait for their locks, bounded only by the connection's
// lock_timeout option (none: no bound).
//
// Thread safety: every operation may be called from any thread; each uses a
// session of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/jsonutils.h"
#include "foundation/timeutils.h"
#include "workflow/datasource/db/tables.h"

namespace tessik::db {

using bedrune::Json;
using bedrune::Timestamp;

// ---- Workflows ----

// Inserts the workflow record (WORKFLOW_SCHEMA) and answers its guid.
// ValueError "Invalid workflow data: %s (%s)" for a record the schema
// refuses; IntegrityError when the guid is taken.
std::string create_workflow(const Json& record, const OptionalUrl& db_url = std::nullopt);

// Locks the row without waiting and writes the fields of `record` that
// differ from it (see update_record in columns.h; only "metadata",
// "modified" and "status" may differ), answering the row's modified as
// canonical text (unchanged when nothing differed). ValueError "No such
// workflow: %s"; ValueError "Workflow update is invalid (diffs): %s (%s)".
std::string update_workflow(const std::string& guid, const Json& record,
                            const OptionalUrl& db_url = std::nullopt);

// Locks every jobspec row of the workflow, waiting, and clears their leases;
// gives the status "cancelled" with `reason` to every one whose current
// status is "running" or "finalizing", or, when there is none, to the first
// (in the order the database returns them) whose current status is
// "queued". The workflow row is not changed.
void cancel_workflow(const std::string& workflow_guid, const std::string& reason,
                     const OptionalUrl& db_url = std::nullopt);

// The workflow record. ValueError "No such workflow: %s".
Json get_workflow(const std::string& guid, const OptionalUrl& db_url = std::nullopt);

// (total matching, the matching records from `offset` on, at most `limit`).
// Filter entries, all of which must hold: "status" equals the value;
// "created_start"/"modified_start" at or after, "created_end"/
// "modified_end" before the value read as "%Y-%m-%dT%H:%M:%S" (any key
// beginning with "created_" or "modified_" must have a value of that form,
// else ValueError; other such keys add no condition); any other key: the
// member of that name of "metadata", as text, equals the value. A value that
// is not text matches nothing (but for the time keys). Sort names order the
// rows in turn, the first deciding first; "-" in front means descending,
// and the rest must be a column of the workflow table (guid, meta,
// unmanaged_inputs, version, created, modified, status), else ValueError
// "Cannot sort workflows by %s: not a column of workflow (%s)".
std::pair<std::size_t, std::vector<Json>> get_workflows(
    const Json& filters, const std::vector<std::string>& sort = {},
    std::optional<std::size_t> limit = std::nullopt, std::size_t offset = 0,
    const OptionalUrl& db_url = std::nullopt);

// The guids of the workflow's jobspecs, in the order the database returns
// them. ValueError "No workflow found for %s".
std::vector<std::string> get_jobspec_ids_for_workflow(const std::string& workflow_guid,
                                                      const OptionalUrl& db_url = std::nullopt);

// ---- Jobspecs ----

// Inserts the jobspec record (JOBSPEC_SCHEMA) and answers its guid.
// ValueError "Invalid jobspec data: %s (%s)"; IntegrityError when the guid
// is taken or the workflow does not exist.
std::string create_jobspec(const Json& record, const OptionalUrl& db_url = std::nullopt);

// Locks the row, waiting, and gives it the status. ValueError "No such
// jobspec: %s".
void update_jobspec_status(const std::string& guid, const std::string& status,
                           const std::string& reason, const OptionalUrl& db_url = std::nullopt);

// Locks the row, waiting, and writes the fields of `record` that differ, as
// update_workflow does, leaving "status", "status_change_times" and
// "reason" to update_jobspec_status (only "workflow_guid", "metadata",
// "lease_guid" and "lease_expiry_time" may differ). ValueError "No such
// jobspec: %s"; ValueError "Jobspec update is invalid (diffs): %s (%s)".
void update_jobspec(const std::string& guid, const Json& record,
                    const OptionalUrl& db_url = std::nullopt);

// The jobspec record. ValueError "No such jobspec: %s".
Json get_jobspec(const std::string& guid, const OptionalUrl& db_url = std::nullopt);

// ---- Leases ----

// Gives the jobspec a new lease until `expiry` and answers its guid; a lease
// whose expiry has passed is taken over. ValueError "Failed to acquire lease
// for jobspec %s: already in lease process" when the row cannot be locked
// (above all: another transaction holds it; the database error is the
// cause); ValueError "Failed to acquire lease for jobspec %s: no jobspec
// found"; IOError "Failed to acquire lease for jobspec %s: already leased
// (%s - %s)." (the lease guid, its expiry as "YYYY-MM-DD HH:MM:SS[.ffffff]")
// while the current lease is valid.
std::string lease_jobspec(const std::string& guid, Timestamp expiry,
                          const OptionalUrl& db_url = std::nullopt);

// Moves the expiry of the lease `lease_guid`, expired or not. ValueError
// "Failed to rewnew lease for jobspec %s (%s): already in lease process";
// ValueError "Failed to renew lease for jobspec %s: no jobspec found";
// IOError "Failed to renew lease for jobspec %s: has no lease to renew.";
// ValueError "jobspec %s lease guids don't match: %s, %s" (the given, the
// held lease guid).
void renew_lease_jobspec(const std::string& guid, const std::string& lease_guid, Timestamp expiry,
                         const OptionalUrl& db_url = std::nullopt);

// Removes the lease `lease_guid` (the matching guid is always needed).
// ValueError "Failed to delete lease for jobspec %s (%s): already in lease
// process"; ValueError "Failed to delete lease for jobspec %s: no jobspec
// found"; IOError "jobspec %s has no existing lease"; ValueError "jobspec %s
// lease guids don't match: %s, %s".
void unlease_jobspec(const std::string& guid, const std::string& lease_guid,
                     const OptionalUrl& db_url = std::nullopt);

// ---- Raw data ----

// Stores `data` under a new guid and answers it.
std::string db_set_raw_data(const std::string& data, const OptionalUrl& db_url = std::nullopt);

// Makes `data` the text of the element `guid` in one statement; with
// `force` the element is created when missing. ValueError "Raw item not
// found for guid %s" when it is missing and `force` is false.
void db_set_raw_data_by_guid(const std::string& guid, const std::string& data, bool force = false,
                             const OptionalUrl& db_url = std::nullopt);

// The element's text. ValueError "Raw item not found for guid %s".
std::string db_get_raw_data(const std::string& guid, const OptionalUrl& db_url = std::nullopt);

}  // namespace tessik::db
