// copy_append: a list extended by one element, leaving the original alone.
#pragma once

#include "foundation/jsonutils.h"

namespace tessik {

// A new list holding the elements of `list` followed by `item`; `list` is not
// changed. ValueError when `list` is not a JSON array.
bedrune::Json copy_append(const bedrune::Json& list, bedrune::Json item);

}  // namespace tessik
