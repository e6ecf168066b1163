// Setting a file's times, creating it when missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace bedrune {

// Access and modification time, in whole seconds since 1970-01-01T00:00:00Z.
using FileTimes = std::pair<int64_t, int64_t>;

// Creates `path` empty (with the process's default permissions) when it does
// not exist, then sets both its times: to `times`, or to the current time
// when `times` is empty. IOError with errno and the path on failure (a
// missing directory, the path is a directory, permission denied).
void touch(const std::string& path, const std::optional<FileTimes>& times = std::nullopt);

}  // namespace bedrune
