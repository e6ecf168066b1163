// The agent's configuration accessor and the defaults of every agent setting.
//
//   std::string dir = bedrune::to_text(velto::CONFIG().get("queue.path"));
//   int64_t t = bedrune::to_int(velto::CONFIG().get("queue.visibility_timeout", 1200));
//
// Precedence of a lookup: the configuration file (under the prefixes of
// CONFIG_PREFIX, most specific first), then the caller's explicit default,
// then CONFIG_DEFAULTS (an environment variable of the table, else the
// built-in default). Values from the file are text; defaults keep their type.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/settings/settings.h"
#include "foundation/config/config.h"

namespace velto {

using bedrune::Json;

// The service prefix of the agent's settings.
inline constexpr const char* CONFIG_PREFIX = "torv.velto.executor";
// The service configuration paths a central configuration client is given.
const std::vector<std::string>& SERVICE_CONFIG_PATHS();

// The environment variable that names the INI file CONFIG reads; when unset
// or empty, CONFIG reads bedrune::FileConfig::DEFAULT_FILENAME.
inline constexpr const char* CONFIG_FILE_ENV = "VELTO_CONFIG_FILE";
// The file CONFIG reads, as chosen by CONFIG_FILE_ENV now.
std::string config_file_path();

// The process-wide accessor. Built on first use (thread-safe) as
// FileConfig(CONFIG_PREFIX, config_file_path(), CONFIG_DEFAULTS()); this build
// has no central configuration client. A file that is not trusted
// (trusted_file.h) is skipped with a WARNING, as if it did not exist; a file
// named by CONFIG_FILE_ENV that does not exist is logged at WARNING. Fails with the FileConfig's error
// (IniParseError, IOError) when the file is invalid or unreadable; the next
// call tries again. The reference stays valid for the life of the process,
// also after set_config.
bedrune::Config& CONFIG();

// Replaces the accessor that CONFIG returns from now on (tests and tools).
// nullptr makes the next CONFIG() build the file accessor afresh (reading
// CONFIG_FILE_ENV again). Accessors handed out before stay alive until the
// process ends, so references held by other threads never dangle.
void set_config(std::unique_ptr<bedrune::Config> config);

// The defaults table for a platform: the shared keys in their order, then the
// keys of the platform (`windows` selects the Windows values), with the
// environment variables of the table read through `env` and the paths under
// `work_path` joined by the platform's rules. No side effects.
Json build_config_defaults(bool windows, const std::string& work_path, const EnvLookup& env);

// build_config_defaults for the platform in use, with WORK_PATH() and the
// process environment, built once on first use (thread-safe) and then fixed.
const Json& CONFIG_DEFAULTS();

// True when the worker runs in packaged mode (the native build's normal mode):
// the packaged op runner, installer and extension folder. Environment mode,
// in which the ops live in their own virtual environment, is selected by
// RUN_MODE_ENV = "environment". Read once on first use; an unknown value is
// a ValueError (at every call).
inline constexpr const char* RUN_MODE_ENV = "VELTO_RUN_MODE";
bool is_frozen_env();

// True when setting `type` is the text "customer".
bool is_customer();

}  // namespace velto
