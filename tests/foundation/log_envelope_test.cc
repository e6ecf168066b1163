/*
 * Checks the JSON envelope that structured log formatting produces, together with the version,
 * role and extra-field types behind it, the journal prefixes and the request id filter. The
 * fixture hangs a fresh list handler on the root logger, so what a test logs is formatted there
 * and kept both as a record and as text. The text then goes through a Python process, which
 * confirms the exact spelling, and comes back as JSON objects that are compared member by member.
 * The root logger and the environment variables are process-wide, which is why the fixture sets
 * them up before its tests and detaches its handler afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "foundation/log/envelope.h"
#include "foundation/log/formatters.h"
#include "foundation/log/list_handler.h"
#include "foundation/log/logger.h"
#include "foundation/log/request_filter.h"
#include "foundation/timeutils.h"
#include "support/test_support.h"

namespace bedrune::log {
namespace {

using testing_support::run_command;
using testing_support::test_python;

// Order is kept, so comparing the result with an expected list checks the sequence of the members
// and not just their presence.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

const std::vector<std::string> kTopLevel = {
    "envelope_version", "brand_id",    "request_id", "role", "session_id",
    "datacenter",       "environment", "sub_type",   "type", "timestamp",
    "severity",         "host",        "data"};
// "version" has to stay last here: the extras test treats whatever follows it in data as added by
// the caller.
const std::vector<std::string> kPayload = {"msg",      "pathname",  "class_name", "module",
                                           "filename", "func_name", "lineno",     "version"};

// Every structured line is "@cee:" + exactly the text Python's json.dumps
// writes for the object it denotes (", " and ": " separators, ASCII
// escapes, member order kept); returns the objects.
std::vector<Json> parse_with_python(const std::vector<std::string>& lines) {
  // One array carries the lines to a single Python process, so a test pays for one interpreter
  // start however many records it logged.
  Json input = Json::array();
  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind("@cee:", 0), 0u) << line;
    input.push_back(line.substr(5));
  }
  // The script prints a verdict and the re-serialised object on one line per input. json.dumps
  // escapes line feeds inside strings, so a record with a multi-line text still takes one output
  // line.
  auto result = run_command({test_python(), "-c", R"(
import json, sys
for text in json.load(sys.stdin):
    value = json.loads(text)
    print(json.dumps(json.dumps(value) == text), json.dumps(value))
)"},
                            input.dump());
  EXPECT_EQ(result.exit_code, 0);
  std::vector<Json> objects;
  std::istringstream out(result.output);
  std::string verdict, line;
  // The extraction takes the verdict word and getline the rest of that line, whose leading space
  // Json::parse skips.
  while (out >> verdict && std::getline(out, line)) {
    EXPECT_EQ(verdict, "true") << "not Python's json.dumps text:" << line;
    objects.push_back(Json::parse(line));
  }
  // If Python stops at a text it cannot parse, the objects from there on are absent, and the count
  // reveals it.
  EXPECT_EQ(objects.size(), lines.size());
  return objects;
}

class EnvelopeTest : public testing::Test {
 protected:
  // Attaching to the root rather than to logger_ lets reports from other loggers, such as
  // bedrune.log.envelope, land in the same list. HOSTNAME and SYSLOG_IDENT are pinned because the
  // host section of the envelope depends on them.
  void SetUp() override {
    root_handler_ = std::make_shared<ListHandler>();
    root_handler_->setFormatter(
        std::make_shared<VerticalServiceStructuredFormatter>("orv", "velto-ex", "dc1", "PROD"));
    rootLogger().addHandler(root_handler_);
    logger_.setLevel(DEBUG);
    setenv("HOSTNAME", "host-7", 1);
    unsetenv("SYSLOG_IDENT");
  }
  // The root logger outlives the fixture, so a handler left behind would go on collecting the
  // records of later tests.
  void TearDown() override { rootLogger().removeHandler(root_handler_); }

  // The envelope objects of everything written while `log` ran.
  std::vector<Json> envelopes(const std::function<void()>& log) {
    // Clearing first makes index 0 the first record of this call, in lines() and records() alike.
    root_handler_->clear();
    log();
    return parse_with_python(root_handler_->lines());
  }

  Logger& logger_ = getLogger("envelope.test");
  std::shared_ptr<ListHandler> root_handler_;
};

TEST_F(EnvelopeTest, RecordWithoutExtras) {
  int line = 0;
  auto out = envelopes([&] {
    // __LINE__ + 1 names the line of the logging call, so that call has to stay directly beneath
    // this assignment.
    line = __LINE__ + 1;
    logger_.info("job %s started", "j-1");
  });
  ASSERT_EQ(out.size(), 1u);
  const Json& e = out[0];
  const LogRecord record = root_handler_->records()[0];
  EXPECT_EQ(keys_of(e), kTopLevel);
  EXPECT_EQ(e["envelope_version"], "1.0.0");
  EXPECT_EQ(e["brand_id"], nullptr);
  EXPECT_EQ(e["request_id"], nullptr);
  EXPECT_EQ(e["session_id"], nullptr);
  EXPECT_EQ(e["role"], "DEVELOPMENT");
  EXPECT_EQ(e["datacenter"], "dc1");
  EXPECT_EQ(e["environment"], "PROD");
  EXPECT_EQ(e["sub_type"], "velto-ex");
  EXPECT_EQ(e["type"], "orv");
  // The record's time may be finer than the envelope's text, so it is floored to microseconds
  // before the comparison.
  EXPECT_EQ(e["timestamp"],
            iso8601_utc(std::chrono::floor<std::chrono::microseconds>(record.created)));
  EXPECT_EQ(e["severity"], "INFO");
  // With SYSLOG_IDENT unset the service name is the record's process name. The thread is the
  // kernel thread id as a string; gettid() matches here because the lambda ran on the test's own
  // thread.
  EXPECT_EQ(
      e["host"],
      (Json{{"hostname", "host-7"},
            {"ip", IP()},
            {"service", {{"name", record.processName}, {"thread", std::to_string(gettid())}}}}));
  EXPECT_EQ(keys_of(e["data"]), kPayload);
  EXPECT_EQ(e["data"]["msg"], "job j-1 started");
  EXPECT_EQ(e["data"]["pathname"], __FILE__);
  EXPECT_EQ(e["data"]["class_name"], nullptr);
  EXPECT_EQ(e["data"]["module"], "log_envelope_test");
  EXPECT_EQ(e["data"]["filename"], "log_envelope_test.cc");
  EXPECT_EQ(e["data"]["func_name"], record.funcName);
  EXPECT_EQ(e["data"]["lineno"], line);
  EXPECT_EQ(e["data"]["version"], "1.0.0");
}

TEST_F(EnvelopeTest, ExtrasAdjustTheEnvelope) {
  // expected_top lists just the members worth checking for a case, while expected_data has to
  // match the added members completely.
  struct Case {
    const char* what;
    Json extra;
    Json expected_top;      // members expected at top level
    Json expected_data;     // members expected after "version" in data, in order
    Json lineno = nullptr;  // the payload's lineno when the extras replace it
  };
  // Numbers and lists in data are turned into strings, 7 into "7" and 2.0 into "2.0", whereas
  // booleans, null, process_time and lineno keep their type, lineno inside nested objects too. A
  // "type" extra cannot displace the envelope's own "orv" and goes into data instead, while
  // request_id and brand_id fill their top-level places, 42 becoming "42". data_schema shows up in
  // neither place.
  const std::vector<Case> cases = {
      {"data entries join the payload, converted",
       {{"data", {{"job_id", "j-1"}, {"attempt", 7}}}},
       Json::object(),
       {{"job_id", "j-1"}, {"attempt", "7"}}},
      {"role and session id replace the top level",
       {{"role", "PERFORMANCE"}, {"session_id", "s-9"}},
       {{"role", "PERFORMANCE"}, {"session_id", "s-9"}},
       Json::object()},
      {"a fixed top-level member goes into data",
       {{"type", "other"}, {"request_id", "r-1"}, {"data_schema", "x-1.0.0"}},
       {{"type", "orv"}, {"request_id", "r-1"}, {"role", "DEVELOPMENT"}},
       {{"type", "other"}}},
      {"raw and unconverted values",
       {{"data",
         {{"process_time", 0.25},
          {"lineno", "12"},
          {"ok", true},
          {"none", nullptr},
          {"big", 1.5e16},
          {"ratio", 2.0},
          {"list", {1, "a"}},
          {"nested", {{"n", 1}, {"deeper", {{"f", 0.5}, {"lineno", 3}}}}}}}},
       Json::object(),
       {{"process_time", 0.25},
        {"ok", true},
        {"none", nullptr},
        {"big", "1.5e+16"},
        {"ratio", "2.0"},
        {"list", "[1,\"a\"]"},
        {"nested", {{"n", "1"}, {"deeper", {{"f", "0.5"}, {"lineno", 3}}}}}},
       "12"},
      {"business analytics role",
       {{"role", "BUSINESS_ANALYTICS"}, {"brand_id", 42}},
       {{"role", "BUSINESS_ANALYTICS"}, {"brand_id", "42"}},
       Json::object()},
  };
  for (const auto& c : cases) {
    auto out = envelopes([&] { logger_.log_extra(WARNING, c.extra, "with extras"); });
    ASSERT_EQ(out.size(), 1u) << c.what;
    const Json& e = out[0];
    EXPECT_EQ(keys_of(e), kTopLevel) << c.what;
    for (const auto& [key, value] : c.expected_top.items()) EXPECT_EQ(e[key], value) << c.what;
    // The flag is raised after it has been tested, so "version" itself stays out of the tail and
    // collection starts with the member behind it.
    Json tail = Json::object();
    bool after_version = false;
    for (const auto& [key, value] : e["data"].items()) {
      if (after_version) tail[key] = value;
      after_version = after_version || key == "version";
    }
    // lineno precedes "version" in the payload, so a replaced value cannot appear in the tail and
    // is checked in its own place: the string "12" instead of the number of the calling line.
    if (!c.lineno.is_null()) {
      EXPECT_EQ(e["data"]["lineno"], c.lineno) << c.what;
    }
    EXPECT_EQ(tail, c.expected_data) << c.what;
    EXPECT_EQ(keys_of(tail), keys_of(c.expected_data)) << c.what;
  }
}

// Faulty extras are reported on bedrune.log.envelope while the record is
// being formatted; that report reaches the same handler first.
TEST_F(EnvelopeTest, FaultyExtrasAreReportedAndTheEnvelopeStillWritten) {
  struct Case {
    Json extra;
    std::string report;
    Json expected_top;
  };
  // A bad role, or data that is not a map, discards the extras as a whole: session_id "s-1" is
  // valid and still ends up null. An unsupported major version is milder: the version falls back
  // to 1.0.0 and session_id "s-2" survives.
  const std::vector<Case> cases = {
      {{{"role", "AUDIT"}, {"session_id", "s-1"}},
       "Unable to process extra log fields: Invalid role AUDIT",
       {{"role", "DEVELOPMENT"}, {"session_id", nullptr}}},
      {{{"data", "not a map"}, {"session_id", "s-1"}, {"role", "PERFORMANCE"}},
       "Unable to process extra log fields: Payload is not of type 'dict'",
       {{"role", "DEVELOPMENT"}, {"session_id", nullptr}}},
      {{{"envelope_version", "2.0.0"}, {"session_id", "s-2"}},
       "Unknown log envelope major version 2. Using default version",
       {{"envelope_version", "1.0.0"}, {"session_id", "s-2"}}},
  };
  for (const auto& c : cases) {
    auto out = envelopes([&] { logger_.log_extra(INFO, c.extra, "outer record"); });
    // This has to stop the test on a mismatch, since out[1] below would be out of range with a
    // single line.
    ASSERT_EQ(out.size(), 2u) << c.report;
    EXPECT_EQ(out[0]["severity"], "ERROR");
    EXPECT_EQ(out[0]["data"]["msg"], c.report);
    EXPECT_EQ(root_handler_->records()[0].name, "bedrune.log.envelope");
    EXPECT_EQ(out[1]["data"]["msg"], "outer record");
    // The outer record's data holds the standard payload and nothing of the rejected extras.
    EXPECT_EQ(keys_of(out[1]["data"]), kPayload) << c.report;
    for (const auto& [key, value] : c.expected_top.items()) {
      EXPECT_EQ(out[1][key], value) << c.report;
    }
  }
}

TEST_F(EnvelopeTest, EnvironmentExceptionAndNonAscii) {
  // The reverse of SetUp: without HOSTNAME the hostname is null, and SYSLOG_IDENT takes the place
  // of the process name.
  unsetenv("HOSTNAME");
  setenv("SYSLOG_IDENT", "velto-ident", 1);
  auto out = envelopes([&] {
    try {
      throw ValueError("caf\xc3\xa9 failed");
    } catch (...) {
      // The call is made inside the catch block, while the ValueError is still the current
      // exception; its text ends up in strace. The literal is split after \x9f because a hex
      // escape swallows as many hex digits as follow, and the "e" would be read as one more.
      logger_.exception(
          "Stra\xc3\x9f"
          "e \xe2\x82\xac \xf0\x9f\x98\x80");
    }
  });
  ASSERT_EQ(out.size(), 1u);
  const std::string line = root_handler_->lines()[0];
  EXPECT_TRUE(std::all_of(line.begin(), line.end(),
                          [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }));
  EXPECT_NE(line.find("Stra\\u00dfe \\u20ac \\ud83d\\ude00"), std::string::npos) << line;
  EXPECT_EQ(out[0]["data"]["msg"],
            "Stra\xc3\x9f"
            "e \xe2\x82\xac \xf0\x9f\x98\x80");
  EXPECT_EQ(out[0]["host"]["hostname"], nullptr);
  EXPECT_EQ(out[0]["host"]["service"]["name"], "velto-ident");
  EXPECT_EQ(out[0]["severity"], "ERROR");
  std::vector<std::string> with_strace = kPayload;
  with_strace.push_back("strace");
  EXPECT_EQ(keys_of(out[0]["data"]), with_strace);
  EXPECT_EQ(out[0]["data"]["strace"], root_handler_->records()[0].exc_text);
  EXPECT_EQ(out[0]["data"]["strace"].get<std::string>().rfind("ValueError: caf\xc3\xa9 failed", 0),
            0u);
  unsetenv("SYSLOG_IDENT");
}

// An envelope_version that is not a version fails the formatting of that
// record, which the handler reports on standard error.
TEST_F(EnvelopeTest, UnparsableVersionFailsTheRecord) {
  testing::internal::CaptureStderr();
  // The call must return normally: the bad version costs this one record, and the caller sees no
  // exception.
  logger_.log_extra(INFO, {{"envelope_version", "1.x"}}, "lost");
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(root_handler_->lines().empty());
  EXPECT_NE(report.find("--- Logging error ---\nValueError: Invalid version '1.x'"),
            std::string::npos)
      << report;
}

TEST(LogData, FieldsVersionsAndRoles) {
  ConfigLogData config;
  EXPECT_EQ(
      config.getJSON(),
      R"({"type": "orv", "sub_type": "sorv", "datacenter": "local", "environment": "LOCAL"})");
  // set() returns the object itself, so calls can be chained. Changing a value leaves the field in
  // its position, as the key list below confirms.
  EXPECT_EQ(&config.set("environment", "PROD"), &config);
  EXPECT_EQ(keys_of(config.get()),
            (std::vector<std::string>{"type", "sub_type", "datacenter", "environment"}));
  // An unknown name is an error for set(), while get() answers it with null. FAIL() is reached
  // when nothing was thrown.
  try {
    config.set("colour", "red");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "No such field 'colour'");
  }
  EXPECT_EQ(config.get("missing"), nullptr);

  EXPECT_EQ(EnvelopeVersion().str(), "1.0.0");
  EXPECT_EQ(EnvelopeVersion::fromString("2.10.3").str(), "2.10.3");
  // A two-digit part shows that a component is read as a whole number, not digit by digit.
  EXPECT_EQ(EnvelopeVersion::fromString("2.10.3").get("minor"), 10);
  EXPECT_EQ(EnvelopeDataSchema().str(), "default-1.0.0");
  EXPECT_EQ(EnvelopeDataSchema::fromString("audit-1.2.3").str(), "audit-1.2.3");
  EXPECT_EQ(EnvelopeRole().str(), "DEVELOPMENT");
  for (const char* bad : {"1.0", "1.0.0.0", "a.b.c", "1..0", ""}) {
    EXPECT_THROW(EnvelopeVersion::fromString(bad), ValueError) << bad;
  }
  // In turn: no hyphen before the version, one hyphen too many, and a version of two parts.
  for (const char* bad : {"default1.0.0", "a-b-1.0.0", "x-1.0"}) {
    EXPECT_THROW(EnvelopeDataSchema::fromString(bad), ValueError) << bad;
  }

  // The role decides which class is created, and the given fields come back wrapped in a single
  // "extra" member. Without a role the result is a DevLogExtra.
  auto extra = LogExtra::getLogExtra({{"role", "PERFORMANCE"}, {"a", 1}});
  EXPECT_EQ(extra->get(), (Json{{"extra", {{"a", 1}, {"role", "PERFORMANCE"}}}}));
  EXPECT_NE(dynamic_cast<PerfLogExtra*>(extra.get()), nullptr);
  EXPECT_NE(dynamic_cast<DevLogExtra*>(LogExtra::getLogExtra(Json::object()).get()), nullptr);
  EXPECT_NE(
      dynamic_cast<BALogExtra*>(LogExtra::getLogExtra({{"role", "BUSINESS_ANALYTICS"}}).get()),
      nullptr);
  try {
    LogExtra::getLogExtra({{"role", "AUDIT"}});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid role AUDIT");
  }
}

TEST(SystemdFormatter, JournalPrefixByLevel) {
  VerticalServiceSystemdFormatter formatter("%(message)s");
  // NOTSET shares the prefix of INFO, and 25, which is none of the named levels, gets no prefix.
  const std::vector<std::pair<int, std::string>> table = {
      {DEBUG, "<7>"}, {INFO, "<6>"},     {NOTSET, "<6>"}, {WARNING, "<4>"},
      {ERROR, "<3>"}, {CRITICAL, "<2>"}, {25, ""}};
  for (const auto& [level, prefix] : table) {
    LogRecord record =
        LogRecord::make("svc", level, "hello", "hello", std::source_location::current());
    EXPECT_EQ(formatter.format(record), prefix + "hello") << level;
  }
}

TEST_F(EnvelopeTest, RequestIdFromTheServedRequest) {
  auto filter = std::make_shared<VerticalServiceRequestLoggingFilter>();
  // The filter sits on the handler, which the fixture makes anew, so it does not reach into other
  // tests.
  root_handler_->addFilter(filter);
  HttpRequest with_id{{{"X-Request-Id", "req-42"}}};
  HttpRequest empty_id{{{"x-request-id", ""}}};
  auto out = envelopes([&] {
    logger_.info("outside");
    {
      // A RequestScope makes its request current until the block ends. The nested one hides the
      // outer request altogether: its empty header gives null, not the outer "req-42".
      RequestScope serving(with_id);
      logger_.info("inside");
      {
        RequestScope nested(empty_id);
        logger_.info("empty header");
      }
    }
  });
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["request_id"], nullptr);
  // Outside a request the filter adds nothing to the record, not even a null member.
  EXPECT_EQ(root_handler_->records()[0].extra, Json::object());
  EXPECT_EQ(out[1]["request_id"], "req-42");
  EXPECT_EQ(out[2]["request_id"], nullptr);
  EXPECT_EQ(current_request(), nullptr);
}

}  // namespace
}  // namespace bedrune::log
