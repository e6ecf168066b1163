/*
 * Turns YAML text into Json in two stages: yaml-cpp parses the text into a node tree, then
 * convert() walks that tree recursively and builds arrays, objects and scalars. Scalars go through
 * tagged_scalar(), which uses the node's tag to decide whether plain_scalar() may infer a type
 * from the text or the tag dictates one. The recognisers bool_of(), integer_of() and float_of()
 * return nullopt for text that is not theirs, so the caller can try the next. Syntax errors and
 * unsupported tags or keys surface as ValueError with a position.
 */
#include "foundation/log/yaml_document.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "foundation/errors.h"

namespace bedrune::log {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

std::string where(const YAML::Node& node, const std::string& source) {
  const YAML::Mark mark = node.Mark();
  // yaml-cpp marks count lines and columns from zero, so both are raised by one for the reader.
  return source + ", line " + std::to_string(mark.line + 1) + ", column " +
         std::to_string(mark.column + 1);
}

bool is_null_text(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Only these exact spellings match: "Yes" is true, while "yEs" yields nullopt and stays a text
// when untagged.
std::optional<bool> bool_of(const std::string& s) {
  for (const char* word : {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    if (s == word) return true;
  }
  for (const char* word : {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    if (s == word) return false;
  }
  return std::nullopt;
}

// Whether `s` from `at` on consists of at least one character of `allowed`.
bool all_of_from(std::string_view s, std::size_t at, std::string_view allowed) {
  return at < s.size() && s.find_first_not_of(allowed, at) == std::string_view::npos;
}

constexpr std::string_view kDecimal = "0123456789_";

// An integer in one of the YAML 1.1 notations ([-+]? then 0b.., 0x.., 0<octal>,
// 0 or a decimal); nullopt when `s` is none, or the text itself (Json string)
// when it does not fit in 64 bits.
std::optional<Json> integer_of(const std::string& s) {
  const std::size_t sign = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
  const std::string_view body = std::string_view(s).substr(sign);
  int base = 10;
  std::size_t digits_at = sign;
  // The prefixed notations are tried before decimal, because a leading 0 selects octal: "010"
  // gives 8. "08" fails the octal test and also the decimal one, which wants a first digit of 1 to
  // 9, so it is no integer at all. A bare "0" passes through with base 10.
  if (body.starts_with("0b") && all_of_from(body, 2, "01_")) {
    base = 2;
    digits_at += 2;
  } else if (body.starts_with("0x") && all_of_from(body, 2, "0123456789abcdefABCDEF_")) {
    base = 16;
    digits_at += 2;
  } else if (body.starts_with("0") && all_of_from(body, 1, "01234567_")) {
    base = 8;
    digits_at += 1;
  } else if (body != "0" &&
             (body.empty() || body[0] < '1' || body[0] > '9' || !all_of_from(body, 0, kDecimal))) {
    return std::nullopt;
  }
  std::string digits;
  for (char c : s.substr(digits_at)) {
    if (c != '_') digits += c;
  }
  const bool negative = s[0] == '-';
  unsigned long long magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // Digits can be empty when only separators follow the prefix, as in "0x_"; magnitude then keeps
  // its initial 0. Otherwise a failed parse means overflow of the unsigned 64-bit range, and the
  // text is returned with its sign and separators intact.
  if (!digits.empty() && (ec != std::errc() || ptr != digits.data() + digits.size())) {
    return Json(s);
  }
  // Positive values prefer the signed type and turn unsigned only above 9223372036854775807.
  if (!negative) {
    if (magnitude <= static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
      return Json(static_cast<long long>(magnitude));
    }
    return Json(magnitude);
  }
  // The negative range reaches one further than the positive: magnitude 9223372036854775808 is
  // still accepted. Subtracting from 0ULL wraps modulo 2^64, so the cast yields the smallest long
  // long without negating a signed value that has no positive counterpart.
  if (magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1) {
    return Json(s);
  }
  return Json(static_cast<long long>(0ULL - magnitude));
}

// A floating number in the YAML 1.1 notations: [-+]?[0-9][0-9_]*.[0-9_]*
// or .[0-9_]+, each with an optional exponent [eE][-+][0-9]+; [-+]?.inf; .nan.
std::optional<double> float_of(const std::string& s) {
  for (const char* nan : {".nan", ".NaN", ".NAN"}) {
    if (s == nan) return std::numeric_limits<double>::quiet_NaN();
  }
  const std::size_t sign = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
  const std::string_view body = std::string_view(s).substr(sign);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  const std::size_t dot = body.find('.');
  // A dot is mandatory, so "1e5" is not a number here and ends up as a text.
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view whole = body.substr(0, dot);
  const std::size_t exponent = body.find_first_of("eE", dot);
  const std::string_view fraction = body.substr(
      dot + 1, exponent == std::string_view::npos ? std::string_view::npos : exponent - dot - 1);
  // With no digit before the dot, a sign is refused and at least one character must follow: ".5"
  // is a number, "-.5" and "." are not. With leading digits the fraction may be empty, so "1." is
  // 1.0.
  if (whole.empty()) {
    if (sign != 0 || !all_of_from(fraction, 0, kDecimal)) return std::nullopt;
  } else if (whole[0] < '0' || whole[0] > '9' || !all_of_from(whole, 0, kDecimal) ||
             fraction.find_first_not_of(kDecimal) != std::string_view::npos) {
    return std::nullopt;
  }
  // The exponent needs an explicit sign and a digit: "1.5e+3" gives 1500, while "1.5e3" is
  // rejected.
  if (exponent != std::string_view::npos) {
    const std::string_view e = body.substr(exponent + 1);
    if (e.size() < 2 || (e[0] != '-' && e[0] != '+') || !all_of_from(e, 1, "0123456789")) {
      return std::nullopt;
    }
  }
  // strtod stops at an underscore, so "1_000.5" would read as 1 if the separators stayed in.
  std::string digits;
  for (char c : s) {
    if (c != '_') digits += c;
  }
  return std::strtod(digits.c_str(), nullptr);
}

// The fallthrough to text means that an unquoted scalar never fails. Integers and floats cannot
// compete for the same text, since float_of() demands a dot and integer_of() accepts none.
Json plain_scalar(const std::string& s) {
  if (is_null_text(s)) return nullptr;
  if (auto b = bool_of(s)) return *b;
  if (auto i = integer_of(s)) return *i;
  if (auto f = float_of(s)) return *f;
  return s;
}

Json tagged_scalar(const YAML::Node& node, const std::string& source) {
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  // yaml-cpp reports "?" for an untagged plain scalar and "!" for a quoted one; hence yes becomes
  // true but "yes" in quotes remains a text.
  if (tag == "?") return plain_scalar(text);
  if (tag == "!") return text;
  if (tag.rfind(kTagPrefix, 0) == 0) {
    const std::string_view kind = std::string_view(tag).substr(kTagPrefix.size());
    std::optional<Json> value;
    if (kind == "str") value = text;
    if (kind == "null" && is_null_text(text)) value = nullptr;
    if (kind == "bool") {
      if (auto b = bool_of(text)) value = *b;
    }
    if (kind == "int") value = integer_of(text);
    if (kind == "float") {
      if (auto f = float_of(text)) value = *f;
      // An explicit float tag also admits integer notation, so 3 becomes 3.0. The is_number()
      // check keeps out the text that integer_of() returns on overflow, on which get<double>()
      // would throw.
      if (auto i = integer_of(text); i && i->is_number()) value = i->get<double>();
    }
    if (value) return *value;
  }
  throw ValueError("Unsupported YAML value '" + text + "' tagged '" + tag + "' at " +
                   where(node, source) + ": only plain data is accepted");
}

void check_collection_tag(const YAML::Node& node, std::string_view kind,
                          const std::string& source) {
  const std::string& tag = node.Tag();
  if (tag.empty() || tag == "?" || tag == "!" ||
      tag == std::string(kTagPrefix) + std::string(kind)) {
    return;
  }
  throw ValueError("Unsupported YAML tag '" + tag + "' at " + where(node, source) +
                   ": only plain data is accepted");
}

Json convert(const YAML::Node& node, const std::string& source) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar:
      return tagged_scalar(node, source);
    case YAML::NodeType::Sequence: {
      check_collection_tag(node, "seq", source);
      Json list = Json::array();
      for (const auto& item : node) list.push_back(convert(item, source));
      return list;
    }
    case YAML::NodeType::Map: {
      check_collection_tag(node, "map", source);
      Json map = Json::object();
      for (const auto& entry : node) {
        // Null is a separate node type in yaml-cpp, so a null key is refused here as well.
        // Accepted keys bypass scalar typing: the key 010 stays "010".
        if (!entry.first.IsScalar()) {
          throw ValueError("A YAML map key at " + where(entry.first, source) + " is not a scalar");
        }
        map[entry.first.Scalar()] = convert(entry.second, source);
      }
      return map;
    }
  }
  return nullptr;
}

}  // namespace

Json load_yaml_document(std::string_view text, const std::string& source) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    throw ValueError("Invalid YAML in " + source + ", line " + std::to_string(e.mark.line + 1) +
                     ", column " + std::to_string(e.mark.column + 1) + ": " + e.msg);
  }
  // Conversion errors already carry their own position, so this call needs no translation and
  // stays outside the try block.
  return convert(root, source);
}

}  // namespace bedrune::log
