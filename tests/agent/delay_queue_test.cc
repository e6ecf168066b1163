// The file delay queue: entry files, reload, the lazy ready pass, and the
// priority queue under it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "agent/settings/settings.h"
#include "agent/util/dqueue/file_delay_queue.h"
#include "foundation/errors.h"
#include "foundation/log/logger.h"
#include "support/test_support.h"
#include "workflow/queue_test_support.h"

namespace {

using bedrune::ValueError;
using testing_support::names_in;
using testing_support::TempDir;
using velto::FileDelayQueue;

constexpr const char* CHANNEL = "velto.util.dqueue.file_delay_queue";

// All ids of one pass.
std::vector<std::string> drain(velto::DelayQueue& queue) {
  std::vector<std::string> ids;
  // The loop has to run until next() returns nothing: an entry leaves the queue and the disk when
  // the following id is asked for, so the last, empty answer is what removes the last id handed
  // out.
  auto pass = queue.ready();
  while (auto id = pass->next()) ids.push_back(*id);
  return ids;
}

// A work path of its own and a clock the test sets.
class FileDelayQueueTest : public ::testing::Test {
 protected:
  // A second call builds a new queue over the same directory, which is how the tests stand in for
  // a restart. The clock captures the fixture and counts its reads, so a queue must not outlive
  // the test that opened it.
  std::unique_ptr<FileDelayQueue> open(const std::string& worker_id = "worker-1") {
    return std::make_unique<FileDelayQueue>(worker_id, dir_.path(), [this] {
      ++clock_reads_;
      return now_;
    });
  }
  std::string entries_dir(const std::string& worker_id = "worker-1") const {
    return dir_.path() + "/delayqueue/" + worker_id;
  }
  // Writes an entry file as an earlier run would have left it.
  void persist(const std::string& name) {
    // Some tests call this before any queue exists, so the directory has to be made here. The
    // content matches what enqueue() writes.
    std::filesystem::create_directories(entries_dir());
    testing_support::write_file(entries_dir() + "/" + name, "1");
  }
  // Sets the modification time of `path` `seconds` into the past.
  static void backdate(const std::string& path, double seconds) {
    // File times follow the real clock, not now_. The queue joins the two through the age of a
    // file: one of 20 seconds with a delay of 30 is due at now_ + 10. The cast turns fractional
    // seconds into the tick of the file clock.
    const auto then = std::filesystem::file_time_type::clock::now() -
                      std::chrono::duration_cast<std::filesystem::file_time_type::duration>(
                          std::chrono::duration<double>(seconds));
    std::filesystem::last_write_time(path, then);
  }

  TempDir dir_;
  // Seconds on the test's own clock; only differences from it matter, so a ready time is 1000 plus
  // the delay unless a test moves it.
  double now_ = 1000;
  int clock_reads_ = 0;
};

TEST(DelayText, WholeNumbersAsIntegersOthersAsShortestRoundTrip) {
  // The edges are negative zero, which loses its sign, 1e20, which is whole and so written out in
  // full, and 1e-05, which keeps Python's two-digit exponent. 5 and 5.0 are the same double and
  // give the same text.
  const std::vector<std::pair<double, std::string>> cases = {
      {5, "5"},         {5.0, "5"},
      {2.5, "2.5"},     {-2, "-2"},
      {0, "0"},         {-0.0, "0"},
      {0.1, "0.1"},     {1.0 / 3, "0.3333333333333333"},
      {1e-05, "1e-05"}, {1e20, "100000000000000000000"},
      {-7.25, "-7.25"},
  };
  for (const auto& [delay, text] : cases) EXPECT_EQ(velto::delay_text(delay), text) << delay;
}

// Python's own rule (str(int(x)) for whole numbers, repr(x) otherwise) over
// many values of every magnitude.
TEST(DelayText, MatchesPythonOverManyValues) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 random(7);
  std::vector<double> values;
  for (int i = 0; i < 300; ++i) {
    // The exponent runs from -8 to 15. The cast comes before the subtraction because the
    // generator's type is unsigned and would wrap below zero.
    const double magnitude = std::pow(10.0, static_cast<int>(random() % 24) - 8);
    double value = std::uniform_real_distribution<double>(-1, 1)(random) * magnitude;
    // One value in five is made whole to exercise the integer form; among the small magnitudes
    // this also yields zeros, some of them negative.
    if (i % 5 == 0) value = std::round(value);
    values.push_back(value);
  }
  std::string input;
  for (double value : values) {
    char hex[64];
    // Hexadecimal floating-point text is exact, so Python starts from the very same double and a
    // difference can only come from the formatting under test.
    std::snprintf(hex, sizeof hex, "%a\n", value);
    input += hex;
  }
  const auto oracle =
      testing_support::run_command({testing_support::test_python(), "-c",
                                    "import sys\n"
                                    "for line in sys.stdin:\n"
                                    "    v = float.fromhex(line)\n"
                                    "    print(str(int(v)) if v == int(v) else repr(v))\n"},
                                   input);
  ASSERT_EQ(oracle.exit_code, 0);
  std::istringstream expected(oracle.output);
  for (double value : values) {
    std::string text;
    ASSERT_TRUE(std::getline(expected, text));
    EXPECT_EQ(velto::delay_text(value), text);
    // The text must also read back as the same double, which matters because the delay is
    // recovered from the file name. Negative zero passes, since it compares equal to 0.
    EXPECT_EQ(std::strtod(velto::delay_text(value).c_str(), nullptr), value);
  }
}

