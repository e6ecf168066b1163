// The stand-by DatabaseStore of a build without database support.
#ifndef VELTO_WITH_DATABASE

#include <fmt/printf.h>

#include "foundation/errors.h"
#include "workflow/datasource/aqueue/database_queue.h"
#include "workflow/datasource/store/database_store.h"

namespace tessik::database_store_detail {

void unavailable() {
  throw bedrune::RuntimeError(fmt::sprintf(
      "Database storage engine was unable to load. Ensure that %s is installed.", SQL_TOOLKIT));
}

}  // namespace tessik::database_store_detail

#endif
