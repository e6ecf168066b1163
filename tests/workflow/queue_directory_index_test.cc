// The queue directory index against the directory itself: another process
// changes the directory in every way the shared format allows, and the
// index, refreshed, must hold what a listing of the directory (Python's,
// the oracle) shows, in the same order. Each case runs with change
// notifications and with the listing fallback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/errors.h"
#include "support/test_support.h"
#include "workflow/datasource/aqueue/queue_directory_index.h"

namespace {

using tessik::QueueDirectoryIndex;
using testing_support::TempDir;

// Prints the item files of the directory argv[1], oldest first, as JSON
// {"waiting": [[ns, name]...], "held": [...]}.
constexpr const char* kListing = R"(
import json, os, sys
d = sys.argv[1]
out = {"waiting": [], "held": []}
for name in os.listdir(d):
    key = "waiting" if name.startswith("queued-") else "held" if name.startswith("processing-") else None
    if key:
        out[key].append([os.stat(os.path.join(d, name)).st_mtime_ns, name])
for key in out:
    out[key].sort()
print(json.dumps(out))
)";

// One round of changes of another process in the directory argv[1] (seed
// argv[2]): new items written to a temporary name and renamed in, some
// with old times; an item written in place; takes (renames to held);
// returns done as rename then touch; deletes of waiting and held items;
// a waiting item re-timed; files that are not items.
constexpr const char* kChanges = R"(
import os, random, sys, time, uuid
d, rnd = sys.argv[1], random.Random(int(sys.argv[2]))
now = time.time_ns()
def names(prefix):
    return sorted(n for n in os.listdir(d) if n.startswith(prefix))
for i in range(40):
    guid = uuid.uuid1().hex
    tmp = os.path.join(d, "tmp" + guid)
    with open(tmp, "w") as f:
        f.write('{"job_id":"%d"}' % i)
    if i % 3 == 0:
        t = now - rnd.randrange(10**9, 100 * 10**9)
        os.utime(tmp, ns=(t, t))
    os.rename(tmp, os.path.join(d, "queued-%s-ext" % guid))
with open(os.path.join(d, "queued-%s-ext" % uuid.uuid1().hex), "w") as f:
    f.write('{"job_id":"in place"}')
for name in rnd.sample(names("queued-"), 8):
    guid = name.split("-")[1]
    os.rename(os.path.join(d, name), os.path.join(d, "processing-%s-ext" % guid))
for name in rnd.sample(names("processing-"), 3):
    guid = name.split("-")[1]
    back = os.path.join(d, "queued-%s-ext" % guid)
    os.rename(os.path.join(d, name), back)
    os.utime(back)
for name in rnd.sample(names("queued-"), 5) + rnd.sample(names("processing-"), 2):
    os.unlink(os.path.join(d, name))
name = rnd.choice(names("queued-"))
t = now - 1000 * 10**9
os.utime(os.path.join(d, name), ns=(t, t))
with open(os.path.join(d, "tmpwriting"), "w") as f:
    f.write("{half")
)";

nlohmann::json run_python(const char* script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testing_support::test_python(), "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = testing_support::run_command(argv);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return result.output.empty() ? nlohmann::json() : nlohmann::json::parse(result.output);
}

nlohmann::json entries(const std::set<QueueDirectoryIndex::Entry>& set) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [time, name] : set) out.push_back({time.count(), name});
  return out;
}

nlohmann::json view(const QueueDirectoryIndex& index) {
  return {{"waiting", entries(index.waiting())}, {"held", entries(index.held())}};
}

class QueueDirectoryIndexTest : public ::testing::TestWithParam<bool> {
 protected:
  QueueDirectoryIndexTest() { std::filesystem::create_directory(dir()); }
  std::string dir() const { return dir_.sub("queue"); }
  TempDir dir_;
};

TEST_P(QueueDirectoryIndexTest, FollowsEveryChangeOfAnotherProcess) {
  QueueDirectoryIndex index(dir(), GetParam());
  index.refresh();
  EXPECT_TRUE(index.waiting().empty() && index.held().empty());
  for (int round = 0; round < 4; ++round) {
    run_python(kChanges, {dir(), std::to_string(round)});
    index.refresh();
    ASSERT_EQ(view(index), run_python(kListing, {dir()})) << "round " << round;
  }
}

TEST_P(QueueDirectoryIndexTest, DirectoryRemovedAndMadeAgain) {
  QueueDirectoryIndex index(dir(), GetParam());
  run_python(kChanges, {dir(), "7"});
  index.refresh();
  std::filesystem::remove_all(dir());
  EXPECT_THROW(index.refresh(), bedrune::IOError);
  EXPECT_THROW(index.refresh(), bedrune::IOError);
  std::filesystem::create_directory(dir());
  run_python(kChanges, {dir(), "8"});
  index.refresh();
  EXPECT_EQ(view(index), run_python(kListing, {dir()}));
}

INSTANTIATE_TEST_SUITE_P(Watch, QueueDirectoryIndexTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Notified" : "Listed"; });

// More changes than the kernel queues notifications for: the index notices
// the overflow and lists the directory.
TEST(QueueDirectoryIndexOverflow, ListsAgainAfterLostNotifications) {
  long limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 100000) GTEST_SKIP() << "notification queue limit " << limit;
  TempDir temp;
  const std::string dir = temp.sub("queue");
  std::filesystem::create_directory(dir);
  QueueDirectoryIndex index(dir);
  index.refresh();
  run_python(R"(
import os, sys
for i in range(int(sys.argv[2])):
    os.close(os.open(os.path.join(sys.argv[1], "queued-%032x-ext" % i), os.O_CREAT | os.O_WRONLY))
)",
             {dir, std::to_string(limit + 10)});
  index.refresh();
  EXPECT_EQ(view(index), run_python(kListing, {dir}));
  EXPECT_EQ(index.waiting().size(), static_cast<size_t>(limit + 10));
}

}  // namespace
