/*
 * Exercises level names, the logger tree, record fields, message substitution, formatting and
 * handlers, with Python's logging module or its "%" operator as the reference where both should
 * agree. A logging call is checked against the logger's level, becomes a LogRecord and is offered
 * to the handlers of the logger and its ancestors; a ListHandler keeps what arrives in memory for
 * inspection. Loggers and added level names are shared by the whole process. The tests therefore
 * use separate logger names, and those that attach handlers detach them again before they end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "foundation/errors.h"
#include "foundation/log/list_handler.h"
#include "foundation/log/logger.h"
#include "support/test_support.h"

namespace bedrune::log {
namespace {

using nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::run_command;
using testing_support::TempDir;
using testing_support::test_python;

// Output of a Python snippet that reads `input` (JSON) on standard input.
ordered_json python_json(const std::string& script, const ordered_json& input) {
  // A failed script is reported with its output but does not stop the test here, since ASSERT
  // macros can't be used in a function that returns a value. The parse then throws if that output
  // is not JSON.
  auto result = run_command({test_python(), "-c", script}, input.dump());
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return ordered_json::parse(result.output);
}

TEST(LogLevels, NamesBothWays) {
  // The row for 25 must be checked before addLevelName below gives that number a name, because the
  // registration is process-wide and replaces the "Level 25" fallback.
  const std::vector<std::pair<int, std::string>> table = {
      {0, "NOTSET"}, {10, "DEBUG"},    {20, "INFO"},    {30, "WARNING"},
      {40, "ERROR"}, {50, "CRITICAL"}, {25, "Level 25"}};
  for (const auto& [level, name] : table) EXPECT_EQ(level_name(level), name);
  // WARN and FATAL are accepted as input only: 30 and 50 are still printed as WARNING and
  // CRITICAL. A string of digits is taken as the number itself.
  for (const auto& [text, level] : std::vector<std::pair<std::string, int>>{
           {"WARN", 30}, {"FATAL", 50}, {"ERROR", 40}, {"15", 15}}) {
    EXPECT_EQ(level_from_name(text), level) << text;
  }
  // Names are case-sensitive, and a number must use up the whole string, so "12x" is refused
  // rather than read as 12.
  for (const char* bad : {"info", "", "12x", "LOUD"}) {
    EXPECT_THROW(level_from_name(bad), ValueError) << bad;
  }
  addLevelName(25, "NOTICE");
  EXPECT_EQ(level_name(25), "NOTICE");
  EXPECT_EQ(level_from_name("NOTICE"), 25);
}

// Loggers created in any order hang under their nearest existing ancestor,
// exactly as in the standard facility.
TEST(LogHierarchy, ParentsMatchTheStandardFacility) {
  // The order creates descendants before their ancestors, so loggers have to be moved. h.a.b.c
  // starts under root, moves under h.a when that appears, and then under h.a.b. h.a.bz shares the
  // leading text of h.a.b but is its sibling, which a plain prefix comparison would get wrong.
  const std::vector<std::string> order = {"h.a.b.c", "h.a.bz", "h.a",     "h.x.y",
                                          "h.a.b",   "h",      "h.x.y.z", "h.x"};
  ordered_json ours = ordered_json::array();
  for (const auto& name : order) {
    getLogger(name);
    ordered_json snapshot = ordered_json::object();
    for (const auto& other : order) {
      snapshot[other] = getLogger(other).parent()->name();
      // Stops at the logger just created. Looking up a later name would create it too early and
      // change the tree that the snapshot is meant to record.
      if (other == name) break;
    }
    ours.push_back(snapshot);
  }
  const auto expected = python_json(R"(
import json, logging, sys
order = json.load(sys.stdin)
out = []
for name in order:
    logging.getLogger(name)
    snap = {}
    for other in order:
        snap[other] = logging.getLogger(other).parent.name
        if other == name:
            break
    out.append(snap)
print(json.dumps(out))
)",
                                    order);
  EXPECT_EQ(ours, expected);
  // Comparing addresses shows that the names lead to one object, not to equal copies; the empty
  // name and "root" both mean the root logger.
  EXPECT_EQ(&getLogger("root"), &rootLogger());
  EXPECT_EQ(&getLogger(""), &rootLogger());
  EXPECT_EQ(&getLogger("h.a"), &getLogger("h.a"));
  auto names = loggerNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "h.a.b"), names.end());
}

TEST(LogHierarchy, LevelsHandlersAndPropagation) {
  auto& top = getLogger("prop");
  auto& mid = getLogger("prop.mid");
  auto& leaf = getLogger("prop.mid.leaf");
  auto at_top = std::make_shared<ListHandler>();
  auto at_mid = std::make_shared<ListHandler>();
  // Only this handler has a level, so "to top only" is accepted by the leaf, skipped here and
  // still delivered to the handler further up.
  at_mid->setLevel(WARNING);
  top.addHandler(at_top);
  mid.addHandler(at_mid);
  top.setLevel(INFO);

  EXPECT_EQ(leaf.getEffectiveLevel(), INFO);
  leaf.debug("below the inherited level");
  leaf.info("to top only");
  leaf.warning("to both");
  // With propagation off at mid, a leaf record still reaches mid's own handlers and only then
  // stops, which is why "stops at mid" appears in one list.
  mid.setPropagate(false);
  leaf.error("stops at mid");
  mid.setPropagate(true);
  leaf.setLevel(ERROR);
  leaf.warning("below the own level");
  // NOTSET makes the leaf inherit INFO from top again. The critical record that follows is thus
  // held back by the disabled flag alone, not by a level.
  leaf.setLevel(NOTSET);
  leaf.setDisabled(true);
  leaf.critical("disabled logger");
  leaf.setDisabled(false);

  EXPECT_EQ(at_top->lines(), (std::vector<std::string>{"to top only", "to both"}));
  EXPECT_EQ(at_mid->lines(), (std::vector<std::string>{"to both", "stops at mid"}));

  // A logger's own filters apply to its records only, not to its descendants'.
  struct DropAll : Filter {
    bool filter(LogRecord&) override { return false; }
  };
  mid.addFilter(std::make_shared<DropAll>());
  mid.warning("filtered on mid");
  leaf.warning("passes mid's handler");
  mid.clearFilters();
  EXPECT_EQ(at_mid->lines().back(), "passes mid's handler");
  top.clearHandlers();
  mid.clearHandlers();
}

TEST(LogRecordFields, StampedFromTheCall) {
  auto& logger = getLogger("fields");
  auto capture = std::make_shared<ListHandler>();
  logger.addHandler(capture);
  logger.setLevel(DEBUG);
  const auto before = std::chrono::system_clock::now();
  // The call must stay on the line directly after this one. Anything put between them, even a
  // comment, makes the expected line number wrong.
  const int line = __LINE__ + 1;
  logger.info("job %s attempt %d", "j-1", 3);
  // With no arguments the text is not run through substitution, so the lone percent sign is kept
  // instead of starting a conversion.
  logger.log_extra(WARNING, {{"data", {{"job_id", "j-1"}}}}, "100% literal");
  // A string does not fit %d. The logging call must not throw for that; the record keeps the raw
  // text followed by a note on the format error, as checked below.
  logger.debug("%d too few", std::string("x"));
  try {
    throw IOError("disk full", 28);
  } catch (...) {
    // Has to be called inside the catch block, because it takes the exception being handled at
    // that moment from the runtime.
    logger.exception("failed %s", "hard");
  }
  logger.clearHandlers();
  const auto records = capture->records();
  const auto lines = capture->lines();
  // Guards the fixed indexes below, which would read past the end if a record were missing.
  ASSERT_EQ(records.size(), 4u);

  const LogRecord& first = records[0];
  EXPECT_EQ(first.name, "fields");
  EXPECT_EQ(first.levelno, INFO);
  EXPECT_EQ(first.levelname, "INFO");
  // `msg` keeps the text before substitution and `message` holds the result.
  EXPECT_EQ(first.msg, "job %s attempt %d");
  EXPECT_EQ(first.message, "job j-1 attempt 3");
  EXPECT_GE(first.created, before);
  EXPECT_LE(first.created, std::chrono::system_clock::now());
  EXPECT_EQ(first.process, getpid());
  // The thread field is the kernel's thread id, so it is compared with gettid and not with a
  // std::thread id.
  EXPECT_EQ(first.thread, static_cast<std::uint64_t>(gettid()));
  EXPECT_EQ(first.pathname, __FILE__);
  EXPECT_EQ(first.filename, "log_core_test.cc");
  EXPECT_EQ(first.module, "log_core_test");
  // The function name carries its scope but no return type or parameters. GoogleTest derives the
  // class name from the suite and test names, so renaming this test changes the expected string.
  EXPECT_EQ(first.funcName,
            "bedrune::log::{anonymous}::LogRecordFields_StampedFromTheCall_Test::TestBody");
  EXPECT_EQ(first.lineno, line);
  EXPECT_EQ(first.extra, ordered_json::object());
  EXPECT_FALSE(first.exc);

  EXPECT_EQ(records[1].message, "100% literal");
  EXPECT_EQ(records[1].extra["data"]["job_id"], "j-1");
  EXPECT_EQ(records[2].message.rfind("%d too few [log format error: ", 0), 0u);

  const LogRecord& failed = records[3];
  EXPECT_EQ(failed.levelno, ERROR);
  EXPECT_TRUE(failed.exc);
  EXPECT_EQ(failed.exc_text, describe(failed.exc));
  // The handler's line is the message, a newline and the exception text, since no formatter is
  // set.
  EXPECT_EQ(lines[3], "failed hard\n" + failed.exc_text);
}

// Message substitution against the "%" operator of the scripting runtime.
TEST(LogMessage, SubstitutionMatchesThePercentOperator) {
  // `args` and `python_args` must hold the same values in the same order, once for our formatter
  // and once as JSON for the script.
  struct Case {
    std::string text;
    std::vector<LogArg> args;
    ordered_json python_args;
  };
  // Covers widths, precisions, flags and length modifiers. For example, %d cuts 3.9 to 3, %05d
  // turns 42 into 00042, and 1e16 under %s prints as 1e+16. In the %r row the string gains quotes
  // and %c accepts either a character or a code, so the result is "'id' is ok".
  const std::vector<Case> cases = {
      {"%s and %s", {std::string_view("a"), 42LL}, ordered_json::array({"a", 42})},
      {"%5s|%-6s|%.2s",
       {7LL, std::string_view("ab"), std::string_view("xyz")},
       ordered_json::array({7, "ab", "xyz"})},
      {"%d %i %u %05d %+d", {3.9, -2LL, 7ULL, 42LL, 5LL}, ordered_json::array({3.9, -2, 7, 42, 5})},
      {"%f %.2f %e %g %10.3f",
       {0.1, 2.0, 12345.678, 0.0001, -3.14159},
       ordered_json::array({0.1, 2.0, 12345.678, 0.0001, -3.14159})},
      {"%s %s %s", {0.25, 2.0, 1e16}, ordered_json::array({0.25, 2.0, 1e16})},
      {"%x %X %o %#x", {255LL, 255LL, 8LL, 255LL}, ordered_json::array({255, 255, 8, 255})},
      {"100%% of %s", {std::string_view("caf\xc3\xa9")}, ordered_json::array({"caf\u00e9"})},
      {"%r is %c%c", {std::string_view("id"), 'o', 107LL}, ordered_json::array({"id", "o", 107})},
      {"%ld and %hd", {1LL, 2LL}, ordered_json::array({1, 2})},
  };
  ordered_json input = ordered_json::array();
  for (const auto& c : cases) input.push_back(ordered_json::array({c.text, c.python_args}));
  const auto expected = python_json(R"(
import json, sys
print(json.dumps([text % tuple(args) for text, args in json.load(sys.stdin)]))
)",
                                    input);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(printf_format(cases[i].text, cases[i].args), expected[i].get<std::string>())
        << cases[i].text;
  }
  // One row for each way to fail: a value of the wrong type, too few arguments, too many, an
  // unknown conversion and a percent sign at the end of the text.
  for (const auto& [text, args] :
       std::vector<std::pair<std::string, std::vector<LogArg>>>{{"%d", {std::string_view("x")}},
                                                                {"%s %s", {1LL}},
                                                                {"%s", {1LL, 2LL}},
                                                                {"%y", {1LL}},
                                                                {"50%", {1LL}}}) {
    EXPECT_THROW(printf_format(text, args), ValueError) << text;
  }
  // These results are fixed here because they follow C++ rather than Python: a bool prints as
  // "true" and a JSON value in compact form. With no arguments the text is returned as it stands,
  // so "%%" stays doubled, whereas "100%% of %s" above is reduced to one sign.
  EXPECT_EQ(Logger::format("%s=%d", std::string("n"), 3), "n=3");
  EXPECT_EQ(Logger::format("%s %s", true, ordered_json{{"a", 1}}), "true {\"a\":1}");
  EXPECT_EQ(Logger::format("%d%%"), "%d%%");
}

// The %-style formatter against the standard facility's Formatter over the
// same record fields.
TEST(PercentFormatter, MatchesTheStandardFormatter) {
  // An empty `datefmt` selects the default time format; the script turns it into None for the same
  // effect.
  struct Case {
    std::string fmt;
    std::string datefmt;
  };
  const std::vector<Case> cases = {
      {"%(asctime)s %(levelname)-8s %(name)s %(message)s", ""},
      {"%(levelname)s:%(name)s:%(message)s", ""},
      {"[%(process)d/%(thread)d] %(filename)s:%(lineno)04d %(funcName)s %(module)s %(pathname)s",
       ""},
      {"%(created)f %(created)s %(msecs)03d %(msecs)s %(relativeCreated)d %(levelno)5d "
       "%(levelno)s %(lineno)-6d|",
       ""},
      {"%(message).5s|%(name)10s|%(levelname)+s|%(msg)s 100%%", ""},
      {"%(asctime)s|%(created).3f %(msecs)f %(lineno)f %(process)i %(processName)s",
       "%d/%m/%Y %H:%M:%S"},
  };
  LogRecord plain = LogRecord::make("svc.part", WARNING, "caf\xc3\xa9 %s", "caf\xc3\xa9 %s",
                                    std::source_location::current());
  // The instant ends in 999 microseconds, so its millisecond part is 0.999. `%(msecs)03d` must cut
  // this to 000; rounding would print 001. Adding 500 ms for the next record gives 500.999, which
  // must print as 500.
  plain.created =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1709622489000999));
  LogRecord failed = plain;
  failed.levelno = 45;
  failed.levelname = level_name(45);
  failed.created += std::chrono::milliseconds(500);
  failed.exc_text = "ValueError: boom\nCaused by: IOError: deep";
  // The message already ends in a newline. Where it closes the formatted line, the exception text
  // must follow directly, without a second newline and so without a blank line. Both msg and
  // message are set because Python derives its message from msg.
  LogRecord ends_in_newline = failed;
  ends_in_newline.msg = ends_in_newline.message = "line\n";

  ordered_json input = ordered_json::array();
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    // Six formats times three records give 18 entries. `input` and `ours` grow together, so an
    // index means the same pair in both.
    for (const LogRecord* r : {&plain, &failed, &ends_in_newline}) {
      input.push_back({{"fmt", c.fmt},
                       {"datefmt", c.datefmt},
                       {"name", r->name},
                       {"levelno", r->levelno},
                       {"levelname", r->levelname},
                       {"msg", r->msg},
                       {"created", r->created_seconds()},
                       {"relativeCreated", r->relative_created_ms()},
                       {"process", r->process},
                       {"processName", r->processName},
                       {"thread", r->thread},
                       {"pathname", r->pathname},
                       {"lineno", r->lineno},
                       {"funcName", r->funcName},
                       {"exc_text", r->exc_text}});
      ours.push_back(PercentFormatter(c.fmt, c.datefmt).format(*r));
    }
  }
  // The script replaces time.time only while it builds the record, so that a LogRecord reading
  // that clock gets our instant, then restores it. Process, thread and relative time are
  // overwritten afterwards, since they would otherwise describe the Python process.
  const auto expected = python_json(R"(
import json, logging, sys, time
out = []
for c in json.load(sys.stdin):
    real_time = time.time
    time.time = lambda: c["created"]
    r = logging.LogRecord(c["name"], c["levelno"], c["pathname"], c["lineno"], c["msg"], None,
                          None, c["funcName"])
    time.time = real_time
    logging.addLevelName(c["levelno"], c["levelname"])
    for key in ("process", "processName", "thread", "relativeCreated"):
        setattr(r, key, c[key])
    r.exc_text = c["exc_text"] or None
    out.append(logging.Formatter(c["fmt"], c["datefmt"] or None).format(r))
print(json.dumps(out))
)",
                                    input);
  ASSERT_EQ(expected.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i], expected[i].get<std::string>()) << input[i]["fmt"];
  }
}

TEST(PercentFormatter, RejectsBadFormats) {
  // Besides unknown and unfinished fields, this covers a numeric conversion of a text field, a
  // positional %s, and a format that names no field and would print the same line for each record.
  for (const char* bad : {"%(bogus)s", "%(name)d", "%s", "%(name)", "%(name", "50%", "%(levelno)x",
                          "no fields at all"}) {
    EXPECT_THROW(PercentFormatter{bad}, ValueError) << bad;
  }
}

// A formatter that logs through the same handler while formatting: the
// nested record is written before the record being formatted.
TEST(LogHandler, NestedRecordFromFormatterIsWrittenFirst) {
  TempDir dir;
  auto handler = std::make_shared<FileHandler>(dir.sub("out.log"), "w");
  struct Chatty : Formatter {
    PercentFormatter plain{"%(levelname)s %(message)s"};
    std::string format(const LogRecord& record) override {
      // The test on the message ends the recursion: the nested record comes back through this same
      // formatter with a different text and does not log again. The nested call runs while the
      // outer record is being handled on the same thread, so the handler must allow re-entry
      // instead of waiting for itself.
      if (record.message == "outer") getLogger("nested").error("while formatting");
      return plain.format(record);
    }
  };
  handler->setFormatter(std::make_shared<Chatty>());
  getLogger("nested").addHandler(handler);
  getLogger("nested").warning("outer");
  getLogger("nested").clearHandlers();
  EXPECT_EQ(read_file(dir.sub("out.log")), "ERROR while formatting\nWARNING outer\n");
}

TEST(LogHandler, FileModesAndOpenFailure) {
  TempDir dir;
  const std::string path = dir.sub("f.log");
  testing_support::write_file(path, "old\n");
  auto& logger = getLogger("files");
  // The order matters for the final content. "a" adds a line after "old", then "w" truncates the
  // file, so only the second line is left. Each handler is removed and closed before the next one
  // opens the same path.
  for (const char* mode : {"a", "w"}) {
    auto handler = std::make_shared<FileHandler>(path, mode);
    handler->setFormatter(std::make_shared<PercentFormatter>("%(name)s %(message)s"));
    logger.addHandler(handler);
    logger.warning("mode %s", mode);
    logger.removeHandler(handler);
    handler->close();
  }
  EXPECT_EQ(read_file(path), "files mode w\n");
  try {
    // The file is opened by the constructor, so the failure shows up here and not at the first
    // record.
    FileHandler missing(dir.sub("no/such/dir.log"));
    FAIL() << "opened a file in a missing directory";
  } catch (const IOError& e) {
    EXPECT_EQ(e.errnum(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("no/such/dir.log"), std::string::npos);
  }
  EXPECT_THROW(FileHandler(path, "r"), ValueError);
}

// Without any handler on the way, WARNING and above go to standard error as
// the bare message; a failing formatter is reported there and logging goes on.
TEST(LogHandler, LastResortAndErrorPathOnStandardError) {
  auto& lonely = getLogger("lonely.child");
  // Lets info pass the logger, so that its absence from standard error is due to the threshold of
  // the fallback output and not to the logger's level.
  lonely.setLevel(DEBUG);
  testing::internal::CaptureStderr();
  lonely.info("not shown");
  lonely.warning("shown %d", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "shown 1\n");

  struct Broken : Formatter {
    std::string format(const LogRecord&) override { throw ValueError("cannot format"); }
  };
  auto handler = std::make_shared<ListHandler>();
  handler->setFormatter(std::make_shared<Broken>());
  lonely.addHandler(handler);
  testing::internal::CaptureStderr();
  // The formatter's exception must stay inside the logging call. It is reported on standard error
  // with the message concerned, and the list handler keeps no line for that record.
  EXPECT_NO_THROW(lonely.info("dropped"));
  const std::string report = testing::internal::GetCapturedStderr();
  lonely.clearHandlers();
  EXPECT_EQ(report.rfind("--- Logging error ---\nValueError: cannot format", 0), 0u) << report;
  EXPECT_NE(report.find("Message: 'dropped'"), std::string::npos) << report;
  EXPECT_TRUE(handler->lines().empty());
}

// Records from several threads reach a file whole, one line each.
TEST(LogHandler, ConcurrentWritersKeepLinesWhole) {
  TempDir dir;
  auto handler = std::make_shared<FileHandler>(dir.sub("mt.log"));
  auto& logger = getLogger("threads");
  logger.addHandler(handler);
  logger.setLevel(INFO);
  // The payload has no spaces, so whatever follows the last space of an intact line is exactly
  // these 300 characters.
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop goes on changing it while the thread runs. The other
    // variables are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger.info("%d %d %s", t, i, payload);
    });
  }
  // All writers must be finished before the handler is detached and the file is read, or the count
  // could fall short.
  for (auto& thread : threads) thread.join();
  logger.clearHandlers();
  std::istringstream lines(read_file(dir.sub("mt.log")));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // For "0 5 " plus the payload the size is 304 and the last space is at 3, giving 304 - 3 - 1 =
    // 300. Two records mixed into one line would change this length or the total of 4 x 200 = 800
    // lines.
    EXPECT_EQ(line.size() - line.rfind(' ') - 1, payload.size());
  }
  EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace bedrune::log
