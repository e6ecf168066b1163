// The worker's logging set-up.
#pragma once

#include <string>

#include "foundation/config/config.h"

namespace velto {

// Configures logging from the document `filename` (the worker passes setting
// worker.log.config, "logging/agent-worker.yaml" on Linux), resolved against
// settings_component_dir() (<executable dir>/../share/velto/settings; an
// absolute path is used as it is), with log type "orv", log sub-type
// `subtype` (the worker passes "velto-ex"), and the data centre and
// environment of settings orv_datacenter and orv_environment of `config`
// (the environment upper-cased). Registers "velto.log.LogContextFilter"
// first. Fails as bedrune::log::init_logging does.
void init_logging(const std::string& filename, const bedrune::Config& config,
                  const std::string& subtype);

}  // namespace velto
