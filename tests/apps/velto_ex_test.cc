// velto-ex as a whole process: job records and queue files written the way
// the API process writes them, ops run by a test runner of our own.
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "apps/velto_ex_fixture.h"
#include "foundation/jsonutils.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using bedrune::Json;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

using testing_support::block;
using VeltoEx = testing_support::VeltoExFixture;

TEST_F(VeltoEx, RecordsEveryOutcomeAndRetriesUntilNoWorkIsLeft) {
  const std::string complete = submit("emit", Json(std::vector{block(R"({"a":1})")}).dump());
  const std::string misfortune =
      submit("emit", Json(std::vector{block(R"({"tuple":[false,{"why":"no"}]})")}).dump());
  const std::string raised = submit("emit", Json(std::vector{block(R"({"error":"boom"})")}).dump());
  const std::string unloadable = submit("emit", R"(["no package", 42])");
  const std::string retry_now = submit("retry", "[0]");
  const std::string retry_later = submit("retry", "[1]");

  auto worker = start({"--stop-when-empty", "--worker_id", "w9"});
  ASSERT_EQ(worker->wait(10s), 0) << worker->err();
  const std::string log = worker->err();

  EXPECT_EQ(
      record(complete),
      R"({"id":")" + complete +
          R"(","request":{"package":"ops>=1","class":"ops.Ops","method":"emit","args":["*|*BEGIN*|*{\"a\":1}*|*END*|*"],"kwargs":{}},"result":{"a":1},"status":"COMPLETE"})");
  EXPECT_EQ(status(misfortune), "MISFORTUNE");
  EXPECT_NE(record(misfortune).find(R"("result":{"why":"no"})"), std::string::npos);
  EXPECT_EQ(status(raised), "BOTCHED");
  EXPECT_NE(record(raised).find(R"("result":{"error":"boom"})"), std::string::npos);
  EXPECT_EQ(status(unloadable), "BOTCHED");
  EXPECT_NE(record(unloadable).find(R"("result":{"error":"no package"})"), std::string::npos);
  for (const std::string& id : {retry_now, retry_later}) {
    EXPECT_EQ(status(id), "COMPLETE");
    EXPECT_NE(record(id).find(R"("kwargs":{"intermediate_result":{"step":1}})"), std::string::npos);
    EXPECT_NE(record(id).find(R"("result":{"done":{"step":1}})"), std::string::npos);
    EXPECT_NE(log.find("INFO Requeueing job " + id), std::string::npos);
  }
  EXPECT_NE(log.find("INFO Starting Velto velto-ex "), std::string::npos);
  EXPECT_TRUE(files("queue").empty());
  EXPECT_TRUE(files("delayqueue/w9").empty());
}

