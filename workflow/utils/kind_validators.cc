/*
 * Tests an argument's JSON kind without converting it, and runs a single validator on a single
 * value through coerce_or_error.
 */
#include "workflow/utils/kind_validators.h"

#include "foundation/validator/coerce_or_error.h"

namespace tessik {
namespace kind_validator_detail {

bedrune::ParamValue check_map(const bedrune::ParamValue& value) {
  // The pointer test comes first because the kind test dereferences it.
  if (value.json() == nullptr || !value.json()->is_object()) {
    throw bedrune::ValueError("Not a map: " + value.display());
  }
  return value;
}

bedrune::ParamValue check_list(const bedrune::ParamValue& value) {
  if (value.json() == nullptr || !value.json()->is_array()) {
    throw bedrune::ValueError("Not a list: " + value.display());
  }
  return value;
}

}  // namespace kind_validator_detail

void check_argument(const bedrune::Validator& validator, const bedrune::ParamValue& value) {
  // Nothing is returned, so a rejection reaches the caller only as an exception.
  bedrune::coerce_or_error({validator}).check({value});
}

}  // namespace tessik
