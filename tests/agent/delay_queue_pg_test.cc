// The PostgreSQL delay queue: hand-outs committed only when the next id is
// asked for, workers sharing one table, order, failures and the builder.
#include <fmt/format.h>

#include <barrier>
#include <cmath>
#include <functional>
#include <pqxx/except>
#include <set>
#include <thread>

#include "agent/util/builders.h"
#include "agent/util/dqueue/database_delay_queue.h"
#include "agent/util/dqueue/peekable_priority_queue.h"
#include "foundation/config/file_config.h"
#include "support/test_database.h"
#include "support/test_support.h"
#include "workflow/datasource/db/tables.h"

namespace velto {
namespace {

using testing_support::caught;
using testing_support::TestSchema;
using namespace std::chrono_literals;

// The ids a pass hands out, each committed by asking for the next.
std::vector<std::string> drain(DelayQueue& queue) {
  std::vector<std::string> ids;
  // The call that finds nothing more is also the one that commits the last id, so the loop has to
  // run until nullopt; stopping sooner would leave that entry in the table.
  const std::unique_ptr<ReadyJobs> ready = queue.ready();
  while (std::optional<std::string> id = ready->next()) ids.push_back(*id);
  return ids;
}

class PostgresDelayQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DATABASE();
    schema_ = std::make_unique<TestSchema>("delay");
    // The table is made here because the queue does not create it: a queue opened without one
    // fails on its first statement, as MessagesOfFailures shows.
    tessik::db::delayqueue_class("executor_delayqueue").create(schema_->url());
  }
  // Each call builds a separate queue object over the same table, which lets one test play several
  // workers. The query text is added to the URL, for example to name the connection.
  std::unique_ptr<PostgresDelayQueue> open(const std::string& query = "") const {
    return std::make_unique<PostgresDelayQueue>(
        "executor", query.empty() ? schema_->url() : schema_->url_with(query));
  }
  int rows() const {
    return schema_->exec("SELECT count(*) FROM executor_delayqueue")[0][0].as<int>();
  }

  std::unique_ptr<TestSchema> schema_;
};

TEST_F(PostgresDelayQueueTest, HandOutIsKeptUntilTheNextIdIsAskedFor) {
  auto queue = open();
  queue->enqueue("j1", 0);
  {
    const std::unique_ptr<ReadyJobs> ready = queue->ready();
    EXPECT_EQ(ready->next(), "j1");
    // The caller stops here: the pass is dropped without asking again.
  }
  EXPECT_FALSE(queue->is_empty());
  {
    const std::unique_ptr<ReadyJobs> ready = queue->ready();
    EXPECT_EQ(ready->next(), "j1");
    EXPECT_EQ(rows(), 1) << "not gone while the caller holds it";
    // This call finishes the hand-out of j1 and then finds nothing due, so the row is gone right
    // after it. Asking a finished pass again is allowed and still gives nothing.
    EXPECT_EQ(ready->next(), std::nullopt);
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(ready->next(), std::nullopt);
  }
  EXPECT_TRUE(queue->is_empty());
  EXPECT_TRUE(drain(*queue).empty());
}

TEST_F(PostgresDelayQueueTest, EntriesComeOutWhenDueEarliestFirst) {
  auto queue = open();
  queue->enqueue("later", 30);
  // A negative delay puts the run time in the past, so the due order is -2.5, -1, 0, unlike the
  // order of the enqueue calls. The entry due in 30 seconds is not handed out.
  queue->enqueue("second", -1);
  queue->enqueue("first", -2.5);
  queue->enqueue("now", 0);
  EXPECT_EQ(drain(*queue), (std::vector<std::string>{"first", "second", "now"}));
  // Unlike a pass, peek also shows an entry that is not yet due.
  const DelayQueueEntry waiting = queue->peek();
  EXPECT_EQ(waiting.guid, "later");
  EXPECT_EQ(waiting.created, waiting.modified);
  // Measured between the entry's own two times, so a slow test run does not matter; a second
  // either way is allowed around 30.
  const auto ahead = waiting.runat - waiting.created;
  EXPECT_GE(ahead, 29s);
  EXPECT_LE(ahead, 31s);
  EXPECT_FALSE(queue->is_empty());
  queue->enqueue("again", 0);
  EXPECT_FALSE(queue->is_empty());
  EXPECT_EQ(queue->peek().guid, "again");
  EXPECT_TRUE(queue->clear_queue());
  EXPECT_TRUE(queue->is_empty());
  EXPECT_THROW(queue->peek(), Empty);
}

// A job id that is already pending keeps its entry: one job never becomes
// two retry chains, and the second enqueue is not a failure.
TEST_F(PostgresDelayQueueTest, AJobHasAtMostOneEntry) {
  auto queue = open();
  queue->enqueue("j1", 30);
  // If this call replaced the entry, j1 would be due at once and the drain below would return it;
  // the run time must stay about 30 seconds ahead.
  queue->enqueue("j1", 0);
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(drain(*queue).empty());
  EXPECT_GE(queue->peek().runat - queue->peek().created, 29s);
}