// Every kind of poison input beside good jobs, through the whole process:
// malformed records end BOTCHED at once naming the field, items that name
// no job or a record that cannot be read are delivered again and then set
// aside as dead letters, and the worker stops when nothing is left, with
// status 0.
TEST_F(VeltoEx, PoisonInputsEndAsDescribedBesideGoodJobs) {
  configure("queue.max_deliveries = 2\n", 1);
  // The oldest item is garbage: the take of every run meets it first.
  const std::string garbage = queue_text("garbage");
  fs::last_write_time(work_ + "/queue/queued-" + garbage + "-ext",
                      fs::file_time_type::clock::now() - 1h);
  std::vector<std::string> good;
  for (int i = 0; i < 3; ++i) good.push_back(submit("emit", Json(std::vector{block("1")}).dump()));

  const std::string request =
      R"("request":{"package":"ops>=1","class":"ops.Ops","method":"emit","args":[]})";
  const auto record_of = [&](const std::string& id, const std::string& text) {
    write_file(work_ + "/store/raw-" + id, text);
    queue(id);
    return id;
  };
  struct Botched {
    std::string id;
    std::string names;
  };
  const std::vector<Botched> botched = {
      {record_of("no-package",
                 R"({"id":"no-package","request":{"class":"ops.Ops","method":"emit"}})"),
       "package"},
      {record_of("no-request", R"({"id":"no-request"})"), "request"},
      {record_of("wrong-id", R"({"id":"another",)" + request + "}"), "id"},
      {submit("nan", "[]"), "Invalid result list"},
  };
  struct Dead {
    std::string guid;
    std::string job_id;  // "-" when the item names none
  };
  std::vector<Dead> dead = {
      {garbage, "-"}, {queue_text(R"({"job":"x"})"), "-"}, {queue_text("[1,2]"), "-"}};
  const std::string directory = fmt::format("{:032d}", ++items_);
  fs::create_directory(work_ + "/queue/queued-" + directory + "-ext");
  dead.push_back({directory, "-"});
  for (const auto& [id, text] : std::vector<std::pair<std::string, std::string>>{
           {"not-json", "{not json"}, {"a-list", "[1,2]"}, {"missing", ""}}) {
    if (!text.empty()) write_file(work_ + "/store/raw-" + id, text);
    dead.push_back({fmt::format("{:032d}", items_ + 1), id});
    queue(id);
  }
  // A retried job whose id holds "_", and a stray file in its delay queue.
  const std::string underscored = record_of(
      "retry_me_1",
      R"({"id":"retry_me_1","request":{"package":"ops>=1","class":"ops.Ops","method":"retry","args":[0],"kwargs":{}}})");
  fs::create_directories(work_ + "/delayqueue/w9");
  write_file(work_ + "/delayqueue/w9/requeue_abc_xyz_ext", "1");

  auto worker = start({"--stop-when-empty", "--worker_id", "w9"});
  ASSERT_EQ(worker->wait(30s), 0) << worker->err();
  const std::string log = worker->err();

  for (const std::string& id : good) EXPECT_EQ(status(id), "COMPLETE") << id;
  EXPECT_EQ(status(underscored), "COMPLETE") << record(underscored);
  for (const Botched& b : botched) {
    EXPECT_EQ(status(b.id), "BOTCHED") << record(b.id);
    const Json stored = bedrune::loads(record(b.id));
    EXPECT_NE(stored["result"]["error"].get<std::string>().find(b.names), std::string::npos)
        << record(b.id);
  }
  EXPECT_FALSE(fs::exists(work_ + "/store/raw-another")) << "another job's record written";
  for (const Dead& d : dead) {
    const std::string letter = work_ + "/deadletter/" + d.guid + "-letter";
    ASSERT_TRUE(fs::exists(letter)) << d.job_id << " " << d.guid << "\n" << log;
    const Json details = bedrune::loads(read_file(letter));
    EXPECT_EQ(details["job_id"], d.job_id == "-" ? Json(nullptr) : Json(d.job_id));
    EXPECT_EQ(details["deliveries"], 2);
    EXPECT_FALSE(details["reason"].get<std::string>().empty());
    EXPECT_TRUE(fs::exists(work_ + "/deadletter/" + d.guid + "-item"));
  }
  EXPECT_EQ(read_file(work_ + "/deadletter/" + garbage + "-item"), "garbage");
  EXPECT_TRUE(fs::is_directory(work_ + "/deadletter/" + directory + "-item"));
  EXPECT_TRUE(files("queue").empty());
  EXPECT_EQ(files("delayqueue/w9"), std::vector<std::string>{"unreadable-requeue_abc_xyz_ext"});
  EXPECT_NE(log.find("ERROR Delay queue entry " + work_ + "/delayqueue/w9/requeue_abc_xyz_ext"),
            std::string::npos);
  EXPECT_EQ(log.find("Worker terminating"), std::string::npos);

  using Output = std::pair<int, std::string>;
  EXPECT_EQ(jobs({"stats"}),
            Output(0, fmt::format("waiting 0\nheld 0\ndelayed 0\ndead {}\noldest waiting -\n",
                                  dead.size())));
  const auto [listed, lines] = jobs({"dead", "list"});
  EXPECT_EQ(listed, 0);
  for (const Dead& d : dead) {
    const size_t at = lines.find("  2  item " + d.guid + "  ");
    ASSERT_NE(at, std::string::npos) << lines;
    EXPECT_EQ(lines.substr(lines.rfind('\n', at) + 1, d.job_id.size() + 2), d.job_id + "  ");
  }
  // Put back once its record exists, the item of the missing record runs.
  write_file(work_ + "/store/raw-missing",
             R"({"id":"missing","request":{"package":"ops>=1","class":"ops.Ops","method":"emit",)"
             R"("args":[")" +
                 block("1") + R"("],"kwargs":{}}})");
  EXPECT_EQ(jobs({"dead", "requeue", "missing"}).first, 0);
  EXPECT_EQ(jobs({"dead", "requeue", "missing"}).first, 1);
  EXPECT_EQ(start({"--stop-when-empty", "--worker_id", "w9"})->wait(10s), 0);
  EXPECT_EQ(status("missing"), "COMPLETE");
  EXPECT_EQ(jobs({"dead", "purge", "--all"}).first, 0);
  EXPECT_EQ(jobs({"dead", "list"}), Output(0, ""));
  EXPECT_TRUE(files("deadletter").empty());
}

