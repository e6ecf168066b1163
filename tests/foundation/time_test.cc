#include <gtest/gtest.h>

#include <random>

#include "foundation/errors.h"
#include "foundation/timeutils.h"
#include "support/test_support.h"

namespace bedrune {
namespace {

using namespace std::chrono;
using testing_support::run_python;

Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
  return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

TEST(TimeUtilsTest, CanonicalTextOfTimestamps) {
  const struct {
    Timestamp dt;
    const char* micro;
    const char* no_micro;
  } cases[] = {
      {at(2024, 3, 5, 7, 8, 9, 123), "2024-03-05T07:08:09.000123Z", "2024-03-05T07:08:09Z"},
      {at(2024, 3, 5, 7, 8, 9, 0), "2024-03-05T07:08:09.000000Z", "2024-03-05T07:08:09Z"},
      {at(1969, 12, 31, 23, 59, 59, 999999), "1969-12-31T23:59:59.999999Z", "1969-12-31T23:59:59Z"},
      {at(1, 1, 1, 0, 0, 0, 0), "0001-01-01T00:00:00.000000Z", "0001-01-01T00:00:00Z"},
      {at(9999, 12, 31, 23, 59, 59, 999999), "9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iso8601_utc(c.dt), c.micro);
    EXPECT_EQ(iso8601_utc(c.dt, false), c.no_micro);
    EXPECT_EQ(parse_canonical_timestamp(c.micro), c.dt);
  }
  EXPECT_THROW(iso8601_utc(at(10000, 1, 1, 0, 0, 0, 0)), ValueError);
  EXPECT_THROW(iso8601_utc(at(0, 12, 31, 23, 59, 59, 0)), ValueError);
}

TEST(TimeUtilsTest, ZonedAndNaiveDateTimes) {
  const auto wall =
      local_days(year(2024) / 3 / 5) + hours(7) + minutes(8) + seconds(9) + microseconds(123);
  const TimeZone east2(hours(2));
  EXPECT_EQ(iso8601_utc(DateTime{wall, UTC}, std::nullopt), "2024-03-05T07:08:09.000123Z");
  EXPECT_EQ(iso8601_utc(DateTime{wall, east2}, std::nullopt), "2024-03-05T05:08:09.000123Z");
  EXPECT_EQ(iso8601_utc(DateTime{wall, east2}, UTC, false), "2024-03-05T05:08:09Z");
  EXPECT_EQ(iso8601_utc(DateTime{wall, std::nullopt}, UTC), "2024-03-05T07:08:09.000123Z");
  EXPECT_EQ(iso8601_utc(DateTime{wall, std::nullopt}, TimeZone(-hours(5))),
            "2024-03-05T12:08:09.000123Z");
  try {
    iso8601_utc(DateTime{wall, std::nullopt}, std::nullopt);
    ADD_FAILURE() << "naive value without zone accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "`tz` param must be provided if datetime object is naive");
  }
  EXPECT_THROW(TimeZone(hours(24)), ValueError);
  EXPECT_THROW(TimeZone(-hours(24)), ValueError);
}

// Python's reading of the canonical form: the exact shape, then strptime.
constexpr const char* kParseOracle = R"(
import datetime, json, re, sys
out = []
for text in json.loads(sys.stdin.buffer.read().decode("utf-8")):
    ok = re.fullmatch(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z", text, re.ASCII)
    try:
        dt = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ") if ok else None
    except ValueError:
        dt = None
    out.append(dt.isoformat(timespec="microseconds") + "Z" if dt else None)
print(json.dumps(out))
)";

TEST(TimeUtilsTest, ParsingAgreesWithPythonOnCanonicalAndMutatedTexts) {
  std::vector<std::string> texts = {
      "2024-02-29T00:00:00.000000Z",
      "2023-02-29T00:00:00.000000Z",
      "2024-13-05T07:08:09.000123Z",
      "2024-00-05T07:08:09.000123Z",
      "2024-04-31T07:08:09.000123Z",
      "2024-03-05T24:00:00.000000Z",
      "2024-03-05T23:60:00.000000Z",
      "2024-03-05T23:59:60.000000Z",
      "0000-01-01T00:00:00.000000Z",
      "2024-03-05T07:08:09,000123Z",
      "2024-03-05T07:08:09.000123Z\n",
      " 2024-03-05T07:08:09.000123Z",
      "2024-03-05T07:08:09.000123z",
      "2024-03-05t07:08:09.000123Z",
      "2024-03-05T07:08:09.000123",
      "2024-03-05T07:08:09.0001234Z",
      "2024-03-05T07:08:09Z",
      "+024-03-05T07:08:09.000123Z",
      "2024-3-05T07:08:09.0001234Z",
      "2024-03-05T07:08:09.00012\xd9\xa3Z",
      "",
  };
  std::mt19937_64 rng(1709622489);
  const std::string noise = "0123456789-:.TZ x";
  for (int i = 0; i < 300; ++i) {
    const auto us = static_cast<int64_t>(rng() % 315537897600000000ull) - 62135596800000000;
    std::string text = iso8601_utc(Timestamp(microseconds(us)));
    if (i % 3 != 0) text[rng() % text.size()] = noise[rng() % noise.size()];
    texts.push_back(text);
  }
  const nlohmann::json expected = run_python(kParseOracle, texts);
  ASSERT_EQ(expected.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto parsed = parse_canonical_timestamp(texts[i]);
    SCOPED_TRACE(testing::PrintToString(texts[i]));
    if (expected[i].is_null()) {
      EXPECT_FALSE(parsed);
    } else {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(iso8601_utc(*parsed), expected[i].get<std::string>());
    }
  }
}

TEST(TimeUtilsTest, EpochSecondsCutTheFractionTowardZero) {
  const std::pair<Timestamp, int64_t> cases[] = {
      {at(1970, 1, 1, 0, 0, 1, 900000), 1},       {at(1970, 1, 1, 0, 0, 0, 0), 0},
      {at(1969, 12, 31, 23, 59, 59, 500000), 0},  {at(1969, 12, 31, 23, 59, 58, 500000), -1},
      {at(2024, 3, 5, 7, 8, 9, 123), 1709622489}, {at(1, 1, 1, 0, 0, 0, 0), -62135596800},
  };
  for (const auto& [dt, expected] : cases) {
    EXPECT_EQ(datetime_to_epoch_seconds(dt), expected) << iso8601_utc(dt);
  }
  const auto wall = local_days(year(1970) / 1 / 1) + microseconds(1900000);
  EXPECT_EQ(datetime_to_epoch_seconds(DateTime{wall, std::nullopt}), 1);
  EXPECT_THROW(datetime_to_epoch_seconds(DateTime{wall, UTC}), TypeError);
}

TEST(TimeUtilsTest, UtcnowIsTheSystemClockInMicroseconds) {
  const auto before = floor<microseconds>(system_clock::now());
  const Timestamp now = utcnow();
  EXPECT_LE(before, now);
  EXPECT_LE(now, system_clock::now());
}

}  // namespace
}  // namespace bedrune
