// Validation of decoded JSON documents against a JSON Schema.
#pragma once

#include "foundation/errors.h"
#include "foundation/jsonutils.h"

namespace bedrune {

// A JSON Schema document that is itself invalid.
BEDRUNE_DEFINE_ERROR(SchemaError, Error);

// True when `json_dict` conforms to the JSON Schema `schema_dict`, false when
// it violates it. A schema that declares "$schema" as draft 3 or draft 4 is
// applied in that version; any other schema as draft 7.
// Fails with AssertionError when either argument is null, and with
// SchemaError (carrying the validator's message) when the schema is invalid.
// Safe to call from any thread.
bool validate_swagger(const Json& json_dict, const Json& schema_dict);

}  // namespace bedrune
