/*
 * Turns job records into OpSpec objects and compares both the wire form and what the conversion
 * leaves in the record, since from_job may write into the request it reads. Bad records must fail
 * with the right error type, and those lacking a key must stay unchanged. The text forms and the
 * errors that carry a spec follow. The last test asks a Python interpreter for the op script's
 * constants and compares them with the worker's, because the two sides define them separately.
 */
#include "agent/executor/worker/op_spec.h"

#include "agent/executor/worker/op_errors.h"
#include "agent/scripts/ipc.h"
#include "support/test_support.h"

namespace {

using bedrune::Json;
using velto::OpSpec;

// A null result leaves the key out altogether, so the record looks like one of a job that has no
// result yet.
Json job_with(Json request, Json result = nullptr) {
  Json job = {{"id", "j1"}, {"request", std::move(request)}};
  if (!result.is_null()) job["result"] = std::move(result);
  return job;
}

TEST(OpSpecTest, FromJob) {
  struct Case {
    const char* name;
    Json job;
    // The class is split at its last dot: "a.b.Cls" gives module "a.b" and class "Cls". Missing
    // args and kwargs become an empty array and an empty object. A result of 7 is added to kwargs
    // as intermediate_result.
    Json expected_wire;
    // The result is written back only if the request has a kwargs object to hold it; without one
    // the request stays as it was and only the spec carries it.
    Json expected_request;  // the record's request afterwards
  } cases[] = {
      {"minimal request",
       job_with({{"package", "p>=1"}, {"class", "a.b.Cls"}, {"method", "run"}}),
       {{"package", "p>=1"},
        {"module", "a.b"},
        {"class", "Cls"},
        {"method", "run"},
        {"args", Json::array()},
        {"kwargs", Json::object()}},
       {{"package", "p>=1"}, {"class", "a.b.Cls"}, {"method", "run"}}},
      {"result without kwargs: spec only",
       job_with({{"package", "p"}, {"class", "m.C"}, {"method", "go"}, {"args", {1, "x"}}}, 7),
       {{"package", "p"},
        {"module", "m"},
        {"class", "C"},
        {"method", "go"},
        {"args", {1, "x"}},
        {"kwargs", {{"intermediate_result", 7}}}},
       {{"package", "p"}, {"class", "m.C"}, {"method", "go"}, {"args", {1, "x"}}}},
      {"result with kwargs: written into the request",
       job_with({{"package", "p"}, {"class", "m.C"}, {"method", "go"}, {"kwargs", {{"k", 1}}}},
                {{"step", 2}}),
       {{"package", "p"},
        {"module", "m"},
        {"class", "C"},
        {"method", "go"},
        {"args", Json::array()},
        {"kwargs", {{"k", 1}, {"intermediate_result", {{"step", 2}}}}}},
       {{"package", "p"},
        {"class", "m.C"},
        {"method", "go"},
        {"kwargs", {{"k", 1}, {"intermediate_result", {{"step", 2}}}}}}},
  };
  // Not const, because from_job may change the job, and the second check reads the job after the
  // call.
  for (auto& c : cases) {
    OpSpec spec = OpSpec::from_job(c.job);
    EXPECT_EQ(spec.as_dict(), c.expected_wire) << c.name;
    EXPECT_EQ(c.job["request"], c.expected_request) << c.name;
  }

  // Results that count as false are not handed on.
  for (Json falsy : {Json(false), Json(0), Json(""), Json::array(), Json::object()}) {
    Json job =
        job_with({{"package", "p"}, {"class", "m.C"}, {"method", "go"}, {"kwargs", Json::object()}},
                 nullptr);
    // These values are not null, so the key is present; what keeps them out is that they count as
    // false, unlike the 7 above.
    job["result"] = falsy;
    EXPECT_EQ(OpSpec::from_job(job).kwargs, Json::object()) << falsy.dump();
    EXPECT_EQ(job["request"]["kwargs"], Json::object());
  }
}

TEST(OpSpecTest, FromJobRejectsBadRecords) {
  Json good = {{"package", "p"}, {"class", "m.C"}, {"method", "go"}};
  // Works on a copy of good, so that each bad record differs from a valid one in a single key.
  auto without = [&](const char* key) {
    Json r = good;
    r.erase(key);
    return job_with(r);
  };
  auto with = [&](const char* key, Json value) {
    Json r = good;
    r[key] = std::move(value);
    return job_with(r);
  };
  Json no_request = {{"id", "j"}};
  // A request that is a string counts as one without the keys and gives the same error as a
  // missing key.
  std::vector<Json> key_errors = {no_request, without("package"), without("class"),
                                  without("method"), job_with("not a map")};
  for (auto& job : key_errors) {
    // Kept to show that a failed conversion has changed nothing in the record.
    Json before = job;
    EXPECT_THROW(OpSpec::from_job(job), velto::KeyError) << job.dump();
    EXPECT_EQ(job, before);
  }
  // Here the keys exist but their values do not fit: a class without a dot to split at, a package
  // that is a number, args as an object and kwargs as an array.
  std::vector<Json> value_errors = {with("class", "NoDot"), with("package", 3),
                                    with("args", {{"a", 1}}), with("kwargs", {1, 2})};
  for (auto& job : value_errors) {
    EXPECT_THROW(OpSpec::from_job(job), bedrune::ValueError) << job.dump();
  }
}

TEST(OpSpecTest, TextFormsAndErrors) {
  OpSpec spec("p>=1", "m.n", "C", "go", {1, "two"}, {{"k", true}});
  EXPECT_EQ(spec.str(), "OpSpec(p>=1, m.n, C, go, [1,\"two\"], {\"k\":true})");
  // The text has no spaces and keeps the order package, module, class, method, args, kwargs;
  // sorted keys would fail here.
  EXPECT_EQ(velto::ipc::dumps(spec.as_dict()),
            "{\"package\":\"p>=1\",\"module\":\"m.n\",\"class\":\"C\",\"method\":\"go\","
            "\"args\":[1,\"two\"],\"kwargs\":{\"k\":true}}");
  // The constructor checks args itself, so a spec built without from_job cannot hold an object
  // there either.
  EXPECT_THROW(OpSpec("p", "m", "C", "go", Json::object()), bedrune::ValueError);

  velto::OpInvocationError text(spec, 42, "runner said no");
  EXPECT_STREQ(text.what(), "runner said no");
  EXPECT_EQ(text.returncode(), 42);
  // The output may be any JSON value: output() returns it as it is, and output_text() gives its
  // compact JSON text.
  velto::OpExecutionError value(spec, 0, Json{{"code", 1}});
  EXPECT_EQ(value.output_text(), "{\"code\":1}");
  EXPECT_EQ(value.output(), (Json{{"code", 1}}));
  EXPECT_EQ(value.op_spec().method, "go");
}

// The op side defines the same protocol constants as the worker side.
TEST(OpSpecTest, IpcConstantsMatchTheOpScript) {
  // With -c, sys.argv[0] is "-c", so the script folder is sys.argv[1]; it goes first in the search
  // path so that the import finds the source tree's script.
  auto r = testing_support::run_command(
      {testing_support::test_python(), "-c",
       "import json, sys\n"
       "sys.path.insert(0, sys.argv[1])\n"
       "import op_subprocess as o\n"
       "print(json.dumps([o.MARKER_BEGIN_OP_RESULT, o.MARKER_END_OP_RESULT,\n"
       "  o.EXIT_METHOD_NOT_FOUND, o.EXIT_PACKAGE_IMPORT_FAILED, o.EXIT_PACKAGE_NOT_FOUND,\n"
       "  o.EXIT_VERSION_CONFLICT, o.CANONICAL_TIMESTRING_FORMAT]))\n",
       testing_support::required_env("VELTO_SOURCE_DIR") + "/share/velto/scripts"});
  ASSERT_EQ(r.exit_code, 0);
  namespace ipc = velto::ipc;
  // The order must match the list printed by the Python code, since the arrays are compared
  // element by element.
  Json expected = {std::string(ipc::MARKER_BEGIN_OP_RESULT),
                   std::string(ipc::MARKER_END_OP_RESULT),
                   ipc::EXIT_METHOD_NOT_FOUND,
                   ipc::EXIT_PACKAGE_IMPORT_FAILED,
                   ipc::EXIT_PACKAGE_NOT_FOUND,
                   ipc::EXIT_VERSION_CONFLICT,
                   std::string(ipc::CANONICAL_TIMESTRING_FORMAT)};
  EXPECT_EQ(Json::parse(r.output), expected);
  // Pins the marker text itself: a change made on both sides would pass the comparison above.
  EXPECT_EQ(ipc::MARKER_BEGIN_OP_RESULT, "*|*BEGIN*|*");
  EXPECT_EQ(ipc::MARKER_END_OP_RESULT, "*|*END*|*");
}

}  // namespace
