// printf-style substitution of log messages, with the conversions of the
// scripting runtimes' "%" operator: %s writes any argument as text (numbers
// in decimal, floating ones in their shortest form, booleans as true/false),
// %r as %s with texts in single quotes, %d %i %u integers (a floating value
// truncated, a boolean as 0/1), %f %F %e %E %g %G floating numbers, %x %X
// %o integers, %c a character (or an integer's code), %% a percent sign;
// flags "-+ #0", width and precision as in printf ("%-8s", "%05.1f");
// length modifiers (l, ll, h, z, j, t, L, q) are accepted and ignored.
//
// Stateless; safe to call from any thread.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace bedrune::log {

// One argument of a log call, as the substitution sees it. Texts are views of
// the caller's arguments, valid during the call.
using LogArg = std::variant<long long, unsigned long long, double, bool, char, std::string_view,
                            std::string, const void*>;

// The LogArg of a log call argument: arithmetic values, enumerations (their
// number), anything that converts to a string_view, pointers, values with a
// dump() member (JSON values: their text) and values {fmt} can format.
template <typename T>
LogArg to_log_arg(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value;
  } else if constexpr (std::is_same_v<T, char>) {
    return value;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<long long>(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<long long>(value);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<unsigned long long>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(value);
  } else if constexpr (std::is_convertible_v<const T&, const char*>) {
    const char* text = value;
    return text != nullptr ? std::string_view(text) : std::string_view("(null)");
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string_view(value);
  } else if constexpr (std::is_pointer_v<T>) {
    return static_cast<const void*>(value);
  } else if constexpr (requires { value.dump(); }) {
    return std::string(value.dump());
  } else {
    static_assert(fmt::is_formattable<T>::value, "log argument of a type that cannot be shown");
    return fmt::format("{}", value);
  }
}

// `text` with its conversions filled from `args`. ValueError when a
// conversion is malformed, does not suit its argument (%d of a text), or
// the number of conversions differs from the number of arguments.
std::string printf_format(std::string_view text, std::span<const LogArg> args);

}  // namespace bedrune::log