// The delay-queue entry outlives the process; the next run brings the job
// back after the delay. SIGTERM ends the idle wait at once.
TEST_F(VeltoEx, RetryOutlivesARestart) {
  configure("no_job_sleep_seconds = 60\n");
  const std::string id = submit("retry", "[2]");
  auto first = start({});
  ASSERT_TRUE(eventually([&] { return status(id) == "QUEUED"; }, 5s)) << first->err();
  ASSERT_TRUE(eventually([&] { return files("queue").empty(); }, 5s));
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(5s), 0) << "the idle wait of 60 s was not ended by the signal";
  EXPECT_NE(first->err().find("INFO Stopping ASAP (signal 15)"), std::string::npos) << first->err();
  EXPECT_EQ(files("delayqueue/worker-1"), std::vector<std::string>{"requeue_" + id + "_2_ext"});
  EXPECT_NE(record(id).find(R"("result":{"step":1},"status":"QUEUED")"), std::string::npos);

  configure("");
  auto second = start({"--stop-when-empty"});
  ASSERT_EQ(second->wait(10s), 0) << second->err();
  EXPECT_EQ(status(id), "COMPLETE");
  EXPECT_NE(record(id).find(R"("result":{"done":{"step":1}})"), std::string::npos);
  EXPECT_TRUE(files("delayqueue/worker-1").empty());
}

// A signal while a job runs: the job is finished, recorded and its item
// deleted; the next job stays queued.
TEST_F(VeltoEx, SigtermDuringAJobFinishesIt) {
  const std::string marker = dir_.sub("started");
  const std::string slow = submit("slow", Json({marker, 1}).dump());
  const std::string next = submit("emit", Json(std::vector{block("1")}).dump());
  auto worker = start({});
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }, 5s)) << worker->err();
  worker->signal(SIGTERM);
  ASSERT_EQ(worker->wait(5s), 0) << worker->err();
  EXPECT_EQ(status(slow), "COMPLETE");
  EXPECT_NE(record(slow).find(R"("result":"slept")"), std::string::npos);
  EXPECT_EQ(status(next), "");
  EXPECT_EQ(files("queue"), std::vector<std::string>{fmt::format("queued-{:032d}-ext", 2)});
  EXPECT_NE(worker->err().find("INFO Stopping ASAP (signal 15)"), std::string::npos);
}

