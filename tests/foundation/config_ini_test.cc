// The INI reader against Python's configparser over a table of files: the
// same sections, keys (in order) and values, and an error of the same kind at
// the same line.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/config/ini_parser.h"
#include "foundation/jsonutils.h"
#include "support/test_support.h"

namespace {

using bedrune::IniFile;
using bedrune::IniParseError;
using bedrune::Json;
using testing_support::TempDir;

// Checks the INI reader by giving the same files to Python's configparser and comparing the
// outcomes as JSON. expect_agreement() writes the texts to temporary files, runs the kOracle
// script once over all of them, and compares each result with what ours() makes of the same file.
// Its input is a fixed table and a set of generated files; the remaining tests check error
// messages, unreadable paths and lookups without Python. The script spells out the default
// section's name itself, so it has to change together with this constant.
constexpr const char* kDefault = "config-default";

// Prints, for each file named on the command line, the parsed content or the
// error as JSON, one list for all files.
constexpr const char* kOracle = R"PY(
import configparser, json, re, sys
out = []
for path in sys.argv[1:]:
    p = configparser.ConfigParser(default_section="config-default", interpolation=None)
    try:
        p.read(path)
        out.append({"defaults": [[k, v] for k, v in p.defaults().items()],
                    "sections": [[s, [[k, v] for k, v in p._sections[s].items()]]
                                 for s in p.sections()]})
    except (configparser.MissingSectionHeaderError, configparser.DuplicateSectionError,
            configparser.DuplicateOptionError) as e:
        out.append({"error": type(e).__name__, "lines": [e.lineno]})
    except configparser.ParsingError as e:
        out.append({"error": "ParsingError", "lines": [n for n, _ in e.errors]})
    except UnicodeDecodeError:
        data = open(path, "rb").read()
        try:
            data.decode("utf-8")
        except UnicodeDecodeError as e:
            out.append({"error": "UnicodeDecodeError",
                        "lines": [len(re.split(rb"\r\n|\r|\n", data[:e.start]))]})
print(json.dumps(out))
)PY";

// Gives the Python exception name that the script prints for the same kind of error, so a new
// Reason needs a case here and a matching branch there. For kEncoding, Python reports only a byte
// offset; the script gets the line by counting the line ends before that offset.
const char* oracle_name(IniParseError::Reason reason) {
  switch (reason) {
    case IniParseError::Reason::kMissingSectionHeader:
      return "MissingSectionHeaderError";
    case IniParseError::Reason::kDuplicateSection:
      return "DuplicateSectionError";
    case IniParseError::Reason::kDuplicateOption:
      return "DuplicateOptionError";
    case IniParseError::Reason::kSyntax:
      return "ParsingError";
    case IniParseError::Reason::kEncoding:
      return "UnicodeDecodeError";
  }
  // Stands for a value outside the enumerators and matches no name that the script prints.
  return "?";
}

// Builds a list of [key, value] pairs and not a JSON object, so that the comparison also covers
// the order of the keys. It relies on every name in section.keys having an entry in
// section.values.
Json items(const bedrune::IniSection& section) {
  Json list = Json::array();
  for (const std::string& key : section.keys) list.push_back({key, section.values.at(key)});
  return list;
}

// Our reading of `path` in the oracle's form.
Json ours(const std::string& path) {
  // Success and failure give objects of different shape, so a file that only one of the two
  // readers accepts also shows up as a difference.
  try {
    const IniFile file = IniFile::read(path, kDefault);
    Json sections = Json::array();
    for (const auto& section : file.sections()) sections.push_back({section.name, items(section)});
    return {{"defaults", items(file.default_section())}, {"sections", sections}};
  } catch (const IniParseError& e) {
    // The path is not part of the compared result, so it is checked here for each file that fails.
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    // The lines are a list because a syntax error gathers all the bad lines of a file; the other
    // kinds give one line in the script's output.
    return {{"error", oracle_name(e.reason())}, {"lines", e.lines()}};
  }
}

