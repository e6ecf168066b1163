/*
 * Checks YAML loading, dictConfig and init_logging, using a Python script over the same input as
 * the reference where results should agree. The JSON that load_yaml_document returns is what
 * dictConfig consumes, so a change in scalar typing can surface in the later tests. Loggers are
 * reached by name through getLogger and outlive a single test. The tests that apply a
 * configuration therefore end with a document holding only the version and
 * disable_existing_loggers set to false. Files go into a temporary directory, and expected errors
 * are matched by a prefix or a fragment of their text.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/errors.h"
#include "foundation/log/dict_config.h"
#include "foundation/log/init_logging.h"
#include "foundation/log/logger.h"
#include "foundation/log/yaml_document.h"
#include "support/test_support.h"

namespace bedrune::log {
namespace {

using testing_support::read_file;
using testing_support::run_command;
using testing_support::TempDir;
using testing_support::test_python;
using testing_support::write_file;

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again: "a.a" with "a" turned into "aa" gives "aa.a", then "aa.aa", and stops. `from`
// must not be empty, since an empty match is found at every position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Plain-data YAML reads as the common YAML reader (safe_load) reads it.
TEST(YamlDocument, MatchesSafeLoad) {
  // The rows lean on scalars whose type is easy to get wrong. Under safe_load `yes` and `OFF` are
  // booleans, `017` is octal 15, `08` stays a string because 8 is no octal digit, and `1e5` stays
  // a string because it has no dot. Of a repeated key the last value wins.
  const std::vector<std::string> documents = {
      "a: yes\nb: No\nc: on\nd: OFF\ne: true\nf: ~\ng:\nh: null\n",
      "i: 0x1F\nj: 017\nk: 0b101\nl: 1_000\nm: -3\nn: +12\no: 08\np: 0\n",
      "q: 1.5\nr: 1e5\ns: 1.0e+5\nt: .5\nu: -2.\nv: 1_0.2_5\n",
      "w: '123'\nx: \"true\"\ny: !!str 12\nz: !!int \"7\"\nzz: !!float 3\n",
      "list: [1, two, 3.0, [nested], {k: v}]\nmap: {x: y, 'n': 1}\nblock: |\n  line 1\n  line 2\n",
      "base: &anchor {k: 1, j: [a]}\ncopy: *anchor\nrepeat: 1\nother: 2\nrepeat: 3\n",
      "'()': bedrune.log.X\nunicode: caf\xc3\xa9\nempty_list: []\nempty_map: {}\n",
      "- just\n- a list\n",
      "e1: 0_\ne2: +.5\ne3: 1e+5\ne4: 0o17\ne5: -0x1F\ne6: .5e-3\ne7: 1.5E+2\ne8: 12.5.1\n",
      "",
  };
  Json input = documents;
  // All documents travel as one JSON array, so the interpreter starts once and the results come
  // back in the same order, which lets the loop below pair them by index.
  auto result = run_command({test_python(), "-c", R"(
import json, sys, yaml
print(json.dumps([yaml.safe_load(text) for text in json.load(sys.stdin)]))
)"},
                            input.dump());
  // Stops here on failure, because the output of a failed script need not be JSON and the parse
  // below would throw.
  ASSERT_EQ(result.exit_code, 0);
  const Json expected = Json::parse(result.output);
  for (std::size_t i = 0; i < documents.size(); ++i) {
    EXPECT_EQ(load_yaml_document(documents[i]), expected[i]) << documents[i];
  }
  // These values can't go through the comparison above: JSON has no infinity or NaN, and NaN is
  // not equal to itself. The integer of twenty nines is beyond 64 bits, so it is expected back as
  // its own text, where Python would yield a big integer.
  const Json special = load_yaml_document("a: .inf\nb: -.Inf\nc: .nan\nd: 99999999999999999999\n");
  EXPECT_TRUE(std::isinf(special["a"].get<double>()));
  EXPECT_LT(special["b"].get<double>(), 0);
  EXPECT_TRUE(std::isnan(special["c"].get<double>()));
  EXPECT_EQ(special["d"], "99999999999999999999");
}

TEST(YamlDocument, RejectsSyntaxErrorsAndNonPlainData) {
  // Each row pairs an input with a fragment that the message must contain. The first fragment ends
  // before the line number, so the test does not fix where the parser notices the unclosed list;
  // it does require the name passed as second argument.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"a: [1, 2\nb: 3\n", "Invalid YAML in doc.yaml, line "},
      {"a: !!python/object:os.system ls\n", "only plain data"},
      {"a: !custom {x: 1}\n", "Unsupported YAML tag '!custom'"},
      {"? [a, b]\n: c\n", "is not a scalar"},
  };
  for (const auto& [text, message] : table) {
    try {
      load_yaml_document(text, "doc.yaml");
      // ADD_FAILURE records the row and lets the loop go on, where FAIL would leave the test at
      // the first accepted document.
      ADD_FAILURE() << text;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

// A document of standard classes only, applied by Python's
// logging.config.dictConfig and by ours, routes the same records to the
// same files with the same text.
TEST(DictConfig, RoutesLikeTheStandardFacility) {
  TempDir dir;
  // One record can reach a file twice. "query failed" on cfg.app.db is written by that logger's
  // `errors` handler, climbs to `all` and `db` on cfg.app, then meets `errors` again on root, so
  // errors.log holds it two times. The `db_only` filter passes cfg.app.db and its descendants but
  // drops "info on app". The precision in `%(message).20s` cuts the last record to "root error
  // with a lo".
  const std::string document = R"(
version: 1
formatters:
  brief: {format: '%(levelname)s:%(name)s:%(message)s'}
  wide:
    format: '%(levelno)s %(name)-12s| %(message).20s %(module)s'
filters:
  db_only: {name: cfg.app.db}
handlers:
  all:
    class: logging.FileHandler
    filename: ALL_LOG
    mode: w
    formatter: brief
    level: DEBUG
  errors:
    class: logging.FileHandler
    filename: ERRORS_LOG
    formatter: wide
    level: ERROR
  db:
    class: logging.FileHandler
    filename: DB_LOG
    filters: [db_only]
  quiet: {class: logging.NullHandler}
loggers:
  cfg.app:
    level: INFO
    handlers: [all, db]
  cfg.app.db:
    handlers: [errors]
  cfg.app.noisy:
    level: ERROR
    propagate: no
    handlers: [quiet]
root:
  level: WARNING
  handlers: [errors]
)";
  // Name, level and text of each record, covering one routing rule at a time. The child of
  // cfg.app.noisy has no level of its own, so it inherits ERROR; its record at 50 passes, ends in
  // the null handler and goes no higher, because noisy does not propagate.
  const Json records = Json::parse(R"([
    ["cfg.app", 10, "debug below the level"],
    ["cfg.app", 20, "info on app"],
    ["cfg.app.db", 20, "query ran"],
    ["cfg.app.db", 40, "query failed"],
    ["cfg.app.db.pool", 30, "pool low"],
    ["cfg.app.noisy", 40, "swallowed"],
    ["cfg.app.noisy.child", 50, "child of a non-propagating logger"],
    ["cfg.old", 50, "disabled existing logger"],
    ["cfg.other", 30, "root only"],
    ["cfg.other", 40, "root error with a long message text"]
  ])");
  // Both loggers exist before the configuration is applied, but with different fates. The document
  // does not name cfg.old, so it gets disabled; cfg.app.db.pool is a descendant of a named logger,
  // so it stays in use and "pool low" is still routed.
  const Json existing_before = {"cfg.old", "cfg.app.db.pool"};

  // The prefix keeps the two runs apart in one directory. With shared names, `mode: w` in one run
  // would truncate what the other had written to the file.
  auto with_paths = [&](const std::string& prefix) {
    std::string text = replace_all(document, "ALL_LOG", dir.sub(prefix + "all.log"));
    text = replace_all(text, "ERRORS_LOG", dir.sub(prefix + "errors.log"));
    return replace_all(text, "DB_LOG", dir.sub(prefix + "db.log"));
  };
  // The script attaches a file handler to each existing logger before dictConfig, so the stray
  // file shows whether old handlers still receive records afterwards. logging.shutdown flushes and
  // closes the files before this process reads them.
  auto result = run_command({test_python(), "-c", R"(
import json, logging, logging.config, sys, yaml
job = json.load(sys.stdin)
for name in job["existing"]:
    logging.getLogger(name).addHandler(logging.FileHandler(job["stray"]))
logging.config.dictConfig(yaml.safe_load(job["document"]))
for name, level, message in job["records"]:
    logging.getLogger(name).log(level, message)
logging.shutdown()
)"},
                            Json{{"existing", existing_before},
                                 {"stray", dir.sub("py-stray.log")},
                                 {"document", with_paths("py-")},
                                 {"records", records}}
                                .dump());
  ASSERT_EQ(result.exit_code, 0) << result.output;

  // Must come before dictConfig, since only loggers that exist at that moment can be disabled or
  // reset by it.
  for (const auto& name : existing_before) {
    getLogger(name.get<std::string>())
        .addHandler(std::make_shared<FileHandler>(dir.sub("stray.log")));
  }
  dictConfig(load_yaml_document(with_paths("")));
  for (const auto& record : records) {
    // The Msg is built by hand because the text comes from data at run time. Its source location
    // lies in this file, which is what `%(module)s` prints.
    Msg msg(record[2].get_ref<const std::string&>(), std::source_location::current());
    getLogger(record[0].get<std::string>()).log(record[1].get<int>(), msg);
  }
  for (const std::string file : {"all.log", "errors.log", "db.log", "stray.log"}) {
    // A missing file counts as empty text, so the two sides agree whether a handler that wrote
    // nothing created its file or not.
    const std::string ours = std::filesystem::exists(dir.sub(file)) ? read_file(dir.sub(file)) : "";
    const std::string theirs =
        std::filesystem::exists(dir.sub("py-" + file)) ? read_file(dir.sub("py-" + file)) : "";
    // Code passed with -c has the module name "<string>", while our records carry this file's
    // name, so the one is mapped to the other before comparing.
    EXPECT_EQ(replace_all(ours, "log_config_test", "<string>"), theirs) << file;
  }
  // Without this check the comparison would also hold if neither side had written anything.
  EXPECT_NE(read_file(dir.sub("all.log")), "");
  EXPECT_TRUE(getLogger("cfg.old").disabled());
  dictConfig(Json{{"version", 1}, {"disable_existing_loggers", false}});
}

TEST(DictConfig, ErrorsNameTheOffendingEntry) {
  TempDir dir;
  const std::string file = dir.sub("kept.log");
  // Puts a working configuration in force first, so there is something for a failed document to
  // damage. The failing documents don't turn disable_existing_loggers off, so one that was partly
  // applied could silence cfgerr.
  dictConfig(load_yaml_document(
      "version: 1\nhandlers: {keep: {class: logging.FileHandler, filename: " + file +
      "}}\nloggers: {cfgerr: {handlers: [keep], level: INFO}}\n"));
  // Each message names the kind and name of the entry, then the cause. Some expected texts stop
  // early, such as "Invalid log format", and leave the remaining detail open. In the last row
  // `incremental: true` means handlers are looked up rather than created, so `ghost` is an error
  // although the same map could be tried as a definition elsewhere.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"formatters: {}", "dictionary doesn't specify a version"},
      {"version: 2", "Unsupported version: 2"},
      {"version: 1\nformatters: [a]", "Unable to configure formatters: expected a map"},
      {"version: 1\nformatters: {f: {format: '%(bogus)s'}}",
       "Unable to configure formatter 'f': Invalid log format"},
      {"version: 1\nformatters: {f: {format: '{message}', style: '{'}}",
       "Unable to configure formatter 'f': Unsupported format style '{'"},
      {"version: 1\nformatters: {f: {'()': nope.Formatter}}",
       "Unable to configure formatter 'f': No module named 'nope'"},
      {"version: 1\nfilters: {x: {'()': logging.Missing}}",
       "Unable to configure filter 'x': module 'logging' has no attribute 'Missing'"},
      {"version: 1\nhandlers: {h: {class: logging.StreamHandler, colour: red}}",
       "Unable to configure handler 'h': logging.StreamHandler() got an unexpected keyword "
       "argument 'colour'"},
      {"version: 1\nhandlers: {h: {class: logging.NullHandler, formatter: missing}}",
       "Unable to configure handler 'h': Unable to set formatter 'missing'"},
      {"version: 1\nhandlers: {h: {class: logging.NullHandler, filters: [missing]}}",
       "Unable to configure handler 'h': Unable to add filter 'missing'"},
      {"version: 1\nhandlers: {h: {level: INFO}}",
       "Unable to configure handler 'h': no 'class' given"},
      {"version: 1\nhandlers: {h: {class: logging.NullHandler, level: LOUD}}",
       "Unable to configure handler 'h': Unknown level: 'LOUD'"},
      {"version: 1\nhandlers: {h: {class: logging.FileHandler}}",
       "Unable to configure handler 'h': logging.FileHandler() missing required argument: "
       "'filename'"},
      {"version: 1\nhandlers: {h: {class: logging.FileHandler, filename: /no/such/dir/x.log}}",
       "Unable to configure handler 'h': Cannot open log file '/no/such/dir/x.log'"},
      {"version: 1\nhandlers: {h: {class: logging.StreamHandler, stream: ext://sys.stdin}}",
       "Unable to configure handler 'h': Cannot resolve 'ext://sys.stdin'"},
      {"version: 1\nhandlers: {h: {class: bedrune.log.ORVSyslogHandler, socktype: 5}}",
       "Unable to configure handler 'h': ORVSyslogHandler only supports TCP and UDP AF_INET "
       "sockets"},
      {"version: 1\nhandlers: {h: {class: bedrune.log.ORVSyslogHandler, facility: loud}}",
       "Unable to configure handler 'h': Unknown syslog facility 'loud'"},
      {"version: 1\nhandlers: {h: {class: bedrune.log.ORVSyslogHandler, address: localhost}}",
       "Unable to configure handler 'h': address must be a list [host, port]"},
      {"version: 1\nloggers: {app: {handlers: [missing]}}",
       "Unable to configure logger 'app': Unable to add handler 'missing'"},
      {"version: 1\nloggers: {app: {handlers: missing}}",
       "Unable to configure logger 'app': handlers must be a list of names"},
      {"version: 1\nroot: {filters: [missing]}",
       "Unable to configure root logger: Unable to add filter"},
      {"version: 1\nincremental: true\nhandlers: {ghost: {level: INFO}}",
       "Unable to configure handler 'ghost': No handler found with name 'ghost'"},
  };
  for (const auto& [text, message] : table) {
    try {
      dictConfig(load_yaml_document(text));
      ADD_FAILURE() << "accepted: " << text;
    } catch (const ValueError& e) {
      // rfind with position 0 can only match at the start, so this is a prefix test: it yields 0
      // on a match and npos otherwise.
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
  }
  // None of the failed documents touched the configuration in force.
  getLogger("cfgerr").info("still configured");
  // The handler is still attached and open here, so the record must have been flushed as it was
  // written. No formatter is set, hence the bare message.
  EXPECT_EQ(read_file(file), "still configured\n");
  dictConfig(Json{{"version", 1}, {"disable_existing_loggers", false}});
}

TEST(DictConfig, IncrementalChangesLevelsOnly) {
  testing::internal::CaptureStdout();
  // The logger starts at ERROR (40), so the first warning (30) is dropped by it. The incremental
  // document then lowers the logger to DEBUG and raises the handler to WARNING: info (20) passes
  // the logger and fails at the handler, while warning passes both. The expected "WARNING written"
  // also shows that the formatter and the link to the handler survived.
  dictConfig(load_yaml_document(R"(
version: 1
disable_existing_loggers: false
formatters: {plain: {format: '%(levelname)s %(message)s'}}
handlers: {out: {class: logging.StreamHandler, stream: ext://sys.stdout, formatter: plain}}
loggers: {inc: {level: ERROR, handlers: [out], propagate: false}}
)"));
  getLogger("inc").warning("dropped by the logger");
  dictConfig(load_yaml_document(R"(
version: 1
incremental: true
handlers: {out: {level: WARNING}}
loggers: {inc: {level: DEBUG}}
)"));
  getLogger("inc").info("dropped by the handler");
  getLogger("inc").warning("written");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING written\n");
  dictConfig(Json{{"version", 1}, {"disable_existing_loggers", false}});
}

// Gives each test its own directory, since GoogleTest builds a new fixture object per test, and
// unpacks the structured log lines.
class InitLoggingTest : public testing::Test {
 protected:
  // The envelopes written to `file`, one object a line.
  std::vector<Json> envelopes(const std::string& file) {
    std::vector<Json> out;
    std::istringstream lines(read_file(file));
    std::string line;
    while (std::getline(lines, line)) {
      // EXPECT is used because ASSERT macros return without a value and can't appear in a function
      // that returns one. The prefix "@cee:" is five characters long, so the JSON starts at index
      // 5.
      EXPECT_EQ(line.rfind("@cee:", 0), 0u) << line;
      out.push_back(Json::parse(line.substr(5)));
    }
    return out;
  }
  TempDir dir_;
};

TEST_F(InitLoggingTest, FillsStructuredFormattersAndMergesOverrides) {
  // The first formatter sets its own environment and type while the second sets neither, so the
  // test can tell that the arguments of init_logging both replace given values and fill absent
  // ones.
  const std::string document = replace_all(R"(
version: 1
disable_existing_loggers: false
formatters:
  first: {'()': bedrune.log.VerticalServiceStructuredFormatter, environment: DOC, log_type: doc}
  second: {'()': bedrune.log.VerticalServiceStructuredFormatter}
  plain: {format: 'plain %(message)s'}
handlers:
  first: {class: logging.FileHandler, filename: DIR/first.log, formatter: first}
  second: {class: logging.FileHandler, filename: DIR/second.log, formatter: second}
  plain: {class: logging.FileHandler, filename: DIR/plain.log, formatter: plain}
loggers:
  init.app: {level: INFO, handlers: [first, second, plain]}
  init.replaced: {level: INFO, handlers: [plain]}
)",
                                           "DIR", dir_.path());
  write_file(dir_.sub("logging.yaml"), document);
  // The overrides change one logger of the document and add another. The datacenter is left as
  // nullopt and is expected to come out as "local"; "staging" is expected in upper case.
  init_logging("some.package", dir_.sub("logging.yaml"),
               Json{{"init.replaced", {{"level", "ERROR"}, {"handlers", {"plain"}}}},
                    {"init.added", {{"level", "INFO"}, {"handlers", {"second"}}}}},
               "orv", "velto-ex", std::nullopt, "staging");
  getLogger("init.app").info("hello");
  getLogger("init.replaced").warning("below the overridden level");
  getLogger("init.added").info("from an added logger");

  for (const char* file : {"first.log", "second.log"}) {
    const auto out = envelopes(dir_.sub(file));
    ASSERT_FALSE(out.empty()) << file;
    EXPECT_EQ(out[0]["type"], "orv") << file;
    EXPECT_EQ(out[0]["sub_type"], "velto-ex") << file;
    EXPECT_EQ(out[0]["datacenter"], "local") << file;
    EXPECT_EQ(out[0]["environment"], "STAGING") << file;
  }
  // "hello" from init.app and the record of init.added both land here. The warning on
  // init.replaced does not reach plain.log, because the override raised that logger from INFO to
  // ERROR.
  EXPECT_EQ(envelopes(dir_.sub("second.log")).size(), 2u);
  EXPECT_EQ(read_file(dir_.sub("plain.log")), "plain hello\n");
  dictConfig(Json{{"version", 1}, {"disable_existing_loggers", false}});
}

TEST_F(InitLoggingTest, FailuresAndPaths) {
  const std::string missing = dir_.sub("missing.yaml");
  try {
    init_logging("p", missing);
    FAIL();
  } catch (const IOError& e) {
    EXPECT_EQ(e.errnum(), ENOENT);
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos);
  }
  // Each row gets past the checks of the one before: the second has a `formatters` map, so the
  // error must come from the absent `loggers` map that the override needs. The third must name the
  // file, which is why the rows all reuse one path.
  const std::vector<std::tuple<std::string, std::optional<Json>, std::string>> table = {
      {"version: 1\nhandlers: {}\n", std::nullopt, "has no 'formatters' map"},
      {"version: 1\nformatters: {}\n", Json{{"x", {{"level", "INFO"}}}},
       "has no 'loggers' map to override"},
      {"version: 1\nformatters: {a: [\n", std::nullopt, "Invalid YAML in " + dir_.sub("bad.yaml")},
  };
  for (const auto& [text, overrides, message] : table) {
    write_file(dir_.sub("bad.yaml"), text);
    try {
      init_logging("p", dir_.sub("bad.yaml"), overrides);
      ADD_FAILURE() << text;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  // The dots of the package name become directories under `share`, next to the directory of the
  // running program: a program in /opt/x/bin gives
  // /opt/x/share/velto/settings/logging/agent-worker.yaml. lexically_normal folds the ".." without
  // touching the disk, and an absolute path comes back unchanged.
  const std::string exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(package_data_path("velto.settings", "logging/agent-worker.yaml"),
            (std::filesystem::path(exe_dir) / "../share/velto/settings/logging/agent-worker.yaml")
                .lexically_normal()
                .string());
  EXPECT_EQ(package_data_path("velto.settings", "/etc/x.yaml"), "/etc/x.yaml");
}

}  // namespace
}  // namespace bedrune::log
