// The work queue of the settings, for the subcommands of velto-jobs.
#pragma once

#include <memory>

#include "workflow/datasource/aqueue/queue.h"

namespace velto_jobs {

// The work queue that queue.type and its settings name; RuntimeError when
// the builder finds none (its ERROR line is logged), the builder's failures
// otherwise.
std::unique_ptr<tessik::Queue> work_queue();

}  // namespace velto_jobs
