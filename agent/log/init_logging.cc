/*
 * Ties the worker's settings to the foundation's logging set-up; the context filter has to be
 * registered before the configuration document is read, since that document may name it.
 */
#include "agent/log/init_logging.h"

#include "agent/log/log_context.h"
#include "agent/settings/settings.h"
#include "agent/settings/startup_env.h"
#include "foundation/log/init_logging.h"

namespace velto {
namespace {

// A null setting becomes nullopt, so it is passed on as absent and not as the text of a null.
std::optional<std::string> setting_text(const bedrune::Config& config, const std::string& key) {
  const bedrune::Json value = config.get(key);
  if (value.is_null()) return std::nullopt;
  return bedrune::to_text(value);
}

}  // namespace

void init_logging(const std::string& filename, const bedrune::Config& config,
                  const std::string& subtype) {
  register_log_factories();
  bedrune::log::init_logging("velto.settings", join_path(settings_component_dir(), filename),
                             std::nullopt, "orv", subtype, setting_text(config, "orv_datacenter"),
                             setting_text(config, "orv_environment"));
}

}  // namespace velto
