// Types used as validators: conversions, not tests of a value's kind. A
// value passes when converting it succeeds; with coerce_ the converted value
// is the result. Each fails with ValueError naming the value.
//
//   text_type     every value; result: its display text
//   integer_type  integers; booleans (0, 1); finite numbers (cut toward zero);
//                 texts holding a decimal integer (surrounding blanks and a
//                 sign allowed). Fails for null, other texts, lists, maps,
//                 non-finite numbers, integers outside the 64-bit ranges,
//                 points in time and durations.
//   list_type     lists as they are; maps as the list of their keys; texts as
//                 the list of their characters (code points). Fails for
//                 null, numbers, booleans, points in time and durations.
//   map_type      maps as they are; lists whose elements are all two-element
//                 lists or two-character texts, as the map of those pairs (a
//                 later key replaces the value of an earlier one); the empty
//                 list and the empty text as the empty map. A key that is a
//                 list or map fails; other keys become their display text.
//                 Fails for every other value.
#pragma once

#include "foundation/validator/validator.h"

namespace bedrune {

namespace validator_detail {
ParamValue to_text(const ParamValue& value);
ParamValue to_integer(const ParamValue& value);
ParamValue to_list(const ParamValue& value);
ParamValue to_map(const ParamValue& value);
}  // namespace validator_detail

inline const Validator text_type{"text", &validator_detail::to_text};
inline const Validator integer_type{"integer", &validator_detail::to_integer};
inline const Validator list_type{"list", &validator_detail::to_list};
inline const Validator map_type{"map", &validator_detail::to_map};

}  // namespace bedrune
