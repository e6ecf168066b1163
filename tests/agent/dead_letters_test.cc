// The file dead letters beside a file system queue: counts that survive a
// new instance, a set-aside that keeps the item as it was, one that finds
// the item gone, a set-aside broken off half way, and the way back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "agent/util/deadletter/file_dead_letters.h"
#include "foundation/errors.h"
#include "foundation/timeutils.h"
#include "support/test_support.h"
#include "workflow/datasource/aqueue/filesystem_queue.h"
#include "workflow/queue_test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::names_in;
using velto::DeadLetter;
using velto::FileDeadLetters;

class FileDeadLettersTest : public ::testing::Test {
 protected:
  FileDeadLettersTest() : queue_("executor", 60s, dir_.path(), true) {}

  // A queue file holding `text`, taken; answers its guid.
  std::string taken(const std::string& text) {
    const std::string guid = "0000000000000000000000000000000" + std::to_string(++items_);
    testing_support::write_file(dir_.sub("queue/queued-" + guid + "-ext"), text);
    try {
      queue_.get_next_item();
    } catch (const std::exception&) {
      // Unreadable content: taken all the same.
    }
    return guid;
  }
  DeadLetter letter(const std::string& guid) {
    return DeadLetter{guid, "j", bedrune::utcnow(), 3, "no record"};
  }

  testing_support::TempDir dir_;
  tessik::LinuxExt4Queue queue_;
  int items_ = 0;
};

TEST_F(FileDeadLettersTest, CountsSurviveANewInstanceAndAreForgotten) {
  EXPECT_EQ(FileDeadLetters(queue_).count_failure("g"), 1);
  EXPECT_EQ(FileDeadLetters(queue_).count_failure("g"), 2);
  FileDeadLetters letters(queue_);
  letters.forget("g");
  letters.forget("never-counted");
  EXPECT_EQ(letters.count_failure("g"), 1);
  EXPECT_THROW(letters.count_failure("../g"), bedrune::ValueError);
}

TEST_F(FileDeadLettersTest, SetAsideKeepsTheItemAsItWasAndGoesBackUnderItsGuid) {
  FileDeadLetters letters(queue_);
  const std::string guid = taken("garbage");
  letters.count_failure(guid);
  ASSERT_TRUE(letters.set_aside(letter(guid), std::nullopt));
  EXPECT_TRUE(names_in(dir_.sub("queue")).empty());
  EXPECT_TRUE(names_in(dir_.sub("deliveries")).empty());
  EXPECT_EQ(testing_support::read_file(dir_.sub("deadletter/" + guid + "-item")), "garbage");
  const std::vector<DeadLetter> listed = letters.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].guid, guid);
  EXPECT_EQ(listed[0].job_id, "j");
  EXPECT_EQ(listed[0].deliveries, 3);
  EXPECT_EQ(listed[0].reason, "no record");

  ASSERT_TRUE(letters.requeue(guid));
  EXPECT_FALSE(letters.requeue(guid));
  EXPECT_EQ(letters.count(), 0);
  EXPECT_EQ(names_in(dir_.sub("queue")), std::set<std::string>{"queued-" + guid + "-ext"});
  EXPECT_EQ(testing_support::read_file(dir_.sub("queue/queued-" + guid + "-ext")), "garbage");
  EXPECT_TRUE(names_in(dir_.sub("deadletter")).empty());
}

TEST_F(FileDeadLettersTest, AnItemNoLongerHeldIsNotSetAside) {
  FileDeadLetters letters(queue_);
  const std::string guid = taken(R"({"job_id":"j"})");
  queue_.delete_item(guid);
  EXPECT_FALSE(letters.set_aside(letter(guid), std::nullopt));
  EXPECT_EQ(letters.count(), 0);
  EXPECT_TRUE(names_in(dir_.sub("deadletter")).empty());
}

// A letter written without its item (the set-aside broke off before the
// item moved) is not listed: the item is still in the queue.
TEST_F(FileDeadLettersTest, ALetterWithoutItsItemIsNotListedAndPurgeRemovesBoth) {
  FileDeadLetters letters(queue_);
  std::filesystem::create_directories(dir_.sub("deadletter"));
  testing_support::write_file(dir_.sub("deadletter/half-letter"), "{}");
  EXPECT_TRUE(letters.list().empty());
  EXPECT_TRUE(letters.purge("half"));
  EXPECT_FALSE(letters.purge("half"));

  const std::string directory = taken("");
  std::filesystem::remove(dir_.sub("queue/processing-" + directory + "-ext"));
  std::filesystem::create_directory(dir_.sub("queue/processing-" + directory + "-ext"));
  ASSERT_TRUE(letters.set_aside(letter(directory), std::nullopt));
  EXPECT_EQ(letters.count(), 1);
  EXPECT_TRUE(letters.purge(directory));
  EXPECT_TRUE(names_in(dir_.sub("deadletter")).empty());
}

}  // namespace