struct Case {
  // Printed when the two readings differ, to tell which entry of the table is concerned.
  const char* name;
  // A std::string can hold a NUL byte in the middle, which one case needs; that case passes its
  // length explicitly, since a plain literal would end at the NUL.
  std::string text;
};

const std::vector<Case>& cases() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. As an example of a row, "g==h" splits at the first separator into the key "g" and the
  // value "=h". The Unicode whitespace text is broken into adjacent literals because a hex escape
  // takes in every hex digit after it: "\x80cont" would swallow the "c".
  static const std::vector<Case> table = {
      {"plain settings", "[config-default]\na = 1\nb: 2\nc=3\n"},
      {"first separator splits", "[config-default]\na: b=c\nd = e:f\ng==h\n"},
      {"continuation lines", "[config-default]\nkey = first\n  second\n\tthird\nnext = x\n"},
      {"blank lines inside a value", "[config-default]\nk = a\n\n  b\n\n\n  c\nnext = x\n"},
      {"blank lines at the end dropped", "[config-default]\nk = a\n  b\n\n\n"},
      {"whitespace-only lines", "[config-default]\nk = a\n   \n\t\n  b\n \n"},
      {"empty values", "[config-default]\na =\nb:\nc = \nd =\n  more\n"},
      {"value of an empty first line continues", "[config-default]\nk =\n  x\n  y\n"},
      {"deeper indented key lines", "[config-default]\n    a = 1\n  b = 2\n    c\n"},
      {"tab counts as one character", "[config-default]\n\ta = 1\n  b\n\tc = 2\n"},
      {"indented section line continues a value", "[config-default]\na = 1\n  [s]\n"},
      {"indented header opens a section", "  [config-default]\n  a = 1\n   more\n  b = 2\n"},
      {"comments", "# c\n; c\n[config-default]\n# c\na = 1 ; kept\nb = 2 # kept\n  ; c\n"},
      {"indented comments inside values", "[config-default]\nk = a\n  # c\n  b\n; c2\n  c\n"},
      {"comment does not end a value", "[config-default]\nk = a\n# c\n\n  b\n"},
      {"percent and dollar literal",
       "[config-default]\np = 100%(name)s %% $HOME ${x} $$\nq = %(p)s\n"},
      {"case folding of keys", "[config-default]\nQueue.Path = /X\nMiXeD = v\n[Sec]\nKEY=v\n"},
      {"sections with spaces and brackets",
       "[ spaced section ]\nk=v\n[config-default ]\nx=1\n[a]b]\ny=2\n[x] "
       "trailing\nz=3\n[]]\nw=4\n"},
      {"sections are case-sensitive", "[S]\na=1\n[s]\na=2\n[CONFIG-DEFAULT]\nb=3\n"},
      {"repeated default section merges",
       "[config-default]\na=1\n[s]\nx=1\n[config-default]\nb=2\n[config-default]\n"},
      {"default section opened only later", "[s]\nx=1\n[config-default]\nb=2\n"},
      {"keys with inner spaces", "[config-default]\nmy key   = v\n\tother  key:w\n"},
      {"line ends CRLF and CR", "[config-default]\r\na = 1\r\n  b\rc = 2\r\r  d\r"},
      {"no final line end", "[config-default]\na = 1\n  b"},
      {"empty file", ""},
      {"only comments and blanks", "# a\n\n   ; b\n\n"},
      {"section without settings", "[config-default]\n[empty]\n"},
      {"unicode whitespace",
       "[config-default]\nk =\xc2\xa0v\xc2\xa0\n\xe3\x80\x80"
       "cont\n\x1c"
       "x = \x0cy\x1f\nz = \xe2\x80\xa8w\n"},
      {"unicode text", "[config-default]\n\xe9\x94\xae = \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\n"},
      {"nul and control characters", std::string("[config-default]\na = x\0y\x01\n", 27)},
      // Invalid files.
      {"key before any section", "a=1\n[config-default]\n"},
      {"comment then key before any section", "# c\n\n  a=1\n"},
      {"text before any section", "hello\n"},
      {"byte order mark", "\xef\xbb\xbf[config-default]\na=1\n"},
      {"repeated key", "[config-default]\na=1\nb=2\na=3\n"},
      {"repeated key differing in case", "[config-default]\nKey=1\nkEY=2\n"},
      {"repeated key across default headers",
       "[config-default]\na=1\n[s]\n[config-default]\na=2\n"},
      {"same key in two sections is fine", "[config-default]\na=1\n[s]\na=2\n"},
      {"repeated section", "[s]\n[t]\nx=1\n[s]\n"},
      {"key without separator", "[config-default]\nabc\nd=1\n"},
      {"several lines without separator", "[s]\nfoo\nbar\n  baz\nx=1\n\nqux\n"},
      {"continuation right after a header", "[config-default]\n  x\n"},
      {"empty brackets", "[config-default]\n[]\n"},
      {"empty key", "[config-default]\n=v\n"},
      {"empty keys repeat", "[config-default]\n=v\n: w\n"},
      {"bad line then repeated key", "[config-default]\nfoo\na=1\na=2\n"},
      {"bad line then repeated section", "[s]\nfoo\n[s]\n"},
      {"invalid UTF-8", "[config-default]\na = 1\nb = \xff\n"},
      {"surrogate encoded in UTF-8", "[config-default]\r\na = \xed\xa0\x80\n"},
      {"truncated UTF-8 at the end", "[config-default]\na = \xc3"},
  };
  return table;
}

