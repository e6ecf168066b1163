/*
 * Turns setting values, whether stored text or typed defaults, into integers, floating-point
 * numbers, booleans and text. The base class's typed getters call the virtual get and convert its
 * result, so an implementation that supplies get alone has working typed getters. The free
 * functions branch on the JSON type, and a value that no branch accepts ends in one shared
 * ValueError helper. Text is checked against a strict decimal grammar before std::from_chars reads
 * it.
 */
#include "foundation/config/config.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "foundation/errors.h"

namespace bedrune {

namespace {

// Being noreturn, it lets a converter end in this call without a return value of its own.
[[noreturn]] void not_convertible(const char* what, const Json& value) {
  throw ValueError(fmt::format("Not {}: {}", what, dumps(value)));
}

// Returns a view into `s`, so the caller's string must outlive it; text of whitespace alone gives
// an empty view.
std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the run of digits at the start of `s`.
size_t digits(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  return n;
}

// Whether `s` is [+-]?(D+(.D*)?|.D+)([eE][+-]?D+)?
bool is_decimal_number(std::string_view s) {
  // `i` is the position reached so far. For "-1.5e3" it goes 1 after the sign, 2 after the whole
  // part, 4 after the fraction, 5 after the "e" and 6 at the end, which equals the size, so the
  // text matches.
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  const size_t whole = digits(s.substr(i));
  i += whole;
  size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    fraction = digits(s.substr(i + 1));
    i += 1 + fraction;
  }
  // Digits may be absent on one side of the point but not on both: "5." and ".5" pass, "." and
  // "e5" do not.
  if (whole == 0 && fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t exponent = digits(s.substr(i));
    if (exponent == 0) return false;
    i += exponent;
  }
  // Leftover characters refuse the text: "1.5x" stops at 3 of 4.
  return i == s.size();
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Json Config::get(const std::string&, const Json&) const {
  throw NotImplementedError("Config.get has no implementation in the contract");
}

Json Config::get_bool(const std::string& key, const Json& dflt) const {
  // Truth here is not to_bool's reading of words: the stored text "false" is non-empty and so
  // comes out true.
  return is_truthy(get(key, dflt));
}

Json Config::get_int(const std::string& key, const Json& dflt) const {
  return to_int(get(key, dflt));
}

Json Config::get_float(const std::string& key, const Json& dflt) const {
  return to_float(get(key, dflt));
}

std::int64_t to_int(const Json& value) {
  if (value.is_number_integer()) {
    // Unsigned values above the signed maximum are refused before the conversion below, which
    // would turn them negative.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      not_convertible("a 64-bit integer", value);
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    // Truncation comes before the range check: 2.9 becomes 2 and -2.9 becomes -2. NaN and
    // infinities must be stopped as well, because casting them to an integer is undefined.
    const double d = std::trunc(value.get<double>());
    // 2^63 is exactly representable; the valid range is [-2^63, 2^63).
    if (!std::isfinite(d) || d < -0x1p63 || d >= 0x1p63) not_convertible("a 64-bit integer", value);
    return static_cast<std::int64_t>(d);
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (!value.is_string()) not_convertible("an integer", value);
  std::string_view text = trim_ascii(value.get_ref<const std::string&>());
  const size_t sign = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  // Everything after the sign must be digits, so "", "+", "1.0" and "1 000" fail. Past this check
  // the text has at least one character, which makes text[0] below valid.
  if (text.size() == sign || digits(text.substr(sign)) != text.size() - sign) {
    not_convertible("an integer", value);
  }
  // std::from_chars accepts a leading minus but not a plus: " +42 " is trimmed to "+42", then read
  // as "42".
  if (text[0] == '+') text.remove_prefix(1);
  std::int64_t result = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (ec != std::errc() || end != text.data() + text.size()) {
    not_convertible("a 64-bit integer", value);
  }
  return result;
}

double to_float(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (!value.is_string()) not_convertible("a number", value);
  std::string_view text = trim_ascii(value.get_ref<const std::string&>());
  // std::from_chars would also accept "inf" and "nan"; the grammar check keeps them out and
  // guarantees a first character.
  if (!is_decimal_number(text)) not_convertible("a number", value);
  if (text[0] == '+') text.remove_prefix(1);
  double result = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
  // A well-formed number can still be too large for a double, such as "1e999".
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(result)) {
    not_convertible("a number in range", value);
  }
  return result;
}

bool to_bool(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return false;
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // Words are compared whole and untrimmed, so "YES" is true but " yes" fails, as does any word
    // outside the two lists.
    for (const char* word : {"1", "yes", "true", "on"}) {
      if (iequals(text, word)) return true;
    }
    for (const char* word : {"0", "no", "false", "off"}) {
      if (iequals(text, word)) return false;
    }
  }
  not_convertible("a boolean", value);
}

std::string to_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return dumps(value);
  not_convertible("a text", value);
}

}  // namespace bedrune
