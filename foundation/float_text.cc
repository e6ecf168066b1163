/*
 * Formats with fmt's shortest round-trip form and marks whole numbers as floating-point.
 */
#include "foundation/float_text.h"

#include <fmt/format.h>

namespace bedrune {

std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  // "7" becomes "7.0"; the "n" in the set spares "inf" and "nan".
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

}  // namespace bedrune
