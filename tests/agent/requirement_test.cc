// The requirement parser against Python's packaging.requirements.Requirement:
// the same texts are accepted and rejected, and accepted ones have the same
// normal text form.
#include "agent/executor/installer/requirement.h"

#include <cstdint>
#include <cstdio>

#include "support/test_support.h"

namespace {

using velto::InvalidRequirement;
using velto::Requirement;

// Hex keeps a text with spaces, newlines or non-ASCII bytes on one line of the oracle's input. The
// bytes are read as unsigned char because a negative char would widen to eight digits: "é" must
// give "c3a9", not digits cut from "ffffffc3". The buffer holds two digits and the ending zero.
std::string to_hex(const std::string& s) {
  std::string out;
  char buf[3];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  // Writing the bound as i + 1 < size keeps an empty string from wrapping below zero, and a last
  // digit without a partner is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// For each text: nullopt when packaging rejects it, else str(Requirement(text)).
std::vector<std::optional<std::string>> oracle(const std::vector<std::string>& texts) {
  std::string input;
  // The "x" keeps an empty text visible: its line would otherwise be blank, split() would drop it,
  // and the later answers would move up by one. The script cuts the letter off before decoding.
  for (const auto& t : texts) input += "x" + to_hex(t) + "\n";
  // One interpreter answers for the whole list, which keeps thousands of texts affordable.
  // Whatever exception a text causes counts as a rejection, including a RecursionError and bytes
  // that aren't valid UTF-8.
  auto r = testing_support::run_command(
      {testing_support::test_python(), "-c",
       "import sys\n"
       "from packaging.requirements import Requirement\n"
       "for line in sys.stdin.read().split():\n"
       "    line = line[1:]\n"
       "    try:\n"
       "        out = 'ok ' + str(Requirement(bytes.fromhex(line).decode())).encode().hex()\n"
       "    except Exception:\n"
       "        out = 'error'\n"
       "    print(out)\n"},
      input);
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::optional<std::string>> answers;
  size_t pos = 0;
  // Answers come back in input order, one to a line. The loop relies on the newline that print()
  // puts after each of them.
  while (pos < r.output.size()) {
    size_t nl = r.output.find('\n', pos);
    std::string line = r.output.substr(pos, nl - pos);
    if (line == "error") {
      answers.emplace_back(std::nullopt);
    } else {
      // Skips the three characters of "ok ", so "ok 666f6f" gives "foo".
      answers.emplace_back(from_hex(line.substr(3)));
    }
    pos = nl + 1;
  }
  return answers;
}

// "a; (((os_name == 'x')))" with `depth` parentheses.
std::string nested_marker(int depth) {
  return "a; " + std::string(depth, '(') + "os_name == 'x'" + std::string(depth, ')');
}

// Maps the parser's result to the oracle's form, so that one comparison covers both the verdict
// and the normal text. Another kind of exception isn't turned into a rejection; it leaves this
// function and fails the test.
std::optional<std::string> ours(const std::string& text) {
  try {
    return Requirement::parse(text).str();
  } catch (const InvalidRequirement&) {
    return std::nullopt;
  }
}

// Runs both parsers over the same list. It must return void, because a failing ASSERT_EQ leaves
// the function with a plain return.
void expect_agreement(const std::vector<std::string>& texts) {
  auto expected = oracle(texts);
  // A script that stopped early gives fewer answers, and the loop below would then index past
  // their end.
  ASSERT_EQ(expected.size(), texts.size());
  size_t accepted = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(ours(texts[i]), expected[i]) << "requirement: [" << texts[i] << "]";
    // Counts the oracle's verdicts, not ours, so the balance check below judges the table itself.
    accepted += expected[i].has_value();
  }
  // The table must exercise both answers.
  EXPECT_GT(accepted, texts.size() / 8);
  // With 3000 texts the accepted count must lie strictly between 375 and 2625. A broken oracle
  // that rejects everything is caught by the lower bound.
  EXPECT_LT(accepted, texts.size() - texts.size() / 8);
}

// The texts are grouped by the part of the requirement they vary, and valid forms stand next to
// near misses, such as "foo~=1.2" beside "foo~=1". Backslashes are doubled for C++, so 'a\\nb'
// reaches the parsers as a backslash and an n, which tests their own reading of escapes.
TEST(RequirementTest, AgreesWithPackagingOnChosenTexts) {
  expect_agreement({
      // names
      "foo",
      " foo ",
      "Foo_Bar.baz-1",
      "a_",
      "foo-",
      "foo.",
      "-foo",
      "_foo",
      "f",
      "9",
      "foo\n",
      "foo\n\n",
      "fooé",
      "",
      " ",
      "foo bar",
      // extras
      "foo[bar]",
      "foo[ b , a ,b]",
      "foo []",
      "foo[a b]",
      "foo[a,]",
      "foo[a",
      "foo[a-b.c_d]",
      // specifiers
      "foo>=1.0",
      "foo >= 1.0 , < 2",
      "foo(>=1.0)",
      "foo ( >=1.0 , !=1.5 )",
      "foo>=1.0,",
      "foo>=1.0,,<2",
      "foo==1.0.*",
      "foo>=1.0.*",
      "foo!=1.0.*",
      "foo~=1",
      "foo~=1.2",
      "foo~=1.2.*",
      "foo==1.0+Local.007",
      "foo>=1.0+local",
      "foo===anything",
      "foo===",
      "foo===1,>=2",
      "foo===1,2",
      "foo====1",
      "foo>==1",
      "foo=<1",
      "foo>=1.0RC1",
      "foo>=V1!2.0-1.DEV",
      "foo>=1.0alpha",
      "foo>=1.0alphabet",
      "foo<1.0a.",
      "foo>=1.0-r",
      "foo>=1.0,>=1.0.0",
      "foo==1.0,==1",
      "foo~=1.0,~=1.0.0",
      "foo>=1.0\n",
      "foo>=\n1.0",
      "foo>=1.0 ,",
      "foo<=01.02",
      "foo>=1.0  ;python_version>'3'",
      // urls
      "foo@http://example.com/foo.whl",
      "foo @ https://example.com/x.whl",
      "foo @ file:///tmp/x.whl",
      "foo @ file:/tmp/x.whl",
      "foo @ FILE:///tmp/x",
      "foo @ file:///tmp/x?",
      "foo @ file://host/x#frag",
      "foo @ git+https://h/r.git@v1",
      "foo @ ftp:x",
      "foo @",
      "foo @ http://[::1/x",
      "foo @ http://h/x;python_version>'3'",
      "foo @ http://h/x ; python_version > '3'",
      "foo @ http://h/x ",
      "foo[bar]@ http://h/x",
      "foo >=1.0 @ http://h/x",
      // markers
      "foo; python_version >= '3.6'",
      "foo ;os.name=='posix'",
      "foo;python_implementation=='CPython'",
      "foo; extra == 'Foo_Bar.x'",
      "foo; 'Foo_Bar' == extra",
      "foo; os_name=='a' and extra=='Foo_Bar'",
      "foo; (os_name == 'a' or os_name == 'b') and python_version < '3'",
      "foo; ((os_name == 'a'))",
      "foo; ((os_name=='a' or os_name=='b')) and python_version<'3'",
      nested_marker(velto::MAX_MARKER_DEPTH),
      nested_marker(600),     // packaging: RecursionError
      nested_marker(100000),  // once overflowed the stack
      "foo; (os_name=='a') and ((python_version<'3'))",
      "foo; 'x' in platform_release",
      "foo; python_version not in '2.7 3.0'",
      "foo; python_version notin '2.7'",
      "foo; python_version not  in '2.7'",
      "foo; os_name ==",
      "foo; os_name == 'x' or",
      "foo; bogus == 'x'",
      "foo; os_name == \"a'b\"",
      "foo; os_name == 'a\"b'",
      "foo; os_name == 'a\\nb'",
      "foo; os_name == 'a\\\\b'",
      "foo; os_name == '\\x41\\101\\u00e9'",
      "foo; os_name == '\\q'",
      "foo; os_name == 'a\\'",
      "foo; os_name == '\\x4'",
      "foo; os_name=='a'and os_name=='b'",
      "foo; os_name=='a' andos_name=='b'",
      "foo; os_name<'a'",
      "foo; os_name===='a'",
      "foo;",
      "foo; (os_name=='a'",
      "foo>=1.0; os_name=='a'; os_name=='b'",
      "foo; platform.machine=='x86_64'",
      "foo; python_full_version >= '3.6.2' and implementation_name == 'cpython'",
      "name; extra == 'x' or extra == 'Y_Z'",
  });
}

// Random texts made of requirement pieces, with single-character mutations.
TEST(RequirementTest, AgreesWithPackagingOnGeneratedTexts) {
  // Half of these break the rule that a name starts and ends with an ASCII letter or digit.
  const std::vector<std::string> names = {"foo", "Foo_Bar", "a.b-c", "x1", "_x", "z-", "q.", "é"};
  // A repeated entry raises its chance: two picks in five add no space.
  const std::vector<std::string> spaces = {"", "", " ", "\t", "  "};
  const std::vector<std::string> extras = {"",   "",      "[a]",  "[b,a]", "[ a , b ]",
                                           "[]", "[a b]", "[a,]", "[a"};
  // Version specifiers and URLs share one list because a requirement takes one or the other.
  const std::vector<std::string> details = {"",
                                            ">=1.0",
                                            "==1.0.*",
                                            "~=1",
                                            "~=1.2",
                                            "!=2.0+local.7",
                                            "<=1.0a1",
                                            ">1.0.post1",
                                            "<2.0.dev3",
                                            "===weird",
                                            "== 1.0",
                                            "=<1",
                                            ">=1.0,<2",
                                            "(>=1.0)",
                                            "( ==1.0 )",
                                            ">=v1!2.0rc1",
                                            ">=1.0.*",
                                            "==1.0.*+x",
                                            ">=1.0,>=1.0.0",
                                            "==1.0,==1",
                                            ">=1.0-1",
                                            "@ http://example.com/x.whl",
                                            "@ file:///tmp/x.whl",
                                            "@ file:/tmp/x",
                                            "@ git+https://h/r@v1",
                                            "@ ftp:x",
                                            "@",
                                            ">= 1.0 , != 1.5.* ,",
                                            ">1.0.0.0",
                                            "<1!0.0rev3"};
  // When no space is picked before a marker that follows a URL, the semicolon becomes part of the
  // URL, since a URL runs up to the next whitespace.
  const std::vector<std::string> markers = {
      "",
      "",
      "; python_version >= '3.6'",
      ";os.name=='posix' and (sys_platform == \"linux\" or extra == 'Foo_Bar')",
      "; extra == 'A.B'",
      ";'a' in python_version",
      "; python_version not in '2.7'",
      "; ((os_name=='x'))",
      "; (os_name=='x') and platform_release>'1'",
      "; python_implementation == 'CPython'",
      "; os_name ==",
      "; foo == 'x'",
      "; os_name=='x' or",
      ";implementation_version<'3' or(os_name=='a'and os_name=='b')"};
  // Characters with a meaning in the grammar, plus a few letters and digits, so that an edit often
  // lands near the border between valid and invalid.
  const std::string mutations = " \t[](),;@=<>!~.*'\"-_+abv019\\";

  // A fixed seed lets a failing text come up again when the same build is rerun.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&](size_t n) {
    // The product wraps modulo 2^64, which is well defined for unsigned integers. The shift drops
    // the low bits, which vary least in this kind of generator. The argument n must not be zero.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>((state >> 33) % n);
  };
  auto pick = [&](const std::vector<std::string>& v) { return v[next(v.size())]; };

  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    std::string t = pick(spaces) + pick(names) + pick(spaces) + pick(extras) + pick(spaces) +
                    pick(details) + pick(spaces) + pick(markers) + pick(spaces);
    // Two texts in three stay unedited: half by the first draw, and a third of the rest by drawing
    // 0. The others get one or two edits.
    int edits = next(2) == 0 ? 0 : static_cast<int>(next(3));
    for (int k = 0; k < edits && !t.empty(); ++k) {
      // The position may equal the length, which means appending: for "foo" it is 0 to 3, and 3
      // can't erase, so it inserts. Edits work on bytes and may split the two bytes of "é"; both
      // parsers must then reject the text.
      size_t at = next(t.size() + 1);
      if (next(2) == 0 && at < t.size()) {
        t.erase(at, 1);
      } else {
        t.insert(at, 1, mutations[next(mutations.size())]);
      }
    }
    texts.push_back(t);
  }
  expect_agreement(texts);
}

