// The PostgreSQL queue beyond the shared cases: many takers in threads and
// processes, a taker that dies, listing and reset rules, names, missing
// tables and lost connections.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <functional>
#include <pqxx/except>
#include <set>
#include <sstream>
#include <thread>

#include "support/test_database.h"
#include "support/test_support.h"
#include "workflow/datasource/aqueue/database_queue.h"
#include "workflow/datasource/db/tables.h"
#include "workflow/errors.h"

namespace tessik {
namespace {

using bedrune::Json;
using testing_support::caught;
using testing_support::TestSchema;
using namespace std::chrono_literals;

// Runs `body` in a forked child, which exits with 0 when it returns and 1
// when it throws. The child uses engines of its own: its URLs must differ
// from every URL the parent has used.
pid_t spawn(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    int code = 0;
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child failed: %s\n", bedrune::describe(e).c_str());
      code = 1;
    }
    // _exit skips destructors, so the child does not tear down the schema and the connections it
    // inherited from the parent. Output still in stdio buffers would be lost, hence the flush.
    std::fflush(nullptr);
    _exit(code);
  }
  return pid;
}

// Answers the exit code, or 128 plus the signal number for a killed child (137 for SIGKILL, 9), or
// -1 when the wait fails. Expecting 0 covers both errors and crashes.
int exit_status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class PostgresQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DATABASE();
    schema_ = std::make_unique<TestSchema>("queue");
    // The queue named "jobs" works on the table "jobs_queue", so this is the table behind open().
    // The schema is new for each test, and rows of one test never reach another.
    db::queue_class("jobs_queue").create(schema_->url());
  }

  // A queue on the table "jobs_queue"; `query` adds to the URL (a URL of
  // its own, e.g. for a child process).
  std::unique_ptr<PostgresQueue> open(Duration visibility_timeout = 60s,
                                      const std::string& query = "") const {
    // An empty query reuses the schema's URL. A query makes the URL differ and so gives the
    // instance an engine of its own, which a forked child needs because two processes cannot share
    // one PostgreSQL connection.
    return std::make_unique<PostgresQueue>(
        "jobs", visibility_timeout, query.empty() ? schema_->url() : schema_->url_with(query));
  }

  // Queues `count` items and answers their guids.
  std::set<std::string> fill(int count) const {
    auto producer = open();
    std::set<std::string> guids;
    for (int i = 0; i < count; ++i) guids.insert(producer->queue_item({{"job_id", i}}));
    return guids;
  }

  // Takes and deletes items until none is left; the guids taken.
  static std::vector<std::string> drain(Queue& queue) {
    // A vector keeps a guid that was handed out twice. The loop ends at the first empty answer,
    // which can also mean that the rows left are locked by other takers, so tests with several
    // takers add up all their results.
    std::vector<std::string> taken;
    while (auto item = queue.get_next_item()) {
      taken.push_back(item->at("guid"));
      queue.delete_item(taken.back());
    }
    return taken;
  }

  std::unique_ptr<TestSchema> schema_;
};

// The take's index comes with the table, and is added to a table made
// without it, keeping its rows; a take skips the row another transaction
// holds locked instead of waiting for it.
TEST_F(PostgresQueueTest, TakeIndexAndLockedRows) {
  const auto indexes = [&](const std::string& table) {
    std::set<std::string> names;
    for (const auto& row : schema_->exec(
             "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() AND "
             "tablename = '" + table + "'")) {
      names.insert(row[0].c_str());
    }
    return names;
  };
  EXPECT_EQ(indexes("jobs_queue"), (std::set<std::string>{"jobs_queue_pkey",
                                                          "ix_jobs_queue_modified"}));
  // Stands for a table made before the index existed, with one row to show that adding the index
  // keeps the data.
  schema_->exec(
      "CREATE TABLE old_queue (guid varchar(64) PRIMARY KEY, item jsonb, status varchar(64), "
      "created timestamp, modified timestamp)");
  schema_->exec("INSERT INTO old_queue VALUES ('g', '{}', 'READY', now(), now())");
  // The first call adds the index to the existing table; the second finds both in place and must
  // change nothing.
  for (int i = 0; i < 2; ++i) db::queue_class("old_queue").create(schema_->url());
  EXPECT_EQ(indexes("old_queue"), (std::set<std::string>{"old_queue_pkey",
                                                         "ix_old_queue_modified"}));
  EXPECT_EQ(schema_->exec("SELECT count(*) FROM old_queue")[0][0].as<int>(), 1);

  auto queue = open();
  const std::string first = queue->queue_item({{"job_id", "first"}});
  const std::string second = queue->queue_item({{"job_id", "second"}});
  db::Session holder = db::get_session_for_settings(schema_->url());
  // FOR UPDATE keeps the row locked until holder.rollback(). Meanwhile the newer item is handed
  // out first, and after it the queue answers empty although the older one is ready.
  holder.exec("SELECT 1 FROM jobs_queue WHERE guid = $1 FOR UPDATE", {first});
  auto taken = queue->get_next_item();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->at("guid"), second);
  EXPECT_EQ(queue->get_next_item(), std::nullopt);
  holder.rollback();
  taken = queue->get_next_item();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->at("guid"), first);
}

