/*
 * Resolves the work directory from the environment or a platform default, and joins paths under
 * POSIX or Windows rules, chosen by an argument so that both can run on either platform.
 */
#include "agent/settings/settings.h"

#include <cstdlib>

namespace velto {

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copies the value, since a later change to the environment may invalidate the pointer that
  // getenv returned.
  return std::string(value);
}

std::string default_work_path(bool windows, const EnvLookup& env) {
  return env("WORK_PATH").value_or(windows ? "C:\\velto" : "/opt/velto/");
}

const std::string& WORK_PATH() {
  static const std::string work_path = default_work_path(IS_WINDOWS, process_env);
  return work_path;
}

const std::string& get_work_path() { return WORK_PATH(); }

namespace {

bool is_separator(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

bool is_drive(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' &&
         ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

}  // namespace

std::string join_path(std::string_view base, std::string_view name, bool windows) {
  if (!name.empty() && (is_separator(name[0], windows) || (windows && is_drive(name)))) {
    return std::string(name);
  }
  std::string joined(base);
  // Under Windows rules "C:" joined with "x" gives "C:x", relative to that drive's current
  // directory; a backslash would make it absolute.
  const bool bare_drive = windows && base.size() == 2 && is_drive(base);
  if (!base.empty() && !is_separator(base.back(), windows) && !bare_drive) {
    joined += windows ? '\\' : '/';
  }
  joined += name;
  return joined;
}

}  // namespace velto
