// Replacing an installation area without pulling it from under the other
// workers that load packages from it.
//
// A StagedFolder is a new, empty folder beside the area ("<area>.rebuild-
// <pid>-<n>", same parent, so on the same file system). Once it has been
// filled, swap_in() puts it in the area's place in one rename (an atomic
// exchange where the file system offers one): a process that opens a path
// below the area sees either the old or the new content, never a missing
// or half-built folder. The old content is removed afterwards.
//
// Not thread-safe; several processes may stage and swap in the same area at
// once (the last swap wins, and every old content is removed by the
// process that swapped it out).
#pragma once

#include <string>

namespace velto {

class StagedFolder {
 public:
  // Creates the staging folder (and the area's parent when it is missing).
  // ValueError when `area` is empty or "/"; IOError when a folder cannot
  // be made.
  explicit StagedFolder(std::string area);
  // Removes the staging folder unless it was swapped in.
  ~StagedFolder();
  StagedFolder(const StagedFolder&) = delete;
  StagedFolder& operator=(const StagedFolder&) = delete;

  const std::string& path() const { return path_; }

  // Puts the staging folder in the area's place, then removes what was the
  // area (a failure to remove it is logged at WARNING; the new area is in
  // place either way). IOError when the area cannot be replaced; the area is
  // then unchanged.
  void swap_in();

 private:
  std::string area_;
  std::string path_;
  bool swapped_ = false;
};

// Removes `path` with everything below it, refusing anything but the
// installation area `area` itself, a path inside it, or a staging folder
// beside it ("<area>.<name>" in the area's parent). Both paths are made
// absolute and normalised first. ValueError, with nothing removed, for an
// empty path or area, for "/" as either, and for every other path; IOError
// as bedrune::rm_path says.
void remove_area_path(const std::string& path, const std::string& area);

}  // namespace velto
