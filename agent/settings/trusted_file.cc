/*
 * Judges a file by its owner and permission bits, giving the first objection as text and the empty
 * string for none; a wrapper turns that text into a warning and a yes or no.
 */
#include "agent/settings/trusted_file.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/log/logger.h"

namespace velto {

std::string untrusted_reason(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fmt::format("cannot examine it: {}", std::strerror(errno));
  // The owner is tested before the mode, so another user's file with mode 0666 is reported for its
  // owner alone.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return fmt::format("it is owned by uid {}, neither root nor this process's user", st.st_uid);
  }
  if ((st.st_mode & S_IWGRP) != 0) return "it is writable by its group";
  if ((st.st_mode & S_IWOTH) != 0) return "it is writable by others";
  return "";
}

bool trusted_or_warn(const std::string& what, const std::string& path) {
  const std::string reason = untrusted_reason(path);
  if (reason.empty()) return true;
  bedrune::log::getLogger("velto.settings").warning("Skipping %s %s: %s", what, path, reason);
  return false;
}

}  // namespace velto
