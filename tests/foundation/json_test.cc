// The JSON writer and reader against Python's json module as the oracle:
// a seeded generator of nested values plus a table of edge values go to
// python3, and its texts and verdicts are compared byte for byte.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "foundation/errors.h"
#include "foundation/json_writer.h"
#include "foundation/jsonutils.h"
#include "foundation/utf8.h"
#include "support/test_support.h"

namespace bedrune {
namespace {

using testing_support::run_python;

std::string utf8(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

// Draws random JSON values from one seeded engine, so a fixed seed repeats the same values from
// run to run. Adding or moving a draw shifts all later values.
class ValueGenerator {
 public:
  explicit ValueGenerator(uint64_t seed) : rng_(seed) {}

  Json value(int depth = 0) {
    // Kinds 7 and 8 are the containers. From depth 4 on only 0 to 6 can be drawn, which ends the
    // recursion after at most four nested containers.
    const int kind = pick(depth < 4 ? 9 : 7);
    switch (kind) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2:
        return integer();
      case 3:
      case 4:
        return number();
      case 5:
      case 6:
        return text();
      case 7: {
        Json array = Json::array();
        for (int i = pick(5); i > 0; --i) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        Json object = Json::object();
        // The right side of an assignment is evaluated first, so the member's value is drawn
        // before its name. A repeated name overwrites the earlier member, and the object ends up
        // smaller than the count drawn.
        for (int i = pick(5); i > 0; --i) object[text()] = value(depth + 1);
        return object;
      }
    }
  }

  std::string text() {
    std::string out;
    for (int i = pick(8); i > 0; --i) out += utf8(code_point());
    return out;
  }

  char32_t code_point() {
    switch (pick(6)) {
      case 0:
        return static_cast<char32_t>(pick(0x20));  // controls
      case 1:
        return static_cast<char32_t>(0x70 + pick(0x20));  // around DEL
      case 2: {                                           // BMP, no surrogates
        // The draw covers 0x80 to 0xFFFF. A surrogate is moved up by 0x800, so 0xD800 becomes
        // 0xE000, because surrogates have no valid UTF-8 form.
        const auto cp = static_cast<char32_t>(0x80 + pick(0xFF80));
        return cp >= 0xD800 && cp <= 0xDFFF ? cp + 0x800 : cp;
      }
      case 3:
        return static_cast<char32_t>(0x10000 + pick(0x100000));  // astral
      default:
        return static_cast<char32_t>(0x20 + pick(0x5F));  // printable ASCII
    }
  }

  Json integer() {
    switch (pick(4)) {
      case 0:
        return static_cast<int64_t>(rng_());
      case 1:
        // Setting the top bit puts the number above the largest int64_t, so it exercises the
        // unsigned representation.
        return static_cast<uint64_t>(rng_() | (uint64_t{1} << 63));
      case 2:
        return static_cast<int64_t>(pick(2001)) - 1000;
      default:
        // A random shift spreads the results over all magnitudes. Unshifted 64-bit draws would
        // nearly all be huge.
        return static_cast<int64_t>(rng_() >> pick(64));
    }
  }

  double number() {
    switch (pick(5)) {
      case 0: {  // any bit pattern: subnormals, NaN, infinities included
        const uint64_t bits = rng_();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
      }
      case 1:
        return std::pow(10.0, pick(60) - 30) * (1 + pick(9));
      case 2:
        return static_cast<double>(static_cast<int64_t>(rng_() >> pick(64)));
      case 3:
        // Shifting by 11 leaves 53 bits, exactly what a double holds without rounding. The scale
        // then runs from 2^-120 to 2^79.
        return std::ldexp(static_cast<double>(rng_() >> 11), pick(200) - 120);
      default:
        // Gives decimals with up to three places between -1000 and 999.999, the sort whose
        // shortest text needs care.
        return (static_cast<double>(pick(2000000)) - 1000000) / 1000;
    }
  }

 private:
  // Returns 0 to n - 1. n must be positive, since zero would divide by zero.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  std::mt19937_64 rng_;
};

// Edge values that the generator may miss.
std::vector<Json> edge_values() {
  const double inf = std::numeric_limits<double>::infinity();
  std::string controls;
  for (char32_t c = 0; c < 0x20; ++c) controls += utf8(c);
  // Several numbers sit where Python changes notation: 1e15 and 0.0001 are written in full, 1e16
  // and 0.00001 with an exponent. In the last object U+FFFF must sort before U+1F600, as code
  // points do; comparing UTF-16 units would reverse them.
  return {
      1.0,
      1e100,
      5e-324,
      1.5e-07,
      1e16,
      1e15,
      123456789012345.0,
      0.0001,
      0.00001,
      -0.0,
      0.0,
      0.1,
      2.2250738585072014e-308,
      1.7976931348623157e308,
      9999999999999998.0,
      1e22,
      1e23,
      12345678.9,
      -1.5e300,
      std::numeric_limits<double>::quiet_NaN(),
      inf,
      -inf,
      std::numeric_limits<int64_t>::min(),
      std::numeric_limits<int64_t>::max(),
      std::numeric_limits<uint64_t>::max(),
      0,
      -1,
      "",
      "\"\\/\b\f\n\r\t",
      controls,
      "\x7f",
      "caf\xc3\xa9",
      utf8(0x2028) + utf8(0xFFFF) + utf8(0xD7FF) + utf8(0xE000),
      utf8(0x1F600) + utf8(0x10FFFF) + utf8(0x10000),
      Json::array(),
      Json::object(),
      Json::parse(R"({"b":1,"a":{"d":[],"c":{}},"A":[{"z":null,"y":true}]})"),
      Json::object({{"z", 1}, {utf8(0x1F600), 2}, {utf8(0xFFFF), 3}, {"caf\xc3\xa9", 4}, {"", 5}}),
  };
}

// The value with each float replaced by {"$f": hex digits}, so that Python
// receives the exact double whatever our float text is.
nlohmann::json to_transport(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float: {
      char buffer[64];
      const auto end =
          std::to_chars(buffer, buffer + sizeof buffer, value.get<double>(), std::chars_format::hex)
              .ptr;
      return {{"$f", std::string(buffer, end)}};
    }
    case Json::value_t::array: {
      nlohmann::json array = nlohmann::json::array();
      for (const Json& element : value) array.push_back(to_transport(element));
      return array;
    }
    case Json::value_t::object: {
      // A plain nlohmann::json object sorts its names, which would lose the insertion order under
      // test. The "$o" wrapper also keeps a member that happens to be named "$f" from being taken
      // for a float.
      nlohmann::json object = nlohmann::json::array();  // pairs keep the order
      for (const auto& [k, v] : value.items()) object.push_back({k, to_transport(v)});
      return {{"$o", object}};
    }
    default:
      return nlohmann::json(value);
  }
}

// Returns two texts for each value, first in insertion order and then with sorted names. They
// travel as strings inside an outer JSON array, so the comparison sees exactly the characters
// Python wrote.
constexpr const char* kWriterOracle = R"(
import json, sys
def decode(v):
    if isinstance(v, list):
        return [decode(e) for e in v]
    if isinstance(v, dict) and "$f" in v:
        return float.fromhex(v["$f"])
    if isinstance(v, dict):
        return {k: decode(e) for k, e in v["$o"]}
    return v
values = [decode(v) for v in json.loads(sys.stdin.buffer.read().decode("utf-8"))]
print(json.dumps([[json.dumps(v, separators=(",", ":")),
                   json.dumps(v, sort_keys=True, separators=(",", ":"))] for v in values]))
)";

