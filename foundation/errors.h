// The error kinds shared by every library of the system.
//
// Every error carries a message, the place it was thrown (captured
// automatically as a default argument) and optionally a cause: the lower-level
// error that led to it. Back ends that translate a failure keep the original
// as the cause, and callers find a kind anywhere in the chain with
// find_cause<T>().
#pragma once

#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>

namespace bedrune {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::exception_ptr cause = nullptr,
                 std::source_location where = std::source_location::current());

  // The kind's name, e.g. "ValueError".
  virtual const char* kind() const noexcept { return "Error"; }
  const std::exception_ptr& cause() const noexcept { return cause_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::exception_ptr cause_;
  std::source_location where_;
};

// Declares an error kind `Name` derived from `Base` with Base's constructors.
#define BEDRUNE_DEFINE_ERROR(Name, Base)                            \
  class Name : public Base {                                        \
   public:                                                          \
    using BaseError = Base;                                         \
    using BaseError::BaseError;                                     \
    const char* kind() const noexcept override { return #Name; }    \
  }

BEDRUNE_DEFINE_ERROR(ValueError, Error);
BEDRUNE_DEFINE_ERROR(TypeError, Error);
BEDRUNE_DEFINE_ERROR(NotImplementedError, Error);
BEDRUNE_DEFINE_ERROR(RuntimeError, Error);
BEDRUNE_DEFINE_ERROR(AssertionError, Error);
BEDRUNE_DEFINE_ERROR(ImportError, Error);
BEDRUNE_DEFINE_ERROR(AttributeError, Error);

// An operating-system or file failure. errnum() is the errno of the failed
// call, or 0 when the failure did not come from the operating system.
class IOError : public Error {
 public:
  explicit IOError(const std::string& message, std::exception_ptr cause = nullptr,
                   std::source_location where = std::source_location::current())
      : Error(message, std::move(cause), where) {}
  IOError(const std::string& message, int errnum, std::exception_ptr cause = nullptr,
          std::source_location where = std::source_location::current())
      : Error(message, std::move(cause), where), errnum_(errnum) {}

  const char* kind() const noexcept override { return "IOError"; }
  int errnum() const noexcept { return errnum_; }

 private:
  int errnum_ = 0;
};

// An IOError for a failed system call: "<what>: <strerror(errnum)>".
IOError os_error(const std::string& what, int errnum,
                 std::source_location where = std::source_location::current());

// The log text of an error: "<kind>: <message> (at file:line in function)",
// followed by one "Caused by: ..." line per error of the cause chain. Works
// for any std::exception; kinds of other libraries show as their C++ type.
std::string describe(const std::exception& e);
// The text a user reads on standard error: one line "<kind>: <message>" per
// error of the cause chain, the outermost first. A build without NDEBUG adds
// each throw site, as describe() does.
std::string describe_for_user(const std::exception& e);
// describe() of the exception held by `e`; "unknown exception" for non-std ones.
std::string describe(const std::exception_ptr& e);

// The kind name of any exception: Error::kind() for ours, the demangled C++
// type name for others.
std::string kind_of(const std::exception& e);

// The first exception of type T in the chain that starts at `e` itself, or
// nullptr. The pointer stays valid as long as `e` does.
template <typename T>
const T* find_cause(const std::exception& e) {
  if (const T* hit = dynamic_cast<const T*>(&e)) return hit;
  const Error* ours = dynamic_cast<const Error*>(&e);
  if (ours == nullptr || !ours->cause()) return nullptr;
  try {
    std::rethrow_exception(ours->cause());
  } catch (const std::exception& inner) {
    return find_cause<T>(inner);
  } catch (...) {
  }
  return nullptr;
}

}  // namespace bedrune
