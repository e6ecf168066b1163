/*
 * Reads two limits for child processes through one shared check, so a zero, negative or
 * non-numeric value fails with the same ValueError.
 */
#include "agent/executor/child_settings.h"

#include <fmt/format.h>

#include "agent/executor/config.h"
#include "foundation/errors.h"

namespace velto {

namespace {

std::int64_t positive_setting(const char* key, std::int64_t dflt) {
  const Json value = CONFIG().get(key, dflt);
  std::int64_t number = 0;
  try {
    number = bedrune::to_int(value);
  } catch (const bedrune::ValueError&) {
    // A ValueError from to_int becomes 0, which the range check below rejects with the raw value
    // in its message.
    number = 0;
  }
  if (number < 1)
    throw bedrune::ValueError(
        fmt::format("Setting {} must be a whole number above 0, not {}", key, value.dump()));
  return number;
}

}  // namespace

std::size_t ops_output_limit() {
  return static_cast<std::size_t>(positive_setting("ops_output_limit", 4194304));
}

std::chrono::seconds ops_install_timeout() {
  return std::chrono::seconds(positive_setting("ops_install_timeout", 300));
}

}  // namespace velto
