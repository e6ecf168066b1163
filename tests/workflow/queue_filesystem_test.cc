// The file system queue beyond the shared cases: the shared file format,
// the order of hand-out, the messages, and the behaviour between processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/errors.h"
#include "foundation/fileutils/ownership.h"
#include "foundation/fileutils/syscalls.h"
#include "foundation/log/logger.h"
#include "support/test_support.h"
#include "workflow/datasource/aqueue/filesystem_queue.h"
#include "workflow/datasource/aqueue/unreadable_item.h"
#include "workflow/errors.h"
#include "workflow/queue_test_support.h"

namespace {

using bedrune::ValueError;
using tessik::Json;
using tessik::LinuxExt4Queue;
using tessik::QueueFailure;
using testing_support::LogCapture;
using testing_support::message_of;
using testing_support::names_in;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::unordered;
using testing_support::write_file;
using namespace std::chrono_literals;

// Drives LinuxExt4Queue over a temporary directory and checks both what its calls answer and which
// files they leave behind. An item's state is the prefix of its file name, queued- for waiting and
// processing- for held, so many tests read the outcome from the names in the queue directory.
// Competing processes are played by a Python script, by forked children that report through files
// beside the queue directory, or by replaced entries in the syscall table. Hand-out order and
// expiry depend on time, so tests set modification times by hand or sleep past a timeout.
constexpr const char* MOVE_BACK_FAILED =
    "Failed to move item in process_visiblity_timeout -- race condition won by competitor, or "
    "no such item found";

// Runs `body` in a child process and answers its pid; the child exits with
// 0, or with 1 after printing the error when `body` throws.
pid_t spawn(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 0;
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child failed: %s\n", e.what());
      code = 1;
    }
    // _exit runs no destructors and no exit handlers, so the fixture objects the child inherited,
    // such as the TempDir, are not torn down a second time. It does not flush stdio either, hence
    // the explicit flush first.
    std::fflush(nullptr);
    ::_exit(code);
  }
  return pid;
}

