/*
 * Runs each op through velto-ops-job, which is given the socket name of a warm runner kept between
 * jobs. Recreating the folder stops that runner explicitly; after other installs, for_job()
 * notices the changed folder and replaces it.
 */
#include "agent/executor/worker/runner/warm_op_runner.h"

#include <filesystem>

#include "agent/executor/config.h"

namespace velto {

namespace {

std::string setting_text(const char* key) { return bedrune::to_text(CONFIG().get(key)); }

}  // namespace

WarmOpRunner::WarmOpRunner(std::shared_ptr<FrozenPackageManager> ops_installer)
    : FrozenOpRunner(ops_installer),
      manager_(std::move(ops_installer)),
      warm_(setting_text("frozen_ops_runner_exe"), MAX_JOBS_PER_WARM_RUNNER) {}

void WarmOpRunner::recreate_ops_env() {
  // Stopped before the folder is emptied, so no interpreter started on the old contents outlives
  // them; the next for_job() starts a new one.
  warm_.stop();
  FrozenOpRunner::recreate_ops_env();
}

OpResult WarmOpRunner::run_op(const OpSpec& op_spec) {
  const std::string& folder = manager_->install_to();
  std::map<std::string, std::string> env = frozen_subprocess_env(folder);
  std::string runner = setting_text("frozen_ops_runner_exe");
  // For a runner at /opt/a/velto-ops-runner this gives /opt/a/velto-ops-job.
  std::string job = (std::filesystem::path(runner).parent_path() / "velto-ops-job").string();
  // Every call to for_job() counts as one job served, so it is called once per op run.
  return run_op_process(op_spec, {job, warm_.for_job(env, folder)}, env, child_watch());
}

}  // namespace velto
