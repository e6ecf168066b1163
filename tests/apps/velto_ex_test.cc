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

#include "apps/child_process.h"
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

// The op runner: answers each spec by its method and arguments.
//   emit TEXT [CODE]   prints TEXT, exits with CODE (0)
//   retry DELAY        first run: the result list (false, {"step": 1}, DELAY);
//                      with an intermediate result: {"done": <it>}
//   nan                the result list (false, {}, NaN)
//   slow PATH SECONDS  writes its pid into PATH, appends a line to PATH.runs,
//                      sleeps, answers "slept"
//   count RUNS TAG RETRIES SECONDS
//                      appends TAG to the file RUNS, sleeps, then asks
//                      RETRIES times to be retried 0.05 s later with the
//                      step so far as the intermediate result; then
//                      answers {"done": RETRIES}
constexpr const char* RUNNER = R"(
import json, os, sys, time
spec = json.loads(sys.stdin.read())
args, kwargs, method = spec["args"], spec["kwargs"], spec["method"]
def result(value):
    sys.stdout.write("op output\n*|*BEGIN*|*" + json.dumps(value) + "*|*END*|*\n")
if method == "emit":
    sys.stdout.write(args[0])
    sys.exit(args[1] if len(args) > 1 else 0)
if method == "retry":
    if "intermediate_result" in kwargs:
        result({"done": kwargs["intermediate_result"]})
    else:
        result({"tuple": [False, {"step": 1}, args[0]]})
if method == "nan":
    result({"tuple": [False, {}, float("nan")]})
if method == "slow":
    open(args[0] + ".runs", "a").write("run\n")
    open(args[0], "w").write(str(os.getpid()))
    time.sleep(args[1])
    result("slept")
if method == "count":
    fd = os.open(args[0], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.write(fd, (args[1] + "\n").encode())
    os.close(fd)
    time.sleep(args[3])
    step = kwargs.get("intermediate_result", {}).get("step", 0)
    if step < args[2]:
        result({"tuple": [False, {"step": step + 1}, 0.05]})
    else:
        result({"done": step})
)";

constexpr const char* LOGGING = R"(version: 1
disable_existing_loggers: false
formatters:
  plain: {format: "%(levelname)s %(message)s"}
handlers:
  err: {class: logging.StreamHandler, stream: ext://sys.stderr, formatter: plain}
root: {level: INFO, handlers: [err]}
)";

std::string block(const std::string& json) { return "*|*BEGIN*|*" + json + "*|*END*|*"; }

class VeltoEx : public ::testing::Test {
 protected:
  VeltoEx() : work_(dir_.sub("work")) {
    fs::create_directories(work_ + "/store");
    fs::create_directories(work_ + "/queue");
    write_file(dir_.sub("runner"), "#!" + testing_support::test_python() + " -S\n" + RUNNER);
    fs::permissions(dir_.sub("runner"), fs::perms::owner_all);
    write_file(dir_.sub("logging.yaml"), LOGGING);
    configure("");
  }

  // The configuration file: the test's directories, the visibility timeout
  // (none: the setting left out), then `extra` lines.
  void configure(const std::string& extra, std::optional<int> visibility_timeout = 60) {
    write_file(
        dir_.sub("config.ini"),
        "[config-default]\n"
        "queue.path = " +
            work_ + "\nstore.path = " + work_ + "\nservice_user = " + getpwuid(getuid())->pw_name +
            "\nservice_group = " + getgrgid(getgid())->gr_name + "\nfrozen_ops_runner_exe = " +
            dir_.sub("runner") + "\nfrozen_pip_exe = /bin/true\nops_install_path = " + work_ +
            "/ops\nfrozen_tmp_dir = " + dir_.path() +
            "\nworker.log.config = " + dir_.sub("logging.yaml") + "\njob_requeue_delay = 1\n" +
            (visibility_timeout
                 ? "queue.visibility_timeout = " + std::to_string(*visibility_timeout) + "\n"
                 : std::string()) +
            extra);
  }

  std::unique_ptr<ChildProcess> start(std::vector<std::string> args) {
    args.insert(args.begin(), testing_support::bin_dir() + "/velto-ex");
    return std::make_unique<ChildProcess>(
        args,
        std::map<std::string, std::string>{{"WORK_PATH", work_},
                                           {"VELTO_CONFIG_FILE", dir_.sub("config.ini")}},
        dir_.sub("run" + std::to_string(++runs_)));
  }