// Waits for the child and folds both ways of ending into one number: an exit code stays as it is,
// a fatal signal becomes 128 plus its number, so SIGSEGV (11) gives 139. Expecting 0 therefore
// rules out crashes as well as thrown errors. -1 means the wait itself failed.
int exit_status(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sets a file's modification time to `seconds_ago` seconds before now.
void age(const std::string& path, int seconds_ago) {
  // utimensat takes the access time first and the modification time second; both get the same
  // whole second.
  const timespec times[2] = {{::time(nullptr) - seconds_ago, 0},
                             {::time(nullptr) - seconds_ago, 0}};
  // A failed ASSERT_EQ returns from this helper only, and the calling test goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class FilesystemQueueTest : public ::testing::Test {
 protected:
  // Each call builds a new instance on the same directory, which stands for a restart or another
  // process. The final argument permits reconnecting; without it a second call in one test would
  // throw, as ConstructionChecksThePaths shows.
  std::unique_ptr<LinuxExt4Queue> open(tessik::Duration visibility_timeout = 60s) {
    return std::make_unique<LinuxExt4Queue>("executor", visibility_timeout, dir_.path(), true);
  }
  std::string queue_dir() const { return dir_.sub("queue"); }
  // Spells out the naming scheme instead of asking the queue for it, so a change of the shared
  // format makes the tests fail.
  std::string file(const std::string& state, const std::string& guid) const {
    return queue_dir() + "/" + state + "-" + guid + "-ext";
  }

  TempDir dir_;
};

// Follows one item through its life by the directory listing: a queued- file, the same guid under
// processing-, then nothing. Comparing the whole set of names also catches a temporary file left
// behind by the write.
TEST_F(FilesystemQueueTest, ItemIsOneFileWhoseNameTellsItsState) {
  auto queue = open();
  const std::string guid = queue->queue_item({{"job_id", "abc"}});
  EXPECT_EQ(names_in(queue_dir()), std::set<std::string>{"queued-" + guid + "-ext"});
  EXPECT_EQ(read_file(file("queued", guid)), R"({"job_id":"abc"})");
  struct stat st;
  ASSERT_EQ(::stat(file("queued", guid).c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(queue->get_next_item().has_value());
  EXPECT_EQ(names_in(queue_dir()), std::set<std::string>{"processing-" + guid + "-ext"});
  queue->delete_item(guid);
  EXPECT_TRUE(names_in(queue_dir()).empty());
}

// Another process writes items in the shared format, with modification times
// a nanosecond apart and a tie; the queue hands them out in the order that
// Python computes from (modification time, path), and ignores other files.
TEST_F(FilesystemQueueTest, TakesForeignFilesOldestFirstTiesByPath) {
  // The queue has to be opened before the script runs, because its constructor creates the
  // directory the script writes into.
  auto queue = open();
  // The base time lies 100 seconds back on a whole second, so only the offsets decide the order.
  // With 5, 1, 1, 0, 2, 1 the empty item (offset 0) comes first, then the three files at offset 1
  // sorted by path, then the item with "n" at 2, and "abc" at 5 last although it was written
  // first.
  const std::string script = R"(
import json, os, sys, time, uuid
d = sys.argv[1]
base = (time.time_ns() // 10**9 - 100) * 10**9
items = [{"job_id": "abc"}, {"b": [1, 2.5, None, True], "a": "caf\u00e9 \u2603 \U0001F600"},
         {"x": {"y": "q\"uote\\"}}, {}, {"n": -3, "f": 1e-07}, {"job_id": "tie"}]
offsets = [5, 1, 1, 0, 2, 1]
files = []
for item, off in zip(items, offsets):
    guid = uuid.uuid1().hex
    path = os.path.join(d, "queued-%s-ext" % guid)
    with open(path, "w") as f:
        f.write(json.dumps(item, sort_keys=True, separators=(",", ":")))
    os.utime(path, ns=(base + off, base + off))
    files.append((base + off, path, guid, item))
with open(os.path.join(d, "tmpk3j2h1"), "w") as f:
    f.write("{half")
with open(os.path.join(d, "README"), "w") as f:
    f.write("not an item")
files.sort(key=lambda f: (f[0], f[1]))
print(json.dumps([{"guid": g, "item": i} for _, _, g, i in files]))
)";
  const auto oracle =
      testing_support::run_command({testing_support::test_python(), "-c", script, queue_dir()});
  ASSERT_EQ(oracle.exit_code, 0);
  const nlohmann::json expected = nlohmann::json::parse(oracle.output);

  // Six items are expected while the directory holds eight files, so tmpk3j2h1 and README must not
  // be counted.
  EXPECT_EQ(queue->get_count(), static_cast<std::int64_t>(expected.size()));
  EXPECT_EQ(queue->get_all_items().size(), expected.size());
  // JSON arrays compare by position, so one comparison checks contents and order together. Nothing
  // is deleted in the loop; the 60 second timeout keeps taken items from coming back before it
  // ends.
  nlohmann::json taken = nlohmann::json::array();
  while (auto item = queue->get_next_item()) taken.push_back(unordered(*item));
  EXPECT_EQ(taken, expected);
}

// The directory name has hyphens just like the item names, so a guid cut from the full path at the
// first hyphen would be wrong. The guid of the take and the delete that follows both depend on
// reading it from the file name.
TEST_F(FilesystemQueueTest, PathPrefixMayContainHyphens) {
  const std::string prefix = dir_.sub("work-1-a");
  std::filesystem::create_directory(prefix);
  LinuxExt4Queue queue("executor", 60s, prefix);
  const std::string guid = queue.queue_item({{"job_id", "abc"}});
  auto item = queue.get_next_item();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->at("guid"), guid);
  queue.delete_item(guid);
  EXPECT_EQ(queue.get_count(), 0);
}

// Goes through three cases: a missing path is refused, a queue directory that already exists is
// refused without the reconnect flag, and with the flag it is taken over together with its items.
TEST_F(FilesystemQueueTest, ConstructionChecksThePaths) {
  const std::string missing = dir_.sub("missing");
  EXPECT_EQ(message_of([&] { LinuxExt4Queue("q", 1s, missing); }),
            "Cannot set up a queue on " + missing + ", path doesn't exist");

  auto queue = open();
  const std::string guid = queue->queue_item({{"job_id", "abc"}});
  EXPECT_TRUE(message_of([&] {
                LinuxExt4Queue("q", 1s, dir_.path());
              }).starts_with("No permissions to create " + dir_.path() + " ("));
  // The capture starts after the first queue was built, so the single expected message can only
  // come from the reconnecting one.
  LogCapture log("tessik.datasource.aqueue.filesystem");
  LinuxExt4Queue again("q", 1s, dir_.path(), true);
  EXPECT_EQ(log.messages(bedrune::log::DEBUG),
            std::vector<std::string>{"Re-connecting to existing queue at " + queue_dir()});
  EXPECT_EQ(again.get_next_item()->at("guid"), guid);
}

// A delete tries the held name first and the waiting name second, and the two log lines appear in
// that order. The caller gets an error only when both attempts fail.
TEST_F(FilesystemQueueTest, DeletingUnknownGuidLogsBothAttempts) {
  auto queue = open();
  LogCapture log("tessik.datasource.aqueue.filesystem");
  EXPECT_EQ(message_of([&] { queue->delete_item("nope"); }),
            "Queue executor had no such item nope");
  const auto info = log.messages(bedrune::log::INFO);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], "Failed to unlink " + file("processing", "nope"));
  EXPECT_TRUE(info[1].starts_with("Failed to unlink " + file("queued", "nope") + " ("));
  EXPECT_TRUE(info[1].ends_with("), no such guid recorded at all"));
}

