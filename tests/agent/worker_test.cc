// The run loop over in-memory queues and stores, a file delay queue with a
// clock of the test's own, and an op runner whose runs the test scripts.
#include "agent/executor/worker/worker.h"

#include <fcntl.h>
#include <fmt/printf.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#ifdef VELTO_WITH_DATABASE
#include <pqxx/except>
#endif

#include "agent/executor/config.h"
#include "agent/executor/worker/op_errors.h"
#include "agent/log/log_context.h"
#include "agent/util/dqueue/file_delay_queue.h"
#include "foundation/config/file_config.h"
#include "foundation/fileutils/syscalls.h"
#include "foundation/log/logger.h"
#include "foundation/uuid.h"
#include "support/test_support.h"
#include "workflow/datasource/aqueue/filesystem_queue.h"
#include "workflow/datasource/aqueue/in_memory_queue.h"
#include "workflow/datasource/store/filesystem_store.h"
#include "workflow/datasource/store/in_memory_store.h"
#include "workflow/jobspec/jobspec.h"

namespace velto {
namespace {

using bedrune::Json;
using testing_support::TempDir;

// What the scripted runner does for each run: returns a result or throws.
using Step = std::function<OpResult(const OpSpec&)>;

class NullPackageManager : public AbstractPackageManager {
 public:
  std::optional<std::string> get_package_version(const std::string&) override { return {}; }
  void reset() override {}
  std::optional<std::string> install(const std::string&) override { return {}; }
};

// How the runner of the step in progress waits for its child process.
const ChildWatch* g_child_watch = nullptr;

class ScriptedRunner : public AbstractOpRunner {
 public:
  explicit ScriptedRunner(std::shared_ptr<Step> step)
      : AbstractOpRunner(std::make_shared<NullPackageManager>()), step_(std::move(step)) {}
  void pre_run_hook() override {}
  void recreate_ops_env() override {}
  OpResult run_op(const OpSpec& spec) override {
    g_child_watch = &child_watch();
    return (*step_)(spec);
  }

 private:
  std::shared_ptr<Step> step_;
};

// Records what the "velto" loggers write, with the log context applied.
class ContextLog {
 public:
  struct Line {
    int level;
    std::string message;
    Json extra;
  };

  ContextLog() : logger_(bedrune::log::getLogger("velto")), handler_(std::make_shared<Sink>()) {
    handler_->addFilter(std::make_shared<LogContextFilter>());
    logger_.setLevel(bedrune::log::DEBUG);
    logger_.addHandler(handler_);
  }
  ~ContextLog() {
    logger_.removeHandler(handler_);
    logger_.setLevel(bedrune::log::NOTSET);
  }

  std::vector<Line> lines() const {
    std::lock_guard lock(handler_->mutex);
    return handler_->lines;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const Line& line : lines()) out.push_back(line.message);
    return out;
  }
  // The messages of the lines at `level`.
  std::vector<std::string> messages(int level) const {
    std::vector<std::string> out;
    for (const Line& line : lines()) {
      if (line.level == level) out.push_back(line.message);
    }
    return out;
  }
  // The first line with `message`.
  std::optional<Line> find(const std::string& message) const {
    for (const Line& line : lines()) {
      if (line.message == message) return line;
    }
    return std::nullopt;
  }

 private:
  struct Sink : bedrune::log::Handler {
    mutable std::mutex mutex;
    std::vector<Line> lines;
    void emit(const bedrune::log::LogRecord& record) override {
      std::lock_guard lock(mutex);
      lines.push_back({record.levelno, record.message, record.extra});
    }
  };
  bedrune::log::Logger& logger_;
  std::shared_ptr<Sink> handler_;
};

// One worker "w1" with its settings, job store, work queue and delay queue.
class Harness {
 public:
  using StoreMaker = std::function<std::unique_ptr<tessik::Store>(const std::string&)>;
  using QueueMaker = std::function<std::unique_ptr<tessik::Queue>(const std::string&)>;