  // A job record as the API process writes it, and its queue file.
  std::string submit(const std::string& method, const std::string& args_json) {
    const std::string id = fmt::format("00000000-0000-4000-8000-{:012d}", ++jobs_);
    write_file(work_ + "/store/raw-" + id,
               R"({"id":")" + id +
                   R"(","request":{"package":"ops>=1","class":"ops.Ops","method":")" + method +
                   R"(","args":)" + args_json + R"(,"kwargs":{}}})");
    queue(id);
    return id;
  }
  void queue(const std::string& job_id) { queue_text(R"({"job_id":")" + job_id + R"("})"); }
  // A queue file holding `text`; answers its guid.
  std::string queue_text(const std::string& text) {
    const std::string guid = fmt::format("{:032d}", ++items_);
    write_file(work_ + "/queue/.tmp" + guid, text);
    fs::rename(work_ + "/queue/.tmp" + guid, work_ + "/queue/queued-" + guid + "-ext");
    return guid;
  }

  // velto-jobs with `args`: its exit status and standard output.
  std::pair<int, std::string> jobs(std::vector<std::string> args) {
    args.insert(args.begin(), testing_support::bin_dir() + "/velto-jobs");
    ChildProcess child(args, {{"WORK_PATH", work_}, {"VELTO_CONFIG_FILE", dir_.sub("config.ini")}},
                       dir_.sub("run" + std::to_string(++runs_)));
    const int status = child.wait(10s);
    return {status, child.out()};
  }

  // A job of the "count" op, tagged with its number; the runs needed.
  std::string submit_counted(int retries, double seconds = 0) {
    const std::string id = submit(
        "count", Json({dir_.sub("runs"), std::to_string(jobs_ + 1), retries, seconds}).dump());
    expected_runs_[id] = retries + 1;
    return id;
  }
  // How often each counted job's op started, by job id.
  std::map<std::string, int> runs() {
    std::map<std::string, int> counted;
    std::istringstream lines(read_file(dir_.sub("runs")));
    for (int tag; lines >> tag;) ++counted[fmt::format("00000000-0000-4000-8000-{:012d}", tag)];
    return counted;
  }
  // Every counted job ended COMPLETE with the result of its last step, its
  // record whole; no item is left in the queue or the delay queue of
  // `worker_id`, no temporary file in the queue or store directory. Answers
  // the runs beyond those needed.
  int expect_drained(const std::string& worker_id) {
    const std::map<std::string, int> counted = runs();
    int extra = 0;
    for (const auto& [id, needed] : expected_runs_) {
      SCOPED_TRACE(id);
      Json job;
      EXPECT_NO_THROW(job = bedrune::loads(record(id)));
      EXPECT_EQ(job.value("status", ""), "COMPLETE");
      EXPECT_EQ(job.value("result", Json()), (Json{{"done", needed - 1}}));
      const auto ran = counted.find(id);
      const int times = ran == counted.end() ? 0 : ran->second;
      EXPECT_GE(times, needed);
      extra += std::max(0, times - needed);
    }
    EXPECT_EQ(files("queue"), std::vector<std::string>{});
    for (const std::string& name : files("store")) EXPECT_TRUE(name.starts_with("raw-")) << name;
    EXPECT_EQ(retries_waiting(worker_id), 0);
    return extra;
  }
  // The delay-queue entries of `worker_id`.
  size_t retries_waiting(const std::string& worker_id) {
    const std::vector<std::string> names = files("delayqueue/" + worker_id);
    return std::count_if(names.begin(), names.end(),
                         [](const std::string& name) { return name.starts_with("requeue_"); });
  }

  std::string record(const std::string& id) { return read_file(work_ + "/store/raw-" + id); }
  std::string status(const std::string& id) {
    const std::string text = record(id);
    const size_t at = text.find(R"("status":")");
    return at == std::string::npos ? "" : text.substr(at + 10, text.find('"', at + 10) - at - 10);
  }
  std::vector<std::string> files(const std::string& sub) {
    return testing_support::sorted_names(work_ + "/" + sub);
  }

  TempDir dir_;
  std::string work_;
  std::map<std::string, int> expected_runs_;
  int runs_ = 0;
  int jobs_ = 0;
  int items_ = 0;
};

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

  configure("torv.velto.executor.frozen_ops_runner_exe = " + dir_.sub("no-such-runner") + "\n");
  const std::string id = submit("emit", "[]");
  auto no_runner = start({});
  EXPECT_EQ(no_runner->wait(5s), 1);
  const std::string log = no_runner->err();
  const size_t job_failed = log.find("ERROR Run op terminating due to exception");
  const size_t worker_failed = log.find("ERROR Worker terminating due to exception");
  EXPECT_NE(job_failed, std::string::npos) << log;
  EXPECT_NE(worker_failed, std::string::npos);
  EXPECT_LT(job_failed, worker_failed);
  EXPECT_NE(log.find("no-such-runner", worker_failed), std::string::npos);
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
        std::map<std::string, std::string>{{"WORK_PATH", work_},
                                           {"VELTO_CONFIG_FILE", dir_.sub("config.ini")}},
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
