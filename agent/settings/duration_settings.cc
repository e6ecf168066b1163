/*
 * Holds the table of duration settings and the check that each value is a whole number of seconds
 * within its range. The start-up style check and the single read share duration_setting, so both
 * refuse the same values.
 */
#include "agent/settings/duration_settings.h"

#include <fmt/format.h>

#include "foundation/errors.h"

namespace velto {

const std::vector<DurationSetting>& DURATION_SETTINGS() {
  static const std::vector<DurationSetting> settings{
      {"queue.visibility_timeout", 1},
      {"no_job_sleep_seconds", 0},
      {"job_requeue_delay", 0},
      {"metrics.interval", 1, METRICS_INTERVAL_DEFAULT},
  };
  return settings;
}

std::chrono::seconds duration_setting(const bedrune::Config& config,
                                      const DurationSetting& setting) {
  const bedrune::Json value = config.get(setting.key, setting.fallback);
  // Builds the error without throwing it; the caller throws, and passes the conversion's exception
  // as cause when there is one.
  const auto refuse = [&](const std::exception_ptr& cause) {
    return bedrune::ValueError(
        fmt::format("Setting {} is {}: a duration is a whole number of seconds from {} to {}",
                    setting.key, value.is_string() ? value.get<std::string>() : value.dump(),
                    setting.min_seconds, MAX_DURATION_SECONDS),
        cause);
  };
  // A typed default is a number already; stored text must spell a whole one.
  if (!value.is_string() && !value.is_number_integer()) throw refuse(nullptr);
  std::int64_t seconds = 0;
  try {
    seconds = bedrune::to_int(value);
  } catch (const bedrune::ValueError&) {
    throw refuse(std::current_exception());
  }
  // Both bounds are allowed: 0 passes for job_requeue_delay but is refused for
  // queue.visibility_timeout, whose minimum is 1.
  if (seconds < setting.min_seconds || seconds > MAX_DURATION_SECONDS) throw refuse(nullptr);
  return std::chrono::seconds(seconds);
}

void check_duration_settings(const bedrune::Config& config) {
  // The returned duration is dropped; the call is made for its exception, and the first bad
  // setting ends the loop.
  for (const DurationSetting& setting : DURATION_SETTINGS()) duration_setting(config, setting);
}

}  // namespace velto
