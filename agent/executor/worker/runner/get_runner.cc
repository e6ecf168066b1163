/*
 * Picks the op runner from the run mode and the ops_runner_mode setting, and gives it a package
 * manager cast to the type it needs.
 */
#include "agent/executor/worker/runner/get_runner.h"

#include "agent/executor/config.h"
#include "agent/executor/worker/runner/frozen_op_runner.h"
#include "agent/executor/worker/runner/op_runner.h"
#include "agent/executor/worker/runner/warm_op_runner.h"

namespace velto {

std::unique_ptr<AbstractOpRunner> get_runner() {
  std::string mode = bedrune::to_text(CONFIG().get("ops_runner_mode", "oneshot"));
  // Checked before the manager is built, and in both run modes: outside packaged mode "warm" is
  // accepted but still yields an OpRunner.
  if (mode != "oneshot" && mode != "warm")
    throw bedrune::ValueError("Setting ops_runner_mode must be oneshot or warm, not " + mode);
  auto manager = get_package_manager(true, std::nullopt, std::nullopt,
                                     bedrune::to_text(CONFIG().get("pip_config_file")));
  // Must come before the plain packaged case, which would match warm mode too.
  if (is_frozen_env() && mode == "warm")
    return std::make_unique<WarmOpRunner>(std::dynamic_pointer_cast<FrozenPackageManager>(manager));
  if (is_frozen_env())
    return std::make_unique<FrozenOpRunner>(
        std::dynamic_pointer_cast<FrozenPackageManager>(manager));
  return std::make_unique<OpRunner>(std::dynamic_pointer_cast<Installer>(manager));
}

}  // namespace velto
