// The JSON codec of the system's records.
//
// Json keeps object members in insertion order. A date-time inside a Json
// value is its canonical timestamp text (see timeutils.h); reading a text
// back as a date-time and writing it again is the identity, so the reader
// keeps texts as texts and as_datetime() reads a member as a date-time.
//
// The writers produce exactly the bytes of Python's
//   json.dumps(v, separators=(",", ":"))                  -- dumps
//   json.dumps(v, sort_keys=True, separators=(",", ":"))  -- pretty_json_str
// with ensure_ascii: no whitespace, every character outside ASCII (and DEL)
// as a lower-case \uXXXX escape (surrogate pairs beyond the first plane),
// control characters escaped, the solidus not; floats in their shortest
// round-trip text ("1.0", "1e+16", "5e-324"), non-finite ones as NaN,
// Infinity, -Infinity. The reader accepts exactly what Python's json.loads
// accepts, with the exceptions documented at loads().
//
// All functions are stateless and safe to call from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/timeutils.h"

namespace bedrune {

using Json = nlohmann::ordered_json;

// Objects and arrays may nest at most this deep, in reading and writing.
inline constexpr int MAX_JSON_DEPTH = 1000;

// Compact JSON text of `value`, members in their order. TypeError when
// `value` holds a text that is not valid UTF-8 or a binary value; ValueError
// when it nests deeper than MAX_JSON_DEPTH. Nothing is returned on failure.
std::string dumps(const Json& value);

// As dumps(), with the members of every object sorted by name in ascending
// code-point order: the form of every stored workflow, jobspec and queue item.
std::string pretty_json_str(const Json& value);

// The value that a JSON text denotes. Accepts what json.loads accepts
// (including NaN, Infinity, -Infinity; a repeated member name keeps its first
// position and its last value). Fails with ValueError for anything else, the
// message naming the problem and its place as json.loads does, e.g.
// "Expecting ',' delimiter: line 1 column 7 (char 6)" (char counts code
// points). Where json.loads would accept, these also fail with ValueError:
// a text that is not valid UTF-8, a \u escape of a lone surrogate, an
// integer outside the signed and unsigned 64-bit ranges, nesting deeper than
// MAX_JSON_DEPTH.
Json loads(std::string_view text);

// False for false, null, zero, an empty text, an empty list and an empty map;
// true for every other value (NaN included).
bool is_truthy(const Json& value);

// The date-time that `value` denotes when it is a text in the canonical form
// (parse_canonical_timestamp); nullopt for any other value.
std::optional<Timestamp> as_datetime(const Json& value);

}  // namespace bedrune
