/*
 * Asks the operating system where the running program is and derives data directories from that by
 * path arithmetic alone.
 */
#include "foundation/resources.h"

#include <algorithm>
#include <filesystem>

#include "foundation/errors.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace bedrune {

std::string executable_dir() {
#ifdef _WIN32
  char buffer[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  // A result of MAX_PATH means the path was cut to fit the buffer.
  if (n == 0 || n == MAX_PATH) throw IOError("Cannot find the running executable");
  return std::filesystem::path(std::string(buffer, n)).parent_path().string();
#else
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw os_error("Cannot find the running executable", ec.value());
  return exe.parent_path().string();
#endif
}

std::string share_dir(const std::string& package) {
  std::string relative = package;
  std::replace(relative.begin(), relative.end(), '.', '/');
  // With the program in /opt/x/bin, package "a.b" gives /opt/x/share/a/b; no check is made that it
  // exists.
  return (std::filesystem::path(executable_dir()) / ".." / "share" / relative)
      .lexically_normal()
      .string();
}

}  // namespace bedrune
