#include "foundation/validator/validators.h"

#include <arpa/inet.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

namespace bedrune {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Leading C0 control characters and spaces, and every tab, carriage return
// and line feed, are not part of a URL (WHATWG URL parsing).
std::string url_core(std::string_view text) {
  const auto leading = std::find_if(text.begin(), text.end(),
                                    [](char c) { return static_cast<unsigned char>(c) > ' '; });
  std::string core(leading, text.end());
  std::erase_if(core, [](char c) { return c == '\t' || c == '\r' || c == '\n'; });
  return core;
}

// A host in brackets: an IPv6 address (with an optional "%" zone) or an
// IPvFuture address ("v", hex digits, ".", anything).
bool valid_bracketed_host(std::string_view host) {
  if (host.starts_with('v')) {
    const size_t dot = host.find('.');
    return dot != std::string_view::npos && dot > 1 && dot + 1 < host.size() &&
           std::all_of(host.begin() + 1, host.begin() + dot, is_hex_digit);
  }
  const size_t percent = host.find('%');
  if (percent != std::string_view::npos) {
    const std::string_view zone = host.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string_view::npos) return false;
  }
  const std::string address(host.substr(0, percent));
  in6_addr parsed;
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// Why `text` is no URL with a scheme and a network location, or "" when it is one.
std::string url_problem(std::string_view text) {
  std::string rest = url_core(text);
  const size_t colon = rest.find(':');
  const bool has_scheme =
      colon != std::string::npos && colon > 0 && is_ascii_alpha(rest[0]) &&
      std::all_of(rest.begin(), rest.begin() + colon, [](char c) {
        return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
      });
  if (!has_scheme) return "no scheme";
  rest.erase(0, colon + 1);
  if (!rest.starts_with("//")) return "no network location after \"//\"";
  const std::string netloc = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  const size_t open = netloc.find('[');
  const size_t close = netloc.find(']');
  if ((open == std::string::npos) != (close == std::string::npos)) return "Invalid IPv6 URL";
  if (open != std::string::npos) {
    const std::string host = netloc.substr(open + 1, netloc.find(']', open) - open - 1);
    if (!valid_bracketed_host(host)) return "invalid host in brackets: " + host;
  }
  if (netloc.empty()) return "no network location after \"//\"";
  return "";
}

// Reads 1 to `max_width` digits at text[pos] into `out`, advancing `pos`.
bool read_number(std::string_view text, size_t& pos, size_t min_width, size_t max_width, int& out) {
  size_t width = 0;
  out = 0;
  while (width < max_width && pos < text.size() && is_ascii_digit(text[pos])) {
    out = out * 10 + (text[pos] - '0');
    ++pos;
    ++width;
  }
  return width >= min_width;
}

bool read_char(std::string_view text, size_t& pos, char expected) {
  if (pos >= text.size() || text[pos] != expected) return false;
  ++pos;
  return true;
}

bool lenient_canonical_time(std::string_view text) {
  size_t pos = 0;
  int year, month, day, hour, minute, second, fraction;
  const bool shaped = read_number(text, pos, 4, 4, year) && read_char(text, pos, '-') &&
                      read_number(text, pos, 1, 2, month) && read_char(text, pos, '-') &&
                      read_number(text, pos, 1, 2, day) && read_char(text, pos, 'T') &&
                      read_number(text, pos, 1, 2, hour) && read_char(text, pos, ':') &&
                      read_number(text, pos, 1, 2, minute) && read_char(text, pos, ':') &&
                      read_number(text, pos, 1, 2, second) && read_char(text, pos, '.') &&
                      read_number(text, pos, 1, 6, fraction) && read_char(text, pos, 'Z') &&
                      pos == text.size();
  if (!shaped) return false;
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  return year >= 1 && date.ok() && hour < 24 && minute < 60 && second < 60;
}

bool is_plain_uuid(std::string_view text) {
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), is_hex_digit);
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

namespace validator_detail {

ParamValue check_url_schema(const ParamValue& value) {
  const std::string* text = value.text();
  const std::string problem = text == nullptr ? "not a text" : url_problem(*text);
  if (!problem.empty()) throw ValueError(problem);
  return value;
}

ParamValue check_url(const ParamValue& value) {
  try {
    return URL_SCHEMA(value);
  } catch (const ValueError& e) {
    throw ValueError(fmt::sprintf("Not a url: %s (%s)", value.display(), e.what()),
                     std::current_exception());
  }
}

ParamValue check_datetime(const ParamValue& value) {
  if (value.timestamp() == nullptr && !parseable_datetime(value)) {
    throw ValueError(fmt::sprintf("Not a datetime: %s", value.display()));
  }
  return value;
}

ParamValue check_timedelta(const ParamValue& value) {
  if (value.duration() == nullptr) {
    throw ValueError(fmt::sprintf("Not a timedelta: %s", value.display()));
  }
  return value;
}

ParamValue check_non_empty_dict(const ParamValue& value) {
  const Json* json = value.json();
  if (json == nullptr || !json->is_object() || json->empty()) {
    throw ValueError(fmt::sprintf("Not a non-empty dict: %s", value.display()));
  }
  return value;
}

ParamValue check_postgres_name(const ParamValue& value) {
  const std::string* text = value.text();
  if (text == nullptr) throw TypeError(fmt::sprintf("Expected a text, got %s", value.display()));
  const auto lower_or_underscore = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
  const bool valid = !text->empty() && lower_or_underscore(text->front()) &&
                     std::all_of(text->begin(), text->end(), [&](char c) {
                       return lower_or_underscore(c) || is_ascii_digit(c);
                     });
  if (!valid) {
    throw ValueError(
        fmt::sprintf("Not a valid Postgres name (%s): %s", POSTGRES_NAME_REGEX, value.display()));
  }
  return value;
}

}  // namespace validator_detail

bool parseable_datetime(const ParamValue& val) {
  const std::string* text = val.text();
  return text != nullptr && lenient_canonical_time(*text);
}

bool is_uuid(std::string_view uuid_maybe) {
  if (starts_with_ignoring_case(uuid_maybe, "urn:uuid:")) {
    return is_plain_uuid(uuid_maybe.substr(9));
  }
  if (uuid_maybe.size() >= 2 && uuid_maybe.front() == '{' && uuid_maybe.back() == '}') {
    return is_plain_uuid(uuid_maybe.substr(1, uuid_maybe.size() - 2));
  }
  return is_plain_uuid(uuid_maybe);
}

}  // namespace bedrune
