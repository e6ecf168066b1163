/*
 * Runs ops in packaged mode by handing each step to the package manager, whose install_to() folder
 * is both where packages are installed and what the op subprocess is given. The base class calls
 * pre_run_hook() before the first attempt and rebuild_ops_env() only as the last repair.
 */
#include "agent/executor/worker/runner/frozen_op_runner.h"

#include <filesystem>

#include "agent/errors.h"
#include "agent/executor/config.h"
#include "foundation/log/logger.h"

namespace velto {

// The pointer is copied into the base before being moved into manager_, so both share one manager.
FrozenOpRunner::FrozenOpRunner(std::shared_ptr<FrozenPackageManager> ops_installer)
    : AbstractOpRunner(ops_installer), manager_(std::move(ops_installer)) {
  if (!is_frozen_env()) throw NonFrozenExecutable("");
}

void FrozenOpRunner::pre_run_hook() {
  const std::string& folder = manager_->install_to();
  if (std::filesystem::exists(folder)) return;
  bedrune::log::getLogger("velto.executor.worker.runner.frozen_op_runner")
      .info("Extension folder for Ops installation %s does not exist. Creating.", folder);
  recreate_ops_env();
}

void FrozenOpRunner::recreate_ops_env() { manager_->reset(); }

void FrozenOpRunner::rebuild_ops_env(const std::string& package) { manager_->rebuild(package); }

OpResult FrozenOpRunner::run_op(const OpSpec& op_spec) {
  return invoke_frozen_subprocess(op_spec, manager_->install_to(), child_watch());
}

}  // namespace velto
