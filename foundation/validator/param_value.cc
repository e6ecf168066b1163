#include "foundation/validator/param_value.h"

#include <fmt/format.h>

#include <cstdlib>

#include "foundation/validator/url.h"

namespace bedrune {

namespace {

std::string json_text(const Json& value) {
  try {
    return dumps(value);
  } catch (const std::exception&) {
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

std::string timestamp_text(Timestamp time) {
  try {
    return iso8601_utc(time);
  } catch (const std::exception&) {
    return fmt::format("{}us since 1970-01-01T00:00:00Z", time.time_since_epoch().count());
  }
}

std::string duration_text(ParamValue::Duration duration) {
  const long long us = duration.count();
  const unsigned long long magnitude = us < 0 ? 0ULL - static_cast<unsigned long long>(us) : us;
  std::string text = fmt::format("{}{}", us < 0 ? "-" : "", magnitude / 1000000);
  if (const auto fraction = magnitude % 1000000; fraction != 0) {
    std::string digits = fmt::format("{:06}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += "." + digits;
  }
  return text + "s";
}

}  // namespace

std::string ParamValue::str() const {
  if (const std::string* t = text()) return *t;
  if (const Json* j = json()) return json_text(*j);
  if (const Timestamp* t = timestamp()) return timestamp_text(*t);
  return duration_text(*duration());
}

std::string ParamValue::display() const { return redact_url_password(str()); }

}  // namespace bedrune
