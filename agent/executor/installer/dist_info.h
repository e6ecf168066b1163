// Installed distributions as their metadata directories describe them
// (PEP 376 "<name>-<version>.dist-info", and the older ".egg-info"), and the
// worker's package search path: the directories that version lookups search.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// The "Version" of the first distribution named `name` in `dirs`, searched
// in order. Names match in their PEP 503 normal form (letter case and runs
// of "-", "_" and "." do not matter), as installers write them. nullopt when
// no directory holds such a distribution, or its metadata has no version.
// Directories that do not exist are skipped. IOError (path, errno) when a
// directory or a metadata file exists but cannot be read.
std::optional<std::string> find_installed_version(std::string_view name,
                                                  const std::vector<std::string>& dirs);

// The worker's package search path, in order. Thread-safe.
std::vector<std::string> package_search_path();

// Appends `dir` to the package search path unless it is already on it;
// true when it was added. Thread-safe.
bool add_to_package_search_path(const std::string& dir);

}  // namespace velto
