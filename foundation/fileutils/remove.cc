/*
 * Deletes one file with unlink, or a whole directory tree through std::filesystem; both report
 * every failure through one helper, so callers see the same IOError whichever step failed.
 */
#include "foundation/fileutils/remove.h"

#include <fmt/printf.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "foundation/fileutils/os_failure.h"
#include "foundation/fileutils/syscalls.h"

namespace bedrune {

using fileutils_detail::io_error_from;
using fileutils_detail::os_failure;

namespace {

[[noreturn]] void removal_failed(const std::string& call, const std::string& path, int errnum) {
  throw io_error_from(fmt::sprintf("Failed to remove %s", path), os_failure(call, path, errnum));
}

}  // namespace

void rm_path(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) removal_failed("lstat", path, ec.value());
  // remove_all would also delete a plain file or a link, so both are turned away first. The status
  // does not follow links, so a link to a directory fails here too.
  if (!fs::is_directory(status)) removal_failed("rmtree", path, ENOTDIR);
  fs::remove_all(path, ec);
  if (ec) removal_failed("rmtree", path, ec.value());
}

void rm_file(const std::string& path) {
  if (file_syscalls().unlink(path.c_str()) != 0) removal_failed("unlink", path, errno);
}

}  // namespace bedrune
