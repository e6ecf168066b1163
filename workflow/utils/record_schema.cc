/*
 * Checks JSON records and partial updates against constant tables of keys and kinds. Each schema
 * pairs one table with a flag saying whether every key must be present. A check looks up each
 * member of the map in the table, tests its kind, and only then looks for missing keys; the first
 * failure ends it and comes back as text instead of an exception.
 */
#include "workflow/utils/record_schema.h"

#include <algorithm>

#include "foundation/validator/validators.h"

namespace tessik {
namespace {

using bedrune::Json;

constexpr SchemaField kWorkflowFields[] = {
    {"guid", FieldKind::kText},
    {"metadata", FieldKind::kMap},
    {"unmanaged_inputs", FieldKind::kList},
    {"version", FieldKind::kText},
    {"created", FieldKind::kDateTime},
    {"modified", FieldKind::kDateTime},
    {"status", FieldKind::kText},
};

constexpr SchemaField kJobspecFields[] = {
    {"inputs", FieldKind::kList},
    {"outputs", FieldKind::kList},
    {"command", FieldKind::kMapOrText},
    {"queues", FieldKind::kList},
    {"status", FieldKind::kList},
    {"reason", FieldKind::kText},
    {"metadata", FieldKind::kList},
    {"lease_timeout", FieldKind::kWholeNumber},
    {"workflow_guid", FieldKind::kNullOrText},
    {"lease_guid", FieldKind::kNullOrText},
    {"lease_expiry_time", FieldKind::kNullOrText},
    {"status_change_times", FieldKind::kList},
    {"guid", FieldKind::kText},
    {"version", FieldKind::kText},
};

constexpr SchemaField kWorkflowUpdateFields[] = {
    {"metadata", FieldKind::kMap},
    {"modified", FieldKind::kDateTime},
    {"status", FieldKind::kText},
};

// Lease fields are plain text here, though records also allow null: an update of {"lease_guid":
// null} is refused, while a full record with the same value passes.
constexpr SchemaField kJobspecUpdateFields[] = {
    {"workflow_guid", FieldKind::kText},
    {"status", FieldKind::kList},
    {"reason", FieldKind::kText},
    {"metadata", FieldKind::kList},
    {"lease_guid", FieldKind::kText},
    {"lease_expiry_time", FieldKind::kText},
    {"status_change_times", FieldKind::kList},
};

// Tests the stored JSON type without conversion, so for a whole number 300 passes but 300.0, true
// and "300" fail.
bool has_kind(const Json& value, FieldKind kind) {
  switch (kind) {
    case FieldKind::kText:
      return value.is_string();
    case FieldKind::kWholeNumber:
      return value.is_number_integer();
    case FieldKind::kList:
      return value.is_array();
    case FieldKind::kMap:
      return value.is_object();
    case FieldKind::kMapOrText:
      return value.is_object() || value.is_string();
    case FieldKind::kDateTime:
      return bedrune::parseable_datetime(bedrune::ParamValue(value));
    case FieldKind::kNullOrText:
      return value.is_null() || value.is_string();
  }
  // Reached only by a value outside the enum. A new kind needs a case here and in kind_name, or
  // every value of that kind is refused.
  return false;
}

const char* kind_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::kText:
      return "text";
    case FieldKind::kWholeNumber:
      return "a whole number";
    case FieldKind::kList:
      return "a list";
    case FieldKind::kMap:
      return "a map";
    case FieldKind::kMapOrText:
      return "a map or text";
    case FieldKind::kDateTime:
      return "a date-time";
    case FieldKind::kNullOrText:
      return "null or text";
  }
  return "?";
}

}  // namespace

// Members are checked before absences: {"guid": 5} against the workflow schema reports the wrong
// kind of "guid", not the missing "metadata".
std::optional<std::string> RecordSchema::check(const Json& record) const {
  if (!record.is_object()) return "not a map";
  for (const auto& member : record.items()) {
    const std::string& key = member.key();  // a plain reference: lambdas capture it
    const Json& value = member.value();
    auto field = std::find_if(fields.begin(), fields.end(),
                              [&](const SchemaField& f) { return f.key == key; });
    if (field == fields.end()) return "unknown key '" + key + "'";
    if (!has_kind(value, field->kind)) {
      return "key '" + key + "' must be " + kind_name(field->kind) + ", not " +
             bedrune::dumps(value);
    }
  }
  // Skipped for updates, so an empty map conforms to an update schema. For records, the table's
  // order decides which missing key is named.
  if (keys_required) {
    for (const SchemaField& field : fields) {
      if (!record.contains(field.key)) return "missing key '" + std::string(field.key) + "'";
    }
  }
  return std::nullopt;
}

// The spans only view the tables above, whose static storage keeps them valid for the whole run.
const RecordSchema WORKFLOW_SCHEMA{true, kWorkflowFields};
const RecordSchema JOBSPEC_SCHEMA{true, kJobspecFields};
const RecordSchema WORKFLOW_UPDATE_SCHEMA{false, kWorkflowUpdateFields};
const RecordSchema JOBSPEC_UPDATE_SCHEMA{false, kJobspecUpdateFields};

}  // namespace tessik