// Ctrl-C in a terminal signals the worker's whole process group: the op
// runner has a group of its own, so the op runs once, to its end.
TEST_F(VeltoEx, SigintToTheWorkersGroupFinishesTheJobOnce) {
  const std::string marker = dir_.sub("started");
  const std::string slow = submit("slow", Json({marker, 1}).dump());
  auto worker = start({});
  ASSERT_NE(testing_support::pid_from_file(marker, 5s), -1) << worker->err();
  worker->signal_group(SIGINT);
  ASSERT_EQ(worker->wait(10s), 0) << worker->err();
  EXPECT_EQ(status(slow), "COMPLETE") << worker->err();
  EXPECT_EQ(read_file(marker + ".runs"), "run\n");
}

// A killed worker takes its op runner with it.
TEST_F(VeltoEx, SigkillOfTheWorkerLeavesNoRunner) {
  const std::string marker = dir_.sub("started");
  submit("slow", Json({marker, 30}).dump());
  auto worker = start({});
  const pid_t runner = testing_support::pid_from_file(marker, 5s);
  ASSERT_NE(runner, -1) << worker->err();
  worker->signal(SIGKILL);
  worker->wait(5s);
  EXPECT_TRUE(testing_support::process_ends_within(runner, 5s));
}

TEST_F(VeltoEx, CommandLine) {
  auto help = start({"--help"});
  ASSERT_EQ(help->wait(5s), 0);
  for (const char* text : {"Usage: velto-ex", "Process worker queue of jobs", "--worker_id",
                           "This worker's unique identifier; default: worker-1"}) {
    EXPECT_NE(help->out().find(text), std::string::npos) << text;
  }
  EXPECT_FALSE(fs::exists(work_ + "/delayqueue"));

  auto missing_value = start({"--worker_id"});
  EXPECT_EQ(missing_value->wait(5s), 2);
  EXPECT_NE(missing_value->err().find("Usage: velto-ex"), std::string::npos);
  EXPECT_EQ(missing_value->out(), "");

  // Unknown arguments are ignored; SIGINT stops the worker like SIGTERM.
  auto worker = start({"--colour", "blue", "--worker_id=w7", "stray", "-x"});
  ASSERT_TRUE(eventually(
      [&] { return worker->err().find("INFO Worker w7 is running") != std::string::npos; }, 5s))
      << worker->err();
  EXPECT_TRUE(fs::exists(work_ + "/delayqueue/w7"));
  worker->signal(SIGINT);
  EXPECT_EQ(worker->wait(5s), 0) << worker->err();
  EXPECT_NE(worker->err().find("INFO Stopping ASAP (signal 2)"), std::string::npos);
}

TEST_F(VeltoEx, FailuresEndTheProcessWithStatusOne) {
  configure("queue.type = LinuxExt3Queue\n");
  auto no_queue = start({});
  EXPECT_EQ(no_queue->wait(5s), 1);
  EXPECT_NE(no_queue->err().find("ERROR Unknown queue type \"LinuxExt3Queue\""), std::string::npos);

  // A runner that goes missing after the start-up checks fails the first job.
  configure("");
  auto no_runner = start({});
  ASSERT_TRUE(eventually(
      [&] { return no_runner->err().find("is running") != std::string::npos; }, 5s))
      << no_runner->err();
  fs::remove(dir_.sub("runner"));
  const std::string id = submit("emit", "[]");
  EXPECT_EQ(no_runner->wait(5s), 1);
  const std::string log = no_runner->err();
  const size_t job_failed = log.find("ERROR Run op terminating due to exception");
  const size_t worker_failed = log.find("ERROR Worker terminating due to exception");
  EXPECT_NE(job_failed, std::string::npos) << log;
  EXPECT_NE(worker_failed, std::string::npos);
  EXPECT_LT(job_failed, worker_failed);
  EXPECT_NE(log.find(dir_.sub("runner"), worker_failed), std::string::npos);
  EXPECT_EQ(status(id), "");
}

