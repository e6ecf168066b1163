// InMemoryQueue beyond the shared cases: the deleted-entry rule, the
// registry's life cycle and the messages.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/errors.h"
#include "foundation/log/logger.h"
#include "workflow/datasource/aqueue/in_memory_queue.h"
#include "workflow/errors.h"
#include "workflow/queue_test_support.h"

namespace {

using bedrune::ValueError;
using tessik::InMemoryQueue;
using tessik::Json;
using tessik::QueueFailure;
using testing_support::message_of;
using namespace std::chrono_literals;

// A queue name of its own, destroyed at the end unless the test did.
class InMemoryQueueTest : public ::testing::Test {
 protected:
  void TearDown() override {
    try {
      // A new instance under the same name reaches the same stored items, which outlive the queue
      // objects. If the test already destroyed the queue, this constructor makes the name again
      // and destroy removes it.
      InMemoryQueue(name_, 0s).destroy();
    } catch (const QueueFailure&) {
    }
  }
  // The running test's name serves as the queue name, which keeps the items of different tests
  // apart.
  std::string name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

// Deleting a waiting item leaves its place in the line. The count drops from 2 to 1 at once, but
// the take that meets the place only clears it and answers nullopt, so one empty answer does not
// prove that the queue is empty.
TEST_F(InMemoryQueueTest, DeletedWaitingHeadIsDroppedWithANullAnswer) {
  InMemoryQueue queue(name_, 60s);
  const std::string a = queue.queue_item({{"job_id", "a"}});
  const std::string b = queue.queue_item({{"job_id", "b"}});
  queue.delete_item(a);
  EXPECT_EQ(queue.get_count(), 1);
  EXPECT_EQ(queue.get_next_item(), std::nullopt);  // drops a, though b waits
  auto next = queue.get_next_item();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->at("guid"), b);
  EXPECT_EQ(queue.get_count(), 0);
}

TEST_F(InMemoryQueueTest, ZeroTimeoutReturnsItemAtTheNextOperation) {
  InMemoryQueue queue(name_, 0s);
  const std::string a = queue.queue_item({{"job_id", "a"}});
  ASSERT_TRUE(queue.get_next_item().has_value());
  // With a timeout of zero a held item expires as soon as the clock has moved, and the pause makes
  // sure that it has.
  std::this_thread::sleep_for(1ms);
  EXPECT_EQ(queue.get_count(), 1);
  EXPECT_EQ(queue.get_next_item()->at("guid"), a);
}

TEST_F(InMemoryQueueTest, EachInstanceAppliesItsOwnTimeout) {
  InMemoryQueue patient(name_, 60s);
  InMemoryQueue hasty(name_, 100ms);
  const std::string a = patient.queue_item({{"job_id", "a"}});
  const std::string b = patient.queue_item({{"job_id", "b"}});
  ASSERT_EQ(patient.get_next_item()->at("guid"), a);
  ASSERT_EQ(hasty.get_next_item()->at("guid"), b);
  // 300 ms is past the 100 ms of `hasty` and far short of the 60 seconds of `patient`. The limit
  // goes with the instance that took the item.
  std::this_thread::sleep_for(300ms);
  // Swept through either instance, only the item taken through `hasty` is back.
  EXPECT_EQ(patient.get_count(), 1);
  EXPECT_EQ(patient.get_all_items().at(0).at("guid"), b);
}

TEST_F(InMemoryQueueTest, Messages) {
  InMemoryQueue queue(name_, 60s);
  const std::string waiting = queue.queue_item({{"job_id", "a"}});
  EXPECT_EQ(message_of([&] { queue.delete_item("nope"); }),
            "Queue " + name_ + " has never seen item guid nope");
  // The same failure appears twice in the text, and both halves belong to the expected message.
  EXPECT_EQ(message_of([&] { queue.queue_item(5); }),
            "Failed to validate: Parameter 5 failed validation (Cannot convert to map: 5), "
            "Parameter 5 failed validation (Cannot convert to map: 5)");
  {
    testing_support::LogCapture log("tessik.datasource.aqueue.memory");
    // The item is waiting and not held, so the reset finds no entry for it, logs an error with the
    // exception attached, and throws.
    EXPECT_EQ(message_of([&] { queue.reset_visibility_timeout(waiting); }),
              "Failed to reset visibility for " + waiting + " ('" + waiting + "')");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, bedrune::log::ERROR);
    EXPECT_EQ(lines[0].message, "Failed to find guid " + waiting + " in queue to reset visibility");
    EXPECT_TRUE(lines[0].has_exception);
  }
  EXPECT_EQ(InMemoryQueue("executor", 1s).str(), "Queue(in_memory)/executor");
}

TEST_F(InMemoryQueueTest, DestroyEndsTheNameUntilItIsConstructedAgain) {
  InMemoryQueue first(name_, 60s);
  const std::string guid = first.queue_item({{"job_id", "a"}});
  first.destroy();
  // The six operations must fail with the same message once the name is gone; destroy has a
  // message of its own, checked afterwards.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { first.get_count(); }, [&] { first.get_next_item(); },
           [&] { first.get_all_items(); },
           [&] {
             first.queue_item({{"job_id", "b"}});
           },
           [&] { first.delete_item(guid); }, [&] { first.reset_visibility_timeout(guid); }}) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const QueueFailure& e) {
      EXPECT_EQ(std::string(e.what()), "Queue " + name_ + " not accessible");
    }
  }
  EXPECT_EQ(message_of([&] { first.destroy(); }), "Failed to destroy queue " + name_);

  InMemoryQueue second(name_, 60s);  // starts empty, and revives `first`
  // `first` follows the name and not the storage it started with, so it sees the new, empty queue.
  EXPECT_EQ(first.get_count(), 0);
  // ValueError instead of QueueFailure: the name is accessible again, but the new queue has never
  // seen the old guid.
  EXPECT_THROW(second.delete_item(guid), ValueError);
  second.queue_item({{"job_id", "c"}});
  EXPECT_EQ(first.get_count(), 1);
}

}  // namespace
