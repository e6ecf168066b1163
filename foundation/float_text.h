// Display text of floating-point numbers in the form scripting runtimes use
// for repr: the shortest decimal text that reads back to the same value,
// fixed notation for exponents from -4 to 15 ("0.25", "7.0",
// "1000000000000000.0"), otherwise scientific ("1e+16", "1e-05"); "inf",
// "-inf", "nan".
#pragma once

#include <string>

namespace bedrune {

std::string float_text(double value);

}  // namespace bedrune
