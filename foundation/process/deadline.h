// Time arithmetic for deadlines and limits that cannot overflow.
//
// A limit read from a setting may be arbitrarily large; `now + limit` in a
// clock's nanoseconds then overflows (undefined behaviour, and in practice a
// deadline in the past). These helpers saturate instead: a limit too large
// to represent means "never".
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <ratio>
#include <type_traits>

namespace bedrune::process {

// `d` in the units of `To`, rounded towards zero, or To::max() / To::min()
// when it does not fit. Signed integral representations only.
template <class To, std::signed_integral Rep, class Period>
constexpr To saturating_duration_cast(std::chrono::duration<Rep, Period> d) {
  // d.count() * num / den in To's units; |count| <= limit / num keeps both
  // the product and the quotient within To's range.
  using Ratio = std::ratio_divide<Period, typename To::period>;
  using Wide = std::common_type_t<Rep, typename To::rep, std::intmax_t>;
  constexpr Wide hi = static_cast<Wide>(std::numeric_limits<typename To::rep>::max()) / Ratio::num;
  constexpr Wide lo = static_cast<Wide>(std::numeric_limits<typename To::rep>::min()) / Ratio::num;
  if (static_cast<Wide>(d.count()) > hi) return To::max();
  if (static_cast<Wide>(d.count()) < lo) return To::min();
  return std::chrono::duration_cast<To>(d);
}

// `now` + `d`; the clock's greatest time point when the sum does not fit,
// and `now` itself for a negative `d`.
template <class Clock, class Duration, std::signed_integral Rep, class Period>
constexpr std::chrono::time_point<Clock, Duration> deadline_after(
    std::chrono::time_point<Clock, Duration> now, std::chrono::duration<Rep, Period> d) {
  using TimePoint = std::chrono::time_point<Clock, Duration>;
  if (d <= d.zero()) return now;
  const Duration step = saturating_duration_cast<Duration>(d);
  if (step >= TimePoint::max() - now) return TimePoint::max();
  return now + step;
}

}  // namespace bedrune::process
