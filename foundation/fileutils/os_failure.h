// How the file utilities turn failed system calls into errors.
#pragma once

#include <cerrno>
#include <exception>
#include <source_location>
#include <string>

#include "foundation/errors.h"

namespace bedrune::fileutils_detail {

// The IOError of the system call `call` failing on `path` with `errnum`:
// "<call> <path>: <strerror>", errno kept.
inline IOError os_failure(const std::string& call, const std::string& path, int errnum,
                          std::source_location where = std::source_location::current()) {
  return os_error(call + " " + path, errnum, where);
}

// An IOError with `message` caused by the operating-system error `cause`,
// keeping its errno.
inline IOError io_error_from(const std::string& message, const IOError& cause,
                             std::source_location where = std::source_location::current()) {
  return IOError(message, cause.errnum(), std::make_exception_ptr(cause), where);
}

}  // namespace bedrune::fileutils_detail
