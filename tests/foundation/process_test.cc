/*
 * Runs real child processes and checks how the process code feeds, reads, times, caps and kills
 * them, then tests the helpers for capped output, deadlines and text decoding by themselves. A
 * typical test fills an Options, calls run() and looks at the return code, output and flags. A
 * child leads its own process group, so background processes die along with the shell, which the
 * tests confirm by pid. Long sleeps are paired with much shorter time bounds, so a kill that fails
 * shows up as a run that took too long. Process-wide settings, such as signal handling, are put
 * back before a test ends.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <thread>

#include "foundation/process/capped_output.h"
#include "foundation/process/child.h"
#include "foundation/process/deadline.h"
#include "foundation/process/output_text.h"
#include "foundation/process/spawn.h"
#include "foundation/process/subprocess.h"
#include "support/test_support.h"

namespace {

namespace proc = bedrune::process;
using namespace std::chrono_literals;

// Without a timeout argument the run has no time limit. The script is passed as one argument, so
// quoting and expansion in it are left to the shell.
proc::Result sh(const std::string& script, const std::string& input = "",
                std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  proc::Options o;
  o.argv = {"/bin/sh", "-c", script};
  o.input = input;
  o.timeout = timeout;
  return proc::run(o);
}

// The pid of a background process, which the script prints as its first line.
pid_t first_line_pid(const std::string& output) {
  return static_cast<pid_t>(std::stol(output.substr(0, output.find('\n'))));
}

// Runs `body` once with process descriptors and once with the waitid
// fallback of kernels without them.
template <class Body>
void with_and_without_process_descriptors(Body body) {
  // The switch is process-wide, so it is turned back after a pass. A failed ASSERT inside body
  // leaves just the lambda, and the reset still runs.
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "without process descriptors" : "with process descriptors");
    proc::disable_process_descriptors_for_testing(disabled);
    body();
    proc::disable_process_descriptors_for_testing(false);
  }
}

TEST(ProcessTest, InputIsWrittenWhileOutputIsRead) {
  // cat echoes as it reads: with a blocking write of the whole input first,
  // both pipes would fill and neither side could go on.
  std::string big(4 << 20, 'x');
  proc::Options o;
  o.argv = {"/bin/cat"};
  // 4 << 20 bytes is 4 MiB, far beyond the 64 KiB a Linux pipe holds by default.
  o.input = big;
  auto r = proc::run(o);
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.output, big);
}

TEST(ProcessTest, OutputAndExitStatus) {
  // Standard error is merged into the output in the order written. CRLF and a lone CR both become
  // one LF, so "\r\r\n" counts as two line ends. Death by a signal is reported as the negative
  // signal number, SIGTERM as -15.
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
    // None of the scripts reads its 1 MiB of input, so the writer meets a pipe whose reader has
    // gone. That must neither kill this process with SIGPIPE nor fail the run.
    auto r = sh(c.script, std::string(1 << 20, 'i'));
    EXPECT_EQ(r.returncode, c.returncode) << c.script;
    EXPECT_EQ(r.output, c.output) << c.script;
    EXPECT_FALSE(r.timed_out) << c.script;
  }
}

TEST(ProcessTest, TimeLimitKillsAndKeepsOutput) {
  // In the second script the output ends long before the process does, so the run has to keep
  // watching the time limit after the pipe has closed.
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

TEST(ProcessTest, ExitIsSeenWhileABackgroundChildHoldsTheOutput) {
  with_and_without_process_descriptors([] {
    // The background sleep keeps standard output open long after the shell
    // has exited with its result; it dies with the run.
    auto start = std::chrono::steady_clock::now();
    // A run that waited for the end of the output would last until the 20 s limit and be flagged
    // as timed out. The 10 s bound and the clear flag rule that out.
    auto r = sh("sleep 30 & echo $!; echo result; exit 0", "", 20s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.returncode, 0);
    EXPECT_FALSE(r.timed_out);
    // Skips the first line, which holds the pid printed by echo $!.
    EXPECT_EQ(r.output.substr(r.output.find('\n') + 1), "result\n");
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(testing_support::process_ends_within(first_line_pid(r.output), 5s));
  });
}

TEST(ProcessTest, TimeLimitKillsTheWholeGroup) {
  with_and_without_process_descriptors([] {
    // Killing the shell alone would leave the background sleep running; the pid on the first line
    // shows whether it went too.
    auto r = sh("sleep 30 & echo $!; sleep 30", "", 300ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.returncode, -SIGKILL);
    EXPECT_TRUE(testing_support::process_ends_within(first_line_pid(r.output), 5s));
  });
}

TEST(ProcessTest, ChildLeadsItsOwnProcessGroup) {
  // /proc/<pid>/stat: pid (comm) state ppid pgrp ...
  auto r = sh("echo $$; cut -d' ' -f5 /proc/$$/stat");
  // The output is the shell's pid and its group id on two lines. Equal values make the shell the
  // leader of its group.
  auto nl = r.output.find('\n');
  ASSERT_NE(nl, std::string::npos) << r.output;
  EXPECT_EQ(r.output.substr(0, nl) + "\n", r.output.substr(nl + 1));
  // stol stops at the line feed, so this compares the shell's pid, and with it the group, with the
  // group of the test itself.
  EXPECT_NE(std::stol(r.output), static_cast<long>(getpgrp()));
}

TEST(ProcessTest, ChildDiesWithTheThreadThatStartedIt) {
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  pid_t pid = -1;
  std::thread starter([&] {
    // spawn() is called directly because run() would wait for the child, and here the starting
    // thread has to end while the child is still alive.
    pid = proc::spawn({{"/bin/sleep", "30"}, std::nullopt, devnull, devnull});
  });
  starter.join();
  ::close(devnull);
  ASSERT_GT(pid, 0);
  int status = 0;
  // Nobody else reaps this child, so the test does. A sleep that had run its course would have
  // exited normally and failed the signal check.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(ProcessTest, TicksWhileTheChildRuns) {
  proc::Options o;
  o.argv = {"/bin/sh", "-c", "sleep 0.5; echo done"};
  int ticks = 0;
  o.on_tick = [&] { ++ticks; };
  o.tick_interval = 50ms;
  auto start = std::chrono::steady_clock::now();
  auto r = proc::run(o);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.output, "done\n");
  // The lower bound is loose to allow for a busy machine. The upper one follows from the interval:
  // a run of 520 ms permits 520 / 50 + 1 = 11 ticks.
  EXPECT_GE(ticks, 2);
  EXPECT_LE(ticks, took / 50ms + 1);
}

TEST(ProcessTest, AThrowingTickKillsTheGroupAndPropagates) {
  testing_support::TempDir dir;
  const std::string pid_file = dir.sub("pid");
  proc::Options o;
  o.argv = {"/bin/sh", "-c", "sleep 30 & echo $! > " + pid_file + "; sleep 30"};
  o.tick_interval = 100ms;
  // The tick holds back its exception until the pid is in the file, so the background process is
  // known to exist when the run is torn down.
  o.on_tick = [&] {
    if (!testing_support::read_file(pid_file).empty()) throw std::runtime_error("hold lost");
  };
  // Created empty beforehand, as the first tick may read the file before the shell has opened it.
  std::ofstream(pid_file).close();
  auto start = std::chrono::steady_clock::now();
  // EXPECT_THROW checks the type alone, so the inner handler compares the message and rethrows.
  EXPECT_THROW(
      {
        try {
          proc::run(o);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "hold lost");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(testing_support::process_ends_within(
      static_cast<pid_t>(std::stol(testing_support::read_file(pid_file))), 5s));
}

TEST(ProcessTest, EndlessOutputIsCappedAndTheLimitHolds) {
  proc::Options o;
  // yes writes without end, so neither an exit nor the end of output can finish this run. Reading
  // has to go on past the cap and still give way to the time limit.
  o.argv = {"/usr/bin/yes", "spam"};
  o.timeout = 500ms;
  o.output_limit = 1000;
  auto start = std::chrono::steady_clock::now();
  auto r = proc::run(o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_GT(r.output_dropped, 0u);
  EXPECT_EQ(r.output.substr(0, 10), "spam\nspam\n");
  EXPECT_NE(r.output.find(proc::cut_marker(r.output_dropped)), std::string::npos);
  // The limit counts the bytes kept; the marker comes on top of it.
  EXPECT_EQ(r.output.size(), 1000 + proc::cut_marker(r.output_dropped).size());
}

TEST(ProcessTest, CappedOutputKeepsHeadAndTail) {
  struct Case {
    std::optional<size_t> limit;
    std::vector<size_t> chunks;
  } cases[] = {
      {std::nullopt, {10, 100000}},
      {10, {3, 4, 3}},
      {10, {11}},
      {10, {1, 1, 1, 50, 2}},
      {11, {5, 5, 5, 5}},
      {0, {5}},
      {1, {1, 1}},
      {1000, {70000, 70000}},
      {7, {}},
  };
  for (const auto& c : cases) {
    std::string all;
    proc::CappedOutput out(c.limit);
    for (size_t n : c.chunks) {
      std::string chunk;
      // The position counts from the start of the whole output, so the letters run on across chunk
      // borders and a cut at the wrong place shows up as different letters.
      for (size_t i = 0; i < n; ++i) chunk += static_cast<char>('a' + (all.size() + i) % 26);
      all += chunk;
      out.append(chunk);
    }
    std::string expected = all;
    // Output of exactly the limit stays whole, as with 3 + 4 + 3 bytes and limit 10.
    if (c.limit && all.size() > *c.limit) {
      // An odd limit gives its spare byte to the head. For limit 11 and four chunks of 5 the head
      // is 6, the tail 5, and the marker reports 20 - 11 = 9 bytes.
      size_t tail = *c.limit / 2, head = *c.limit - tail;
      expected = all.substr(0, head) + proc::cut_marker(all.size() - *c.limit) +
                 all.substr(all.size() - tail);
    }
    EXPECT_EQ(out.bytes(), expected) << (c.limit ? *c.limit : 0);
    // Without a limit value_or supplies the full size, and the difference is zero.
    EXPECT_EQ(out.dropped(), all.size() - std::min(all.size(), c.limit.value_or(all.size())));
  }
}

TEST(ProcessTest, DeadlinesSaturate) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(proc::deadline_after(now, 5s), now + 5s);
  // A negative wait gives a deadline that is due now, not one in the past.
  EXPECT_EQ(proc::deadline_after(now, -5s), now);
  // 2^40 seconds are about 1.1e21 ns, beyond the 9.2e18 that a signed 64-bit count of nanoseconds
  // can hold.
  EXPECT_EQ(proc::deadline_after(now, std::chrono::seconds(std::int64_t{1} << 40)),
            Clock::time_point::max());
  EXPECT_EQ(proc::deadline_after(now, std::chrono::hours::max()), Clock::time_point::max());
  // The duration itself is representable; it is the sum with now that would overflow.
  EXPECT_EQ(proc::deadline_after(now, std::chrono::nanoseconds::max()), Clock::time_point::max());
  EXPECT_EQ(proc::saturating_duration_cast<std::chrono::milliseconds>(std::chrono::seconds::max()),
            std::chrono::milliseconds::max());
  EXPECT_EQ(proc::saturating_duration_cast<std::chrono::milliseconds>(std::chrono::seconds::min()),
            std::chrono::milliseconds::min());
  EXPECT_EQ(proc::saturating_duration_cast<std::chrono::milliseconds>(std::chrono::seconds(7)),
            7000ms);
  // Going to a coarser unit cannot overflow, so the result has to equal that of the plain
  // truncating cast.
  EXPECT_EQ(proc::saturating_duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()),
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()));
  // A run whose limit is too large for the clock has none.
  proc::Options o;
  o.argv = {"/bin/true"};
  o.timeout = std::chrono::milliseconds::max();
  EXPECT_EQ(proc::run(o).returncode, 0);
}

TEST(ProcessTest, EnvironmentIsExactlyTheGivenOne) {
  proc::Options o;
  o.argv = {"/usr/bin/env"};
  // The child gets no PATH, which is why the program is named by its full path. std::map iterates
  // in key order, and the expected lines follow it.
  o.env = std::map<std::string, std::string>{{"A", "1"}, {"B", "two words"}};
  auto r = proc::run(o);
  EXPECT_EQ(r.output, "A=1\nB=two words\n");
}

TEST(ProcessTest, SignalsAreResetInTheChild) {
  struct sigaction ignore {
  }, old_term{}, old_int{};
  // Ignored signals and the blocked mask survive exec, so without a reset the child would start
  // with SIGTERM and SIGINT ignored and SIGUSR1 blocked.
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

  // Restored ahead of the assertions, since a failing ASSERT returns from the test and would leave
  // these settings to the tests that follow.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  // Signals 32 and 33 are the C library's own; it keeps them out of reach of
  // every program and leaves them ignored across posix_spawn.
  const unsigned long long libc_internal = (1ULL << 31) | (1ULL << 32);
  // In these hexadecimal masks signal n is bit n - 1, which is why 32 and 33 are excused as bits
  // 31 and 32. SigBlk precedes SigIgn in the status file, and the scan relies on that order.
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(r.output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << r.output;
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & ~libc_internal, 0u) << r.output;
}

TEST(ProcessTest, StartFailuresAreOperatingSystemErrors) {
  testing_support::TempDir dir;
  testing_support::write_file(dir.sub("plain"), "#!/bin/sh\n");
  // One path does not exist, the other names a script without execute permission. Both must
  // surface from run() as an exception carrying errno and the path, not as a return code of the
  // child.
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
  // An empty argv is the caller's mistake and raises ValueError, not an operating system error.
  EXPECT_THROW(proc::run(proc::Options{}), bedrune::ValueError);
}

// Python's bytes.decode("utf-8", "replace") is the oracle for invalid input.
TEST(ProcessTest, OutputTextReplacesInvalidUtf8LikePython) {
  // "b" stands in a literal of its own because it is a hex digit and would otherwise be read as
  // part of the escape \x82.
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
  // Hex text carries the invalid bytes through the pipes unchanged and leaves the line feed free
  // as separator.
  std::string hex_lines;
  for (const auto& in : inputs) {
    // unsigned char matters here: where char is signed, 0xe2 would be widened to a negative int
    // and printed as ffffffe2.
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
    // Two digits make one byte, so "c3a9" gives 0xC3 and 0xA9.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    expected.push_back(bytes);
    pos = nl + 1;
  }
  // Has to stop the test on a mismatch, because the loop below indexes expected by the size of
  // inputs.
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(proc::output_text(inputs[i]), expected[i]) << "input #" << i;
}

}  // namespace
