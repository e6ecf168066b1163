// The agent's platform flag and work directory, and path joining by platform.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

// True on Windows, where the access-control functions of the file utilities
// are the Win32 ones.
#ifdef _WIN32
inline constexpr bool IS_WINDOWS = true;
#else
inline constexpr bool IS_WINDOWS = false;
#endif

// Reads an environment variable: its value when set (also when empty), else nullopt.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
// The process environment as an EnvLookup.
std::optional<std::string> process_env(const std::string& name);

// The work directory for a platform: `env`'s WORK_PATH when set, else
// "C:\velto" (`windows`) or "/opt/velto/".
std::string default_work_path(bool windows, const EnvLookup& env);

// default_work_path(IS_WINDOWS, process_env), fixed on first use
// (thread-safe); later changes of the environment are not seen.
const std::string& WORK_PATH();
// The same as WORK_PATH().
const std::string& get_work_path();

// `base` joined with `name` by the path rules of the platform (`windows`):
// `name` as it is when absolute (POSIX: starts with "/"; Windows: starts with
// "\" or "/" or a drive "X:"), else `base` + separator + `name`, with no
// separator added after a `base` that is empty or already ends with one
// (or, on Windows, is a bare drive "X:").
std::string join_path(std::string_view base, std::string_view name, bool windows = IS_WINDOWS);

}  // namespace velto
