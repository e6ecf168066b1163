/*
 * Appends to a copy after an array check, since push_back would turn a null into a one-element
 * list.
 */
#include "workflow/utils/copy_append.h"

#include "foundation/errors.h"

namespace tessik {

bedrune::Json copy_append(const bedrune::Json& list, bedrune::Json item) {
  if (!list.is_array()) throw bedrune::ValueError("Not a list: " + bedrune::dumps(list));
  bedrune::Json copy = list;
  copy.push_back(std::move(item));
  return copy;
}

}  // namespace tessik
