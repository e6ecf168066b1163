// Reading a whole small text file (configuration files, .env files).
#pragma once

#include <optional>
#include <string>

namespace bedrune {

// The whole content of `path`. nullopt when the file cannot be opened or is
// a directory; then *open_errno (when given) holds the reason (EISDIR for a
// directory). IOError with path and errno when reading an opened file fails.
std::optional<std::string> read_text_file(const std::string& path, int* open_errno = nullptr);

}  // namespace bedrune
