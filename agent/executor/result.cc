/*
 * Builds a Result from a loosely typed list and turns any JSON value into printable text. The list
 * check quotes a rejected list through that same conversion, so broken bytes inside it cannot
 * spoil the error message.
 */
#include "agent/executor/result.h"

#include <fmt/printf.h>

#include <cmath>

#include "foundation/errors.h"
#include "foundation/utf8.h"

namespace velto {

Result Result::from_list(const Json& list) {
  // The kind test comes before get<double>, which throws on a text; [false, "busy", 2.5] passes,
  // an infinite delay does not.
  if (!list.is_array() || list.size() > 3 ||
      (list.size() == 3 && !list[2].is_null() &&
       (!list[2].is_number() || !std::isfinite(list[2].get<double>())))) {
    throw bedrune::ValueError(fmt::sprintf("Invalid result list: %s", text_form(list)));
  }
  Result result;
  if (list.size() > 0) result.successful = list[0];
  if (list.size() > 1) result.content = list[1];
  if (list.size() > 2) result.retry_delay = list[2];
  return result;
}

std::string text_form(const Json& value) {
  if (!value.is_string()) return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string& text = value.get_ref<const std::string&>();
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    if (bedrune::decode_utf8(text, pos)) {
      out.append(text, start, pos - start);
    } else {
      out += "\xEF\xBF\xBD";
      // Stepping over the bad byte keeps the loop moving.
      ++pos;
    }
  }
  return out;
}

}  // namespace velto