TEST_F(PostgresQueueTest, ConcurrentTakersGetEachItemOnce) {
  for (const int takers : {2, 8}) {
    const std::set<std::string> queued = fill(1000);
    // One slot per taker, all made before the threads start, so each thread writes to its own
    // element without a lock.
    std::vector<std::vector<std::string>> taken(takers);
    std::barrier start(takers);
    std::vector<std::thread> threads;
    for (int t = 0; t < takers; ++t) {
      // open() runs here in the main thread while the capture is initialised, before the new
      // thread starts.
      threads.emplace_back([&, t, queue = open()] {
        // The barrier lets all takers begin together; otherwise an early thread could drain much
        // of the table before the others start.
        start.arrive_and_wait();
        taken[t] = drain(*queue);
      });
    }
    for (auto& thread : threads) thread.join();
    std::multiset<std::string> all;
    for (const auto& guids : taken) all.insert(guids.begin(), guids.end());
    // The multiset keeps duplicates, so its size of 1000 shows that nothing was taken twice, and
    // the comparison as a set shows that nothing was lost. The table is empty again before the
    // round with 8 takers.
    EXPECT_EQ(all.size(), queued.size()) << takers << " takers";
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), queued) << takers << " takers";
    EXPECT_EQ(open()->get_count(), 0);
  }
}

TEST_F(PostgresQueueTest, TwoProcessesGetEachItemOnce) {
  const std::set<std::string> queued = fill(1000);
  testing_support::TempDir dir;
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    const std::string report = dir.sub("taken-" + std::to_string(c));
    // The application name changes the URL but not the database it leads to. A unique one gives
    // each child an engine the parent never used.
    const std::string query = "application_name=" + testing_support::unique_name("taker");
    children.push_back(spawn([&, report, query] {
      // Four takers in each process.
      std::vector<std::vector<std::string>> taken(4);
      std::vector<std::thread> threads;
      for (auto& guids : taken) {
        // The queue is opened inside the child, after the fork, so no connection crosses from one
        // process to the other.
        threads.emplace_back([&, queue = open(60s, query)] { guids = drain(*queue); });
      }
      for (auto& thread : threads) thread.join();
      std::ofstream out(report);
      for (const auto& guids : taken) {
        for (const std::string& guid : guids) out << guid << "\n";
      }
    }));
  }
  std::multiset<std::string> all;
  for (int c = 0; c < 2; ++c) {
    // Waiting for the child first also makes sure that its report is complete before it is read.
    EXPECT_EQ(exit_status(children[c]), 0);
    std::istringstream lines(testing_support::read_file(dir.sub("taken-" + std::to_string(c))));
    for (std::string guid; lines >> guid;) all.insert(guid);
  }
  EXPECT_EQ(all.size(), queued.size());
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), queued);
}