TEST_F(PostgresDelayQueueTest, MessagesOfFailures) {
  auto queue = open();
  EXPECT_THROW(queue->enqueue("j2", std::nan("")), bedrune::ValueError);
  EXPECT_EQ(DatabaseDelayQueue("executor", schema_->url()).str(), "DelayQueue(database)/executor");

  // The name is well formed, so construction succeeds; the missing table only shows when a
  // statement runs. Only the start of each message is compared, up to the database's own error
  // text.
  PostgresDelayQueue absent("absent", schema_->url());
  const std::string missing = "(ERROR:  relation \"absent_delayqueue\" does not exist";
  for (const auto& [message, op] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"Failed to queue item for DelayQueue(postgres)/absent " + missing,
            [&] { absent.enqueue("j", 0); }},
           {"Failed to acquire item for DelayQueue(postgres)/absent " + missing,
            [&] { absent.is_empty(); }},
           {"Failed to acquire item for DelayQueue(postgres)/absent " + missing,
            [&] { absent.peek(); }},
           {"Failed to acquire item for DelayQueue(postgres)/absent " + missing,
            [&] { absent.ready()->next(); }}}) {
    const auto failure = caught<bedrune::IOError>(op);
    ASSERT_TRUE(failure) << message;
    EXPECT_TRUE(std::string(failure->what()).starts_with(message)) << failure->what();
  }
  // Clearing does not wrap the failure in IOError as the other operations do; the database error
  // comes through as it is.
  EXPECT_THROW(absent.clear_queue(), tessik::db::ProgrammingError);
  // The name becomes part of the table name, so upper case, a hyphen and an empty name are refused
  // on construction.
  for (const char* bad : {"Executor", "exe-cutor", ""}) {
    EXPECT_THROW(PostgresDelayQueue(bad, schema_->url()), bedrune::ValueError) << bad;
  }
  EXPECT_THROW(PostgresDelayQueue("executor", "nowhere"), bedrune::ValueError);
}

// Workers draining one table never get the same id: an id held by one pass
// is skipped by the others.
TEST_F(PostgresDelayQueueTest, WorkersDrainingOneTableNeverShareAnId) {
  auto queue = open();
  queue->enqueue("held", -10);
  queue->enqueue("free", 0);
  const std::unique_ptr<ReadyJobs> holding = queue->ready();
  ASSERT_EQ(holding->next(), "held");
  EXPECT_EQ(drain(*open()), std::vector<std::string>{"free"});
  // Asking again completes "held" and finds nothing else, because the other queue has already
  // taken "free".
  EXPECT_EQ(holding->next(), std::nullopt);

  constexpr int kEntries = 300;
  constexpr int kWorkers = 4;
  for (int i = 0; i < kEntries; ++i) queue->enqueue("job-" + std::to_string(i), 0);
  std::vector<std::vector<std::string>> taken(kWorkers);
  // Holds the threads back until all four are ready, so that they really compete for the same
  // rows.
  std::barrier start(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // The queue is opened in the main thread while the capture is built, one for each worker. The
    // index is copied because the loop goes on changing it, and each thread writes only its own
    // slot of `taken`, so no lock is needed.
    workers.emplace_back([&, w, mine = open()] {
      start.arrive_and_wait();
      // A pass skips ids held by other workers and can end while rows remain, so a worker starts
      // new passes until the table is empty.
      while (!mine->is_empty()) {
        const std::vector<std::string> ids = drain(*mine);
        taken[w].insert(taken[w].end(), ids.begin(), ids.end());
      }
    });
  }
  for (auto& worker : workers) worker.join();
  // A multiset keeps duplicates: its size of 300 together with 300 distinct ids shows that no job
  // was lost and none was handed out twice.
  std::multiset<std::string> all;
  for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kEntries));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), static_cast<size_t>(kEntries));
}

// A connection lost while the caller holds an id: asking for the next id
// fails with IOError carrying the database error, the entry stays, and the
// next pass hands it out again on a fresh connection.
TEST_F(PostgresDelayQueueTest, LostConnectionBetweenHandOuts) {
  // The unique name lets the test end just this queue's server connection; the count of 1 below
  // confirms that only the one holding j1 was hit.
  const std::string application = testing_support::unique_name("lost");
  auto queue = open("application_name=" + application);
  queue->enqueue("j1", 0);
  {
    const std::unique_ptr<ReadyJobs> ready = queue->ready();
    ASSERT_EQ(ready->next(), "j1");
    EXPECT_EQ(testing_support::terminate_backends(application), 1);
    const auto failure = caught<bedrune::IOError>([&] { ready->next(); });
    ASSERT_TRUE(failure);
    EXPECT_TRUE(std::string(failure->what())
                    .starts_with("Failed to acquire item for DelayQueue(postgres)/executor ("))
        << failure->what();
    EXPECT_NE(bedrune::find_cause<tessik::db::OperationalError>(*failure), nullptr)
        << bedrune::describe(*failure);
    EXPECT_EQ(ready->next(), std::nullopt) << "the failure ended the pass";
  }
  // The hand-out was never committed, so the entry is still there for a new pass, which also shows
  // that the queue recovers without being rebuilt.
  EXPECT_EQ(drain(*queue), std::vector<std::string>{"j1"});
  EXPECT_TRUE(queue->is_empty());
}

TEST_F(PostgresDelayQueueTest, BuiltForThePostgresQueueType) {
  testing_support::TempDir dir;
  testing_support::write_file(dir.sub("config.ini"),
                              "[config-default]\nqueue.type = PostgresQueue\nqueue.name = jobs\n"
                              "queue.server = dbhost\nqueue.lock_timeout = 5s\n");
  // Nothing here asks the queue for an entry, so dbhost need not exist; only the URL and the table
  // name made from queue.name are compared.
  const bedrune::FileConfig config("", dir.sub("config.ini"));
  const std::unique_ptr<DelayQueue> built = builders::delayqueue(config, "w1");
  const auto* postgres = dynamic_cast<PostgresDelayQueue*>(built.get());
  ASSERT_NE(postgres, nullptr);
  EXPECT_EQ(postgres->db_url(), "postgresql://dbhost/postgres?options=-c+lock_timeout%3D5s");
  EXPECT_EQ(postgres->table_name(), "jobs_delayqueue");
}

}  // namespace
}  // namespace velto