  explicit Harness(const std::string& settings = "", StoreMaker make_store = nullptr,
                   QueueMaker make_queue = nullptr)
      : name_("worker-test-" + bedrune::uuid1_hex()), step_(std::make_shared<Step>()) {
    testing_support::write_file(dir_.sub("config.ini"),
                                "[config-default]\nstore.path = " + dir_.path() +
                                    "\nservice_user = " + user() + "\nservice_group = " + group() +
                                    "\n" + settings);
    const auto no_env = [](const std::string&) -> std::optional<std::string> { return {}; };
    set_config(std::make_unique<bedrune::FileConfig>(
        CONFIG_PREFIX, dir_.sub("config.ini"),
        std::make_shared<const Json>(build_config_defaults(false, dir_.path(), no_env))));

    std::unique_ptr<tessik::Store> store =
        make_store ? make_store(name_) : std::make_unique<tessik::InMemoryStore>(name_);
    store_ = store.get();
    std::unique_ptr<tessik::Queue> queue =
        make_queue ? make_queue(name_)
                   : std::make_unique<tessik::InMemoryQueue>(name_, std::chrono::seconds(60));
    queue_ = queue.get();
    auto delay = std::make_unique<FileDelayQueue>("w1", dir_.path(), [this] { return now_; });
    delay_ = delay.get();
    worker_ = std::make_unique<Worker>(
        "w1", std::make_unique<JobStore>(std::move(store)), std::move(queue), false,
        Worker::Parts{std::move(delay), std::make_unique<ScriptedRunner>(step_)});
  }
  ~Harness() { set_config(nullptr); }

  static std::string user() { return getpwuid(getuid())->pw_name; }
  static std::string group() { return getgrgid(getgid())->gr_name; }

  Worker& worker() { return *worker_; }
  tessik::Store& store() { return *store_; }
  tessik::Queue& queue() { return *queue_; }
  void script(Step step) { *step_ = std::move(step); }
  void advance(double seconds) { now_ += seconds; }

  // A record written as the API process writes it, and its queue item.
  std::string submit(Json extra = Json::object()) {
    Json job = {{"request", {{"package", "p"}, {"class", "m.C"}, {"method", "go"}}}};
    job.update(extra);
    const std::string id = worker_->store().add(job);
    queue_->queue_item(Json{{"job_id", id}});
    return id;
  }
  Json record(const std::string& id) { return worker_->store().get(id); }
  // The delay-queue entry files.
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.sub("delayqueue/w1"))) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string name_;
  std::shared_ptr<Step> step_;
  double now_ = 1000;
  tessik::Store* store_ = nullptr;
  tessik::Queue* queue_ = nullptr;
  FileDelayQueue* delay_ = nullptr;
  std::unique_ptr<Worker> worker_;
};

Step returns(Json value, bool is_tuple = false) {
  return [value, is_tuple](const OpSpec&) { return OpResult{value, is_tuple}; };
}
Step tuple(Json list) { return returns(std::move(list), true); }

// A step whose op runs for `duration`, its runner waiting as for a child
// process (calling the wait callback every tick) and calling `meanwhile`
// after each tick; then `then`.
Step runs_for(std::chrono::milliseconds duration, std::function<void()> meanwhile, Step then) {
  return [=](const OpSpec& spec) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(g_child_watch->tick_interval);
      if (g_child_watch->on_tick) g_child_watch->on_tick();
      meanwhile();
    }
    return then(spec);
  };
}