// A reset moves a file from its held name back to its waiting name. An item nobody has taken has
// no held file, so the move fails with the same message as a lost race, and the item stays
// waiting.
TEST_F(FilesystemQueueTest, ResettingWaitingItemFailsAndLogs) {
  auto queue = open();
  const std::string guid = queue->queue_item({{"job_id", "abc"}});
  LogCapture log("tessik.datasource.aqueue.filesystem");
  EXPECT_EQ(message_of([&] { queue->reset_visibility_timeout(guid); }), MOVE_BACK_FAILED);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, bedrune::log::ERROR);
  EXPECT_EQ(lines[0].message, MOVE_BACK_FAILED);
  EXPECT_TRUE(lines[0].has_exception);
  EXPECT_EQ(queue->get_count(), 1);
}

// With the directory gone, the count and a second destroy each fail with a message that names its
// path.
TEST_F(FilesystemQueueTest, DestroyedQueueMessages) {
  auto queue = open();
  queue->destroy();
  EXPECT_FALSE(std::filesystem::exists(queue_dir()));
  EXPECT_EQ(message_of([&] { queue->get_count(); }), "No such queue as " + queue_dir());
  EXPECT_EQ(message_of([&] { queue->destroy(); }), "Failed to remove " + queue_dir());
}

// WindowsQueue reports the type linux_ext4, and its files have the same names and text as those of
// LinuxExt4Queue.
TEST_F(FilesystemQueueTest, WindowsQueueWritesTheSameFiles) {
  tessik::WindowsQueue queue("win", 60s, dir_.path());
  EXPECT_EQ(queue.get_type(), "linux_ext4");
  EXPECT_EQ(queue.str(), "Queue(linux_ext4)/win");
  const std::string guid = queue.queue_item({{"job_id", "abc"}});
  EXPECT_EQ(read_file(file("queued", guid)), R"({"job_id":"abc"})");
  EXPECT_EQ(queue.get_next_item()->at("item"), (Json{{"job_id", "abc"}}));
}

