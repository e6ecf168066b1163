#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "foundation/validator/coerce_or_error.h"
#include "foundation/validator/type_validators.h"
#include "foundation/validator/url.h"
#include "foundation/validator/validators.h"
#include "support/test_support.h"

namespace {

using bedrune::alternatives;
using bedrune::BadParameterException;
using bedrune::CallParams;
using bedrune::Json;
using bedrune::ParamValue;
using bedrune::Timestamp;
using bedrune::Validator;
using bedrune::ValueError;
using namespace std::chrono_literals;

// The message of the error that `call` throws, "" when it throws none.
template <typename Error = std::exception>
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Runs `python_expr` (over the input `v`) for each input in the machine's
// Python; its results, null where the expression raised.
Json python_results(const std::string& python_expr, const Json& inputs) {
  const std::string script =
      "import json, sys, datetime, urllib.parse\n"
      "def run(v):\n"
      "    try:\n"
      "        return " +
      python_expr +
      "\n"
      "    except Exception:\n"
      "        return None\n"
      "print(json.dumps([run(v) for v in json.load(sys.stdin)]))\n";
  const auto result =
      testing_support::run_command({testing_support::test_python(), "-c", script}, inputs.dump());
  EXPECT_EQ(result.exit_code, 0);
  return Json::parse(result.output);
}

const Timestamp kTime = std::chrono::sys_days{std::chrono::March / 5 / 2024} + 7h + 8min + 9s;

struct ValidatorCase {
  const char* label;
  const Validator& validator;
  ParamValue value;
  std::string failure;  // "" when the value passes
};

TEST(ReadyMadeValidators, AcceptOrFailWithTheirMessage) {
  const std::string pattern = "^[a-z_][a-z0-9_]*$";
  const std::vector<ValidatorCase> cases = {
      {"date-time value", bedrune::is_datetime, kTime, ""},
      {"canonical text", bedrune::is_datetime, "2024-03-05T07:08:09.000123Z", ""},
      {"one-digit month and day", bedrune::is_datetime, "2024-3-5T07:08:09.000123Z", ""},
      {"no Z", bedrune::is_datetime, "2024-3-5T07:08:09.000123",
       "Not a datetime: 2024-3-5T07:08:09.000123"},
      {"number as datetime", bedrune::is_datetime, 5, "Not a datetime: 5"},
      {"null as datetime", bedrune::is_datetime, nullptr, "Not a datetime: null"},
      {"duration", bedrune::is_timedelta, 5s, ""},
      {"number as duration", bedrune::is_timedelta, 5, "Not a timedelta: 5"},
      {"text as duration", bedrune::is_timedelta, "5s", "Not a timedelta: 5s"},
      {"map", bedrune::is_non_empty_dict, Json{{"a", 1}}, ""},
      {"empty map", bedrune::is_non_empty_dict, Json::object(), "Not a non-empty dict: {}"},
      {"list of pairs", bedrune::is_non_empty_dict, Json::parse(R"([["a",1]])"),
       R"(Not a non-empty dict: [["a",1]])"},
      {"table name", bedrune::is_postgres_name, "job_queue2", ""},
      {"leading underscore", bedrune::is_postgres_name, "_x", ""},
      {"capital", bedrune::is_postgres_name, "Jobs",
       "Not a valid Postgres name (" + pattern + "): Jobs"},
      {"leading digit", bedrune::is_postgres_name, "2jobs",
       "Not a valid Postgres name (" + pattern + "): 2jobs"},
      {"hyphen", bedrune::is_postgres_name, "job-queue",
       "Not a valid Postgres name (" + pattern + "): job-queue"},
      {"empty name", bedrune::is_postgres_name, "",
       "Not a valid Postgres name (" + pattern + "): "},
      {"trailing line feed", bedrune::is_postgres_name, "jobs\n",
       "Not a valid Postgres name (" + pattern + "): jobs\n"},
      {"non-ASCII letter", bedrune::is_postgres_name, "jöbs",
       "Not a valid Postgres name (" + pattern + "): jöbs"},
      {"database url", bedrune::url, "postgresql://velto@localhost:5432/velto", ""},
      {"no host part", bedrune::url, "postgresql:/localhost/velto",
       "Not a url: postgresql:/localhost/velto (no network location after \"//\")"},
      {"no scheme", bedrune::url, "localhost:5432",
       "Not a url: localhost:5432 (no network location after \"//\")"},
      {"number as url", bedrune::url, 5, "Not a url: 5 (not a text)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(error_of<ValueError>([&] { EXPECT_EQ(c.validator(c.value), c.value); }), c.failure);
  }
  EXPECT_NE(error_of<bedrune::TypeError>([] { bedrune::is_postgres_name(5); }), "");
}

TEST(UrlValidator, LeavesThePasswordOutOfEveryMessage) {
  const std::string bad = "1postgres://velto:s3cret@db.example:5432/velto";
  EXPECT_EQ(error_of([&] { bedrune::url(bad); }),
            "Not a url: 1postgres://velto:***@db.example:5432/velto (no scheme)");
  const auto check = bedrune::coerce_or_error({bedrune::url});
  try {
    check.check({bad});
    FAIL() << "accepted " << bad;
  } catch (const ValueError& e) {
    const std::string all = bedrune::describe(e);
    EXPECT_NE(all.find("velto:***@db.example"), std::string::npos) << all;
    EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
  }
}

TEST(UrlValidator, RedactsPasswordsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://host/a:b@c", "http://host/a:b@c"},
      {"http://user@host", "http://user@host"},
      {"http://user:pw@host/x", "http://user:***@host/x"},
      {"http://user:p@ss:w@host", "http://user:***@host"},
      {"use pg://a:b@h and ftp://c:d@i?q=1", "use pg://a:***@h and ftp://c:***@i?q=1"},
      {"//user:pw@host/x", "//user:***@host/x"},
      {"no url here", "no url here"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(bedrune::redact_url_password(text), shown);
}

TEST(UrlValidator, AgreesWithPythonUrlsplit) {
  const Json urls = {"postgres://u:p@localhost:5432/db",
                     "http://h",
                     "HTTP://X/y",
                     "a+b.c-d://x",
                     " http://lead",
                     "ht\ttp://tab/x",
                     "http://h\n",
                     "1http://x",
                     "http:/x",
                     "http://",
                     "http:///x",
                     "postgres://u:p@/db",
                     "x:",
                     "http://[::1",
                     "http://]",
                     "http://[::1]:80/",
                     "http://[v1.x]/",
                     "http://[1.2.3.4]/",
                     "http://[fe80::1%eth0]/",
                     "http://[nonsense]/",
                     "//host/x",
                     "",
                     "mailto:x@y",
                     "http://a b",
                     "file:///etc/passwd",
                     "s3://bucket"};
  const Json expected = python_results(
      "(lambda s: bool(s.scheme and s.netloc))(urllib.parse.urlsplit(v)) or None", urls);
  for (size_t i = 0; i < urls.size(); ++i) {
    const bool passes = error_of([&] { bedrune::url(urls[i]); }).empty();
    EXPECT_EQ(passes, expected[i] == true) << urls[i];
  }
}

TEST(ParseableDatetime, LenientInFieldWidthsStrictInShape) {
  struct Case {
    const char* text;
    bool parses;
    bool python_agrees;  // strptime also accepts lower-case t/z and blank-padded days
  };
  const std::vector<Case> cases = {
      {"2024-03-05T07:08:09.000123Z", true, true},
      {"2024-3-5T7:8:9.1Z", true, true},
      {"2024-12-31T23:59:59.999999Z", true, true},
      {"2024-02-29T00:00:00.0Z", true, true},
      {"2023-02-29T00:00:00.0Z", false, true},
      {"2024-04-31T00:00:00.0Z", false, true},
      {"2024-13-01T00:00:00.0Z", false, true},
      {"2024-00-01T00:00:00.0Z", false, true},
      {"2024-01-01T24:00:00.0Z", false, true},
      {"2024-01-01T00:60:00.0Z", false, true},
      {"2024-01-01T00:00:60.0Z", false, true},
      {"0000-01-01T00:00:00.0Z", false, true},
      {"24-01-01T00:00:00.0Z", false, true},
      {"2024-001-01T00:00:00.0Z", false, true},
      {"2024-01-01T00:00:00.1234567Z", false, true},
      {"2024-01-01T00:00:00.Z", false, true},
      {"2024-01-01T00:00:00Z", false, true},
      {"2024-01-01T00:00:00.0", false, true},
      {"2024-01-01T00:00:00.0Z ", false, true},
      {" 2024-01-01T00:00:00.0Z", false, true},
      {"2024-01-01 00:00:00.0Z", false, true},
      {"2024-01-01T00:00:00.0ZZ", false, true},
      {"", false, true},
      {"tuesday", false, true},
      {"2024-01-01t00:00:00.0z", false, false},
      {"2024-01- 1T00:00:00.0Z", false, false},
  };
  Json texts = Json::array();
  for (const auto& c : cases) texts.push_back(c.text);
  const Json python =
      python_results("bool(datetime.datetime.strptime(v, '%Y-%m-%dT%H:%M:%S.%fZ')) or None", texts);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(bedrune::parseable_datetime(cases[i].text), cases[i].parses);
    EXPECT_EQ(python[i] == true, cases[i].parses == cases[i].python_agrees);
  }
  EXPECT_FALSE(bedrune::parseable_datetime(kTime));
  EXPECT_FALSE(bedrune::parseable_datetime(20240305));
}

TEST(IsUuid, AcceptsTheTextFormsOfRfc4122) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"12345678-1234-5678-1234-567812345678", true},
      {"12345678123456781234567812345678", true},
      {"ABCDEF01-abcd-ABCD-abcd-0123456789AB", true},
      {"{12345678-1234-5678-1234-567812345678}", true},
      {"urn:uuid:12345678-1234-5678-1234-567812345678", true},
      {"URN:UUID:12345678123456781234567812345678", true},
      {"12345678-1234-5678-1234-56781234567", false},
      {"12345678-1234-5678-1234-5678123456789", false},
      {"1234567812345678123456781234567g", false},
      {"1234567-81234-5678-1234-567812345678", false},
      {"{12345678-1234-5678-1234-567812345678", false},
      {"urn:uuid:{12345678-1234-5678-1234-567812345678}", false},
      {" 12345678123456781234567812345678", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(bedrune::is_uuid(text), valid) << text;
}

// Conversions checked against Python's int(), list() and dict() over the
// same JSON values (json.dumps turns non-text keys into text, as map_type
// does; no input holds both 1 and true as keys, which Python merges).
TEST(TypeValidators, ConvertLikePythonsTypes) {
  const Json values = Json::parse(R"([
    null, true, false, 0, -7, 18446744073709551615, 2.9, -2.9, -0.5, 1e18,
    "5", " -7 ", "+3", "010", "-0", "1.5", "abc", "", " ", "+", "--1", "0x10", "1e3",
    "ab", "é", "日本",
    [], [1, "x"], [["a", 1], "bc"], [["a", 1], ["a", 2]], [[1, 2, 3]], [[["k"], 1]],
    [[1, 2], [null, 3], [1.5, 4], [false, 5]], ["a"], {}, {"a": 1, "b": [2]}
  ])");
  const struct {
    const Validator& validator;
    const char* python;
  } types[] = {{bedrune::integer_type, "int(v)"},
               {bedrune::list_type, "list(v)"},
               {bedrune::map_type, "dict(v)"}};
  for (const auto& type : types) {
    const Json expected = python_results("[" + std::string(type.python) + "]", values);
    for (size_t i = 0; i < values.size(); ++i) {
      SCOPED_TRACE(std::string(type.python) + " of " + values[i].dump());
      Json got = nullptr;
      const std::string failure = error_of<ValueError>(
          [&] { got = Json::array({*bedrune::validate(type.validator, values[i], true).json()}); });
      EXPECT_EQ(got, expected[i]) << failure;
    }
  }
  // Where Python's integers outgrow JSON's.
  EXPECT_THROW(bedrune::validate(bedrune::integer_type, "18446744073709551616"),
               BadParameterException);
  EXPECT_THROW(bedrune::validate(bedrune::integer_type, 1e20), BadParameterException);
}

