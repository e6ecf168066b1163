// The shared queue cases over the in-memory and the file system queue, and
// the parts of the contract that no back end overrides.
#include "workflow/queue_conformance.h"

#include <atomic>

#include "support/test_support.h"
#include "workflow/datasource/aqueue/database_queue.h"
#include "workflow/datasource/aqueue/filesystem_queue.h"
#include "workflow/datasource/aqueue/in_memory_queue.h"

namespace queue_conformance {
namespace {

// A registry name of its own for each test.
class MemoryMedium : public Medium {
 public:
  MemoryMedium() : name_("conformance_" + std::to_string(++counter_)) {}
  ~MemoryMedium() override {
    try {
      tessik::InMemoryQueue(name_, 0s).destroy();
    } catch (const QueueFailure&) {  // the test destroyed it
    }
  }
  std::unique_ptr<Queue> open(Duration visibility_timeout) override {
    return std::make_unique<tessik::InMemoryQueue>(name_, visibility_timeout);
  }

 private:
  static inline std::atomic<int> counter_ = 0;
  std::string name_;
};

// A fresh directory; every instance reconnects to its queue directory.
class FileMedium : public Medium {
 public:
  std::unique_ptr<Queue> open(Duration visibility_timeout) override {
    return std::make_unique<tessik::LinuxExt4Queue>("executor", visibility_timeout, dir_.path(),
                                                    /*safe_to_reconnect_to_path=*/true);
  }

 private:
  testing_support::TempDir dir_;
};

// A back end that declares no type name.
class Untyped : public tessik::InMemoryQueue {
 public:
  using InMemoryQueue::InMemoryQueue;

 protected:
  std::string queue_type() const override { return {}; }
};

TEST(QueueContract, TypeNameIsRequired) {
  Untyped queue("conformance_untyped", 1s);
  try {
    queue.get_type();
    FAIL() << "no error";
  } catch (const bedrune::NotImplementedError& e) {
    EXPECT_STREQ(e.what(),
                 "Subclasses must have either a get_type() method, or specify a queue_type.");
  }
  EXPECT_THROW(queue.str(), bedrune::NotImplementedError);
  queue.destroy();
}

TEST(QueueContract, IsQueueAnswersTheQueueOrFails) {
  tessik::InMemoryQueue queue("conformance_is_queue", 1s);
  EXPECT_EQ(tessik::is_queue(&queue), &queue);
  try {
    tessik::is_queue(nullptr);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Not a queue: None");
  }
  queue.destroy();
}

#ifndef VELTO_WITH_DATABASE
// Without database support the database queues exist but cannot be built.
TEST(QueueContract, DatabaseQueuesAreUnavailableWithoutDatabaseSupport) {
  const std::string message =
      "Database storage engine was unable to load. Ensure that libpqxx is installed.";
  for (const auto& make : std::vector<std::function<void()>>{
           [] { tessik::DatabaseQueue("jobs", 1s, "postgresql://localhost/postgres"); },
           [] { tessik::PostgresQueue("Not A Name!", -1s, ""); }}) {
    try {
      make();
      ADD_FAILURE() << "constructed";
    } catch (const bedrune::RuntimeError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}
#endif

}  // namespace
}  // namespace queue_conformance

QUEUE_CONFORMANCE(InMemory, (queue_conformance::Backend{
                                "InMemory", "in_memory", [] {
                                  return std::make_unique<queue_conformance::MemoryMedium>();
                                }}));
QUEUE_CONFORMANCE(File, (queue_conformance::Backend{
                            "File", "linux_ext4",
                            [] { return std::make_unique<queue_conformance::FileMedium>(); }}));
