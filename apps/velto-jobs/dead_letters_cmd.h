// velto-jobs dead list | requeue ID|--all | purge ID|--all, and velto-jobs
// stats: the dead letters beside the configured work queue, and counts of
// what the queues hold.
//
//   dead list     one line per dead letter, oldest first: the job id ("-"
//                 when the item named none), when it was set aside, the
//                 failed deliveries, the item's guid and the reason
//   dead requeue  puts the dead letters of ID (an item guid or a job id), or
//                 all, back on the work queue
//   dead purge    removes them for good
//   stats         waiting, held (file queues: processing files; database
//                 queues: rows in PROCESSING), delayed (pending retries of
//                 every worker id), dead, and the age of the oldest waiting
//                 item ("-" when none)
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace velto_jobs {

struct DeadCommand {
  CLI::App* list = nullptr;
  CLI::App* requeue = nullptr;
  CLI::App* purge = nullptr;
  CLI::App* stats = nullptr;
  std::string id;
  bool all = false;
};

// Adds "dead" with its subcommands, and "stats", to `app`; `command` must
// outlive the parse.
void add_dead_commands(CLI::App& app, DeadCommand& command);

// Whether the command line chose one of them.
bool chosen(const DeadCommand& command);

// Runs the chosen one, printing to standard output. RuntimeError "No dead
// letter %s" when requeue or purge finds none for ID; the back ends'
// failures pass unchanged.
void run(const DeadCommand& command);

}  // namespace velto_jobs
