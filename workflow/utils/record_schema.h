// The record schemas of the stores: which keys a workflow or jobspec record,
// or the map of fields one update changes, may hold and of which kind each
// value is. A map with a key the schema does not list is refused.
//
// The schemas are constants, safe to use from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/jsonutils.h"

namespace tessik {

enum class FieldKind {
  kText,         // a string
  kWholeNumber,  // an integer (not a boolean, not a fraction)
  kList,         // an array of any values
  kMap,          // an object
  kMapOrText,    // an object or a string
  kDateTime,     // a string in the canonical timestamp format
  kNullOrText,   // null or a string
};

struct SchemaField {
  std::string_view key;
  FieldKind kind;
};

struct RecordSchema {
  // Whether every listed key must be present (records) or any may be
  // absent (updates).
  bool keys_required;
  std::span<const SchemaField> fields;

  // Empty when `record` is a map that conforms; otherwise a description of
  // the first failure, such as "missing key 'status'".
  std::optional<std::string> check(const bedrune::Json& record) const;
};

// "guid", "metadata", "unmanaged_inputs", "version", "created", "modified",
// "status"; all required.
extern const RecordSchema WORKFLOW_SCHEMA;
// "inputs", "outputs", "command", "queues", "status", "reason", "metadata",
// "lease_timeout", "workflow_guid", "lease_guid", "lease_expiry_time",
// "status_change_times", "guid", "version"; all required.
extern const RecordSchema JOBSPEC_SCHEMA;
// "metadata", "modified", "status"; all optional.
extern const RecordSchema WORKFLOW_UPDATE_SCHEMA;
// "workflow_guid", "status", "reason", "metadata", "lease_guid",
// "lease_expiry_time", "status_change_times"; all optional, none null.
extern const RecordSchema JOBSPEC_UPDATE_SCHEMA;

}  // namespace tessik
