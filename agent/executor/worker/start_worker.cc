/*
 * Takes the worker from its command line to its run loop. Arguments are parsed first, then the
 * environment is loaded, logging is configured, the startup checks run, and only then are the
 * store and queue built and handed to the Worker. load_config() offers just the logging and
 * back-end steps to callers that need no worker.
 */
#include "agent/executor/worker/start_worker.h"

#include <unistd.h>

#include <iostream>

#include "agent/executor/config.h"
#include "agent/executor/worker/command_line.h"
#include "agent/executor/worker/startup_checks.h"
#include "agent/executor/worker/worker.h"
#include "agent/log/init_logging.h"
#include "agent/settings/startup_env.h"
#include "agent/util/builders.h"
#include "foundation/errors.h"
#include "foundation/log/logger.h"

namespace velto {
namespace {

bedrune::log::Logger& logger() { return bedrune::log::getLogger("velto.executor.worker.worker"); }

std::string host_name() {
  // The buffer is zeroed and one byte is withheld from the call, so the name stays terminated even
  // when it is cut short.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

// Configures logging and writes the start line.
void start_logging(const std::string& context) {
  bedrune::Config& config = CONFIG();
  init_logging(bedrune::to_text(config.get("worker.log.config")), config, context);
  logger().info("Starting Velto %s %s", context, host_name());
}

std::pair<std::unique_ptr<JobStore>, std::unique_ptr<tessik::Queue>> build_back_ends() {
  bedrune::Config& config = CONFIG();
  std::unique_ptr<tessik::Store> store = builders::store(config);
  // A builder that returns null is turned into an error here, so callers can rely on both pointers
  // being set.
  if (!store) throw bedrune::RuntimeError("No store for the configured store.type");
  auto job_store = std::make_unique<JobStore>(std::move(store));
  std::unique_ptr<tessik::Queue> queue = builders::queue(config);
  if (!queue) throw bedrune::RuntimeError("No work queue for the configured queue.type");
  return {std::move(job_store), std::move(queue)};
}

// The arguments that were ignored.
void log_start_notes(const WorkerArgs& args) {
  for (const std::string& arg : args.ignored) {
    logger().warning("Ignoring unknown argument \"%s\"", arg);
  }
}

}  // namespace

std::pair<std::unique_ptr<JobStore>, std::unique_ptr<tessik::Queue>> load_config(
    const std::string& context) {
  start_logging(context);
  return build_back_ends();
}

int start_worker(const std::vector<std::string>& args) {
  const ParsedWorkerArgs parsed = parse_worker_args("velto-ex", args, std::cout, std::cerr);
  // Without parsed arguments there is nothing to run, and the parser's exit code is returned
  // before any environment or logging is touched.
  if (!parsed.args) return parsed.exit_code;
  load_startup_env();
  CONFIG();
  // The run loop's own read of the .env file before its first use.
  reload_env(logger());
  start_logging("velto-ex");
  // Ignored arguments are reported only now because logging was not configured while they were
  // parsed.
  log_start_notes(*parsed.args);
  // Runs after logging is set up and before the back ends are built, so an exception from it
  // leaves no store or queue opened here.
  check_startup(CONFIG(), WORK_PATH(), parsed.args->worker_id);
  auto [job_store, queue] = build_back_ends();
  // The worker takes ownership of both back ends, leaving the local pointers empty.
  Worker worker(parsed.args->worker_id, std::move(job_store), std::move(queue),
                parsed.args->stop_when_empty);
  worker.run();
  // Reached only when the run loop returns normally; exceptions pass to the caller.
  return 0;
}

}  // namespace velto