TEST(TypeValidators, TextAcceptsEverything) {
  for (const ParamValue& value : {ParamValue(), ParamValue(5), ParamValue(Json{{"a", 1}}),
                                  ParamValue(kTime), ParamValue(1500ms)}) {
    EXPECT_NO_THROW(bedrune::validate(bedrune::text_type, value));
  }
  EXPECT_EQ(bedrune::validate(bedrune::text_type, 1500ms, true), ParamValue("1.5s"));
  EXPECT_EQ(bedrune::validate(bedrune::text_type, kTime, true),
            ParamValue("2024-03-05T07:08:09.000000Z"));
}

TEST(Validate, CoercesOnlyWhenAsked) {
  EXPECT_EQ(bedrune::validate(bedrune::integer_type, " 5 "), ParamValue(" 5 "));
  EXPECT_EQ(bedrune::validate(bedrune::integer_type, " 5 ", true), ParamValue(5));
  EXPECT_EQ(error_of<BadParameterException>([] { bedrune::validate(bedrune::is_timedelta, 5); }),
            "Parameter 5 failed validation (Not a timedelta: 5)");
  const Validator throws_int("throws_int", [](const ParamValue&) -> ParamValue { throw 42; });
  EXPECT_EQ(error_of<BadParameterException>([&] { bedrune::validate(throws_int, 1); }),
            "Parameter 1 failed validation (unknown error)");
}

