/*
 * Holds positional and keyword validators with a coerce flag and applies them to a call's
 * parameters, reporting a rejected parameter as ValueError.
 */
#include "foundation/validator/coerce_or_error.h"

#include <fmt/printf.h>

namespace bedrune {

ArgumentCheck::ArgumentCheck(PositionalValidators positionals, KeywordValidators keywords,
                             bool coerce_)
    : positionals_(std::move(positionals)), keywords_(std::move(keywords)), coerce_(coerce_) {}

CallParams ArgumentCheck::apply(const CallParams& params) const {
  try {
    // Braces fix the evaluation order, so when both groups hold a bad parameter the positional one
    // is reported.
    return CallParams{internal_validate_positionals(positionals_, params.positional, coerce_),
                      internal_validate_keywords(keywords_, params.named, coerce_)};
  } catch (const BadParameterException& e) {
    // Only BadParameterException is translated, and it stays attached as the cause; other
    // exceptions pass through unchanged.
    const std::string text = e.what();
    throw ValueError(fmt::sprintf("Failed to validate: %s, %s", text, text),
                     std::current_exception());
  }
}

ArgumentCheck coerce_or_error(PositionalValidators positionals, KeywordValidators keywords,
                              bool coerce_) {
  return ArgumentCheck(std::move(positionals), std::move(keywords), coerce_);
}

}  // namespace bedrune
