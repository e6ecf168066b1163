// Version order and specifier matching against Python's packaging: every
// specifier of a table against every version of another, and the order of
// every pair of versions.
#include "agent/executor/installer/version_order.h"

#include <sstream>

#include "support/test_support.h"

namespace {

// Feeds tables of specifiers and versions to Python's packaging in a child process and checks that
// the C++ functions give the same answers. Each test joins its input into tab-terminated text,
// sends it over stdin and reads one output line per specifier or version. Answers are matched to
// the tables by position alone, so both sides must walk the items in the same order. No entry may
// contain a tab or a newline, since those are the separators.
const std::vector<std::string> VERSIONS = {
    "1.0",        "1",         "1.0.0",     "1.0.0.0",    "1.0a1",    "1.0b2",     "1.0rc1",
    "1.0c1",      "1.0.dev1",  "1.0a1.dev2", "1.0.post1", "1.0-1",    "1.0.post1.dev3",
    "1.0+local",  "1.0+1",     "1.0+abc.7", "1.0+abc.10", "1.0+7.abc", "1.1",      "1.1rc1",
    "1.4.5",      "1.4.5a4",   "1.5",       "1.5.0",      "1.5.1",    "2.0",       "2.2",
    "2.2.post3",  "2.9rc1",    "3.0",       "1!1.0",      "1!0.5",    "0!1.0",     "v1.0",
    "1.0RC1",     "01.02",     "1.0.0rc1",  "20240101",   "1.0-dev",  "1.0_post_2", "12.34.56.78",
    "99999999999999999999.1", "not a version", "1.0+", "",
};

const std::vector<std::string> SPECIFIERS = {
    "==1.0",    "==1",       "==1.0.0",   "==1.0+local", "==1.0+LOCAL", "==1.*",      "==1.0.*",
    "==1.0.0.*", "==2.*",    "==1.0rc1",  "==1.0a1.*",   "!=1.0",       "!=1.*",      "!=1.0+local",
    "<=1.0",    ">=1.0",     "<1.0",      ">1.0",        "<1.0rc1",     ">1.0rc1",    ">1.0.post1",
    "<1.1",     ">1.0.dev1", "<2",        ">=2.0",       "~=1.0",       "~=1.4.5",    "~=2.2",
    "~=2.2.0",  "~=1.4.5a4", "~=1.0.post1", "~=1!1.0",   "===1.0",      "===1.0RC1",  "===not a version",
    ">=1!0",    "<1!0",      "==0!1.0",   "~=1.0.dev1",  ">=v1.0",      "==1.0-1",    "<=1.0+1",
    ">1.0+local", "<1.0+local",
};

// The last item gets a tab too, so Python's split('\t')[:-1] drops just the piece after the final
// tab and an empty item survives: {"1.0", ""} becomes "1.0\t\t", which splits back into two items.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += item + "\t";
  return out;
}

// The newline that ends the output adds no empty last element, so the size equals the number of
// lines Python printed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(VersionOrderOracleTest, SpecifiersAgreeWithPackaging) {
  // One line per specifier: a 0/1 answer for every version.
  auto r = testing_support::run_command(
      {testing_support::test_python(), "-c",
       "import sys\n"
       "from packaging.specifiers import SpecifierSet\n"
       "specs, versions = [p.split('\\t')[:-1] for p in sys.stdin.read().split('\\n')]\n"
       "for s in specs:\n"
       "    out = ''\n"
       "    for v in versions:\n"
       "        try:\n"
       "            out += '1' if SpecifierSet(s).contains(v, prereleases=True) else '0'\n"
       "        except Exception:\n"
       "            out += '0'\n"
       "    print(out)\n"},
      join(SPECIFIERS) + "\n" + join(VERSIONS));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::string> expected = lines(r.output);
  // An ASSERT, because the loop below indexes expected by specifier.
  ASSERT_EQ(expected.size(), SPECIFIERS.size());
  for (size_t s = 0; s < SPECIFIERS.size(); ++s) {
    for (size_t v = 0; v < VERSIONS.size(); ++v) {
      // Character v of line s is packaging's answer. The script prints '0' when packaging throws,
      // so input it rejects must yield false here.
      EXPECT_EQ(velto::specifiers_contain({SPECIFIERS[s]}, VERSIONS[v]), expected[s][v] == '1')
          << SPECIFIERS[s] << " contains " << VERSIONS[v];
    }
  }
  // Several specifiers: all must hold; none: everything parseable holds.
  EXPECT_TRUE(velto::specifiers_contain({">=1.0", "<2"}, "1.5"));
  // "1.5.0" equals "1.5" because trailing zeros do not count, so != rules it out although >=1.0
  // holds.
  EXPECT_FALSE(velto::specifiers_contain({">=1.0", "!=1.5"}, "1.5.0"));
  EXPECT_TRUE(velto::specifiers_contain({}, "0.1.dev0"));
  EXPECT_FALSE(velto::specifiers_contain({}, "not a version"));
}

TEST(VersionOrderOracleTest, OrderAndNormalFormAgreeWithPackaging) {
  // Entries that do not parse are left out, because Version() would raise on them in the script
  // and end it with a failing exit code.
  std::vector<std::string> valid;
  for (const auto& v : VERSIONS)
    if (velto::Version::parse(v)) valid.push_back(v);
  // The normal form of each version, then the order of each pair (-1, 0, 1).
  auto r = testing_support::run_command(
      {testing_support::test_python(), "-c",
       "import sys\n"
       "from packaging.version import Version\n"
       "vs = [Version(v) for v in sys.stdin.read().split('\\t')[:-1]]\n"
       "for v in vs:\n"
       "    print(v)\n"
       "for a in vs:\n"
       "    print(' '.join(str((a > b) - (a < b)) for b in vs))\n"},
      join(valid));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::string> expected = lines(r.output);
  ASSERT_EQ(expected.size(), 2 * valid.size());
  for (size_t i = 0; i < valid.size(); ++i) {
    velto::Version a = *velto::Version::parse(valid[i]);
    EXPECT_EQ(a.str(), expected[i]) << valid[i];
    // The row is compared as text, so compare() has to return exactly -1, 0 or 1, not just a value
    // of the right sign.
    std::string order;
    for (size_t j = 0; j < valid.size(); ++j)
      order += (j ? " " : "") + std::to_string(a.compare(*velto::Version::parse(valid[j])));
    EXPECT_EQ(order, expected[valid.size() + i]) << valid[i];
  }
  // The versions packaging rejects are rejected here too.
  for (const char* bad : {"not a version", "1.0+", "", "1..0", "1.0-", "a1"})
    EXPECT_FALSE(velto::Version::parse(bad)) << bad;
}

}  // namespace
