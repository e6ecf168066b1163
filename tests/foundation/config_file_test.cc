// FileConfig: prefixes, the fallback rules and the typed getters.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/config/file_config.h"
#include "support/test_support.h"

namespace {

using bedrune::FileConfig;
using bedrune::Json;
using testing_support::TempDir;

// Tests FileConfig, which looks a key up in the "config-default" section of an INI file under a
// series of prefixes, then falls back to the caller's default and last to a shared map of
// defaults. config_with() writes the file and builds the object over it, and call() selects the
// getter, so that one table can cover all four. Text found in the file is converted by the typed
// getters and fails if it cannot be, even where a default exists; fallback values are returned
// unconverted. A file that does not parse already fails the constructor, while a missing one
// counts as empty.
constexpr const char* kPrefix = "torv.velto.executor";

// The map is flat: "queue.visibility_timeout" is a single key with a dot in it, not an object
// within an object. Each call builds a new map, so tests cannot affect each other through it.
std::shared_ptr<const Json> worker_defaults() {
  return std::make_shared<const Json>(
      Json{{"queue.visibility_timeout", 2}, {"no_job_sleep_seconds", 1}, {"flag", true}, {"n", 9}});
}

class FileConfigTest : public ::testing::Test {
 protected:
  // A FileConfig over a file holding `settings` in "config-default".
  FileConfig config_with(const std::string& settings,
                         std::shared_ptr<const Json> defaults = worker_defaults()) {
    // Every call within a test writes the same path, so a config should be used before the next
    // one is made, as the table loops do.
    const std::string path = dir_.sub("config.ini");
    testing_support::write_file(path, "[config-default]\n" + settings);
    return FileConfig(kPrefix, path, std::move(defaults));
  }
  TempDir dir_;
};

// Lets a table row name the getter to call.
enum class Getter { kGet, kBool, kInt, kFloat };

// The result is Json for the typed getters too, because a fallback may have any type: get_int()
// with the default "5" returns the text "5", and without a default or map entry it returns null.
Json call(const FileConfig& config, Getter getter, const std::string& key, const Json& dflt) {
  switch (getter) {
    case Getter::kGet:
      return config.get(key, dflt);
    case Getter::kBool:
      return config.get_bool(key, dflt);
    case Getter::kInt:
      return config.get_int(key, dflt);
    case Getter::kFloat:
      return config.get_float(key, dflt);
  }
  // Reached only for a value outside the enumerators; the cases above all return.
  return nullptr;
}

TEST_F(FileConfigTest, LookupAndFallback) {
  // With kPrefix the key "queue.visibility_timeout" is tried with "torv.velto.executor.",
  // "torv.velto.", "torv." and no prefix, in that order. In the row that holds 30 under
  // "torv.velto." and 60 without a prefix, the first name is absent and the second one ends the
  // search with 30.
  const struct {
    const char* settings;
    Getter getter;
    const char* key;
    // Null stands for "no default", which is what lets the map answer: the same key gives 1200
    // with the default 1200 and 2 from the map with null.
    Json dflt;
    Json expected;
  } table[] = {
      // The caller's default wins over the map; the map serves when there is none.
      {"", Getter::kGet, "queue.visibility_timeout", 1200, 1200},
      {"", Getter::kInt, "queue.visibility_timeout", nullptr, 2},
      {"", Getter::kInt, "no_job_sleep_seconds", nullptr, 1},
      {"", Getter::kGet, "queue.server", nullptr, nullptr},
      {"", Getter::kGet, "flag", "d", "d"},
      // The most specific prefix wins; every prefix level is tried.
      {"torv.velto.queue.visibility_timeout = 30\nqueue.visibility_timeout = 60\n", Getter::kInt,
       "queue.visibility_timeout", nullptr, 30},
      {"torv.velto.executor.queue.visibility_timeout = 45\n", Getter::kGet,
       "queue.visibility_timeout", 1200, "45"},
      {"torv.x = 3\n", Getter::kInt, "x", nullptr, 3},
      {"x = 4\n", Getter::kInt, "x", 1, 4},
      // Stored texts that look false are results like any other.
      {"torv.velto.executor.flag = false\n", Getter::kBool, "flag", nullptr, false},
      {"torv.velto.executor.n = 0\nn = 7\n", Getter::kInt, "n", nullptr, 0},
      {"torv.velto.executor.name =\nname = full\n", Getter::kGet, "name", nullptr, ""},
      // Keys are case-insensitive; values literal.
      {"Queue.Path = /q\n", Getter::kGet, "queue.path", nullptr, "/q"},
      {"queue.path = /q\n", Getter::kGet, "QUEUE.PATH", nullptr, "/q"},
      {"v = 100%(name)s $HOME\n", Getter::kGet, "v", nullptr, "100%(name)s $HOME"},
      // A fallback is returned as it is, never converted.
      {"", Getter::kInt, "missing", "5", "5"},
      {"", Getter::kBool, "missing", "no", "no"},
      {"", Getter::kFloat, "missing", 1, 1},
      {"", Getter::kInt, "n", nullptr, 9},
      // Stored texts converted by the typed getters.
      {"b1 = Yes\n", Getter::kBool, "b1", nullptr, true},
      {"b2 = OFF\n", Getter::kBool, "b2", true, false},
      {"b3 = 1\n", Getter::kBool, "b3", nullptr, true},
      {"i = -12\n", Getter::kInt, "i", nullptr, -12},
      {"i = +7\n", Getter::kInt, "i", nullptr, 7},
      {"f = 1.5e3\n", Getter::kFloat, "f", nullptr, 1500.0},
      {"f = -.5\n", Getter::kFloat, "f", nullptr, -0.5},
      {"f = 3\n", Getter::kFloat, "f", nullptr, 3.0},
  };
  for (const auto& row : table) {
    const FileConfig config = config_with(row.settings);
    const Json got = call(config, row.getter, row.key, row.dflt);
    EXPECT_EQ(got, row.expected) << row.settings << " / " << row.key;
    // The type is compared as well, since equality alone need not tell the integer 3 from 3.0, and
    // get_float() must give a float for the text "3".
    EXPECT_EQ(got.type(), row.expected.type()) << row.settings << " / " << row.key;
  }
}

TEST_F(FileConfigTest, UnconvertibleStoredTextFailsEvenWithDefault) {
  // The less obvious rows: the 20-digit number exceeds 64 bits, 1e999 exceeds the range of a
  // double, and "1e" lacks its exponent. An empty value counts as found and so fails instead of
  // falling back, and an indented second line makes the value "1", a line break and "2".
  const struct {
    const char* settings;
    Getter getter;
  } table[] = {
      {"n = many\n", Getter::kInt},
      {"n = 1.5\n", Getter::kInt},
      {"n = 99999999999999999999\n", Getter::kInt},
      {"n = 1e\n", Getter::kFloat},
      {"n = nan\n", Getter::kFloat},
      {"n = 1e999\n", Getter::kFloat},
      {"n = maybe\n", Getter::kBool},
      {"n = \n", Getter::kInt},
      {"n = 1\n  2\n", Getter::kInt},
  };
  for (const auto& row : table) {
    const FileConfig config = config_with(row.settings);
    // The shared map also has an entry for "n", so neither it nor the caller's default may hide
    // the bad text.
    for (const Json& dflt : {Json(), Json(5)}) {
      try {
        call(config, row.getter, "n", dflt);
        ADD_FAILURE() << "no error for " << row.settings;
      } catch (const bedrune::ValueError& e) {
        // The message has to lead the user to the place to correct, so it must hold both the key
        // and the path of the file.
        EXPECT_NE(std::string(e.what()).find("Setting 'n'"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(config.filename()), std::string::npos) << e.what();
      }
    }
  }
}

TEST_F(FileConfigTest, MissingFileAndOtherSections) {
  // A file that does not exist is no error; the lookups behave as over an empty file and go on to
  // the default and the map.
  const FileConfig missing(kPrefix, dir_.sub("none.ini"), worker_defaults());
  EXPECT_EQ(missing.get("x"), nullptr);
  EXPECT_EQ(missing.get("x", "d"), "d");
  EXPECT_EQ(missing.get_int("no_job_sleep_seconds"), 1);

  // With no map at all get_int() answers null. It does not throw as it does for stored text that
  // is not a number.
  const FileConfig no_map(kPrefix, dir_.sub("none.ini"));
  EXPECT_EQ(no_map.get_int("no_job_sleep_seconds"), nullptr);
  const FileConfig empty_map(kPrefix, dir_.sub("none.ini"),
                             std::make_shared<const Json>(Json::object()));
  EXPECT_EQ(empty_map.get("x"), nullptr);

  // Settings are read from "config-default" alone, so even a matching key in another section is
  // not found.
  testing_support::write_file(dir_.sub("other.ini"), "[other]\nonly = 1\nqueue.path = /o\n");
  const FileConfig other(kPrefix, dir_.sub("other.ini"));
  EXPECT_EQ(other.get("only"), nullptr);
  EXPECT_EQ(other.get("queue.path", "/d"), "/d");
}

TEST(FileConfig, Prefixes) {
  // Each step drops the last dotted part of the service name and keeps the closing dot, so a
  // prefix can be put directly before a key. The empty prefix ends the list, and for an empty
  // service name it is the only one.
  const struct {
    const char* service_prefix;
    std::vector<std::string> expected;
  } table[] = {
      {"torv.velto.executor", {"torv.velto.executor.", "torv.velto.", "torv.", ""}},
      {"torv.velto", {"torv.velto.", "torv.", ""}},
      {"solo", {"solo.", ""}},
      {"", {""}},
  };
  TempDir dir;
  for (const auto& row : table) {
    EXPECT_EQ(FileConfig(row.service_prefix, dir.sub("none.ini")).prefixes(), row.expected);
  }
  EXPECT_STREQ(FileConfig::DEFAULT_FILENAME, "/var/cache/orv/config.ini");
  EXPECT_STREQ(FileConfig::default_section, "config-default");
}

TEST_F(FileConfigTest, DefaultsAreReferencedNotCopied) {
  // The test keeps its own non-const pointer to the map, through which it can change the entries
  // after the config holds the const view.
  auto defaults = std::make_shared<Json>(Json{{"a", 1}});
  const FileConfig config = config_with("", defaults);
  (*defaults)["a"] = 2;
  (*defaults)["b"] = "new";
  // "a" was 1 when the config was built; reading 2 shows that the map is consulted at each lookup.
  EXPECT_EQ(config.get("a"), 2);
  EXPECT_EQ(config.get("b"), "new");
  EXPECT_EQ(config.defaults().get(), defaults.get());
  // The defaults must be a JSON object. An array is refused on construction, before any key is
  // looked up.
  EXPECT_THROW(
      FileConfig(kPrefix, dir_.sub("none.ini"), std::make_shared<const Json>(Json::array())),
      bedrune::ValueError);
}

TEST_F(FileConfigTest, InvalidFileFailsConstruction) {
  const std::string path = dir_.sub("bad.ini");
  testing_support::write_file(path, "[config-default]\na = 1\na = 2\n");
  try {
    FileConfig config(kPrefix, path);
    ADD_FAILURE() << "no error";
  } catch (const bedrune::IniParseError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    EXPECT_EQ(e.lines(), std::vector<int>{3});
  }
}

}  // namespace