TEST(Validate, RefusesNonCallables) {
  const std::string prefix = "Cannot use a non-callable as a parameter validator: ";
  EXPECT_EQ(error_of<ValueError>([] { bedrune::validate(nullptr, 1); }), prefix + "null");
  const Validator list = alternatives({nullptr, bedrune::text_type});
  EXPECT_EQ(error_of<ValueError>([&] { bedrune::validate(list, 1); }), prefix + "[null, text]");
}

TEST(ValidateParam, TriesAlternativesInOrder) {
  const Validator optional_text = alternatives({nullptr, bedrune::text_type});
  for (const ParamValue& value : {ParamValue(), ParamValue(3), ParamValue(Json{{"a", 1}})}) {
    EXPECT_EQ(bedrune::validate_param(optional_text, value), value);
  }
  const Validator optional_time = alternatives({nullptr, bedrune::is_datetime});
  for (const ParamValue& value :
       {ParamValue(), ParamValue(kTime), ParamValue("2024-03-05T07:08:09.000123Z")}) {
    EXPECT_EQ(bedrune::validate_param(optional_time, value), value);
  }
  EXPECT_EQ(error_of<ValueError>([&] { bedrune::validate_param(optional_time, "tuesday"); }),
            "No validator in list validated tuesday ([null, is_datetime])");

  // The first accepting entry gives the result; non-callable entries are skipped.
  const Validator nested = alternatives(
      {alternatives({}), bedrune::is_timedelta, bedrune::integer_type, bedrune::text_type});
  EXPECT_EQ(bedrune::validate_param(nested, "7", true), ParamValue(7));
  EXPECT_EQ(bedrune::validate_param(nested, nullptr, true), ParamValue("null"));
  EXPECT_EQ(error_of<ValueError>(
                [] { bedrune::validate_param(alternatives({bedrune::is_timedelta}), 5); }),
            "No validator in list validated 5 ([is_timedelta])");
}

