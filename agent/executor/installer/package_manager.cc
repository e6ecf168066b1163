/*
 * Picks the package manager for the current run mode and hands it an installation area only when
 * installs are wanted.
 */
#include "agent/executor/installer/package_manager.h"

#include "agent/executor/child_settings.h"
#include "agent/executor/config.h"
#include "agent/executor/installer/frozen_package_manager.h"
#include "agent/executor/installer/installer.h"

namespace velto {

AbstractPackageManager::AbstractPackageManager() {
  // Both limits are read once, here, so a later settings change does not reach this manager.
  watch_.output_limit = ops_output_limit();
  watch_.time_limit = ops_install_timeout();
}

std::shared_ptr<AbstractPackageManager> get_package_manager(
    bool support_installs, const std::optional<std::string>& install_to,
    const std::optional<std::string>& index_url,
    const std::optional<std::string>& pip_config_file) {
  std::optional<std::string> area;
  if (is_frozen_env()) {
    // An install_to of "" counts as given; the setting is read only when none was passed.
    if (support_installs)
      area = install_to ? *install_to : bedrune::to_text(CONFIG().get("ops_install_path"));
    return std::make_shared<FrozenPackageManager>(area, index_url, pip_config_file);
  }
  if (support_installs)
    area = install_to ? *install_to : bedrune::to_text(CONFIG().get("ops_virtualenv"));
  return std::make_shared<Installer>(area, index_url, pip_config_file);
}

}  // namespace velto
