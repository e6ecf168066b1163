#include "agent/executor/worker/runner/get_runner.h"

#include "agent/executor/config.h"
#include "agent/executor/worker/runner/frozen_op_runner.h"
#include "agent/executor/worker/runner/op_runner.h"

namespace velto {

std::unique_ptr<AbstractOpRunner> get_runner() {
  auto manager = get_package_manager(true, std::nullopt, std::nullopt,
                                     bedrune::to_text(CONFIG().get("pip_config_file")));
  if (is_frozen_env())
    return std::make_unique<FrozenOpRunner>(
        std::dynamic_pointer_cast<FrozenPackageManager>(manager));
  return std::make_unique<OpRunner>(std::dynamic_pointer_cast<Installer>(manager));
}

}  // namespace velto
