#include "foundation/validator/type_validators.h"

#include <fmt/printf.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "foundation/utf8.h"

namespace bedrune::validator_detail {

namespace {

[[noreturn]] void fail(const char* what, const ParamValue& value) {
  throw ValueError(fmt::sprintf("Cannot convert to %s: %s", what, value.display()));
}

std::optional<Json> integer_of_text(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  const bool negative = text.front() == '-';
  if (text.front() == '+' || negative) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!negative) {
    if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Json(static_cast<int64_t>(magnitude));
    }
    return Json(magnitude);
  }
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
    return std::nullopt;
  }
  return Json(static_cast<int64_t>(0 - magnitude));
}

std::optional<Json> integer_of_float(double number) {
  if (!std::isfinite(number)) return std::nullopt;
  const double whole = std::trunc(number);
  // 2^63 and 2^64 are exact doubles; the ranges below are half-open.
  if (whole >= -9223372036854775808.0 && whole < 9223372036854775808.0) {
    return Json(static_cast<int64_t>(whole));
  }
  if (whole >= 0 && whole < 18446744073709551616.0) return Json(static_cast<uint64_t>(whole));
  return std::nullopt;
}

// A map key made of one element of a pair: lists and maps cannot be keys.
std::optional<std::string> key_of(const Json& element) {
  if (element.is_array() || element.is_object()) return std::nullopt;
  return ParamValue(element).str();
}

std::vector<std::string> characters_of(const std::string& text) {
  std::vector<std::string> characters;
  for (size_t pos = 0; pos < text.size();) {
    const size_t begin = pos;
    if (!decode_utf8(text, pos)) return {};
    characters.push_back(text.substr(begin, pos - begin));
  }
  return characters;
}

std::optional<Json> integer_of(const ParamValue& value) {
  const Json* json = value.json();
  if (json == nullptr) return std::nullopt;
  if (json->is_number_integer() || json->is_number_unsigned()) return *json;
  if (json->is_boolean()) return Json(json->get<bool>() ? 1 : 0);
  if (json->is_number_float()) return integer_of_float(json->get<double>());
  if (json->is_string()) return integer_of_text(json->get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

ParamValue to_text(const ParamValue& value) { return ParamValue(value.str()); }

ParamValue to_integer(const ParamValue& value) {
  std::optional<Json> result = integer_of(value);
  if (!result) fail("integer", value);
  return ParamValue(std::move(*result));
}

ParamValue to_list(const ParamValue& value) {
  const Json* json = value.json();
  if (json != nullptr && json->is_array()) return value;
  Json list = Json::array();
  if (json != nullptr && json->is_object()) {
    for (const auto& [key, member] : json->items()) list.push_back(key);
  } else if (const std::string* text = value.text()) {
    const auto characters = characters_of(*text);
    if (characters.empty() && !text->empty()) fail("list", value);
    for (const std::string& character : characters) list.push_back(character);
  } else {
    fail("list", value);
  }
  return ParamValue(std::move(list));
}

ParamValue to_map(const ParamValue& value) {
  const Json* json = value.json();
  if (json != nullptr && json->is_object()) return value;
  const std::string* text = value.text();
  if (text != nullptr && text->empty()) return ParamValue(Json::object());
  if (json == nullptr || !json->is_array()) fail("map", value);
  Json map = Json::object();
  for (const Json& element : *json) {
    std::vector<Json> pair;
    if (element.is_array()) {
      pair.assign(element.begin(), element.end());
    } else if (element.is_string()) {
      for (std::string& character : characters_of(element.get_ref<const std::string&>())) {
        pair.emplace_back(std::move(character));
      }
    }
    if (pair.size() != 2) fail("map", value);
    const std::optional<std::string> key = key_of(pair[0]);
    if (!key) fail("map", value);
    map[*key] = pair[1];
  }
  return ParamValue(std::move(map));
}

}  // namespace bedrune::validator_detail
