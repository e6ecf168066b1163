// velto-jobs db init: creates every database table that the configured back
// ends need, where it is missing.
//
//   queue.type PostgresQueue  the work queue's table <queue.name>_queue, the
//                             delay queue's table <queue.name>_delayqueue and
//                             the dead letters' <queue.name>_deadletter and
//                             <queue.name>_deliveries on the database of the
//                             queue settings
//   store.type PostgresStore  "workflow", "jobspec" and "raw" on the
//                             database of the store. settings
//   $VELTO_WF_STORE           "workflow", "jobspec" and "raw" on that
//                             database, when set and not empty
//
// Back ends of other types need no tables; with none of the above there is
// nothing to do. Tables that exist are left as they are, with their rows.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "foundation/config/config.h"

namespace velto_jobs {

// Adds the subcommand "db" with its subcommand "init" to `app`; answers the
// "init" subcommand, which is set when the command line chose it.
CLI::App* add_db_init(CLI::App& app);

// Creates the tables (see above) and answers one line per database, e.g.
// "jobs_queue, jobs_delayqueue, jobs_deadletter, jobs_deliveries:
// postgresql://velto:***@db/velto" (passwords
// left out), or "No database back end is configured; no tables to create.".
// The builders' failures pass unchanged (a database back end in a build
// without database support fails with RuntimeError); a database that cannot
// be reached fails with StorageFailure "Encountered DB error".
std::vector<std::string> db_init(const bedrune::Config& config);

}  // namespace velto_jobs