TEST_F(FileDelayQueueTest, EnqueueWritesOneEntryFilePerJobAndDelay) {
  auto queue = open();
  queue->enqueue("j", 5);
  // The same double as above gives the same file name, and the job already waits, so this call
  // adds nothing.
  queue->enqueue("j", 5.0);
  queue->enqueue("k", 2.5);
  EXPECT_EQ(names_in(entries_dir()),
            (std::set<std::string>{"requeue_j_5_ext", "requeue_k_2.5_ext"}));
  EXPECT_EQ(testing_support::read_file(entries_dir() + "/requeue_j_5_ext"), "1");
  EXPECT_FALSE(queue->is_empty());
  // The earliest entry decides: k at 1000 + 2.5, ahead of j at 1005.
  EXPECT_EQ(queue->next_ready_time(), 1002.5);
}

TEST_F(FileDelayQueueTest, PersistedEntryIsDueItsFullDelayAfterConstruction) {
  persist("requeue_x_30_ext");
  auto queue = open();
  EXPECT_EQ(names_in(entries_dir()), std::set<std::string>{"requeue_x_30_ext"});
  // The age of the file counts toward its delay, so the entry falls due slightly before 1030.
  // Stopping at 1029.9 leaves a tenth of a second for the time between writing and loading.
  now_ = 1029.9;
  EXPECT_TRUE(drain(*queue).empty());
  now_ = 1030;
  EXPECT_EQ(drain(*queue), std::vector<std::string>{"x"});
  EXPECT_TRUE(names_in(entries_dir()).empty());
  EXPECT_TRUE(queue->is_empty());
}

TEST_F(FileDelayQueueTest, ARestartKeepsEachEntrysDueTime) {
  // The temporary queue is gone at the end of this statement; only its file carries the entry on
  // to the restarted queue.
  open()->enqueue("fresh", 30);
  persist("requeue_old_30_ext");
  backdate(entries_dir() + "/requeue_old_30_ext", 20);
  persist("requeue_overdue_5_ext");
  backdate(entries_dir() + "/requeue_overdue_5_ext", 60);
  // The jump shows that due times come from the files' ages and not from the earlier clock:
  // overdue falls at 5000 + 5 - 60 = 4945, old at 5000 + 30 - 20 = 5010 and fresh at about 5030.
  now_ = 5000;
  auto restarted = open();
  EXPECT_EQ(drain(*restarted), std::vector<std::string>{"overdue"});
  // 5009 and 5011 stand a second either side of the computed 5010, so the real time the test takes
  // does not tip the result.
  now_ = 5009;
  EXPECT_TRUE(drain(*restarted).empty());
  now_ = 5011;
  EXPECT_EQ(drain(*restarted), std::vector<std::string>{"old"});
  now_ = 5029;
  EXPECT_TRUE(drain(*restarted).empty());
  now_ = 5030;
  EXPECT_EQ(drain(*restarted), std::vector<std::string>{"fresh"});
  // Loading does not rewrite a file: its time is the start of its delay.
  EXPECT_TRUE(names_in(entries_dir()).empty());
}

