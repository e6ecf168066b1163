/*
 * Finds the version of an installed distribution by scanning directories for metadata entries
 * whose normalised name matches, then reading the Version header from the entry's metadata. It
 * also holds the process-wide package search path behind a mutex. Callers receive a copy of that
 * list, so a lookup scans the disk without holding the lock.
 */
#include "agent/executor/installer/dist_info.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>

#include "agent/executor/installer/requirement.h"
#include "foundation/errors.h"

namespace velto {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 become where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The directory's entries, sorted; empty when it does not exist.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A path that leads through or to a plain file counts as missing too.
    if (errno == ENOENT || errno == ENOTDIR) return names;
    throw bedrune::os_error("Cannot list " + dir, errno);
  }
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  // readdir promises no order; sorting makes the choice repeatable when two entries carry the same
  // name.
  std::sort(names.begin(), names.end());
  return names;
}

// The project name a metadata entry stands for ("foo_bar-1.0.dist-info" ->
// "foo_bar"), or nullopt for other entries.
std::optional<std::string> metadata_name(const std::string& entry) {
  std::string low = lower(entry);
  if (!low.ends_with(".dist-info") && !low.ends_with(".egg-info")) return std::nullopt;
  std::string stem = low.substr(0, low.rfind('.'));
  // Cuts at the first dash. Without one, as in "foo.egg-info", find returns npos and the whole
  // stem "foo" is the name.
  return stem.substr(0, stem.find('-'));
}

// The value of the "Version" header of an RFC 822 style metadata file.
std::optional<std::string> version_header(const std::string& file) {
  std::ifstream in(file);
  if (!in) {
    if (errno == ENOENT) return std::nullopt;
    throw bedrune::os_error("Cannot read " + file, errno);
  }
  std::string line;
  // Headers end at the first blank line, which is "\r" in a file with CRLF endings. Stopping there
  // keeps a "Version:" line in the description body from being taken.
  while (std::getline(in, line) && !line.empty() && line != "\r") {
    size_t colon = line.find(':');
    if (colon == std::string::npos || lower(line.substr(0, colon)) != "version") continue;
    std::string value = line.substr(colon + 1);
    // Trims the value: " 1.2\r" gives "1.2". A header with nothing but blanks gives an empty text,
    // not nullopt.
    size_t b = value.find_first_not_of(" \t"), e = value.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : value.substr(b, e - b + 1);
  }
  return std::nullopt;
}

std::mutex& search_path_lock() {
  static std::mutex lock;
  return lock;
}
// Hands out the list itself, so callers must hold search_path_lock() while they use it.
std::vector<std::string>& search_path() {
  static std::vector<std::string> dirs;
  return dirs;
}

}  // namespace

std::optional<std::string> find_installed_version(std::string_view name,
                                                  const std::vector<std::string>& dirs) {
  std::string wanted = canonicalize_name(name);
  for (const auto& dir : dirs) {
    for (const auto& entry : entries(dir)) {
      auto found = metadata_name(entry);
      if (!found || canonicalize_name(*found) != wanted) continue;
      std::string path = dir + "/" + entry;
      struct stat st {};
      bool is_dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      std::string file = !is_dir ? path  // an .egg-info file is the metadata
                         : lower(entry).ends_with(".dist-info") ? path + "/METADATA"
                                                                : path + "/PKG-INFO";
      // The first match settles the search: if its metadata is absent or has no version, the
      // result is nullopt and later directories are not tried.
      return version_header(file);
    }
  }
  return std::nullopt;
}

std::vector<std::string> package_search_path() {
  std::lock_guard<std::mutex> hold(search_path_lock());
  return search_path();
}

bool add_to_package_search_path(const std::string& dir) {
  std::lock_guard<std::mutex> hold(search_path_lock());
  auto& dirs = search_path();
  if (std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) return false;
  dirs.push_back(dir);
  return true;
}

}  // namespace velto