TEST(Worker, OutcomeOfEachRun) {
  const Json c = {{"c", 1}};
  struct Case {
    const char* name;
    Step step;
    const char* status;
    Json result;
    std::vector<std::string> entries;  // with "%s" for the job id
  };
  const std::vector<Case> cases = {
      {"retry in 30", tuple({false, c, 30}), "QUEUED", c, {"requeue_%s_30_ext"}},
      {"retry at once", tuple({false, c, 0}), "QUEUED", c, {"requeue_%s_5_ext"}},
      {"retry in 2.5", tuple({false, c, 2.5}), "QUEUED", c, {"requeue_%s_2.5_ext"}},
      {"no retry", tuple({false, c}), "MISFORTUNE", c, {}},
      {"null retry", tuple({false, c, nullptr}), "MISFORTUNE", c, {}},
      {"one is true", tuple({1, c}), "COMPLETE", c, {}},
      {"empty list", tuple(Json::array()), "COMPLETE", nullptr, {}},
      {"plain false", returns(false), "COMPLETE", false, {}},
      {"plain list", returns({false, c, 30}), "COMPLETE", Json({false, c, 30}), {}},
      {"error result",
       [c](const OpSpec& spec) -> OpResult { throw OpExecutionError(spec, 0, c); },
       "BOTCHED",
       {{"error", c}},
       {}},
      {"cannot load",
       [](const OpSpec& spec) -> OpResult { throw OpInvocationError(spec, 42, "no package"); },
       "BOTCHED",
       {{"error", "no package"}},
       {}},
      {"not JSON",
       [](const OpSpec&) -> OpResult { throw bedrune::ValueError("Expecting value"); },
       "BOTCHED",
       {{"error", "Expecting value"}},
       {}},
      {"delay not a number",
       tuple({false, c, "soon"}),
       "BOTCHED",
       Json{{"error", R"(Invalid result list: [false,{"c":1},"soon"])"}},
       {}},
      {"four elements",
       tuple({false, c, 1, 2}),
       "BOTCHED",
       Json{{"error", R"(Invalid result list: [false,{"c":1},1,2])"}},
       {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Harness h;
    ContextLog log;
    h.script(test.step);
    const std::string id = h.submit();
    EXPECT_TRUE(h.worker().iterate());
    const Json job = h.record(id);
    EXPECT_EQ(job["status"], test.status);
    EXPECT_EQ(job["result"], test.result);
    std::vector<std::string> expected;
    for (const std::string& e : test.entries) expected.push_back(fmt::sprintf(e, id));
    EXPECT_EQ(h.entries(), expected);
    EXPECT_EQ(h.queue().get_count(), 0);
    EXPECT_FALSE(h.worker().iterate());
  }
}

// A retry comes back when its delay has passed, and the op gets the stored
// result as its intermediate result.
TEST(Worker, RetryRunsAgainWithTheIntermediateResult) {
  Harness h;
  ContextLog log;
  h.script([](const OpSpec& spec) {
    if (spec.kwargs.contains("intermediate_result")) {
      return OpResult{{{"done", spec.kwargs["intermediate_result"]}}, false};
    }
    return OpResult{{false, {{"step", 1}}, 0}, true};
  });
  const std::string id =
      h.submit({{"request",
                 {{"package", "p"}, {"class", "m.C"}, {"method", "go"}, {"kwargs", {{"n", 2}}}}}});
  EXPECT_TRUE(h.worker().iterate());
  EXPECT_EQ(h.record(id)["status"], "QUEUED");
  h.advance(4.9);
  EXPECT_FALSE(h.worker().iterate());
  h.advance(0.2);
  EXPECT_TRUE(h.worker().iterate());
  const Json job = h.record(id);
  EXPECT_EQ(job["status"], "COMPLETE");
  EXPECT_EQ(job["result"], Json({{"done", {{"step", 1}}}}));
  EXPECT_EQ(job["request"]["kwargs"], Json({{"n", 2}, {"intermediate_result", {{"step", 1}}}}));
  EXPECT_TRUE(h.entries().empty());
  EXPECT_TRUE(log.find("Requeueing job " + id));
}

TEST(Worker, MissingRecordIsLoggedAndTheLoopGoesOn) {
  Harness h;
  ContextLog log;
  h.script(returns("ok"));
  h.queue().queue_item(Json{{"job_id", "gone"}});
  const std::string id = h.submit({{"workflow_id", "wf"}});
  EXPECT_FALSE(h.worker().iterate());
  const std::optional<ContextLog::Line> failed = log.find("Run op terminating due to exception");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, bedrune::log::ERROR);
  EXPECT_EQ(failed->extra["data"], Json({{"executor_job_id", "gone"}}));
  const auto warnings = log.messages(bedrune::log::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("could not be handled (failed delivery 1 of 5)"), std::string::npos)
      << warnings[0];
  // The item stays taken; the next item is handled.
  EXPECT_EQ(h.queue().get_count(), 1);
  EXPECT_TRUE(h.worker().iterate());
  EXPECT_EQ(h.record(id)["status"], "COMPLETE");
  EXPECT_EQ(h.queue().get_count(), 0);
}

// Items that no run can handle come back until their failed deliveries
// reach queue.max_deliveries, then they are set aside with the reason; the
// good job behind them runs.
TEST(Worker, PoisonItemsAreDeliveredAgainThenSetAside) {
  Harness h("queue.max_deliveries = 2\n");
  ContextLog log;
  h.script(returns("ok"));
  const std::string no_job = h.queue().queue_item(Json{{"job", "x"}});
  const std::string missing = h.queue().queue_item(Json{{"job_id", "gone"}});
  const std::string empty = h.queue().queue_item(Json{{"job_id", ""}});
  const std::string good = h.submit();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(h.worker().iterate());
  EXPECT_EQ(h.worker().dead_letters().count(), 0);
  EXPECT_TRUE(h.worker().iterate());
  EXPECT_EQ(h.record(good)["status"], "COMPLETE");
  for (const std::string& guid : {no_job, missing, empty}) h.queue().reset_visibility_timeout(guid);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(h.worker().iterate());
  EXPECT_EQ(h.queue().get_count(), 0);
  EXPECT_FALSE(h.queue().get_next_item());
  const std::vector<DeadLetter> letters = h.worker().dead_letters().list();
  ASSERT_EQ(letters.size(), 3u);
  std::map<std::string, DeadLetter> by_guid;
  for (const DeadLetter& letter : letters) by_guid.emplace(letter.guid, letter);
  EXPECT_EQ(by_guid.at(no_job).job_id, std::nullopt);
  EXPECT_NE(by_guid.at(no_job).reason.find("names no job"), std::string::npos);
  EXPECT_EQ(by_guid.at(missing).job_id, "gone");
  EXPECT_EQ(by_guid.at(empty).job_id, std::nullopt);
  for (const DeadLetter& letter : letters) EXPECT_EQ(letter.deliveries, 2);
  EXPECT_EQ(log.messages(bedrune::log::ERROR).size(), 2u + 3u)  // two runs, three set aside
      << testing::PrintToString(log.messages(bedrune::log::ERROR));

  // Put back, a letter is an item like any other; once its record exists
  // it runs.
  Json job = {{"id", "gone"}, {"request", {{"package", "p"}, {"class", "m.C"}, {"method", "go"}}}};
  h.store().set_raw_data_by_guid("gone", JobStore::encode(job), true);
  EXPECT_TRUE(h.worker().dead_letters().requeue(missing));
  EXPECT_FALSE(h.worker().dead_letters().requeue(missing));
  EXPECT_TRUE(h.worker().iterate());
  EXPECT_EQ(h.record("gone")["status"], "COMPLETE");
  EXPECT_TRUE(h.worker().dead_letters().purge(no_job));
  EXPECT_EQ(h.worker().dead_letters().count(), 1);
}

// A record that lacks a field the run needs, holds one of the wrong kind or
// whose op asks for a retry after a delay that is not a number is BOTCHED
// at once, with an error that names what is wrong.
TEST(Worker, MalformedRecordsAreBotchedAtOnce) {
  const Json request = {{"package", "p"}, {"class", "m.C"}, {"method", "go"}};
  struct Case {
    const char* name;
    Json record;  // without "id": the harness gives it one
    Step step;
    const char* error_names;
    const char* logged;
  };
  Json no_package = request;
  no_package.erase("package");
  Json bad_args = request;
  bad_args["args"] = "x";
  Json no_dot = request;
  no_dot["class"] = "C";
  const char* malformed = "Job record is malformed";
  const std::vector<Case> cases = {
      {"no request", Json::object(), returns("ok"), "request", malformed},
      {"no package", {{"request", no_package}}, returns("ok"), "package", malformed},
      {"args not a list", {{"request", bad_args}}, returns("ok"), "arguments", malformed},
      {"class path without a dot", {{"request", no_dot}}, returns("ok"), "dotted path", malformed},
      {"infinite delay",
       {{"request", request}},
       tuple({false, nullptr, std::numeric_limits<double>::infinity()}),
       "Invalid result list", "Op returned an invalid result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ContextLog log;
    h.script(c.step);
    Json job = c.record;
    const std::string id = h.worker().store().add(job);
    h.queue().queue_item(Json{{"job_id", id}});
    EXPECT_TRUE(h.worker().iterate());
    const Json stored = h.record(id);
    EXPECT_EQ(stored["status"], "BOTCHED");
    EXPECT_NE(stored["result"]["error"].get<std::string>().find(c.error_names), std::string::npos)
        << stored["result"];
    EXPECT_EQ(h.queue().get_count(), 0);
    EXPECT_FALSE(h.queue().get_next_item());
    const std::vector<std::string> messages = log.messages(bedrune::log::ERROR);
    EXPECT_NE(std::find(messages.begin(), messages.end(), c.logged), messages.end());
  }
  // A record whose "id" is not its own is botched under its own id, and
  // the record it named is left alone.
  Harness h;
  h.script(returns("ok"));
  const std::string other = h.submit();
  ASSERT_TRUE(h.worker().iterate());
  Json stray = {{"id", other}, {"request", request}};
  h.store().set_raw_data_by_guid("stray", JobStore::encode(stray), true);
  h.queue().queue_item(Json{{"job_id", "stray"}});
  EXPECT_TRUE(h.worker().iterate());
  EXPECT_EQ(h.record("stray")["status"], "BOTCHED");
  EXPECT_EQ(h.record("stray")["id"], "stray");
  EXPECT_EQ(h.record(other)["status"], "COMPLETE");

  // A retry the delay queue cannot name is botched rather than run again.
  Json slashed = {{"id", "a/b"}, {"request", request}};
  h.store().set_raw_data_by_guid("a/b", JobStore::encode(slashed), true);
  h.queue().queue_item(Json{{"job_id", "a/b"}});
  h.script(tuple({false, nullptr, 1}));
  EXPECT_TRUE(h.worker().iterate());
  EXPECT_EQ(h.record("a/b")["status"], "BOTCHED");
  EXPECT_TRUE(h.worker().requeue_queue().is_empty());
}

// Lines logged while a job runs carry its ids; a record without workflow
// and jobspec ids logs them as null.
TEST(Worker, JobLinesCarryTheJobIds) {
  Harness h;
  ContextLog log;
  h.script([](const OpSpec& spec) -> OpResult {
    bedrune::log::getLogger("velto.test.op").info("running");
    throw OpExecutionError(spec, 0, "boom");
  });
  const std::string with_ids = h.submit({{"workflow_id", "wf"}, {"jobspec_id", "js"}});
  EXPECT_TRUE(h.worker().iterate());
  EXPECT_EQ(log.find("running")->extra["data"],
            Json({{"executor_job_id", with_ids}, {"workflow_id", "wf"}, {"jobspec_id", "js"}}));
  const std::optional<ContextLog::Line> op_failed = log.find("Op threw an exception");
  ASSERT_TRUE(op_failed);
  EXPECT_EQ(op_failed->level, bedrune::log::ERROR);

  const std::string without = h.submit();
  h.script([](const OpSpec&) {
    bedrune::log::getLogger("velto.test.op").info("bare");
    return OpResult{1, false};
  });
  EXPECT_TRUE(h.worker().iterate());
  EXPECT_EQ(
      log.find("bare")->extra["data"],
      Json({{"executor_job_id", without}, {"workflow_id", nullptr}, {"jobspec_id", nullptr}}));
  EXPECT_TRUE(current_log_context().empty());
}

TEST(Worker, UnserializableResultIsStoredAsTextAndBotched) {
  Harness h;
  ContextLog log;
  h.script(returns(std::string("caf\xc3\xa9 \xff!")));
  const std::string id = h.submit();
  EXPECT_TRUE(h.worker().iterate());
  const Json job = h.record(id);
  EXPECT_EQ(job["status"], "BOTCHED");
  EXPECT_EQ(job["result"], "caf\xc3\xa9 \xef\xbf\xbd!");
  const std::optional<ContextLog::Line> line =
      log.find("Unserializable result: caf\xc3\xa9 \xef\xbf\xbd!, intended job status: COMPLETE");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, bedrune::log::ERROR);

  // update_job on its own, with a map that holds such a text.
  Json direct = h.record(id);
  h.worker().update_job(direct, {{"k", std::string("\xc3")}}, "MISFORTUNE");
  EXPECT_EQ(h.record(id)["result"], "{\"k\":\"\xef\xbf\xbd\"}");
  EXPECT_EQ(h.record(id)["status"], "BOTCHED");
}

TEST(Worker, ErrorsOutsideTheHandledKindsEndTheLoop) {
  Harness h;
  ContextLog log;
  h.script([](const OpSpec&) -> OpResult {
    throw bedrune::os_error("cannot start /no/runner", ENOENT);
  });
  const std::string id = h.submit();
  EXPECT_THROW(h.worker().run(), bedrune::IOError);
  const std::vector<std::string> messages = log.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Run op terminating due to exception"), 1);
  EXPECT_EQ(messages.back(), "Worker terminating due to exception");
  EXPECT_EQ(h.record(id).value("status", ""), "");
}

// A signal while a job runs: the job is recorded and its item deleted, then
// the loop ends and says why.
TEST(Worker, SignalDuringAJobEndsTheLoopAfterIt) {
  Harness h;
  ContextLog log;
  h.script([](const OpSpec&) {
    std::raise(SIGTERM);
    return OpResult{"finished", false};
  });
  const std::string first = h.submit();
  const std::string second = h.submit();
  h.worker().run();
  EXPECT_EQ(h.record(first)["status"], "COMPLETE");
  EXPECT_EQ(h.record(second).value("status", ""), "");
  EXPECT_EQ(h.queue().get_count(), 1);
  EXPECT_EQ(log.messages().back(), "Stopping ASAP (signal 15)");
}

// With a database job store a due job whose jobspec was cancelled is
// dropped; the jobspecs are read from the store of the settings or of
// VELTO_WF_STORE.
TEST(Worker, CancelledJobspecsAreDroppedOnADatabaseStore) {
  struct DatabaseLikeStore : tessik::InMemoryStore {
    using InMemoryStore::InMemoryStore;
    std::string_view store_type() const override { return "postgres"; }
  };
  for (const bool database : {true, false}) {
    SCOPED_TRACE(database ? "database store" : "in-memory store");
    Harness h("", [database](const std::string& name) -> std::unique_ptr<tessik::Store> {
      if (database) return std::make_unique<DatabaseLikeStore>(name);
      return std::make_unique<tessik::InMemoryStore>(name);
    });
    // The jobspecs live in the file store the settings name.
    tessik::LinuxExt4Store jobspecs("", h.dir().path(), true);
    tessik::JobSpec cancelled(&jobspecs, Json::array(), Json::array(), "x");
    cancelled.save();
    cancelled.set_status("cancelled");
    tessik::JobSpec running(&jobspecs, Json::array(), Json::array(), "y");
    running.save();
    running.set_status("running");

    h.script(tuple({false, nullptr, 1}));
    const std::string dropped = h.submit({{"jobspec_id", cancelled.guid()}});
    const std::string kept = h.submit({{"jobspec_id", running.guid()}});
    const std::string plain = h.submit();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(h.worker().iterate());
    h.advance(1);
    h.worker().requeue_jobs();
    std::vector<std::string> requeued;
    for (const Json& item : h.queue().get_all_items()) requeued.push_back(item["item"]["job_id"]);
    std::vector<std::string> expected{kept, plain};
    if (!database) expected.insert(expected.begin(), dropped);
    std::sort(requeued.begin(), requeued.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(requeued, expected);

    if (database) {
      h.script(tuple({false, nullptr, 1}));
      while (h.worker().iterate()) {
      }
      // A jobspec store that cannot be used keeps the retry waiting.
      setenv("VELTO_WF_STORE", "sqlite:///jobspecs", 1);
      h.advance(1);
      EXPECT_NO_THROW(h.worker().iterate());
      EXPECT_FALSE(h.worker().requeue_queue().is_empty());
      unsetenv("VELTO_WF_STORE");
    }
  }
}

// A queue whose next fetch fails with the error the test gives.
class FailingQueue : public tessik::InMemoryQueue {
 public:
  FailingQueue(const std::string& name, std::exception_ptr* failure)
      : InMemoryQueue(name, std::chrono::seconds(60)), failure_(failure) {}
  std::optional<Json> get_next_item() override {
    if (*failure_) std::rethrow_exception(std::exchange(*failure_, nullptr));
    return InMemoryQueue::get_next_item();
  }

 private:
  std::exception_ptr* failure_;
};

TEST(Worker, OnlyLostDatabaseConnectionsAreRiddenOut) {
  std::exception_ptr failure;
  Harness h("", nullptr, [&failure](const std::string& name) {
    return std::make_unique<FailingQueue>(name, &failure);
  });
  ContextLog log;
#ifdef VELTO_WITH_DATABASE
  failure = std::make_exception_ptr(tessik::QueueFailure(
      "Failed to acquire item",
      std::make_exception_ptr(pqxx::broken_connection("server closed the connection"))));
  EXPECT_FALSE(h.worker().iterate());
  const auto line = log.find("A DB connection error occurred!! Exception: Failed to acquire item");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, bedrune::log::ERROR);
#endif
  failure = std::make_exception_ptr(tessik::QueueFailure(
      "No such queue", std::make_exception_ptr(bedrune::os_error("/q", ENOENT))));
  EXPECT_THROW(h.worker().iterate(), tessik::QueueFailure);
  h.script(returns(1));
  const std::string id = h.submit();
  EXPECT_TRUE(h.worker().iterate());
  EXPECT_EQ(h.record(id)["status"], "COMPLETE");
}

// An op that runs several visibility timeouts keeps its item: the worker
// renews the hold from the wait for the runner, so another taker never gets
// it, and the item is deleted when the job ends.
TEST(Worker, LongOpKeepsItsItemOnEveryQueue) {
  constexpr auto kTimeout = std::chrono::milliseconds(600);
  TempDir queue_dir;
  struct Case {
    const char* name;
    Harness::QueueMaker make;
  };
  const std::vector<Case> cases = {
      {"in-memory",
       [&](const std::string& name) {
         return std::make_unique<tessik::InMemoryQueue>(name, kTimeout);
       }},
      {"file",
       [&](const std::string&) {
         return std::make_unique<tessik::LinuxExt4Queue>("q", kTimeout, queue_dir.path(), true);
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Harness h("", nullptr, test.make);
    const std::unique_ptr<tessik::Queue> other = test.make(h.queue().base_name());
    int stolen = 0;
    h.script(runs_for(
        3 * kTimeout, [&] { stolen += other->get_next_item().has_value(); }, returns("done")));
    const std::string id = h.submit();
    EXPECT_TRUE(h.worker().iterate());
    EXPECT_EQ(stolen, 0);
    EXPECT_EQ(h.record(id)["status"], "COMPLETE");
    EXPECT_EQ(other->get_count(), 0);
    EXPECT_EQ(other->get_next_item(), std::nullopt);
  }
}

// An item delivered again after its job's outcome was written (the worker
// stopped before deleting it) is removed without running the op; other
// statuses run.
TEST(Worker, FinalRecordIsAcknowledgedWithoutRunningTheOp) {
  for (const char* status : {"COMPLETE", "MISFORTUNE", "BOTCHED"}) {
    SCOPED_TRACE(status);
    Harness h;
    ContextLog log;
    int runs = 0;
    h.script([&](const OpSpec&) { return ++runs, OpResult{"again", false}; });
    const std::string id = h.submit({{"status", status}, {"result", {{"kept", true}}}});
    EXPECT_TRUE(h.worker().iterate());
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(h.record(id)["status"], status);
    EXPECT_EQ(h.record(id)["result"], (Json{{"kept", true}}));
    EXPECT_EQ(h.queue().get_count(), 0);
    EXPECT_FALSE(h.worker().iterate());
    EXPECT_TRUE(log.find(fmt::sprintf(
        "Job %s is already %s; its item is removed without running the op again", id, status)));
  }
  for (const Json& status : {Json("QUEUED"), Json("RUNNING"), Json(nullptr)}) {
    Harness h;
    h.script(returns("ran"));
    const std::string id = h.submit({{"status", status}});
    EXPECT_TRUE(h.worker().iterate());
    EXPECT_EQ(h.record(id)["result"], "ran") << status;
  }
}

// Faults of the record write, made by the file utilities' syscall table.
int g_failed_writes = 0;
int g_writes_to_fail = 0;
int g_write_errno = 0;
std::function<void()> g_on_failed_write;

ssize_t failing_write(int fd, const void* data, size_t size) {
  if (g_failed_writes < g_writes_to_fail) {
    ++g_failed_writes;
    if (g_on_failed_write) g_on_failed_write();
    errno = g_write_errno;
    return -1;
  }
  return ::write(fd, data, size);
}

// A record write that fails for lack of space is tried again, with an
// ERROR line per attempt, while the item stays held; the op runs once. A
// stop request ends the attempts, and a failure that waiting cannot lift
// is not retried.
TEST(Worker, RecordWriteWaitsOutAFullDisk) {
  constexpr auto kTimeout = std::chrono::milliseconds(600);
  Harness h(
      "",
      [](const std::string& name) {
        static TempDir dirs;
        std::filesystem::create_directories(dirs.sub(name));
        return std::make_unique<tessik::LinuxExt4Store>(name, dirs.sub(name));
      },
      [&](const std::string& name) {
        return std::make_unique<tessik::InMemoryQueue>(name, kTimeout);
      });
  const std::unique_ptr<tessik::Queue> other =
      std::make_unique<tessik::InMemoryQueue>(h.queue().base_name(), kTimeout);
  ContextLog log;
  int runs = 0, stolen = 0;
  h.script([&](const OpSpec&) { return ++runs, OpResult{"done", false}; });
  const std::string id = h.submit();
  {
    g_failed_writes = 0;
    g_writes_to_fail = 4;  // 0.1 + 0.2 + 0.4 + 0.8 s: longer than the timeout
    g_write_errno = ENOSPC;
    g_on_failed_write = [&] { stolen += other->get_next_item().has_value(); };
    bedrune::ScopedSyscalls full([](bedrune::FileSyscalls& s) { s.write = &failing_write; });
    EXPECT_TRUE(h.worker().iterate());
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(stolen, 0);
  EXPECT_EQ(h.record(id)["status"], "COMPLETE");
  EXPECT_EQ(other->get_count(), 0);
  std::vector<std::string> errors;
  for (const auto& line : log.lines()) {
    if (line.level == bedrune::log::ERROR) errors.push_back(line.message);
  }
  const std::string what = "Failed to write the record of job " + id;
  EXPECT_EQ(errors, (std::vector<std::string>{what + " (attempt 1), trying again in 0.1 s",
                                              what + " (attempt 2), trying again in 0.2 s",
                                              what + " (attempt 3), trying again in 0.4 s",
                                              what + " (attempt 4), trying again in 0.8 s"}));

  for (const auto& [errnum, stop] : {std::pair{ENOSPC, true}, std::pair{EACCES, false}}) {
    SCOPED_TRACE(errnum);
    runs = 0;
    const std::string next = h.submit();
    g_failed_writes = 0;
    g_writes_to_fail = 1000;
    g_write_errno = errnum;
    g_on_failed_write = [&, stop = stop] {
      if (stop) h.worker().stop();
    };
    bedrune::ScopedSyscalls failing([](bedrune::FileSyscalls& s) { s.write = &failing_write; });
    EXPECT_THROW(h.worker().iterate(), tessik::StorageFailure);
    EXPECT_EQ(g_failed_writes, 1);
    EXPECT_EQ(runs, 1);
  }
  g_on_failed_write = nullptr;
}

// What writers killed before their rename left in the queue and store
// directories is removed at start once older than the visibility timeout;
// a write in progress keeps its temporary file.
TEST(Worker, StaleTemporaryFilesAreRemovedAtStart) {
  TempDir dir;
  std::filesystem::create_directories(dir.sub("queue"));
  std::filesystem::create_directories(dir.sub("store"));
  const auto old_file = [](const std::string& path) {
    testing_support::write_file(path, "{\"job_id\":");
    const timespec times[2] = {{1000, 0}, {1000, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  };
  old_file(dir.sub("queue/tmpab_c0123"));
  old_file(dir.sub("store/tmp9zy8x7w_"));
  old_file(dir.sub("store/tmp_not_ours_x"));  // not a temporary file's name
  old_file(dir.sub("store/raw-x"));
  testing_support::write_file(dir.sub("queue/tmpinflight"), "{");  // just written
  Harness h(
      "",
      [&](const std::string& name) {
        return std::make_unique<tessik::LinuxExt4Store>(name, dir.path(), true);
      },
      [&](const std::string&) {
        return std::make_unique<tessik::LinuxExt4Queue>("q", std::chrono::seconds(2), dir.path(),
                                                        true);
      });
  std::set<std::string> left;
  for (const char* sub : {"queue", "store"}) {
    for (const auto& e : std::filesystem::directory_iterator(dir.sub(sub))) {
      left.insert(std::string(sub) + "/" + e.path().filename().string());
    }
  }
  EXPECT_EQ(left,
            (std::set<std::string>{"queue/tmpinflight", "store/tmp_not_ours_x", "store/raw-x"}));
}

}  // namespace
}  // namespace velto
