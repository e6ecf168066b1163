/*
 * Resolves jobspec status names against the fixed list and refuses instances of the constants-only
 * class.
 */
#include "workflow/jobspec/status.h"

#include <string>

#include "foundation/errors.h"

namespace tessik {

std::string_view JobspecStatusMap::operator[](std::string_view name) const {
  for (std::string_view known : names) {
    // Returns the static constant, so the view outlives the caller's text.
    if (known == name) return known;
  }
  throw bedrune::ValueError("No such jobspec status: " + std::string(name));
}

WorkflowStatus::WorkflowStatus() { throw bedrune::RuntimeError("Use class constants"); }

}  // namespace tessik
