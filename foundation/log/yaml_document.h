// Reading YAML documents as plain data (maps, lists, texts, numbers,
// booleans, nulls), with the scalar typing of the common YAML 1.1 readers:
// unquoted true/false/yes/no/on/off (any of the three letter cases) are
// booleans; ~, null and the empty value are null; decimal, 0x, 0 (octal)
// and 0b integers, with "_" separators, are integers (a text when outside 64
// bits); numbers with a "." (exponent with sign: 1.5e+3) and .inf/.nan are
// floating; every other scalar, and every quoted one, is a text. Map keys are
// their scalar text; a repeated key keeps its first place and its last value.
//
// Stateless; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "foundation/jsonutils.h"

namespace bedrune::log {

// The data of the single YAML document in `text`; an empty document is null.
// ValueError naming `source`, the line and the column for a syntax error, a
// tag other than the standard scalar, list and map tags, or a key that is not
// a scalar.
Json load_yaml_document(std::string_view text, const std::string& source = "<string>");

}  // namespace bedrune::log
