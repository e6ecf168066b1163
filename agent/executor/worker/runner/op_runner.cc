/*
 * Runs ops with the interpreter of a virtual environment, which is created on first use and filled
 * with the base packages before a job's own package is installed.
 */
#include "agent/executor/worker/runner/op_runner.h"

#include <filesystem>

#include "foundation/log/logger.h"

namespace velto {

OpRunner::OpRunner(std::shared_ptr<Installer> ops_installer)
    : AbstractOpRunner(ops_installer), installer_(std::move(ops_installer)) {}

void OpRunner::pre_run_hook() {
  // Tests the interpreter, not the directory, so an environment directory without one is recreated
  // as well.
  if (std::filesystem::exists(installer_->python_exe())) return;
  bedrune::log::getLogger("velto.executor.worker.runner.op_runner")
      .info("Op virtualenv %s does not exist. Creating.", installer_->virtualenv());
  recreate_ops_env();
}

void OpRunner::recreate_ops_env() {
  installer_->reset();
  for (auto package : OPS_VENV_BASE_PACKAGES) installer_->install(std::string(package));
}

OpResult OpRunner::run_op(const OpSpec& op_spec) {
  return invoke_subprocess(installer_->python_exe(), op_spec, child_watch());
}

}  // namespace velto