// A taker that dies while deleting (its connection goes, the delete is never
// committed): the item comes back, with its guid and content, once the
// visibility timeout has passed, and handing it out again restarts it.
TEST_F(PostgresQueueTest, ItemOfADeadTakerComesBackAfterTheTimeout) {
  const std::string guid = open()->queue_item({{"job_id", "j1"}});
  ASSERT_EQ(exit_status(spawn([&] {
              auto queue = open(60s, "application_name=" + testing_support::unique_name("dead"));
              const std::optional<Json> item = queue->get_next_item();
              if (!item || item->at("guid") != guid) throw std::runtime_error("not the item");
              // A second session on the same URL deletes the row inside an open transaction. The
              // process then ends without a commit, and the server rolls the delete back when the
              // connection drops.
              db::Session session = db::get_session_for_settings(queue->db_url());
              session.exec("DELETE FROM jobs_queue WHERE guid = $1", {guid});
              std::fflush(nullptr);
              _exit(0);  // no commit, no close
            })),
            0);

  // The dead taker used a 60 second timeout, but this instance applies its own limit of 1 second.
  // Right after the take the item is still held, so there is nothing to take or count.
  auto queue = open(1s);
  EXPECT_EQ(queue->get_next_item(), std::nullopt);
  EXPECT_EQ(queue->get_count(), 0);
  // The listing includes held rows, so the time of the first take can be read while the item is
  // not available.
  const std::string held_since = queue->get_all_items().at(0).at("modified");
  std::this_thread::sleep_for(2200ms);
  EXPECT_EQ(queue->get_count(), 1);
  const std::optional<Json> again = queue->get_next_item();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (Json{{"guid", guid}, {"item", {{"job_id", "j1"}}}}));
  // Handing the item out again renews its modified time, which restarts the timeout. The values
  // are compared as strings, so this relies on a text form in which later times sort higher.
  EXPECT_GT(queue->get_all_items().at(0).at("modified").get<std::string>(), held_since);
  EXPECT_EQ(queue->get_count(), 0);
}

TEST_F(PostgresQueueTest, ListingShowsHeldRowsAndSkipsLockedOnes) {
  auto queue = open();
  const std::string a = queue->queue_item({{"job_id", "a"}});
  const std::string b = queue->queue_item({{"job_id", "b"}});
  ASSERT_EQ(queue->get_next_item()->at("guid"), a);

  std::map<std::string, Json> listed;
  for (const Json& entry : queue->get_all_items()) listed[entry.at("guid")] = entry;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[a]["status"], "PROCESSING");
  EXPECT_EQ(listed[b]["status"], "READY");
  for (const auto& [guid, entry] : listed) {
    // The exact number of keys catches a field added to the listing as well as one that went
    // missing.
    EXPECT_EQ(entry.size(), 5u);
    for (const char* key : {"created", "modified"}) {
      EXPECT_TRUE(bedrune::parse_canonical_timestamp(entry.at(key).get<std::string>()))
          << entry.dump();
    }
  }
  // The take moved the modified time of a past its creation time.
  EXPECT_GT(listed[a]["modified"], listed[a]["created"]);

  db::Session holder = db::get_session_for_settings(schema_->url());
  // With b locked, the listing shows only a. A listing made while others work on the table can
  // therefore be incomplete without any error.
  holder.exec("SELECT 1 FROM jobs_queue WHERE guid = $1 FOR UPDATE", {b});
  const std::vector<Json> unlocked = queue->get_all_items();
  ASSERT_EQ(unlocked.size(), 1u);
  EXPECT_EQ(unlocked[0]["guid"], a);
  EXPECT_EQ(queue->get_next_item(), std::nullopt) << "a locked row is skipped, not waited for";
}