// Runs the oracle over `texts` and compares our reading of each.
void expect_agreement(const std::vector<std::string>& texts,
                      const std::vector<std::string>& names) {
  // Has to outlive the script's run and the comparison loop, because both read the files in it.
  TempDir dir;
  // These three entries come before the files, so file i is argv[3 + i]. Python leaves the script
  // text out of sys.argv[1:], which therefore starts at the first file.
  std::vector<std::string> argv = {testing_support::test_python(), "-c", kOracle};
  // One file is written for each text, but a single Python process reads them all, so the
  // interpreter starts once for hundreds of cases.
  for (size_t i = 0; i < texts.size(); ++i) {
    argv.push_back(dir.sub("case" + std::to_string(i) + ".ini"));
    testing_support::write_file(argv.back(), texts[i]);
  }
  const auto result = testing_support::run_command(argv);
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const Json oracle = Json::parse(result.output);
  // Results are matched by position, so the counts must agree before the loop indexes into the
  // script's list.
  ASSERT_EQ(oracle.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(ours(argv[3 + i]), oracle[i]) << names[i];
  }
}

TEST(IniReader, AgreesWithConfigparser) {
  // The two lists run in parallel: names[i] labels texts[i] in a failure.
  std::vector<std::string> texts, names;
  for (const Case& c : cases()) {
    texts.push_back(c.text);
    names.push_back(c.name);
  }
  expect_agreement(texts, names);
}

