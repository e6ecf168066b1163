/*
 * Builds a new folder beside an installation area and exchanges it for the area by rename. The
 * constructor claims the folder, the caller fills it at path(), and swap_in() puts it in place.
 * swapped_ tells the destructor whether the folder is still its own to delete. The destructor and
 * swap_in() both delete through remove_area_path(), which checks the path against the area first.
 */
#include "agent/executor/installer/staged_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "foundation/errors.h"
#include "foundation/fileutils/remove.h"
#include "foundation/log/logger.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

bedrune::log::Logger& log() {
  static bedrune::log::Logger& logger =
      bedrune::log::getLogger("velto.executor.installer.staged_folder");
  return logger;
}

// The absolute, normalised form of `path`, without a trailing separator.
fs::path normal(const std::string& path) {
  fs::path p = fs::absolute(path).lexically_normal();
  // A path ending in "/" has an empty last component, which would upset the parent and file name
  // tests below. "/" itself is left alone.
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  return p;
}

fs::path checked_area(const std::string& area) {
  if (area.empty()) throw bedrune::ValueError("An installation area needs a path");
  fs::path a = normal(area);
  if (a == a.root_path())
    throw bedrune::ValueError("Refusing to use " + area + " as an installation area");
  return a;
}

bool is_within(const fs::path& path, const fs::path& area) {
  // Whole components are compared, so /opt/pkgs2 does not count as inside /opt/pkgs.
  auto [a, p] = std::mismatch(area.begin(), area.end(), path.begin(), path.end());
  if (a == area.end()) return true;
  // The dot is part of the test: beside /opt/pkgs, /opt/pkgs.rebuild-12-0 passes and /opt/pkgs2
  // does not.
  return path.parent_path() == area.parent_path() &&
         path.filename().string().starts_with(area.filename().string() + ".");
}

}  // namespace

void remove_area_path(const std::string& path, const std::string& area) {
  const fs::path a = checked_area(area);
  if (path.empty()) throw bedrune::ValueError("Refusing to remove an empty path");
  const fs::path p = normal(path);
  if (p == p.root_path() || !is_within(p, a))
    throw bedrune::ValueError("Refusing to remove " + path + ": not within the installation area " +
                              area);
  bedrune::rm_path(p.string());
}

StagedFolder::StagedFolder(std::string area) : area_(std::move(area)) {
  const fs::path a = checked_area(area_);
  std::error_code ec;
  fs::create_directories(a.parent_path(), ec);
  if (ec) throw bedrune::os_error("Cannot create " + a.parent_path().string(), ec.value());
  for (unsigned n = 0;; ++n) {
    std::string candidate =
        a.string() + ".rebuild-" + std::to_string(::getpid()) + "-" + std::to_string(n);
    // mkdir tests and claims the name in one step, so two processes cannot get the same folder; a
    // name already taken just moves n on.
    if (::mkdir(candidate.c_str(), 0777) == 0) {
      path_ = std::move(candidate);
      return;
    }
    if (errno != EEXIST) throw bedrune::os_error("Cannot create " + candidate, errno);
  }
}

StagedFolder::~StagedFolder() {
  if (swapped_) return;
  // An exception leaving a destructor would end the process, so a failed removal is logged
  // instead.
  try {
    remove_area_path(path_, area_);
  } catch (const std::exception& e) {
    log().warning("Cannot remove the staging folder %s: %s", path_, e.what());
  }
}

void StagedFolder::swap_in() {
  const std::string area = normal(area_).string();
  // Where the old area ends up: the exchange leaves it at the staging path.
  std::string old = path_;
  for (int tries = 0;; ++tries) {
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, area.c_str(), RENAME_EXCHANGE) == 0) break;
    if (errno == ENOENT) {
      // No area yet: a plain rename, unless another process made one
      // meanwhile, which is then exchanged.
      if (::rename(path_.c_str(), area.c_str()) == 0) {
        swapped_ = true;
        return;
      }
      // A non-empty area has appeared since the exchange failed, so the exchange is tried again,
      // three times at most.
      if ((errno == ENOTEMPTY || errno == EEXIST) && tries < 3) continue;
      throw bedrune::os_error("Cannot replace " + area, errno);
    }
    if (errno != EINVAL && errno != ENOSYS)
      throw bedrune::os_error("Cannot replace " + area, errno);
    // No exchange on this file system: the old area aside, then the new one
    // in; a process opening the area between the two finds it missing.
    old = path_ + ".old";
    // The name in old still begins with "<area>.", so remove_area_path() accepts it later.
    if (::rename(area.c_str(), old.c_str()) != 0)
      throw bedrune::os_error("Cannot move " + area + " aside", errno);
    if (::rename(path_.c_str(), area.c_str()) != 0) {
      // Saved first, because the rename that restores the old area may change errno.
      const int err = errno;
      ::rename(old.c_str(), area.c_str());
      throw bedrune::os_error("Cannot replace " + area, err);
    }
    break;
  }
  // From here path_ no longer names the new content, so the destructor must leave it alone even if
  // the removal below fails.
  swapped_ = true;
  try {
    remove_area_path(old, area_);
  } catch (const std::exception& e) {
    log().warning("Cannot remove the old installation area %s: %s", old, e.what());
  }
}

}  // namespace velto
