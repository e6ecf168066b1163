// FrozenOpRunner: the op runner of packaged mode. Ops run in the packaged
// runner (setting "frozen_ops_runner_exe") with their packages in the
// manager's extension folder.
#pragma once

#include <memory>

#include "agent/executor/installer/frozen_package_manager.h"
#include "agent/executor/worker/runner/abstract_op_runner.h"

namespace velto {

class FrozenOpRunner : public AbstractOpRunner {
 public:
  // NonFrozenExecutable outside packaged mode. The manager should allow
  // installations; otherwise pre_run_hook fails with its NotAllowed.
  explicit FrozenOpRunner(std::shared_ptr<FrozenPackageManager> ops_installer);

  // When the extension folder does not exist: INFO "Extension folder for Ops
  // installation %s does not exist. Creating." and recreate_ops_env().
  void pre_run_hook() override;
  // The manager's reset(): the extension folder replaced by an empty one.
  void recreate_ops_env() override;
  // The manager's rebuild(package): a new extension folder holding the
  // package, swapped in for the old one only once the install succeeded.
  void rebuild_ops_env(const std::string& package) override;
  // invoke_frozen_subprocess with the extension folder.
  OpResult run_op(const OpSpec& op_spec) override;

 private:
  std::shared_ptr<FrozenPackageManager> manager_;
};

}  // namespace velto