TEST(RequirementTest, Parts) {
  // The input is deliberately untidy: the name keeps its spelling, while extras and specifiers
  // come out sorted ("!" sorts before ">"), inner spaces go, and the marker gets the underscore
  // name and double quotes.
  auto r = Requirement::parse("Foo.Bar [b,a] (>= 1.0, !=1.5) ; os.name == 'posix'");
  EXPECT_EQ(r.name, "Foo.Bar");
  EXPECT_EQ(r.extras, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.specifier(), "!=1.5,>=1.0");
  EXPECT_FALSE(r.url);
  EXPECT_EQ(r.marker, "os_name == \"posix\"");

  auto u = Requirement::parse("pkg@ https://example.com/pkg.whl");
  EXPECT_EQ(u.url, "https://example.com/pkg.whl");
  EXPECT_TRUE(u.specifiers.empty());

  // A run of separators, even a mixed one, becomes a single dash: "__" and ".-" each give "-".
  EXPECT_EQ(velto::canonicalize_name("Foo__Bar.-baz"), "foo-bar-baz");

  try {
    Requirement::parse("foo >=");
    FAIL();
  } catch (const InvalidRequirement& e) {
    // A ValueError kind, with the place of the fault shown.
    EXPECT_NE(dynamic_cast<const bedrune::ValueError*>(&e), nullptr);
    // The message must quote the requirement text, so that a reader of the log can tell which one
    // failed.
    EXPECT_NE(std::string(e.what()).find("foo >="), std::string::npos) << e.what();
  }
}

}  // namespace
