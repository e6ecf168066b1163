// Setting up logging at start from a configuration document shipped with the
// program.
//
// A package's data lies in <directory of the executable>/../share/<package
// with "." as "/">: package "velto.settings" is share/velto/settings/ beside
// bin/. Documents are YAML in the schema of dict_config.h.
//
// Thread safety: init_logging calls are serialised by dictConfig; logging
// from other threads goes on meanwhile.
#pragma once

#include <optional>
#include <string>

#include "foundation/jsonutils.h"

namespace bedrune::log {

// The path of `filename` in the data of `package`; an absolute `filename`
// as it is. IOError when the executable's directory cannot be found.
std::string package_data_path(const std::string& package, const std::string& filename);

// Configures logging from the document `filename` of package `name`:
//  1. datacenter defaults to "local"; environment to "LOCAL", else it is
//     upper-cased;
//  2. the file is read as UTF-8 and parsed as plain-data YAML;
//  3. every formatter whose "()" is exactly
//     "bedrune.log.VerticalServiceStructuredFormatter" gets log_type,
//     log_sub_type, environment and datacenter, replacing the document's;
//  4. the entries of `override_loggers` (a map) replace or add the
//     document's logger entries of the same names;
//  5. the document is applied with dictConfig (a later call configures
//     logging again from scratch).
// Records of bedrune::log::warn() always reach the configured handlers.
// Fails, changing nothing, with IOError when the file cannot be read,
// ValueError for invalid YAML, a document without a "formatters" map, or
// overrides given for a document without a "loggers" map, and with
// dictConfig's errors.
void init_logging(const std::string& name = "bedrune.log",
                  const std::string& filename = "logging.yaml",
                  const std::optional<Json>& override_loggers = std::nullopt,
                  const std::string& log_type = "orv", const std::string& log_sub_type = "sorv",
                  const std::optional<std::string>& datacenter = std::nullopt,
                  const std::optional<std::string>& environment = std::nullopt);

}  // namespace bedrune::log
