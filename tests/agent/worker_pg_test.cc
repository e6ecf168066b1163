// The worker over the PostgreSQL back ends: the database branch of
// requeue_jobs (cancelled jobspecs dropped, the jobspec store from
// VELTO_WF_STORE or the settings) and a lost database connection ridden out.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/executor/config.h"
#include "agent/executor/worker/worker.h"
#include "agent/util/dqueue/database_delay_queue.h"
#include "agent/util/job_status.h"
#include "foundation/config/file_config.h"
#include "support/test_database.h"
#include "support/test_support.h"
#include "workflow/datasource/aqueue/database_queue.h"
#include "workflow/datasource/db/tables.h"
#include "workflow/datasource/store/database_store.h"
#include "workflow/queue_log_capture.h"

namespace velto {
namespace {

using bedrune::Json;
using testing_support::TestSchema;
using namespace std::chrono_literals;

// Runs a Worker against a PostgreSQL job store, work queue and delay queue that share one test
// schema, with ops that finish at once. The fixture creates the tables and installs a
// configuration; the worker itself is built on the first call of worker(). Tests put job records
// in the store and due ids in the delay queue, run requeue_jobs or iterate, then read the queues,
// the records and the captured log. The raw queue pointers refer to objects the worker owns, so
// worker() has to be called before they are used.
class NoPackages : public AbstractPackageManager {
 public:
  std::optional<std::string> get_package_version(const std::string&) override { return {}; }
  void reset() override {}
  std::optional<std::string> install(const std::string&) override { return {}; }
};

// An op runner whose every op answers "done".
class DoneRunner : public AbstractOpRunner {
 public:
  DoneRunner() : AbstractOpRunner(std::make_shared<NoPackages>()) {}
  void pre_run_hook() override {}
  void recreate_ops_env() override {}
  // The false marks a plain result rather than a tuple that could ask for a retry, so one run
  // completes the job.
  OpResult run_op(const OpSpec&) override { return OpResult{"done", false}; }
};

// The work queue, with a hook that runs before an item is queued.
class HookedQueue : public tessik::PostgresQueue {
 public:
  using PostgresQueue::PostgresQueue;
  std::function<void()> before_queue_item;
  std::string queue_item(const Json& item) override {
    // The exchange empties the member before the hook is called, so a hook fires for one item and
    // later items go straight to the base class.
    if (before_queue_item) std::exchange(before_queue_item, nullptr)();
    return PostgresQueue::queue_item(item);
  }
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  // Kept as a pointer for the destructor, so the name must outlive the object; the tests pass
  // string literals.
  const char* name_;
};

// A worker "w1" on the database store, queue and delay queue of one schema.
class PostgresWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DATABASE();
    schema_ = std::make_unique<TestSchema>("worker");
    tessik::db::create_store_tables(schema_->url());
    tessik::db::queue_class("jobs_queue").create(schema_->url());
    tessik::db::delayqueue_class("jobs_delayqueue").create(schema_->url());
    // A name of its own marks the delay queue's connection, so a test can terminate that one and
    // leave the store's and the work queue's connections up.
    delay_application_ = testing_support::unique_name("delay");
    configure("");
  }
  void TearDown() override {
    // The worker is destroyed while its configuration is still installed and its schema object
    // still exists.
    worker_.reset();
    set_config(nullptr);
  }

  // Rewrites the whole file and replaces the global configuration. The settings are appended
  // inside the [config-default] section, so they must be complete lines of their own.
  void configure(const std::string& settings) {
    testing_support::write_file(
        dir_.sub("config.ini"),
        "[config-default]\nno_job_sleep_seconds = 0\nstore.name = jobs\n" + settings);
    // Hides the environment of the test process from the defaults, so they do not vary with the
    // machine.
    const auto no_env = [](const std::string&) -> std::optional<std::string> { return {}; };
    set_config(std::make_unique<bedrune::FileConfig>(
        CONFIG_PREFIX, dir_.sub("config.ini"),
        std::make_shared<const Json>(build_config_defaults(false, dir_.path(), no_env))));
  }