TEST_F(FileDelayQueueTest, DueEntriesComeOutByReadyTimeThenJobId) {
  auto queue = open();
  // A delay of 0 is ready at 1000, the current moment, and the limit is inclusive. The two entries
  // at 997 come before it although they were added later, and their tie is settled by job id;
  // future waits until 1001.
  queue->enqueue("late", 0);
  queue->enqueue("b", -3);
  queue->enqueue("a", -3);
  queue->enqueue("future", 1);
  EXPECT_EQ(drain(*queue), (std::vector<std::string>{"a", "b", "late"}));
  EXPECT_EQ(names_in(entries_dir()), std::set<std::string>{"requeue_future_1_ext"});
}

TEST_F(FileDelayQueueTest, APassReadsTheClockOnceAtItsFirstId) {
  auto queue = open();
  queue->enqueue("a", 1);
  queue->enqueue("b", 2);
  queue->enqueue("c", 10);
  // Enqueueing may read the clock too, so the checks below count from here. Creating the pass
  // reads nothing; its first next() does, and that one reading holds for the whole pass.
  const int reads_before = clock_reads_;
  now_ = 1002;
  auto pass = queue->ready();
  EXPECT_EQ(clock_reads_, reads_before);
  EXPECT_EQ(pass->next(), "a");
  now_ = 2000;  // later than c's ready time, but the pass keeps its moment
  EXPECT_EQ(pass->next(), "b");
  EXPECT_EQ(pass->next(), std::nullopt);
  EXPECT_EQ(clock_reads_, reads_before + 1);
  // c was ready at 1010. A new pass takes a new reading, 2000, and so finds it.
  EXPECT_EQ(drain(*queue), std::vector<std::string>{"c"});
}

TEST_F(FileDelayQueueTest, AJobHasAtMostOneEntry) {
  auto queue = open();
  queue->enqueue("j", 0);
  testing_support::LogCapture log(CHANNEL);
  // A second enqueue for a waiting job changes neither the file nor the ready time: the entry with
  // delay 0 stays, so the job is still due at once and not at 1009.
  queue->enqueue("j", 9);
  EXPECT_EQ(
      log.messages(bedrune::log::WARNING),
      std::vector<std::string>{"Job id j already waits in the delay queue; keeping its entry"});
  EXPECT_EQ(names_in(entries_dir()), std::set<std::string>{"requeue_j_0_ext"});
  EXPECT_EQ(drain(*queue), std::vector<std::string>{"j"});
  EXPECT_TRUE(queue->is_empty());
  EXPECT_TRUE(log.messages(bedrune::log::ERROR).empty());
}

TEST_F(FileDelayQueueTest, SeveralFilesForOneJobLoadAsTheOneDueFirst) {
  // The longer delay is written first for j and last for k, so keeping the right file cannot
  // depend on the order in which they were written or listed.
  persist("requeue_j_7_ext");
  persist("requeue_j_0_ext");
  persist("requeue_k_0_ext");
  persist("requeue_k_7_ext");
  testing_support::LogCapture log(CHANNEL);
  auto queue = open();
  // One warning for each job with a surplus file. Loading also deletes the surplus, otherwise a
  // later restart would bring the job back a second time.
  EXPECT_EQ(log.messages(bedrune::log::WARNING).size(), 2u);
  EXPECT_EQ(names_in(entries_dir()), (std::set<std::string>{"requeue_j_0_ext", "requeue_k_0_ext"}));
  std::vector<std::string> ids = drain(*queue);
  std::sort(ids.begin(), ids.end());  // both due about now, as their files say
  EXPECT_EQ(ids, (std::vector<std::string>{"j", "k"}));
  EXPECT_TRUE(names_in(entries_dir()).empty());
}

TEST_F(FileDelayQueueTest, AHandOutLeavesOnlyWhenTheNextIdIsAskedFor) {
  auto queue = open();
  queue->enqueue("a", 0);
  queue->enqueue("b", 0);
  {
    auto pass = queue->ready();
    EXPECT_EQ(pass->next(), "a");
    // Handing out an id removes nothing yet, neither in memory nor on disk, so a caller that stops
    // here does not lose the job.
    EXPECT_EQ(names_in(entries_dir()),
              (std::set<std::string>{"requeue_a_0_ext", "requeue_b_0_ext"}));
    EXPECT_FALSE(queue->is_empty());
  }  // the caller failed with "a": it stays
  auto pass = queue->ready();
  EXPECT_EQ(pass->next(), "a");
  EXPECT_EQ(pass->next(), "b");
  // Asking for b confirmed a, so only then did a's file go; b stays until the next call, even
  // though that call has no id to give.
  EXPECT_EQ(names_in(entries_dir()), std::set<std::string>{"requeue_b_0_ext"});
  EXPECT_EQ(pass->next(), std::nullopt);
  EXPECT_TRUE(names_in(entries_dir()).empty());
  EXPECT_TRUE(queue->is_empty());
}

