// The JSON writer under dumps() and pretty_json_str(), with the separators
// and escaping choices of Python's json.dumps, for writers that need another
// layout (the log envelope uses ", " and ": ").
#pragma once

#include <string>
#include <string_view>

#include "foundation/jsonutils.h"

namespace bedrune {

struct JsonFormat {
  std::string_view item_separator = ",";
  std::string_view key_separator = ":";
  bool sort_keys = false;
  // Escape every character outside printable ASCII; when false only quotation
  // mark, backslash and control characters are escaped and the rest is
  // written as UTF-8.
  bool ensure_ascii = true;
};

// The text of `value` in `format`. Failures as for dumps().
std::string write_json(const Json& value, const JsonFormat& format);

}  // namespace bedrune
