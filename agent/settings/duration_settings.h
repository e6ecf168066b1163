// The settings that are durations, checked once at start.
//
// A duration is a whole number of seconds within its setting's range; the
// upper bound keeps every deadline built from it (now + duration, in
// nanoseconds) far from overflow.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "foundation/config/config.h"
#include "foundation/jsonutils.h"

namespace velto {

// The longest duration any setting may hold: about 31 years.
inline constexpr std::int64_t MAX_DURATION_SECONDS = 1'000'000'000;

// The default of metrics.interval, in seconds.
inline constexpr std::int64_t METRICS_INTERVAL_DEFAULT = 5;

struct DurationSetting {
  const char* key;
  // The smallest value allowed.
  std::int64_t min_seconds;
  // The value used when the configuration has none and the defaults map
  // neither (null: the defaults map's entry is the only fallback).
  bedrune::Json fallback = nullptr;
};

// Every duration setting the worker reads:
//   queue.visibility_timeout  1 ..  (the work queue's hold; the op time limit)
//   no_job_sleep_seconds      0 ..  (the idle wait)
//   job_requeue_delay         0 ..  (the retry delay of an op asking for 0)
//   metrics.interval          1 ..  (how often the metrics file is rewritten)
const std::vector<DurationSetting>& DURATION_SETTINGS();

// The value of `setting` in `config`. ValueError naming the setting and its
// value when it is not a whole number of seconds from min_seconds to
// MAX_DURATION_SECONDS.
std::chrono::seconds duration_setting(const bedrune::Config& config,
                                      const DurationSetting& setting);

// duration_setting() of every entry of DURATION_SETTINGS(); the first
// failure is raised.
void check_duration_settings(const bedrune::Config& config);

}  // namespace velto