TEST_F(PostgresQueueTest, ResetAndDeleteRules) {
  auto queue = open();
  const std::string a = queue->queue_item({{"job_id", "a"}});
  const std::string b = queue->queue_item({{"job_id", "b"}});
  const std::string c = queue->queue_item({{"job_id", "c"}});
  ASSERT_EQ(queue->get_next_item()->at("guid"), a);
  queue->reset_visibility_timeout(a);
  queue->reset_visibility_timeout(b);  // waiting: left as it is
  std::vector<std::string> order;
  while (auto item = queue->get_next_item()) order.push_back(item->at("guid"));
  // Resetting a held item sends it to the back: a was taken first but now comes after b and c.
  // Resetting the waiting b changed nothing, or it would have lost its place ahead of c.
  EXPECT_EQ(order, (std::vector<std::string>{b, c, a}));

  const auto missing = caught<QueueFailure>([&] { queue->reset_visibility_timeout("nope"); });
  ASSERT_TRUE(missing);
  EXPECT_STREQ(missing->what(), "No record found for guid nope");

  db::Session holder = db::get_session_for_settings(schema_->url());
  holder.exec("SELECT 1 FROM jobs_queue WHERE guid = $1 FOR UPDATE", {a});
  // The loop above took a again, so it is held, and its row is locked by another session. The
  // reset does not wait for the lock; it fails, with the database error as its cause.
  const auto locked = caught<QueueFailure>([&] { queue->reset_visibility_timeout(a); });
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->what(),
            fmt::format("Failed to acquire lock for {} during set_queue_item_status", a));
  EXPECT_NE(bedrune::find_cause<db::OperationalError>(*locked), nullptr);
  // Frees the row. A delete waits for a lock instead of failing, so the next call would otherwise
  // hang.
  holder.rollback();

  queue->delete_item(a);
  const auto gone = caught<bedrune::ValueError>([&] { queue->delete_item(a); });
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->what(), "No such item to delete: " + a);
}

TEST_F(PostgresQueueTest, NamesAndTextForm) {
  EXPECT_EQ(open()->str(), "Queue(postgres)/jobs");
  EXPECT_EQ(DatabaseQueue("jobs", 1s, schema_->url()).str(), "Queue(database)/jobs");
  EXPECT_EQ(open()->table_name(), "jobs_queue");
  // Each name breaks the pattern in its own way: a capital letter, a hyphen, a leading digit, and
  // characters that would end an SQL statement. The name becomes part of the table name, so it is
  // checked on construction.
  for (const char* bad : {"Jobs", "my-jobs", "9jobs", "jobs; DROP TABLE x"}) {
    const auto error = caught<bedrune::ValueError>([&] { PostgresQueue(bad, 1s, schema_->url()); });
    ASSERT_TRUE(error);
    EXPECT_NE(std::string(error->what())
                  .find(fmt::format("Not a valid Postgres name (^[a-z_][a-z0-9_]*$): {}", bad)),
              std::string::npos)
        << error->what();
  }
  EXPECT_THROW(PostgresQueue("jobs", 1s, "jobs-db"), bedrune::ValueError);
}

TEST_F(PostgresQueueTest, MissingTableFailsEveryOperationWithItsMessage) {
  // Construction succeeds without the table; only the operations notice that it is missing.
  auto queue = std::make_unique<PostgresQueue>("absent", 1s, schema_->url());
  const std::string missing = "ERROR:  relation \"absent_queue\" does not exist";
  // Pairs the expected start of each message with the operation. The empty text for get_count
  // matches any message, so for it only the exception types are checked. The message of destroy
  // contains a second, complete failure message in its brackets.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"", [&] { queue->get_count(); }},
      {"Failed to acquire item for Queue(postgres)/absent (" + missing,
       [&] { queue->get_next_item(); }},
      {"Failed to acquire items for Queue(postgres)/absent (" + missing,
       [&] { queue->get_all_items(); }},
      {"Failed to queue item for Queue(postgres)/absent (" + missing,
       [&] {
         queue->queue_item({{"job_id", "x"}});
       }},
      {"Failed to delete item for Queue(postgres)/absent (" + missing,
       [&] { queue->delete_item("x"); }},
      {"Failed to acquire lock for x during set_queue_item_status",
       [&] { queue->reset_visibility_timeout("x"); }},
      {"Failed to drop tables for Queue(postgres)/absent (Failed to queue item for "
       "Queue(postgres)/absent (" +
           missing,
       [&] { queue->destroy(); }},
  };
  for (const auto& [message, op] : cases) {
    const auto failure = caught<QueueFailure>(op);
    ASSERT_TRUE(failure) << message;
    EXPECT_TRUE(std::string(failure->what()).starts_with(message))
        << failure->what() << "\nexpected: " << message;
    // The database error stays reachable through the chain of causes, however often the message
    // was wrapped.
    EXPECT_NE(bedrune::find_cause<db::ProgrammingError>(*failure), nullptr) << message;
  }

  auto jobs = open();
  jobs->queue_item({{"job_id", "x"}});
  jobs->destroy();
  // to_regclass gives NULL for an unknown table instead of raising an error, so the query yields a
  // plain false.
  EXPECT_FALSE(schema_->exec("SELECT to_regclass('jobs_queue') IS NOT NULL")[0][0].as<bool>());
}