  // Builds the worker once and then returns the same one until worker_.reset(). A test that needs
  // a worker made under new settings has to reset it and call configure() first.
  Worker& worker() {
    if (!worker_) {
      auto queue = std::make_unique<HookedQueue>("jobs", 60s, schema_->url());
      // Taken before the move hands ownership to the worker; it is valid until the worker is
      // reset, and the next call of worker() sets it again. The same goes for delay_.
      queue_ = queue.get();
      auto delay = std::make_unique<PostgresDelayQueue>(
          "jobs", schema_->url_with("application_name=" + delay_application_));
      delay_ = delay.get();
      worker_ = std::make_unique<Worker>(
          "w1",
          std::make_unique<JobStore>(
              std::make_unique<tessik::PostgresStore>("jobs", schema_->url())),
          std::move(queue), false, Worker::Parts{std::move(delay), std::make_unique<DoneRunner>()});
    }
    return *worker_;
  }

  // A job record waiting for its retry, with a jobspec in `status` (none
  // when null).
  std::string delayed_job(const Json& status) {
    Json job = {{"request", {{"package", "p"}, {"class", "m.C"}, {"method", "go"}}},
                {"status", JobStatus::QUEUED}};
    if (!status.is_null()) {
      Json spec = {{"inputs", Json::array()},
                   {"outputs", Json::array()},
                   {"command", "run"},
                   {"queues", Json::array()},
                   {"status", status},
                   {"reason", ""},
                   {"metadata", Json::array()},
                   {"lease_timeout", 300},
                   {"lease_guid", nullptr},
                   {"lease_expiry_time", nullptr},
                   {"status_change_times", Json::array()},
                   {"version", "1.0.0"}};
      // The jobspec goes into the store that holds the job records. The worker looks it up through
      // VELTO_WF_STORE or the settings, so the tests point those at this same schema.
      job["jobspec_id"] = worker().store().store().create_new_jobspec_from_data(std::nullopt, spec);
    }
    // Also makes sure the worker exists, and with it delay_, when there was no jobspec to store.
    const std::string id = worker().store().add(job);
    // A delay of 0 makes the entry due at once, so the next requeue_jobs call takes it up without
    // waiting.
    delay_->enqueue(id, 0);
    return id;
  }
  // Being a set, this shows which jobs are queued but not how often each one is.
  std::set<std::string> queued_jobs() {
    std::set<std::string> ids;
    for (const Json& item : queue_->get_all_items()) ids.insert(item["item"]["job_id"]);
    return ids;
  }

  // Members are destroyed in reverse order, so a worker still alive would go before the schema and
  // the directory it uses.
  testing_support::TempDir dir_;
  std::unique_ptr<TestSchema> schema_;
  std::string delay_application_;
  std::unique_ptr<Worker> worker_;
  HookedQueue* queue_ = nullptr;
  PostgresDelayQueue* delay_ = nullptr;
};

TEST_F(PostgresWorkerTest, RequeueDropsJobsWhoseJobspecWasCancelled) {
  const std::optional<testing_support::UrlParts> parts =
      testing_support::url_parts(testing_support::test_db_url());
  struct Case {
    const char* how;
    bool from_env;
  };
  for (const Case& c : {Case{"VELTO_WF_STORE", true}, Case{"settings", false}}) {
    if (!c.from_env && !parts) {
      ADD_FAILURE() << "cannot take the test URL apart: " << testing_support::test_db_url();
      continue;
    }
    // Makes the next worker() call build a worker under the settings of this case; the schema and
    // its rows carry over.
    worker_.reset();
    configure(c.from_env ? ""
                         : "store.type = PostgresStore\nstore.server = " + parts->host +
                               "\nstore.port = " + parts->port + "\nstore.database = " +
                               parts->database + "\nstore.username = " + parts->user +
                               "\nstore.schema = " + schema_->name() + "\n");
    ScopedEnv wf_store(
        "VELTO_WF_STORE",
        c.from_env ? "postgres://" + schema_->url().substr(schema_->url().find("://") + 3) : "");
    const std::string cancelled = delayed_job(Json::array({"queued", "running", "cancelled"}));
    const std::string running = delayed_job(Json::array({"queued", "running"}));
    const std::string no_jobspec = delayed_job(nullptr);
    testing_support::LogCapture log("velto.executor.worker.worker");

    worker().requeue_jobs();
    EXPECT_EQ(queued_jobs(), (std::set<std::string>{running, no_jobspec})) << c.how;
    // Empty although two of the three jobs were queued: the cancelled job's entry is removed as
    // well, not left for a later pass.
    EXPECT_TRUE(delay_->is_empty()) << c.how;
    std::set<std::string> requeued;
    for (const std::string& message : log.messages(bedrune::log::INFO)) {
      // "Requeueing job " is 15 characters long, so the rest of the message is the job id.
      if (message.starts_with("Requeueing job ")) requeued.insert(message.substr(15));
    }
    EXPECT_EQ(requeued, (std::set<std::string>{running, no_jobspec})) << c.how;
    // Both cases share the schema's work queue; items left here would show up in the next case's
    // queued_jobs().
    for (const Json& item : queue_->get_all_items()) queue_->delete_item(item["guid"]);
  }
}

