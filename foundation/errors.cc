/*
 * Turns exceptions into text by walking their cause chains. Both describe_for_user() and
 * describe() rely on chain_text(), which formats the outermost exception and then rethrows each
 * stored cause to learn its type. The walk ends at an exception that has no cause or is not an
 * Error.
 */
#include "foundation/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

namespace bedrune {

Error::Error(const std::string& message, std::exception_ptr cause, std::source_location where)
    : std::runtime_error(message), cause_(std::move(cause)), where_(where) {}

IOError os_error(const std::string& what, int errnum, std::source_location where) {
  return IOError(what + ": " + std::strerror(errnum), errnum, nullptr, where);
}

std::string kind_of(const std::exception& e) {
  if (const auto* ours = dynamic_cast<const Error*>(&e)) return ours->kind();
  int status = 0;
  // __cxa_demangle() returns malloc'ed memory, hence std::free as the deleter. When demangling
  // fails, the raw type name is used.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : typeid(e).name();
}

namespace {

std::string one_line(const std::exception& e, bool with_place) {
  std::string text = kind_of(e) + ": " + e.what();
  const auto* ours = dynamic_cast<const Error*>(&e);
  if (ours != nullptr && with_place) {
    const auto& at = ours->where();
    text += " (at " + std::string(at.file_name()) + ":" + std::to_string(at.line()) + " in " +
            at.function_name() + ")";
  }
  return text;
}

// The lines of the chain that starts at `e`, joined by `separator`.
std::string chain_text(const std::exception& e, bool with_place, const char* separator) {
  std::string text = one_line(e, with_place);
  const auto* ours = dynamic_cast<const Error*>(&e);
  std::exception_ptr next = ours ? ours->cause() : nullptr;
  while (next) {
    try {
      std::rethrow_exception(next);
    } catch (const std::exception& inner) {
      text += separator + one_line(inner, with_place);
      const auto* inner_ours = dynamic_cast<const Error*>(&inner);
      // Overwriting next drops its hold on the current exception, but the active handler keeps
      // inner alive until this block ends.
      next = inner_ours ? inner_ours->cause() : nullptr;
    } catch (...) {
      text += separator + std::string("unknown exception");
      next = nullptr;
    }
  }
  return text;
}

}  // namespace

std::string describe(const std::exception& e) { return chain_text(e, true, "\nCaused by: "); }

std::string describe_for_user(const std::exception& e) {
#ifdef NDEBUG
  return chain_text(e, false, "\n");
#else
  return chain_text(e, true, "\n");
#endif
}

std::string describe(const std::exception_ptr& e) {
  // Rethrowing a null exception_ptr is undefined, so it must be caught before the try block.
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return describe(ex);
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace bedrune
