/*
 * Turns a null queue from the builder into an exception, so that subcommands can use the returned
 * queue without testing it.
 */
#include "apps/velto-jobs/work_queue.h"

#include "agent/executor/config.h"
#include "agent/util/builders.h"
#include "foundation/errors.h"

namespace velto_jobs {

std::unique_ptr<tessik::Queue> work_queue() {
  std::unique_ptr<tessik::Queue> queue = velto::builders::queue(velto::CONFIG());
  if (!queue) throw bedrune::RuntimeError("No work queue for the configured queue.type");
  return queue;
}

}  // namespace velto_jobs