// Killed with SIGKILL at random moments and started again, the worker loses
// no job: every job ends COMPLETE, its record whole, nothing is left in the
// queues, and an op runs again only for a kill (one extra run at most each).
TEST_F(VeltoEx, RandomKillsLoseNoJob) {
  configure("", 1);
  for (int i = 0; i < 60; ++i) submit_counted(i % 3 == 0 ? 2 : 0);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int kills = 0;
  for (; kills < 12; ++kills) {
    auto worker = start({});
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution(50, 500)(random)));
    worker->signal(SIGKILL);
    EXPECT_EQ(worker->wait(5s), 128 + SIGKILL);
  }
  std::this_thread::sleep_for(1100ms);  // the items the last worker held are visible again
  auto last = start({"--stop-when-empty"});
  ASSERT_EQ(last->wait(60s), 0) << last->err();
  EXPECT_LE(expect_drained("worker-1"), kills);
}

// The worker killed at its first, second, third ... file-system call that
// moves or removes a file (strace delivers SIGKILL as the call starts),
// then started again: the job, which retries once, is never lost, and its
// completed result is never run again or overwritten.
TEST_F(VeltoEx, KillAtEachFileSystemCallLosesNoJob) {
  if (!fs::exists("/usr/bin/strace")) GTEST_FAIL() << "strace is missing (scripts/deps.sh)";
  configure("", 1);
  const std::string calls = "rename,renameat,renameat2,unlink,unlinkat,link,linkat";
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed at call " + std::to_string(n));
    fs::remove_all(work_);
    fs::create_directories(work_ + "/store");
    fs::create_directories(work_ + "/queue");
    fs::remove(dir_.sub("runs"));
    expected_runs_.clear();
    const std::string id = submit_counted(1);
    auto traced = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e",
                                 "trace=" + calls, "-e",
                                 "inject=" + calls + ":signal=KILL:when=" + std::to_string(n),
                                 testing_support::bin_dir() + "/velto-ex", "--stop-when-empty"},
        // LeakSanitizer cannot run in a traced process (sanitizer builds).
        std::map<std::string, std::string>{{"WORK_PATH", work_},
                                           {"VELTO_CONFIG_FILE", dir_.sub("config.ini")},
                                           {"ASAN_OPTIONS", "detect_leaks=0"}},
        dir_.sub("traced" + std::to_string(n)));
    const int exit_status = traced->wait(30s);
    if (exit_status == 0) break;  // fewer calls than n: the job completed untouched
    ASSERT_EQ(exit_status, 128 + SIGKILL) << traced->err();
    // What the killed worker held, and its temporary files, are stale now.
    std::this_thread::sleep_for(1100ms);
    auto again = start({"--stop-when-empty"});
    ASSERT_EQ(again->wait(20s), 0) << again->err();
    EXPECT_LE(expect_drained("worker-1"), 1);
    ASSERT_LT(n, 100) << "the run never got past its calls";
  }
}

// Several workers on one queue, ops far longer than the visibility
// timeout: each op runs exactly once, as the workers renew their holds
// while an idle one keeps sweeping the queue.
TEST_F(VeltoEx, WorkersOnOneQueueRunEachLongOpOnce) {
  configure("", std::nullopt);  // 2 s by default; the op time limit stays 1200 s
  for (int i = 0; i < 2; ++i) submit_counted(0, 5);
  std::vector<std::unique_ptr<ChildProcess>> workers;
  for (const char* id : {"w1", "w2", "w3"}) workers.push_back(start({"--worker_id", id}));
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& [id, needed] : expected_runs_) {
          if (status(id) != "COMPLETE") return false;
        }
        return files("queue").empty();
      },
      30s));
  for (auto& worker : workers) worker->signal(SIGTERM);
  for (auto& worker : workers) {
    ASSERT_EQ(worker->wait(10s), 0) << worker->err();
    EXPECT_EQ(worker->err().find("Lost the hold"), std::string::npos) << worker->err();
  }
  EXPECT_EQ(expect_drained("w1"), 0);
  EXPECT_EQ(runs().size(), 2u);
}

}  // namespace
