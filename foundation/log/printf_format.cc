/*
 * Substitutes log arguments into a printf-style text in one pass from left to right. printf_format
 * copies literal stretches, parses each conversion into a directive of flags, width and precision,
 * and passes it with the next argument to convert. That picks as_text, as_integer or as_double by
 * the conversion letter and lets fmt::sprintf do the padding. Apart from %%, each conversion uses
 * exactly one argument, and a count that does not match raises ValueError, as does a conversion
 * unsuited to its argument.
 */
#include "foundation/log/printf_format.h"

#include <fmt/printf.h>

#include <cmath>

#include "foundation/errors.h"
#include "foundation/float_text.h"

namespace bedrune::log {
namespace {

// The argument as text for %s (and %r, quoted).
std::string as_text(const LogArg& arg, bool quoted) {
  // Quotes apply to texts and single characters only; numbers, booleans and pointers look the same
  // under %s and %r.
  return std::visit(
      [quoted](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view> || std::is_same_v<V, std::string>) {
          return quoted ? "'" + std::string(v) + "'" : std::string(v);
        } else if constexpr (std::is_same_v<V, double>) {
          return float_text(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, char>) {
          return quoted ? std::string("'") + v + "'" : std::string(1, v);
        } else if constexpr (std::is_same_v<V, const void*>) {
          return fmt::format("{}", v);
        } else {
          return std::to_string(v);
        }
      },
      arg);
}

bool is_text(const LogArg& arg) {
  return std::holds_alternative<std::string_view>(arg) || std::holds_alternative<std::string>(arg);
}

// Reached with an unsigned value only for %c, because convert and as_double handle that type
// before calling. The final throw is for pointers and for texts under %c that are not one byte
// long.
long long as_integer(const LogArg& arg, char conversion) {
  if (const auto* d = std::get_if<double>(&arg)) {
    if (!std::isfinite(*d)) throw ValueError("cannot convert a non-finite number to an integer");
    return static_cast<long long>(std::trunc(*d));
  }
  if (const auto* u = std::get_if<unsigned long long>(&arg)) return static_cast<long long>(*u);
  if (const auto* i = std::get_if<long long>(&arg)) return *i;
  if (const auto* b = std::get_if<bool>(&arg)) return *b ? 1 : 0;
  // Going through unsigned char keeps bytes above 127 positive: 0xE9 gives 233.
  if (const auto* c = std::get_if<char>(&arg)) return static_cast<unsigned char>(*c);
  throw ValueError(std::string("%") + conversion + " format: a number is required");
}

double as_double(const LogArg& arg, char conversion) {
  if (const auto* d = std::get_if<double>(&arg)) return *d;
  if (const auto* u = std::get_if<unsigned long long>(&arg)) return static_cast<double>(*u);
  return static_cast<double>(as_integer(arg, conversion));
}

std::string convert(const std::string& directive, char conversion, const LogArg& arg) {
  switch (conversion) {
    case 's':
    case 'r':
      return fmt::sprintf(directive + "s", as_text(arg, conversion == 'r'));
    // %u takes the signed path for signed arguments, so -5 prints as -5.
    case 'd':
    case 'i':
    case 'u':
      if (const auto* u = std::get_if<unsigned long long>(&arg)) {
        return fmt::sprintf(directive + "d", *u);
      }
      return fmt::sprintf(directive + "d", as_integer(arg, conversion));
    case 'x':
    case 'X':
    case 'o':
      if (const auto* u = std::get_if<unsigned long long>(&arg)) {
        return fmt::sprintf(directive + conversion, *u);
      }
      return fmt::sprintf(directive + conversion, as_integer(arg, conversion));
    case 'c':
      if (const auto* c = std::get_if<char>(&arg)) return fmt::sprintf(directive + "c", *c);
      // The size counts bytes, so a two-byte UTF-8 character is refused by as_integer below.
      if (is_text(arg) && as_text(arg, false).size() == 1) {
        return fmt::sprintf(directive + "c", as_text(arg, false)[0]);
      }
      return fmt::sprintf(directive + "c", static_cast<char>(as_integer(arg, 'c')));
    default:
      return fmt::sprintf(directive + conversion, as_double(arg, conversion));
  }
}

}  // namespace

std::string printf_format(std::string_view text, std::span<const LogArg> args) {
  std::string out;
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t percent = text.find('%', i);
    // With no percent sign left, npos as the length copies the rest of the text.
    out.append(text.substr(i, percent == std::string_view::npos ? percent : percent - i));
    if (percent == std::string_view::npos) break;
    std::size_t j = percent + 1;
    if (j < text.size() && text[j] == '%') {
      out += '%';
      i = j + 1;
      continue;
    }
    std::string directive = "%";
    auto take = [&](std::string_view allowed) {
      while (j < text.size() && allowed.find(text[j]) != std::string_view::npos)
        directive += text[j++];
    };
    take("-+ #0");
    take("0123456789");
    if (j < text.size() && text[j] == '.') {
      directive += text[j++];
      take("0123456789");
    }
    // Length modifiers stay out of the directive, since fmt takes the size from the argument's C++
    // type: %-8.3ld gives the directive %-8.3 and the conversion d.
    while (j < text.size() && std::string_view("hlLqjzt").find(text[j]) != std::string_view::npos) {
      ++j;
    }
    // The index reported is that of the percent sign, so ab%y gives 2; a text that ends inside a
    // conversion also lands here.
    if (j >= text.size() ||
        std::string_view("srdiuxXocfFeEgG").find(text[j]) == std::string_view::npos) {
      throw ValueError("unsupported format character at index " + std::to_string(percent));
    }
    // Must come before args[next] is read.
    if (next >= args.size()) throw ValueError("not enough arguments for format string");
    if (is_text(args[next]) && std::string_view("sr").find(text[j]) == std::string_view::npos &&
        text[j] != 'c') {
      throw ValueError(std::string("%") + text[j] + " format: a number is required, not text");
    }
    out += convert(directive, text[j], args[next++]);
    i = j + 1;
  }
  if (next != args.size()) throw ValueError("not all arguments converted during string formatting");
  return out;
}

}  // namespace bedrune::log