// Files made of random lines from a small grammar, with mixed line ends.
TEST(IniReader, AgreesWithConfigparserOnGeneratedFiles) {
  // The fragments are chosen to interact: "a = 1", "A=2" and "  a = 3" can repeat one key after
  // case folding, or the last can continue a value. Repeated headers, comments, blank lines and
  // lines without a separator can fall between any of them.
  const std::vector<std::string> fragments = {"[config-default]",
                                              "[s]",
                                              "[t]",
                                              "  [s]",
                                              "a = 1",
                                              "A=2",
                                              "b: x=y",
                                              "  c = y",
                                              "\tcont",
                                              "   more",
                                              "",
                                              "   ",
                                              "# c",
                                              "  ; c",
                                              "noval",
                                              "=v",
                                              "[]",
                                              "k = %(x)s $y",
                                              "d ==",
                                              "\xc2\xa0nb",
                                              "  a = 3",
                                              "[config-default] tail"};
  // Ends are picked for each line, so neighbours can merge: a line ended by "\r" followed by an
  // empty one ended by "\n" leaves "\r\n", a single line end.
  const std::vector<std::string> ends = {"\n", "\r\n", "\r"};
  // The seed is fixed, so a difference found in one run turns up again in the next.
  std::mt19937 random(20240305);
  std::vector<std::string> texts, names;
  // file % 8 is 0 for 50 of the 400 files; those get no header in front and can begin with any
  // fragment, which also tests settings before a section.
  for (int file = 0; file < 400; ++file) {
    // Most files open a section first, so that their other lines are read.
    std::string text = file % 8 == 0 ? "" : "[config-default]\n";
    // Between 1 and 8 lines, not counting the header put in front.
    const int lines = 1 + int(random() % 8);
    for (int i = 0; i < lines; ++i) {
      text += fragments[random() % fragments.size()] + ends[random() % ends.size()];
    }
    texts.push_back(text);
    // The dump escapes line ends and control characters, so a failure shows the whole generated
    // text on one line.
    names.push_back(Json(text).dump());
  }
  expect_agreement(texts, names);
}

TEST(IniReader, ParseErrorNamesFileLineAndText) {
  const struct {
    std::string text;
    std::vector<std::string> parts;
  } table[] = {
      {"a=1\n", {"cfg.ini", "line: 1", "'a=1'"}},
      {"[s]\nx=1\nfoo\nbar\x01\n", {"cfg.ini", "[line  3]: 'foo'", "[line  4]: 'bar\\x01'"}},
      {"[s]\n[s]\n", {"cfg.ini", "[line  2]", "section 's' already exists"}},
      {"[config-default]\nA=1\na=2\n", {"[line  3]", "option 'a' in section 'config-default'"}},
      {"[s]\nk = \xfe\n", {"cfg.ini", "byte 0xfe at line 2, column 5"}},
  };
  for (const auto& row : table) {
    try {
      // The text is passed in directly; "cfg.ini" is only the name to use in errors and no such
      // file is needed.
      IniFile::parse(row.text, "cfg.ini", kDefault);
      ADD_FAILURE() << "no error for " << row.text;
    } catch (const IniParseError& e) {
      for (const auto& part : row.parts) {
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
      }
      EXPECT_EQ(e.filename(), "cfg.ini");
    }
  }
}

TEST(IniReader, UnopenableFileIsEmptyAndFindFoldsKeys) {
  TempDir dir;
  // A missing file and a directory both give an empty result instead of an error.
  for (const std::string& path : {dir.sub("missing.ini"), dir.path()}) {
    const IniFile file = IniFile::read(path, kDefault);
    EXPECT_TRUE(file.sections().empty());
    EXPECT_TRUE(file.default_section().keys.empty());
  }
  const IniFile file =
      IniFile::parse("[config-default]\nQueue.Path = /q\n[s]\nk = v\n", "f", kDefault);
  // Checked with ASSERT because the next line dereferences the pointer.
  ASSERT_NE(file.find(kDefault, "QUEUE.path"), nullptr);
  EXPECT_EQ(*file.find(kDefault, "QUEUE.path"), "/q");
  // find() folds the key given to it, just as the reader folded the stored one, so "K" finds "k".
  EXPECT_EQ(*file.find("s", "K"), "v");
  // "k" exists only in [s], and a lookup in the default section does not search other sections.
  EXPECT_EQ(file.find(kDefault, "k"), nullptr);
  // Section names, unlike keys, keep their case, so "S" is not "s". An unknown section gives a
  // null pointer, as an unknown key does.
  EXPECT_EQ(file.find("S", "k"), nullptr);
}

}  // namespace
