// Validators that accept a JSON value of exactly one kind, for record
// arguments whose kind is known only at run time. Unlike the conversions of
// type_validators.h they never take a text or a list of pairs for a list or
// a map. Each fails with ValueError "Not a map: %s" / "Not a list: %s".
#pragma once

#include "foundation/validator/validator.h"

namespace tessik {

namespace kind_validator_detail {
bedrune::ParamValue check_map(const bedrune::ParamValue& value);
bedrune::ParamValue check_list(const bedrune::ParamValue& value);
}  // namespace kind_validator_detail

inline const bedrune::Validator json_map{"map", &kind_validator_detail::check_map};
inline const bedrune::Validator json_list{"list", &kind_validator_detail::check_list};

// Checks one argument the way coerce_or_error does: ValueError "Failed to
// validate: %s, %s" when `validator` rejects `value`.
void check_argument(const bedrune::Validator& validator, const bedrune::ParamValue& value);

}  // namespace tessik