TEST(JsonWriterTest, MatchesPythonJsonDumpsOnGeneratedAndEdgeValues) {
  std::vector<Json> values = edge_values();
  ValueGenerator generator(20240305);
  for (int i = 0; i < 400; ++i) values.push_back(generator.value());
  nlohmann::json transport = nlohmann::json::array();
  for (const Json& value : values) transport.push_back(to_transport(value));

  const nlohmann::json expected = run_python(kWriterOracle, transport);
  // The loop indexes both lists in step. The edge values come first, so a low index in a failure
  // message points into their table.
  ASSERT_EQ(expected.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(dumps(values[i]), expected[i][0].get<std::string>()) << "value " << i;
    EXPECT_EQ(pretty_json_str(values[i]), expected[i][1].get<std::string>()) << "value " << i;
  }
}

TEST(JsonWriterTest, FormatsSeparatorsAndRawUnicode) {
  const Json value = Json::parse("{\"b\":[1,2],\"a\":\"caf\xc3\xa9\x7f\\n\"}");
  // With ASCII output, which is the default, DEL is escaped as well, as Python does. Without it
  // both DEL and the accented letter pass through raw, while the newline stays escaped because
  // JSON forbids it in a string.
  EXPECT_EQ(write_json(value, {.item_separator = ", ", .key_separator = ": "}),
            "{\"b\": [1, 2], \"a\": \"caf\\u00e9\\u007f\\n\"}");
  EXPECT_EQ(write_json(value, {.sort_keys = true, .ensure_ascii = false}),
            "{\"a\":\"caf\xc3\xa9\x7f\\n\",\"b\":[1,2]}");
}