// A connection lost while an operation runs fails that operation with
// QueueFailure carrying the database error; the next one works on a fresh
// connection. An unreachable server fails every operation the same way.
TEST_F(PostgresQueueTest, LostConnectionFailsOneOperation) {
  const std::string application = testing_support::unique_name("lost");
  // The application name marks this queue's connection, so it can be found and ended without
  // touching the session of `holder`.
  auto queue = open(60s, "application_name=" + application);
  const std::string guid = queue->queue_item({{"job_id", "j"}});
  db::Session holder = db::get_session_for_settings(schema_->url());
  // The lock makes the delete below wait inside its statement, which leaves time to cut the
  // connection while the operation is running.
  holder.exec("SELECT 1 FROM jobs_queue WHERE guid = $1 FOR UPDATE", {guid});

  std::exception_ptr failure;
  std::thread deleting([&] {
    try {
      queue->delete_item(guid);
    } catch (...) {
      // An exception that leaves a thread's function ends the program, so it is stored and thrown
      // again in the main thread.
      failure = std::current_exception();
    }
  });
  // The connection may be cut only once the delete is seen waiting for the lock. Cut earlier, it
  // might be idle, and the failure would not hit a running operation.
  EXPECT_TRUE(testing_support::wait_for_lock_wait(application));
  EXPECT_EQ(testing_support::terminate_backends(application), 1);
  // Joining comes before `failure` is read, so the two threads never touch it at the same time.
  deleting.join();
  holder.rollback();
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const QueueFailure& e) {
    EXPECT_TRUE(
        std::string(e.what()).starts_with("Failed to delete item for Queue(postgres)/jobs ("))
        << e.what();
    EXPECT_NE(bedrune::find_cause<db::OperationalError>(e), nullptr) << bedrune::describe(e);
  }
  // The interrupted delete left the item in place, and the same queue object works again without
  // being rebuilt. The lock was released above, so the repeated delete does not wait.
  EXPECT_EQ(queue->get_count(), 1);
  queue->delete_item(guid);

  // Construction does not connect, so it succeeds here; the first operation is the one that fails.
  PostgresQueue nowhere("jobs", 1s, "postgresql://nobody@127.0.0.1:1/none");
  const auto unreachable = caught<QueueFailure>([&] { nowhere.get_next_item(); });
  ASSERT_TRUE(unreachable);
  EXPECT_TRUE(
      std::string(unreachable->what())
          .starts_with("Failed to acquire item for Queue(postgres)/jobs (connection to server"))
      << unreachable->what();
  EXPECT_NE(bedrune::find_cause<pqxx::broken_connection>(*unreachable), nullptr);
}

// jsonb keeps numbers by value and refuses what it cannot hold; such a
// refusal passes unchanged.
TEST_F(PostgresQueueTest, ItemsAsTheJsonbColumnHoldsThem) {
  auto queue = open();
  // 18446744073709551615 is 2^64 - 1, the largest 64-bit unsigned value. A double would round it
  // to 2^64, so getting it back exactly shows that the integer did not pass through a double.
  queue->queue_item({{"big", 1e100}, {"exact", 0.1}, {"huge", 18446744073709551615u}});
  const Json item = queue->get_next_item()->at("item");
  EXPECT_EQ(item["big"].get<double>(), 1e100);
  EXPECT_EQ(item["exact"].get<double>(), 0.1);
  EXPECT_EQ(item["huge"].get<std::uint64_t>(), 18446744073709551615u);
  // The explicit length of 12 keeps the NUL byte in the string; without it the text would end
  // after "nul ". The column refuses such text, and the DataError arrives without a QueueFailure
  // around it.
  EXPECT_THROW(queue->queue_item({{"text", std::string("nul \0 inside", 12)}}), db::DataError);
  // The first item is still held and the refused one was never stored, so nothing is waiting.
  EXPECT_EQ(queue->get_count(), 0);
}

}  // namespace
}  // namespace tessik
