// The op runner for the current run mode.
#pragma once

#include <memory>

#include "agent/executor/worker/runner/abstract_op_runner.h"

namespace velto {

// The package manager from get_package_manager(support_installs = true,
// pip_config_file = setting "pip_config_file"), then in packaged mode
// (is_frozen_env()) a FrozenOpRunner over it (extension folder: setting
// "ops_install_path"), or a WarmOpRunner when setting "ops_runner_mode" is
// "warm" (default "oneshot"; ValueError for any other value), else an OpRunner (virtual environment: setting
// "ops_virtualenv"). Errors of the constructors come through.
std::unique_ptr<AbstractOpRunner> get_runner();

}  // namespace velto