TEST(JsonWriterTest, RejectsWhatItCannotRepresent) {
  // In order: a byte that cannot start a sequence, a sequence cut short, an overlong zero, an
  // encoded surrogate, and a code point above U+10FFFF. Each is tried both as a value and as a
  // member name.
  const std::vector<std::string> invalid_utf8 = {"\xff", "a\xc3", "\xc0\x80", "\xed\xa0\x80",
                                                 "\xf4\x90\x80\x80"};
  for (const std::string& text : invalid_utf8) {
    EXPECT_THROW(dumps(Json(text)), TypeError) << testing::PrintToString(text);
    EXPECT_THROW(pretty_json_str(Json::object({{text, 1}})), TypeError);
  }
  EXPECT_THROW(dumps(Json::binary({1, 2})), TypeError);

  Json deep = Json::array();
  // The loop starts from one array and adds MAX_JSON_DEPTH - 1 around it, so the result sits
  // exactly at the limit. Each level prints two brackets, hence the expected size; one more level
  // must fail.
  for (int i = 1; i < MAX_JSON_DEPTH; ++i) deep = Json::array({deep});
  EXPECT_EQ(dumps(deep).size(), 2u * MAX_JSON_DEPTH);
  EXPECT_THROW(dumps(Json::array({deep})), ValueError);
}

// An accepted text is written out again in compact form, so two readers can be compared through
// the text of what they understood. A rejected one yields Python's full message with its position.
constexpr const char* kReaderOracle = R"(
import json, sys
verdicts = []
for doc in json.loads(sys.stdin.buffer.read().decode("utf-8")):
    try:
        verdicts.append(["ok", json.dumps(json.loads(doc), separators=(",", ":"))])
    except json.JSONDecodeError as e:
        verdicts.append(["error", str(e)])
print(json.dumps(verdicts))
)";

std::vector<char32_t> code_points(const std::string& text) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The input must be valid UTF-8, as no byte is checked. The mask keeps the payload of the lead
    // byte: for C3 A9 it is 0x1F, leaving 3, and 3 << 6 | 0x29 gives 0xE9.
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (size_t j = 1; j < length; ++j) cp = (cp << 6) | (text[i + j] & 0x3F);
    out.push_back(cp);
    i += length;
  }
  return out;
}

// Valid texts in several layouts, and each of them cut short, with a code
// point deleted, inserted or replaced.
std::vector<std::string> reader_corpus() {
  static const char32_t kNoise[] = {'"', '\\', 'u', '{', '}', '[', ']', ',',  ':',  ' ',    '\n',
                                    '0', '1',  'e', '-', '.', 'x', 'N', 0x01, 0xE9, 0x1F600};
  ValueGenerator generator(5081);
  std::mt19937_64 rng(77);
  std::vector<std::string> corpus;
  for (int i = 0; i < 300; ++i) {
    const Json value = generator.value();
    // The layout, mutation and padding repeat every 3, 4 and 5 rounds. These have no common
    // factor, so all combinations occur within 60 rounds. Line breaks in the separators move error
    // positions past the first line.
    const JsonFormat layouts[] = {
        {},
        {.item_separator = ",\n  ", .key_separator = " : ", .ensure_ascii = false},
        {.item_separator = " ,\t", .key_separator = ":\r\n", .ensure_ascii = true}};
    const std::string valid = write_json(value, layouts[i % 3]);
    corpus.push_back(i % 5 == 0 ? "\n " + valid + " \t" : valid);
    std::vector<char32_t> cps = code_points(valid);
    // The position may equal the length, which allows insertion at the end. Cutting there keeps
    // the text whole, and deletion and replacement skip it.
    const size_t at = rng() % (cps.size() + 1);
    const char32_t noise = kNoise[rng() % std::size(kNoise)];
    switch (i % 4) {
      case 0:
        cps.resize(at);
        break;
      case 1:
        if (at < cps.size()) cps.erase(cps.begin() + static_cast<ptrdiff_t>(at));
        break;
      case 2:
        cps.insert(cps.begin() + static_cast<ptrdiff_t>(at), noise);
        break;
      default:
        if (at < cps.size()) cps[at] = noise;
    }
    // Edits are made on code points and encoded again, so a mutated text is still valid UTF-8 and
    // can be sent to Python. It may also still be valid JSON; the oracle decides.
    std::string mutated;
    for (char32_t cp : cps) mutated += utf8(cp);
    corpus.push_back(mutated);
  }
  return corpus;
}