// A lookup that fails never ends the worker or loses the retry: a missing
// record or jobspec re-queues the job with a WARNING; a jobspec store that
// cannot be reached keeps the entry for a later iteration.
TEST_F(PostgresWorkerTest, RequeueLookupsThatFailNeitherKillNorLose) {
  ScopedEnv wf_store("VELTO_WF_STORE",
                     "postgres://" + schema_->url().substr(schema_->url().find("://") + 3));
  // Called just to build the worker, since delay_ is null until then.
  worker();
  delay_->enqueue("no-such-record", 0);
  // This record exists but names a jobspec that does not, while the entry above has no record at
  // all.
  Json orphan = {{"request", {{"package", "p"}, {"class", "m.C"}, {"method", "go"}}},
                 {"status", JobStatus::QUEUED},
                 {"jobspec_id", "no-such-jobspec"}};
  const std::string orphan_id = worker().store().add(orphan);
  delay_->enqueue(orphan_id, 0);
  testing_support::LogCapture log("velto.executor.worker.worker");
  worker().requeue_jobs();
  EXPECT_EQ(queued_jobs(), (std::set<std::string>{"no-such-record", orphan_id}));
  EXPECT_EQ(log.messages(bedrune::log::WARNING).size(), 2u);
  EXPECT_TRUE(delay_->is_empty());
  // Clears the queue so that the emptiness check below concerns the waiting job alone.
  for (const Json& item : queue_->get_all_items()) queue_->delete_item(item["guid"]);

  const std::string waiting = delayed_job(Json::array({"queued", "running"}));
  {
    // Only the jobspec lookup is sent to the unreachable server; the worker's own store and queues
    // were given their URLs when it was built.
    ScopedEnv unreachable("VELTO_WF_STORE", "postgres://postgres@127.0.0.1:1/nowhere");
    worker().requeue_jobs();
    EXPECT_TRUE(queued_jobs().empty());
    EXPECT_FALSE(delay_->is_empty());
    const auto errors = log.messages(bedrune::log::ERROR);
    // The capture has been on since before the first pass, so a single error also shows that the
    // missing record and jobspec logged none.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Requeueing job " + waiting + " postponed")) << errors[0];
  }
  // The end of the inner ScopedEnv unset the variable instead of restoring the outer value, so it
  // has to be set again.
  ScopedEnv reachable("VELTO_WF_STORE",
                      "postgres://" + schema_->url().substr(schema_->url().find("://") + 3));
  worker().requeue_jobs();
  EXPECT_EQ(queued_jobs(), std::set<std::string>{waiting});
  EXPECT_TRUE(delay_->is_empty());
}

// The delay queue loses its connection while the worker re-queues a job:
// the iteration logs the connection error and ends, the entry stays, and
// the next iteration re-queues the job and runs it.
TEST_F(PostgresWorkerTest, LostConnectionIsLoggedAndRiddenOut) {
  ScopedEnv wf_store("VELTO_WF_STORE",
                     "postgres://" + schema_->url().substr(schema_->url().find("://") + 3));
  // Has to come before the hook is set, because it builds the worker and thereby sets queue_.
  const std::string id = delayed_job(nullptr);
  // Fires after the worker has found the due entry and before the job is added to the work queue,
  // so the delay queue finds its connection gone when it is used next.
  queue_->before_queue_item = [&] {
    EXPECT_EQ(testing_support::terminate_backends(delay_application_), 1);
  };
  testing_support::LogCapture log("velto.executor.worker.worker");

  EXPECT_FALSE(worker().iterate());
  const std::vector<std::string> errors = log.messages(bedrune::log::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(
      errors[0].starts_with("A DB connection error occurred!! Exception: Failed to "
                            "acquire item for DelayQueue(postgres)/jobs ("))
      << errors[0];
  EXPECT_FALSE(delay_->is_empty());

  EXPECT_TRUE(worker().iterate());
  EXPECT_EQ(worker().store().get(id)["status"], JobStatus::COMPLETE);
  EXPECT_TRUE(delay_->is_empty());
  // The capture covers both iterations, so a count still at 1 means the second one logged no
  // error.
  EXPECT_EQ(log.messages(bedrune::log::ERROR).size(), 1u);
}

}  // namespace
}  // namespace velto
