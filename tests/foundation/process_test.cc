#include <signal.h>

#include <chrono>
#include <cstdio>

#include "foundation/process/output_text.h"
#include "foundation/process/subprocess.h"
#include "support/test_support.h"

namespace {

namespace proc = bedrune::process;
using namespace std::chrono_literals;

proc::Result sh(const std::string& script, const std::string& input = "",
                std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  proc::Options o;
  o.argv = {"/bin/sh", "-c", script};
  o.input = input;
  o.timeout = timeout;
  return proc::run(o);
}

TEST(ProcessTest, InputIsWrittenWhileOutputIsRead) {
  // cat echoes as it reads: with a blocking write of the whole input first,
  // both pipes would fill and neither side could go on.
  std::string big(4 << 20, 'x');
  proc::Options o;
  o.argv = {"/bin/cat"};
  o.input = big;
  auto r = proc::run(o);
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.output, big);
}

TEST(ProcessTest, OutputAndExitStatus) {
  struct Case {
    const char* script;
    int returncode;
    const char* output;
  } cases[] = {
      {"echo out; echo err >&2; echo again", 0, "out\nerr\nagain\n"},
      {"printf 'a\\r\\nb\\rc\\r'", 0, "a\nb\nc\n"},
      {"printf '\\r\\r\\n'", 0, "\n\n"},
      {"exit 42", 42, ""},
      {"echo bye; kill -TERM $$", -SIGTERM, "bye\n"},
      // A child that exits without reading its input.
      {"exit 3", 3, ""},
  };
  for (const auto& c : cases) {
    auto r = sh(c.script, std::string(1 << 20, 'i'));
    EXPECT_EQ(r.returncode, c.returncode) << c.script;
    EXPECT_EQ(r.output, c.output) << c.script;
    EXPECT_FALSE(r.timed_out) << c.script;
  }
}

TEST(ProcessTest, TimeLimitKillsAndKeepsOutput) {
  struct Case {
    const char* script;
    const char* output;
  } cases[] = {
      {"echo started; sleep 30", "started\n"},
      // Output closed early, process still running.
      {"echo gone; exec >&- 2>&-; sleep 30", "gone\n"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = sh(c.script, "", 300ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timed_out) << c.script;
    EXPECT_EQ(r.returncode, -SIGKILL) << c.script;
    EXPECT_EQ(r.output, c.output) << c.script;
    EXPECT_LT(took, 10s) << c.script;
  }
}

TEST(ProcessTest, EnvironmentIsExactlyTheGivenOne) {
  proc::Options o;
  o.argv = {"/usr/bin/env"};
  o.env = std::map<std::string, std::string>{{"A", "1"}, {"B", "two words"}};
  auto r = proc::run(o);
  EXPECT_EQ(r.output, "A=1\nB=two words\n");
}

TEST(ProcessTest, SignalsAreResetInTheChild) {
  struct sigaction ignore {
  }, old_term{}, old_int{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &old_term);
  sigaction(SIGINT, &ignore, &old_int);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  proc::Options o;
  o.argv = {"/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"};
  auto r = proc::run(o);

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  // Signals 32 and 33 are the C library's own; it keeps them out of reach of
  // every program and leaves them ignored across posix_spawn.
  const unsigned long long libc_internal = (1ULL << 31) | (1ULL << 32);
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(r.output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << r.output;
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & ~libc_internal, 0u) << r.output;
}

TEST(ProcessTest, StartFailuresAreOperatingSystemErrors) {
  testing_support::TempDir dir;
  testing_support::write_file(dir.sub("plain"), "#!/bin/sh\n");
  struct Case {
    std::string path;
    int errnum;
  } cases[] = {{dir.sub("missing"), ENOENT}, {dir.sub("plain"), EACCES}};
  for (const auto& c : cases) {
    proc::Options o;
    o.argv = {c.path};
    try {
      proc::run(o);
      ADD_FAILURE() << c.path;
    } catch (const bedrune::IOError& e) {
      EXPECT_EQ(e.errnum(), c.errnum) << c.path;
      EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(proc::run(proc::Options{}), bedrune::ValueError);
}

// Python's bytes.decode("utf-8", "replace") is the oracle for invalid input.
TEST(ProcessTest, OutputTextReplacesInvalidUtf8LikePython) {
  const std::vector<std::string> inputs = {
      "plain ascii",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "\xff\xfe",
      "a\xe2\x82"
      "b",                 // truncated three-byte sequence
      "\xe2\x82",          // truncated at the end
      "\xc0\xaf",          // overlong
      "\xed\xa0\x80",      // surrogate
      "\xf4\x90\x80\x80",  // beyond U+10FFFF
      "\xf0\x9f\x98",      // truncated four-byte sequence
      "\x80\x80x\xc3",     // stray continuations, truncated lead
      "\xe0\x80\xaf",      // overlong three-byte
      "\xf5\x80",          // invalid lead
  };
  std::string hex_lines;
  for (const auto& in : inputs) {
    for (unsigned char ch : in) {
      char buf[3];
      std::snprintf(buf, sizeof buf, "%02x", ch);
      hex_lines += buf;
    }
    hex_lines += "\n";
  }
  auto oracle = testing_support::run_command(
      {testing_support::test_python(), "-c",
       "import sys\n"
       "for line in sys.stdin.read().splitlines():\n"
       "    t = bytes.fromhex(line).decode('utf-8', 'replace')\n"
       "    sys.stdout.buffer.write(t.encode('utf-8').hex().encode() + b'\\n')\n"},
      hex_lines);
  ASSERT_EQ(oracle.exit_code, 0);
  std::vector<std::string> expected;
  size_t pos = 0;
  while (pos < oracle.output.size()) {
    size_t nl = oracle.output.find('\n', pos);
    std::string hex = oracle.output.substr(pos, nl - pos), bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    expected.push_back(bytes);
    pos = nl + 1;
  }
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(proc::output_text(inputs[i]), expected[i]) << "input #" << i;
}

}  // namespace