TEST_F(FileDelayQueueTest, AMissingEntryFileIsLoggedAndTheIdHandedOut) {
  auto queue = open();
  queue->enqueue("j", 0);
  // The file vanishes behind the queue's back. The entry in memory still counts, so the loss is
  // logged and the job is not dropped.
  std::filesystem::remove(entries_dir() + "/requeue_j_0_ext");
  testing_support::LogCapture log(CHANNEL);
  EXPECT_EQ(drain(*queue), std::vector<std::string>{"j"});
  EXPECT_EQ(log.messages(bedrune::log::ERROR),
            std::vector<std::string>{"Job id j was not found at all in the persistence queue"});
}

TEST_F(FileDelayQueueTest, JobIdsWithTheSeparatorRoundTrip) {
  // The id holds underscores and ends in something that looks like a delay. The name splits at the
  // last underscore before the suffix, giving a_b_5 and 2.5, and not a_b with 5_2.5.
  open()->enqueue("a_b_5", 2.5);
  EXPECT_EQ(names_in(entries_dir()), std::set<std::string>{"requeue_a_b_5_2.5_ext"});
  auto restarted = open();
  now_ = 1003;
  EXPECT_EQ(drain(*restarted), std::vector<std::string>{"a_b_5"});
}

TEST_F(FileDelayQueueTest, ClearQueueRemovesEntriesAndFiles) {
  auto queue = open();
  EXPECT_TRUE(queue->is_empty());
  EXPECT_TRUE(drain(*queue).empty());
  // Infinity stands for an empty queue, so a caller can compare it with a time without a special
  // case.
  EXPECT_EQ(queue->next_ready_time(), INFINITY);

  queue->enqueue("a", 1);
  queue->enqueue("b", 2);
  // This name has no entry pattern, so clearing must leave it alone in the shared directory.
  persist("unrelated.txt");
  EXPECT_TRUE(queue->clear_queue());
  EXPECT_TRUE(queue->is_empty());
  EXPECT_EQ(queue->next_ready_time(), INFINITY);
  // Far past both ready times, 1001 and 1002, so an entry left in memory would show up here.
  now_ = 9999;
  EXPECT_TRUE(drain(*queue).empty());
  EXPECT_EQ(names_in(entries_dir()), std::set<std::string>{"unrelated.txt"});
}

TEST_F(FileDelayQueueTest, UnreadableEntryNamesAreSetAsideAndTheQueueStarts) {
  // These fit the outer pattern of an entry, but the delay is missing, not a finite number or
  // followed by extra text, or the job id is empty.
  const std::vector<std::string> bad = {
      "requeue_abc_xyz_ext", "requeue_a_soon_ext", "requeue_a__ext", "requeue_a_nan_ext",
      "requeue_a_5s_ext",    "requeue__5_ext",     "requeue___ext",  "requeue_a_inf_ext"};
  persist("requeue_good_0_ext");
  persist("requeue_ext");  // matches no entry pattern: left alone
  for (const std::string& name : bad) persist(name);
  testing_support::LogCapture log(CHANNEL);
  auto queue = open();
  std::set<std::string> expected = {"requeue_good_0_ext", "requeue_ext"};
  // The renamed file keeps its old name behind a prefix, so it no longer looks like an entry and
  // its content is not lost.
  for (const std::string& name : bad) expected.insert("unreadable-" + name);
  EXPECT_EQ(names_in(entries_dir()), expected);
  const auto errors = log.messages(bedrune::log::ERROR);
  ASSERT_EQ(errors.size(), bad.size());
  for (const std::string& name : bad) {
    EXPECT_NE(std::find_if(errors.begin(), errors.end(),
                           [&](const std::string& line) {
                             // The space after the path makes the match end where the name ends.
                             return line.find(entries_dir() + "/" + name + " ") !=
                                    std::string::npos;
                           }),
              errors.end())
        << name;
  }
  EXPECT_EQ(drain(*queue), std::vector<std::string>{"good"});
  // Set aside once: a restart finds nothing more to move.
  testing_support::LogCapture again(CHANNEL);
  open();
  EXPECT_TRUE(again.messages(bedrune::log::ERROR).empty());
}

