// The Config contract's own getters and the conversions of setting values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "foundation/config/config.h"
#include "foundation/errors.h"

namespace {

using bedrune::Json;

// A Config whose get() answers one fixed value, or the caller's default.
class FixedConfig : public bedrune::Config {
 public:
  // An empty optional and a JSON null differ: with nullopt get() hands back the caller's default,
  // while a null value is returned as null whatever the default is.
  explicit FixedConfig(std::optional<Json> value) : value_(std::move(value)) {}
  Json get(const std::string&, const Json& dflt) const override { return value_.value_or(dflt); }

 private:
  std::optional<Json> value_;
};

TEST(Config, ContractGetIsNotImplemented) {
  // The base class can be instantiated, but its get() throws. get_int() fails in the same way
  // although a default is given, because the typed getters obtain their value through get().
  const bedrune::Config contract;
  EXPECT_THROW(contract.get("x"), bedrune::NotImplementedError);
  EXPECT_THROW(contract.get_int("x", 1), bedrune::NotImplementedError);
}

TEST(Config, ContractTypedGettersConvertWhatGetReturns) {
  // get_bool() goes by truthiness, so the non-empty text "false" gives true, and null, zero, empty
  // text and the empty array give false. get_int() cuts the number 2.9 to 2 but refuses the text
  // "2.5", which get_float() accepts; spaces around a number in text are ignored, as in " -3 ".
  const struct {
    Json value;
    Json as_bool;
    std::optional<std::int64_t> as_int;  // nullopt: ValueError
    std::optional<double> as_float;
  } table[] = {
      {nullptr, false, std::nullopt, std::nullopt},
      {false, false, 0, 0.0},
      {true, true, 1, 1.0},
      {0, false, 0, 0.0},
      {7, true, 7, 7.0},
      {2.9, true, 2, 2.9},
      {"", false, std::nullopt, std::nullopt},
      {"false", true, std::nullopt, std::nullopt},
      {"42", true, 42, 42.0},
      {" -3 ", true, -3, -3.0},
      {"2.5", true, std::nullopt, 2.5},
      {Json::array(), false, std::nullopt, std::nullopt},
      {Json::object({{"a", 1}}), true, std::nullopt, std::nullopt},
  };
  for (const auto& row : table) {
    const FixedConfig config(row.value);
    EXPECT_EQ(config.get_bool("k"), row.as_bool) << row.value;
    if (row.as_int) {
      EXPECT_EQ(config.get_int("k"), *row.as_int) << row.value;
    } else {
      EXPECT_THROW(config.get_int("k"), bedrune::ValueError) << row.value;
    }
    if (row.as_float) {
      EXPECT_EQ(config.get_float("k"), *row.as_float) << row.value;
    } else {
      EXPECT_THROW(config.get_float("k"), bedrune::ValueError) << row.value;
    }
  }
  // The default goes through get() and is converted like any other value.
  EXPECT_EQ(FixedConfig(std::nullopt).get_int("k", "12"), 12);
}

TEST(Config, IntegerConversionBounds) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(bedrune::to_int("9223372036854775807"), max);
  EXPECT_EQ(bedrune::to_int("-9223372036854775808"), min);
  // -0x1p63 is exactly the smallest 64-bit integer, so the conversion from double is accepted;
  // 0x1p63 below is one more than the largest and must fail.
  EXPECT_EQ(bedrune::to_int(Json(-0x1p63)), min);
  // The first three are one past the upper bound, as text, as an unsigned integer and as a double.
  // The texts after NaN show that digit separators, hexadecimal, a doubled or lone sign and inner
  // spaces are not accepted.
  for (const Json& bad :
       {Json("9223372036854775808"), Json(std::uint64_t(max) + 1), Json(0x1p63), Json(std::nan("")),
        Json("1_000"), Json("0x10"), Json("+-1"), Json("-"), Json("1 2")}) {
    EXPECT_THROW(bedrune::to_int(bad), bedrune::ValueError) << bad;
  }
}

TEST(Config, BoolAndTextConversions) {
  // The words are matched without regard to case.
  for (const char* yes : {"1", "yes", "TRUE", "On"}) EXPECT_TRUE(bedrune::to_bool(yes)) << yes;
  for (const char* no : {"0", "No", "false", "OFF"}) EXPECT_FALSE(bedrune::to_bool(no)) << no;
  // to_bool() is stricter with text than get_bool() on the Config contract: nothing is trimmed or
  // abbreviated, and empty text is an error and not false.
  for (const Json& bad : {Json(" yes"), Json("y"), Json(""), Json::array()}) {
    EXPECT_THROW(bedrune::to_bool(bad), bedrune::ValueError) << bad;
  }
  // Null and numbers are not matched against the words: null is false and a number other than
  // zero, here 3, is true.
  EXPECT_FALSE(bedrune::to_bool(nullptr));
  EXPECT_TRUE(bedrune::to_bool(3));

  EXPECT_EQ(bedrune::to_text("x"), "x");
  EXPECT_EQ(bedrune::to_text(2224), "2224");
  EXPECT_EQ(bedrune::to_text(1.5), "1.5");
  EXPECT_EQ(bedrune::to_text(true), "true");
  // Numbers and booleans have a text form, but null, arrays and objects do not, so a missing value
  // cannot silently become the text "null".
  for (const Json& bad : {Json(), Json::array(), Json::object()}) {
    EXPECT_THROW(bedrune::to_text(bad), bedrune::ValueError) << bad;
  }
}

}  // namespace