TEST_F(FilesystemQueueTest, FailedWriteBecomesQueueFailureAndOwnerErrorsPassUnchanged) {
  auto queue = open();
  {
    bedrune::ScopedSyscalls fault([](bedrune::FileSyscalls& s) {
      // Fails the way the real call does, with errno set and -1 returned. The table entry is
      // replaced only inside this block.
      s.write = [](int, const void*, size_t) -> ssize_t {
        errno = EIO;
        return -1;
      };
    });
    EXPECT_THROW(queue->queue_item({{"job_id", "abc"}}), QueueFailure);
  }
  // An empty listing means that no partly written temporary file stays behind either.
  EXPECT_TRUE(names_in(queue_dir()).empty());

  // Owner failures come before the item is visible: nothing is queued, so a
  // caller that tries again queues the item once.
  LinuxExt4Queue owned("executor", 60s, dir_.path(), true, "no-such-user-of-velto-tests");
  // The constructor above accepted the unknown user; the name is looked up only when an item is
  // queued. The LookupError arrives as it is, not wrapped in QueueFailure.
  EXPECT_THROW(owned.queue_item({{"job_id", "abc"}}), bedrune::LookupError);
  {
    bedrune::ScopedSyscalls refuse([](bedrune::FileSyscalls& s) {
      // The comma expression sets errno and yields -1. This queue was given no owner, yet its
      // write still goes through fchown.
      s.fchown = [](int, uid_t, gid_t) { return errno = EPERM, -1; };
    });
    EXPECT_THROW(queue->queue_item({{"job_id", "abc"}}), bedrune::OwnershipError);
  }
  EXPECT_TRUE(names_in(queue_dir()).empty());
}

// The guid named by the UnreadableItem that the next take fails with.
std::string unreadable_guid(tessik::Queue& queue) {
  // Only UnreadableItem is caught, so another kind of error fails the test. A normal take or an
  // empty queue gives the placeholder text, which equals no guid.
  try {
    queue.get_next_item();
  } catch (const tessik::UnreadableItem& e) {
    return e.guid();
  }
  return "(no UnreadableItem)";
}

TEST_F(FilesystemQueueTest, InvalidJsonFailsEveryTakeWithoutBlockingOthers) {
  const std::string bad = "0123456789abcdef0123456789abcdef";
  auto queue = open(300ms);
  write_file(file("queued", bad), "{not json");
  // Ten seconds older than the good item queued next, so the first take must choose the bad one.
  age(file("queued", bad), 10);
  const std::string good = queue->queue_item({{"job_id", "good"}});

  // The file is renamed before its content is parsed. After the failure it is therefore held, and
  // the next take moves on to the good item instead of hitting the bad one again.
  EXPECT_THROW(queue->get_next_item(), ValueError);
  EXPECT_TRUE(std::filesystem::exists(file("processing", bad)));
  EXPECT_EQ(queue->get_next_item()->at("guid"), good);
  queue->delete_item(good);

  // 700 ms is well past the 300 ms timeout, so the bad item is waiting again and, being the
  // oldest, fails the next take too.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(unreadable_guid(*queue), bad);
  EXPECT_TRUE(std::filesystem::exists(file("processing", bad)));
  const std::string later = queue->queue_item({{"job_id", "later"}});
  EXPECT_EQ(queue->get_next_item()->at("guid"), later);
}

// A directory under an item's name is taken, cannot be read, and stays held
// under its guid, so its holder can still remove it.
TEST_F(FilesystemQueueTest, ADirectoryNamedLikeAnItemIsAnUnreadableItem) {
  const std::string bad = "00000000000000000000000000000001";
  auto queue = open();
  std::filesystem::create_directory(file("queued", bad));
  EXPECT_EQ(unreadable_guid(*queue), bad);
  EXPECT_TRUE(std::filesystem::is_directory(file("processing", bad)));
  // The directory is now held for 60 seconds, so the queue answers empty rather than failing
  // again.
  EXPECT_EQ(queue->get_next_item(), std::nullopt);
}

// A rename for the syscall table under which a competitor process wins the
// next `competitor_wins` renames: it moves the file first, and ours fails.
int competitor_wins = 0;
int rename_losing_to_competitor(const char* from, const char* to) {
  if (competitor_wins > 0) {
    --competitor_wins;
    ::rename(from, to);
    // ENOENT is what the loser of such a race sees: the winner has already renamed the source file
    // away.
    errno = ENOENT;
    return -1;
  }
  return ::rename(from, to);
}

