/*
 * Converts between microsecond points in time, wall times with or without a zone, and canonical
 * text. A DateTime is formatted by way of to_utc(), so both iso8601_utc() overloads share one
 * formatter and its year check. parse_canonical_timestamp() reads back what that formatter writes
 * with microseconds on, and accepts no looser form.
 */
#include "foundation/timeutils.h"

#include <fmt/format.h>

#include "foundation/errors.h"

namespace bedrune {

using std::chrono::days;
using std::chrono::microseconds;

void TimeZone::bad_offset() {
  throw ValueError(
      "offset must be a timedelta strictly between -timedelta(hours=24) and "
      "timedelta(hours=24)");
}

Timestamp utcnow() { return std::chrono::floor<microseconds>(std::chrono::system_clock::now()); }

std::string iso8601_utc(Timestamp dt, bool microseconds) {
  // floor() rounds toward the past, so the time of day is never negative: one microsecond before
  // 1970 gives 1969-12-31 and 23:59:59.999999.
  const auto day = std::chrono::floor<days>(dt);
  const std::chrono::year_month_day ymd{day};
  const int year = static_cast<int>(ymd.year());
  // For a DateTime this sees the year after conversion: 0001-01-01T00:00 at +01:00 falls in year 0
  // and fails.
  if (year < 1 || year > 9999) throw ValueError(fmt::format("year {} is out of range", year));
  // The type is spelled out in full because the bool parameter hides the name `microseconds` here.
  const std::chrono::hh_mm_ss<std::chrono::microseconds> tod{dt - day};
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), tod.hours().count(), tod.minutes().count(),
                  tod.seconds().count());
  if (microseconds) text += fmt::format(".{:06}", tod.subseconds().count());
  text += 'Z';
  return text;
}

Timestamp to_utc(const DateTime& dt, std::optional<TimeZone> tz) {
  const std::optional<TimeZone> zone = dt.tz ? dt.tz : tz;
  if (!zone) throw ValueError("`tz` param must be provided if datetime object is naive");
  // Wall time is UTC plus the offset, so the offset is subtracted: 12:00 at +02:00 is 10:00 UTC.
  return Timestamp(dt.wall.time_since_epoch()) - zone->utcoffset();
}

std::string iso8601_utc(const DateTime& dt, std::optional<TimeZone> tz, bool microseconds) {
  return iso8601_utc(to_utc(dt, tz), microseconds);
}

namespace {

// The number written by the decimal digits text[pos, pos + count), or -1
// when one of them is not a digit.
int digits_at(std::string_view text, size_t pos, size_t count) {
  // Does no bounds check; the caller must ensure that pos + count is within the text.
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<Timestamp> parse_canonical_timestamp(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS.ffffffZ
  constexpr std::string_view kShape = "0000-00-00T00:00:00.000000Z";
  // Has to come first, since the loop and digits_at() index the text unchecked.
  if (text.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    // A '0' in the shape marks a digit place, which digits_at() checks later; every other
    // character must match exactly.
    if (kShape[i] != '0' && text[i] != kShape[i]) return std::nullopt;
  }
  const int year = digits_at(text, 0, 4), month = digits_at(text, 5, 2),
            day = digits_at(text, 8, 2), hour = digits_at(text, 11, 2),
            minute = digits_at(text, 14, 2), second = digits_at(text, 17, 2),
            micros = digits_at(text, 20, 6);
  // Month and day are tested only for the -1 of digits_at(), before the casts to unsigned; ok()
  // below judges their range, so 2023-02-29 passes here and fails there.
  if (year < 1 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59 || micros < 0) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second) + std::chrono::microseconds(micros);
}

int64_t datetime_to_epoch_seconds(Timestamp in_time) {
  return std::chrono::duration_cast<std::chrono::seconds>(in_time.time_since_epoch()).count();
}

int64_t datetime_to_epoch_seconds(const DateTime& in_time) {
  if (in_time.tz) throw TypeError("can't subtract offset-naive and offset-aware datetimes");
  return datetime_to_epoch_seconds(Timestamp(in_time.wall.time_since_epoch()));
}

}  // namespace bedrune