TEST(CoerceOrError, WrapsARejectionAndSkipsTheOperation) {
  int entered = 0;
  const auto make_queue =
      bedrune::coerce_or_error({nullptr, bedrune::text_type, bedrune::is_timedelta})
          .wrap([&](const CallParams&) { return ++entered; });
  EXPECT_EQ(make_queue({{nullptr, "jobs", 30s}, {}}), 1);

  const std::string inner = "Parameter 5 failed validation (Not a timedelta: 5)";
  try {
    make_queue({{nullptr, "jobs", 5}, {}});
    FAIL() << "accepted 5 as a timeout";
  } catch (const BadParameterException&) {
    FAIL() << "the rejection reached the caller unwrapped";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to validate: " + inner + ", " + inner);
    const auto* cause = bedrune::find_cause<BadParameterException>(e);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(std::string(cause->what()), inner);
  }
  EXPECT_EQ(entered, 1);
}

TEST(CoerceOrError, ChecksOnlyWhatIsPassedWhereItIsPassed) {
  const auto check = bedrune::coerce_or_error({nullptr, bedrune::is_postgres_name, bedrune::url},
                                              {{"timeout", bedrune::is_timedelta}});
  // Fewer positionals than validators; a named argument without a validator.
  EXPECT_NO_THROW(check.check({nullptr, "jobs"}, {{"table", "Not A Name"}}));
  // Positional validators do not apply to named arguments, nor the reverse.
  EXPECT_NO_THROW(check.check({nullptr, "jobs"}, {{"1", "Not A Name"}}));
  EXPECT_NO_THROW(check.check({nullptr, "jobs", "pg://h", 5}));
  EXPECT_THROW(check.check({nullptr, "Jobs"}), ValueError);
  EXPECT_THROW(check.check({}, {{"timeout", 5}}), ValueError);
  // The error of a list of alternatives passes through as it is.
  const auto optional_time =
      bedrune::coerce_or_error({alternatives({nullptr, bedrune::is_datetime})});
  EXPECT_EQ(error_of<ValueError>([&] { optional_time.check({"soon"}); }),
            "No validator in list validated soon ([null, is_datetime])");
}

TEST(CoerceOrError, HandsConvertedValuesToTheOperationWhenCoercing) {
  const auto op = bedrune::coerce_or_error({nullptr, bedrune::integer_type},
                                           {{"tags", bedrune::list_type}}, true)
                      .wrap([](const CallParams& p) { return p; });
  const CallParams got = op({{"self", "42"}, {{"tags", "ab"}, {"other", "x"}}});
  EXPECT_EQ(got.positional, (std::vector<ParamValue>{"self", 42}));
  ASSERT_EQ(got.named.size(), 2U);
  EXPECT_EQ(got.named[0], std::make_pair(std::string("tags"), ParamValue(Json{"a", "b"})));
  EXPECT_EQ(got.named[1], std::make_pair(std::string("other"), ParamValue("x")));
}

}  // namespace