// The competitor takes the chosen file between our listing and our rename:
// the taker skips it and takes the next file.
TEST_F(FilesystemQueueTest, TakerSkipsFileThatAnotherProcessTookFirst) {
  auto queue = open();
  const std::string first = queue->queue_item({{"job_id", "first"}});
  // The age puts this item first in the listing, so its rename is the one that is lost.
  age(file("queued", first), 10);
  const std::string second = queue->queue_item({{"job_id", "second"}});
  std::optional<Json> taken;
  {
    competitor_wins = 1;
    bedrune::ScopedSyscalls race(
        [](bedrune::FileSyscalls& s) { s.rename = rename_losing_to_competitor; });
    taken = queue->get_next_item();
  }
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->at("guid"), second);
  // Both files are held: the first was moved by the competitor, the second by our own take.
  EXPECT_EQ(names_in(queue_dir()), (std::set<std::string>{"processing-" + first + "-ext",
                                                          "processing-" + second + "-ext"}));
}

// A competitor's sweep moves an expired held file back first: our sweep
// skips it instead of failing.
TEST_F(FilesystemQueueTest, SweepSkipsFileThatAnotherProcessReturnedFirst) {
  auto queue = open(100ms);
  const std::string guid = queue->queue_item({{"job_id", "a"}});
  ASSERT_TRUE(queue->get_next_item().has_value());
  std::this_thread::sleep_for(300ms);
  competitor_wins = 1;
  bedrune::ScopedSyscalls race(
      [](bedrune::FileSyscalls& s) { s.rename = rename_losing_to_competitor; });
  // Counting sweeps expired items first. The competitor has already moved the file back, so it
  // counts as waiting although our own rename reported a failure.
  EXPECT_EQ(queue->get_count(), 1);
  EXPECT_EQ(names_in(queue_dir()), std::set<std::string>{"queued-" + guid + "-ext"});
}

TEST_F(FilesystemQueueTest, ItemOfADeadHolderComesBackWithSameGuidAndContent) {
  const Json item = {{"job_id", "survivor"}, {"attempt", 1}};
  const std::string guid = open()->queue_item(item);
  const std::string report = dir_.sub("taken");
  const pid_t child = spawn([&] {
    auto item = open()->get_next_item();  // taken, never deleted
    std::ofstream(report) << (item ? item->at("guid").get<std::string>() : "none");
  });
  ASSERT_EQ(exit_status(child), 0);
  ASSERT_EQ(read_file(report), guid);

  // The child took the item with a 60 second timeout, but this instance applies its own limit of 1
  // second. What counts is the timeout of the instance that looks, not that of the taker.
  auto queue = open(1s);
  EXPECT_EQ(queue->get_next_item(), std::nullopt);
  std::this_thread::sleep_for(2200ms);
  auto again = queue->get_next_item();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->at("guid"), guid);
  EXPECT_EQ(unordered(again->at("item")), unordered(item));
}

TEST_F(FilesystemQueueTest, TwoProcessesDrainingOneDirectoryTakeEachItemOnce) {
  constexpr int kItems = 500;
  std::map<std::string, std::string> queued;  // guid -> job id
  {
    // The producer is destroyed before the forks, so each child works only with an instance it
    // opened itself.
    auto producer = open();
    for (int i = 0; i < kItems; ++i) {
      const std::string job_id = "job-" + std::to_string(i);
      queued[producer->queue_item({{"job_id", job_id}})] = job_id;
    }
  }
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    const std::string report = dir_.sub("taken-" + std::to_string(c));
    children.push_back(spawn([&, report] {
      auto queue = open();
      std::ofstream out(report);
      while (auto item = queue->get_next_item()) {
        const std::string guid = item->at("guid");
        // The take is written down before the delete, so an item handed to both children would
        // show up in both reports.
        out << guid << " " << item->at("item").at("job_id").get<std::string>() << "\n";
        queue->delete_item(guid);
      }
    }));
  }
  for (pid_t child : children) EXPECT_EQ(exit_status(child), 0);

  std::map<std::string, std::string> taken;
  int takes = 0;
  for (int c = 0; c < 2; ++c) {
    std::istringstream lines(read_file(dir_.sub("taken-" + std::to_string(c))));
    for (std::string guid, job_id; lines >> guid >> job_id; ++takes) taken[guid] = job_id;
  }
  // The map alone would hide a double take, because the second entry overwrites the first. 500
  // report lines together with equal maps mean that each guid was taken exactly once.
  EXPECT_EQ(takes, kItems);
  EXPECT_EQ(taken, queued);
  EXPECT_TRUE(names_in(queue_dir()).empty());
}

}  // namespace