// Texts that json.loads accepts but Json cannot hold; loads() rejects them
// only once the rest has been read, so every other verdict agrees.
bool is_documented_deviation(const std::string& message) {
  return message.starts_with("Lone surrogate") || message.starts_with("Integer out of");
}

void expect_same_verdicts(const std::vector<std::string>& docs) {
  const nlohmann::json verdicts = run_python(kReaderOracle, docs);
  ASSERT_EQ(verdicts.size(), docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    const std::string& kind = verdicts[i][0].get_ref<const std::string&>();
    const std::string& expected = verdicts[i][1].get_ref<const std::string&>();
    SCOPED_TRACE(testing::PrintToString(docs[i]));
    try {
      const Json value = loads(docs[i]);
      EXPECT_EQ(kind, "ok") << "accepted; Python: " << expected;
      if (kind == "ok") {
        EXPECT_EQ(dumps(value), expected);
      }
    } catch (const ValueError& e) {
      // Where Python accepts a text, a refusal is allowed only for the documented reasons. Where
      // Python refuses, the message must match in full, including line, column and character
      // offset.
      if (kind == "ok") {
        EXPECT_TRUE(is_documented_deviation(e.what())) << e.what();
      } else {
        EXPECT_EQ(e.what(), expected);
      }
    }
  }
}

TEST(JsonReaderTest, AgreesWithPythonOnValidAndMutatedTexts) {
  expect_same_verdicts(reader_corpus());
}

TEST(JsonReaderTest, AgreesWithPythonOnTableOfTexts) {
  std::string repeated_names = "{";
  // Multiplying by 7 modulo 23 scatters 23 names over 60 members. "k7" occurs at 1, 24 and 47, so
  // it must end with the value 47 while keeping the place of its first occurrence.
  for (int i = 0; i < 60; ++i)
    repeated_names += "\"k" + std::to_string(i * 7 % 23) + "\":" + std::to_string(i) + ",";
  // Replaces the trailing comma with the closing brace.
  repeated_names.back() = '}';
  // The last entry holds both a lone surrogate and a missing comma. The syntax error has to be the
  // one reported, since the surrogate is raised only after the rest has been read. Numbers such as
  // 1e400 and 1e-400 must become infinity and zero instead of failing.
  expect_same_verdicts({
      repeated_names,
      "",
      " ",
      "\"abc",
      "\"ab\\",
      "\"a\\x\"",
      "\"\\u12\"",
      "\"\\u1234",
      "\"\\u12G4\"",
      "\"\\ud800\\u12\"",
      "\"\\ud800\\uzzzz\"",
      "\"\\ud800\\\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud83d\\ude00",
      "\"a\x01\"",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{1:2}",
      "{\"a\":}",
      "[1 2]",
      "1 2",
      "01",
      "-",
      "-I",
      "1e",
      "1e+",
      "1.",
      "1.e5",
      "-0",
      "-0.0",
      "1E+2",
      "[",
      "{",
      "{\"a\"",
      "{\"a\":1",
      "nul",
      "tru",
      "NaN",
      "nan",
      "[-Infinity,Infinity]",
      "\"\\u00e9x",
      "\xc3\xa9",
      "\"\xc3\xa9\\q\"",
      "\"x\"\n\n  y",
      "[1,\n 2,\n x]",
      "\xef\xbb\xbf"
      "1",
      "\"\\u0X12\"",
      "1e400",
      "-1e400",
      "1e-400",
      "-1e-99999999999999999999",
      "1e99999999999999999999",
      "0.000001e-320",
      "[1, -0.0, 1e9223372036854775807, NaN]",
      "-1e-9223372036854775808",
      "0.0e99999999999",
      "0e-99999999999999999999",
      "18446744073709551615",
      "-9223372036854775808",
      "{\"a\":1,\"b\":2,\"a\":3}",
      std::string(500, '[') + std::string(500, ']'),
      "[\"\\ud800\" 1]",
  });
}

