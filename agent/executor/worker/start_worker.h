// The entry of velto-ex: start-up in its fixed order, then the run loop.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/executor/job_store.h"
#include "workflow/datasource/aqueue/queue.h"

namespace velto {

// The process's work, with `args` the arguments after the program name:
//  1. the command line (command_line.h): after -h/--help or --version
//     answers 0, after a usage error 2, without reading any setting;
//  2. the agent settings: the start-up .env reads, WORK_PATH, CONFIG;
//  3. load_config("velto-ex"), with, once logging is set up, a WARNING for
//     each ignored argument, and the start-up checks (startup_checks.h) before the back ends are
//     built;
//  4. the Worker (worker.h), then its run loop; answers 0 once it stopped.
// Errors of start-up and of the loop (after the loop logged them) reach the
// caller, which ends the process with status 1.
int start_worker(const std::vector<std::string>& args);

// Configures logging from the document of setting worker.log.config with log
// sub-type `context`, logs INFO "Starting Velto %s %s" (`context`, the host
// name), then builds the job store and the work queue from the settings.
// RuntimeError when a builder finds no back end for the configured type
// (after the builder's ERROR line); logging and back-end failures pass
// through.
std::pair<std::unique_ptr<JobStore>, std::unique_ptr<tessik::Queue>> load_config(
    const std::string& context);

}  // namespace velto
