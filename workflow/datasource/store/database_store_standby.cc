// The stand-by DatabaseStore of a build without database support.
#ifndef VELTO_WITH_DATABASE

#include "foundation/errors.h"
#include "workflow/datasource/store/database_store.h"

namespace tessik::database_store_detail {

void unavailable() {
  throw bedrune::RuntimeError(
      "Database storage engine was unable to load. Ensure that libpqxx is installed.");
}

}  // namespace tessik::database_store_detail

#endif