TEST(JsonReaderTest, RejectsWhatJsonCannotHold) {
  // Offsets count code points, not bytes: in the text with the accented letter the bad byte is
  // character 7, although it is byte 8. Of two lone surrogates the first is reported. The braces
  // fail at the second character, long before depth matters, because a name must follow the first
  // one.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"\"\\ud800\"", "Lone surrogate in \\uXXXX escape: line 1 column 2 (char 1)"},
      {"[\"\\udc00\",\n\"\\ud800\\u0041\"]",
       "Lone surrogate in \\uXXXX escape: line 1 column 3 (char 2)"},
      {"18446744073709551616", "Integer out of the 64-bit range: line 1 column 1 (char 0)"},
      {"[-9223372036854775809]", "Integer out of the 64-bit range: line 1 column 2 (char 1)"},
      {"[\"\xc3\xa9\", \"\xff\"]", "Invalid UTF-8 byte: line 1 column 8 (char 7)"},
      {"\"\xed\xa0\x80\"", "Invalid UTF-8 byte: line 1 column 2 (char 1)"},
      {std::string(100000, '['), "Nesting deeper than 1000 levels: line 1 column 1001 (char 1000)"},
      {std::string(50000, '{'),
       "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
  };
  for (const auto& c : cases) {
    try {
      loads(c.text);
      ADD_FAILURE() << "accepted " << testing::PrintToString(c.text.substr(0, 40));
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // Exactly the permitted depth is accepted, so the limit is inclusive.
  EXPECT_NO_THROW(loads(std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']')));
}

TEST(JsonUtilsTest, TruthOfValues) {
  // The outcomes follow Python's truth rules: zero of either sign and empty strings or containers
  // are false. NaN is true, and so is a container whose only element is itself false.
  const std::pair<const char*, bool> cases[] = {
      {"false", false},
      {"null", false},
      {"0", false},
      {"0.0", false},
      {"-0.0", false},
      {"\"\"", false},
      {"[]", false},
      {"{}", false},
      {"true", true},
      {"1", true},
      {"-1", true},
      {"0.5", true},
      {"NaN", true},
      {"\"0\"", true},
      {"[0]", true},
      {"{\"a\":null}", true},
      {"18446744073709551615", true},
  };
  for (const auto& [text, truth] : cases) EXPECT_EQ(is_truthy(loads(text)), truth) << text;
}

TEST(JsonUtilsTest, MembersReadAsDateTimesOnlyInCanonicalForm) {
  const Json record =
      loads(R"({"created":"2024-03-05T07:08:09.000123Z","bad":"2024-13-05T07:08:09.000123Z",)"
            R"("list":["2024-03-05T07:08:09.000123Z"],"n":5})");
  // loads() leaves such members as strings, and the conversion happens only when asked for. The
  // month 13 and the plain number give an empty result instead of an exception.
  const auto created = as_datetime(record["created"]);
  ASSERT_TRUE(created);
  // Formatting the result restores the same text, so the leading zeros of the microseconds survive
  // the conversion.
  EXPECT_EQ(iso8601_utc(*created), "2024-03-05T07:08:09.000123Z");
  EXPECT_FALSE(as_datetime(record["bad"]));
  EXPECT_FALSE(as_datetime(record["n"]));
  EXPECT_TRUE(record["list"][0].is_string());
  // Reading a stored record and writing it again is the identity.
  EXPECT_EQ(dumps(record), dumps(loads(dumps(record))));
}

}  // namespace
}  // namespace bedrune
