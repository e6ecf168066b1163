// Whether a file read at start (a .env file, the configuration file) may be
// trusted: it can name the programs the worker runs, so it is read only when
// nobody but root and the worker's own user can have written it (the rule
// ssh applies to its files).
#pragma once

#include <string>

namespace velto {

// Empty when `path` is owned by root or by the process's effective user and
// is writable neither by its group nor by others; otherwise why not, e.g.
// "it is writable by others". A file that cannot be examined is not trusted.
std::string untrusted_reason(const std::string& path);

// Logs WARNING "Skipping <what> <path>: <reason>" on "velto.settings" and
// answers false when `path` is not trusted; true when it is.
bool trusted_or_warn(const std::string& what, const std::string& path);

}  // namespace velto
