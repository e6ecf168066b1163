// Removing files and directory trees.
#pragma once

#include <string>

namespace bedrune {

// Removes the directory `path` and everything below it (a symbolic link is
// not followed). IOError "Failed to remove %s" (the path) when that fails,
// also when `path` is missing or not a directory, with the operating
// system's error as cause and its errno.
void rm_path(const std::string& path);

// Removes the single file `path`. IOError "Failed to remove %s" as above
// (also for a missing path or a directory).
void rm_file(const std::string& path);

}  // namespace bedrune
