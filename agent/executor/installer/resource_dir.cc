/*
 * Asks bedrune::share_dir for the velto resource directory at each call.
 */
#include "agent/executor/installer/resource_dir.h"

#include "foundation/resources.h"

namespace velto {

std::string resource_dir() {
  return bedrune::share_dir("velto");
}

}  // namespace velto
