// Points in time and their canonical text.
//
// A stored date-time is a zone-less value that means UTC, with microsecond
// precision: a Timestamp. Its text form everywhere is the canonical timestamp
// text "%Y-%m-%dT%H:%M:%S.%fZ" (2024-03-05T07:08:09.000123Z). Date-times that
// carry a zone, or that are naive wall times to be read in a zone, are
// DateTime values.
//
// Every operation here is stateless and safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bedrune {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// strftime-style patterns; %f is the six-digit, zero-padded microsecond count.
inline constexpr std::string_view CANONICAL_TIMESTRING_FORMAT = "%Y-%m-%dT%H:%M:%S.%fZ";
inline constexpr std::string_view CANONICAL_TIMESTRING_FORMAT_NO_ZULU = "%Y-%m-%dT%H:%M:%S.%f";
inline constexpr std::string_view CANONICAL_TIMESTRING_FORMAT_NO_MICROSECONDS =
    "%Y-%m-%dT%H:%M:%SZ";

// A time zone with a fixed offset from UTC.
class TimeZone {
 public:
  // ValueError unless the offset lies strictly between -24 and +24 hours.
  constexpr explicit TimeZone(std::chrono::seconds utcoffset) : offset_(utcoffset) {
    if (offset_ <= -std::chrono::hours(24) || offset_ >= std::chrono::hours(24)) bad_offset();
  }
  constexpr std::chrono::seconds utcoffset() const { return offset_; }
  friend constexpr bool operator==(TimeZone, TimeZone) = default;

 private:
  [[noreturn]] static void bad_offset();
  std::chrono::seconds offset_;
};

// The shared UTC zone.
inline constexpr TimeZone UTC{std::chrono::seconds(0)};

// A wall-clock date-time that either carries a zone (aware) or not (naive).
struct DateTime {
  std::chrono::local_time<std::chrono::microseconds> wall;
  std::optional<TimeZone> tz;
};

// The current time, truncated to microseconds.
Timestamp utcnow();

// The canonical text of `dt` (CANONICAL_TIMESTRING_FORMAT), or with
// `microseconds` false CANONICAL_TIMESTRING_FORMAT_NO_MICROSECONDS (the
// fraction is dropped, not rounded). ValueError when the year lies outside
// 1..9999, which the canonical text cannot hold.
std::string iso8601_utc(Timestamp dt, bool microseconds = true);

// The canonical text of `dt` converted to UTC. An aware `dt` is converted from
// its own zone; a naive one is read as a wall time in `tz`, and fails with
// ValueError "`tz` param must be provided if datetime object is naive" when
// `tz` is empty. ValueError as above for years outside 1..9999.
std::string iso8601_utc(const DateTime& dt, std::optional<TimeZone> tz, bool microseconds = true);

// The UTC point in time that `dt` denotes; ValueError as for iso8601_utc
// when `dt` is naive and `tz` is empty.
Timestamp to_utc(const DateTime& dt, std::optional<TimeZone> tz = std::nullopt);

// The Timestamp a text denotes when the whole text has exactly the canonical
// form (four digits, "-", two digits, "-", two digits, "T", two digits, ":",
// two digits, ":", two digits, ".", six digits, "Z") and its fields are a
// valid calendar date (year 1..9999) and time of day; nullopt otherwise.
std::optional<Timestamp> parse_canonical_timestamp(std::string_view text);

// Whole seconds from 1970-01-01T00:00:00 to `in_time`, the fraction cut off
// toward zero (also before 1970: -0.5 s gives 0).
int64_t datetime_to_epoch_seconds(Timestamp in_time);
// As above for a naive DateTime holding a UTC wall time; an aware one fails
// with TypeError.
int64_t datetime_to_epoch_seconds(const DateTime& in_time);

}  // namespace bedrune