TEST_F(FileDelayQueueTest, RejectsJobIdsAndDelaysThatCannotBeStored) {
  auto queue = open();
  // Separators would put the file in another directory, and an embedded null would cut its name
  // short. The explicit length of 3 is needed to build that last id, since a plain literal would
  // stop at the null.
  for (const std::string& bad :
       std::vector<std::string>{"", "../x", "a/b", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_THROW(queue->enqueue(bad, 1), ValueError) << bad;
  }
  EXPECT_THROW(queue->enqueue("j", NAN), ValueError);
  EXPECT_THROW(queue->enqueue("j", INFINITY), ValueError);
  // Rejection comes before any change, so a refused call leaves nothing in memory or on disk.
  EXPECT_TRUE(queue->is_empty());
  EXPECT_TRUE(names_in(entries_dir()).empty());
}

TEST_F(FileDelayQueueTest, LoadJobAddsAPersistedEntryWithoutWritingIt) {
  auto queue = open();
  persist("requeue_y_4_ext");  // written after construction
  queue->load_job("y");
  // The due time is 1000 + 4 less the real age of the file, hence a tolerance and not an exact
  // value.
  EXPECT_NEAR(queue->next_ready_time(), 1004, 0.5);
  testing_support::LogCapture log(CHANNEL);
  queue->load_job("missing");
  EXPECT_EQ(
      log.messages(bedrune::log::ERROR),
      std::vector<std::string>{"Job id missing was not found at all in the persistence queue"});
  now_ = 1004;
  EXPECT_EQ(drain(*queue), std::vector<std::string>{"y"});
  EXPECT_TRUE(names_in(entries_dir()).empty());
}

TEST_F(FileDelayQueueTest, WorksInMemoryWhenTheDirectoryCannotBeMade) {
  // A regular file where the directory should go makes its creation fail whatever rights the test
  // runs with.
  testing_support::write_file(dir_.sub("delayqueue"), "a file, not a directory");
  testing_support::LogCapture log(CHANNEL);
  auto queue = open();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, bedrune::log::ERROR);
  EXPECT_EQ(lines[0].message,
            "Failed to create persistence path in DelayQueue, running without persistence");
  EXPECT_TRUE(lines[0].has_exception);
  EXPECT_EQ(queue->persistence_path(), std::nullopt);
  // Without a path the queue still accepts and hands out jobs, but they last only as long as the
  // object.
  queue->enqueue("a", 0);
  EXPECT_EQ(drain(*queue), std::vector<std::string>{"a"});
}

TEST_F(FileDelayQueueTest, DefaultQueueLivesUnderWorkPath) {
  ::setenv("WORK_PATH", dir_.path().c_str(), 1);
  // Stops the test before the default queue can create directories under some other work path.
  ASSERT_EQ(velto::WORK_PATH(), dir_.path()) << "WORK_PATH was fixed before this test";
  FileDelayQueue queue;
  EXPECT_EQ(queue.worker_id(), "worker-1");
  EXPECT_EQ(queue.persistence_path(), entries_dir());
  EXPECT_TRUE(std::filesystem::is_directory(entries_dir()));
}

TEST(PeekablePriorityQueue, PeekShowsTheSmallestWithoutTakingIt) {
  velto::PeekablePriorityQueue<std::pair<double, std::string>> queue;
  // An empty queue throws at once from both calls and does not wait for an item.
  EXPECT_THROW(queue.peek(), velto::Empty);
  EXPECT_THROW(queue.get(), velto::Empty);
  queue.put({2, "b"});
  queue.put({1, "z"});
  // Pairs compare by number and then by text, so the last one added comes out first: (1, a), (1,
  // z), (2, b).
  queue.put({1, "a"});
  EXPECT_EQ(queue.peek(), (std::pair<double, std::string>{1, "a"}));
  EXPECT_EQ(queue.qsize(), 3u);
  EXPECT_EQ(queue.get().second, "a");
  EXPECT_EQ(queue.get().second, "z");
  EXPECT_EQ(queue.get().second, "b");
  EXPECT_TRUE(queue.empty());
}

}  // namespace
