// The start of the agent's settings: the .env files read before the
// configuration is built, and the directories they are searched from.
//
// Directories of a native build (the build tree mirrors the install tree):
//  - executor component: the directory of the running executable (bin/);
//  - settings component: <executable dir>/../share/velto/settings, which
//    holds the logging configuration documents.
#pragma once

#include <string>

#include "foundation/log/logger.h"

namespace velto {

// IOError when the running executable cannot be found.
std::string executor_component_dir();
std::string settings_component_dir();

// Start directory of the second .env read: the current working directory in
// packaged mode (is_frozen_env()), else the executor component directory.
std::string env_search_dir();

// The start-up reads, in this order:
//  1. load_dotenv(settings_component_dir()); an IOError there is logged at
//     INFO on "velto.settings" as "Error while searching for a .env file"
//     and start-up goes on; then WORK_PATH is fixed.
//  2. load_dotenv(env_search_dir()); its IOError reaches the caller.
// A .env file with invalid content is a ValueError in either step.
void load_startup_env();

// The repeat of step 2 by a component before its first use: a failed search
// (IOError) is logged at INFO on `log` as "Error while searching for a .env
// file" and not raised; variables already set keep their values.
void reload_env(bedrune::log::Logger& log);

}  // namespace velto
