// The fixture of the whole-process velto-ex tests: a work directory with its
// queue and store, a configuration file, a test op runner of our own and a
// logging document writing "LEVEL message" lines to standard error; job
// records and queue files written the way the API process writes them.
#pragma once

#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/child_process.h"
#include "foundation/jsonutils.h"
#include "support/test_support.h"

namespace testing_support {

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

inline std::string block(const std::string& json) { return "*|*BEGIN*|*" + json + "*|*END*|*"; }

class VeltoExFixture : public ::testing::Test {
 protected:
  VeltoExFixture() : work_(dir_.sub("work")) {
    std::filesystem::create_directories(work_ + "/store");
    std::filesystem::create_directories(work_ + "/queue");
    write_file(dir_.sub("runner"), "#!" + testing_support::test_python() + " -S\n" + RUNNER);
    std::filesystem::permissions(dir_.sub("runner"), std::filesystem::perms::owner_all);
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

  // velto-ex with `args`, WORK_PATH and VELTO_CONFIG_FILE set, then `env`,
  // in directory `cwd` (empty: the test's).
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args,
                                      const std::map<std::string, std::string>& env = {},
                                      const std::string& cwd = "") {
    args.insert(args.begin(), testing_support::bin_dir() + "/velto-ex");
    std::map<std::string, std::string> all_env{{"WORK_PATH", work_},
                                               {"VELTO_CONFIG_FILE", dir_.sub("config.ini")}};
    for (const auto& [name, value] : env) all_env[name] = value;
    return std::make_unique<ChildProcess>(args, all_env, dir_.sub("run" + std::to_string(++runs_)),
                                          cwd);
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
    std::filesystem::rename(work_ + "/queue/.tmp" + guid, work_ + "/queue/queued-" + guid + "-ext");
    return guid;
  }

  // velto-jobs with `args`: its exit status and standard output.
  std::pair<int, std::string> jobs(std::vector<std::string> args) {
    args.insert(args.begin(), testing_support::bin_dir() + "/velto-jobs");
    ChildProcess child(args, {{"WORK_PATH", work_}, {"VELTO_CONFIG_FILE", dir_.sub("config.ini")}},
                       dir_.sub("run" + std::to_string(++runs_)));
    const int status = child.wait(std::chrono::seconds(10));
    return {status, child.out()};
  }

  // A job of the "count" op, tagged with its number; the runs needed.
  std::string submit_counted(int retries, double seconds = 0) {
    const std::string id = submit(
        "count", bedrune::Json({dir_.sub("runs"), std::to_string(jobs_ + 1), retries, seconds}).dump());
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
      bedrune::Json job;
      EXPECT_NO_THROW(job = bedrune::loads(record(id)));
      EXPECT_EQ(job.value("status", ""), "COMPLETE");
      EXPECT_EQ(job.value("result", bedrune::Json()), (bedrune::Json{{"done", needed - 1}}));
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

}  // namespace testing_support
