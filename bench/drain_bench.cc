// The whole-process benchmark: velto-ex --stop-when-empty draining N queued
// jobs, for one or more sizes N, and the floors it is measured against, each
// floor program spawned with the OpSpec the worker would send.
//
//   velto_drain_bench --bin BIN_DIR --runner RUNNER --jobs N[,N...] [--repeat R]
//                     [--package REQ] [--pip-conf FILE]
//                     [--floor NAME=PROGRAM]... [--wrap WORD]... [--save-log FILE]
//
// Every run gets a fresh work directory holding the configuration file, the
// file store and the file queue. Job records and queue items are written
// through the library, as the API process writes them; each record asks for
// sample_ops.ops.SampleOps.echo of package REQ (default "sample-ops"). With
// --pip-conf the package is installed into the extension folder first, from
// the wheels that pip's configuration file points at, so that no install
// falls into the timed run. RUNNER is the worker's frozen_ops_runner_exe.
//
// The worker logs with the shipped structured document on standard error
// (logging/agent-worker-win.yaml), written to a file. --wrap puts words
// before the worker's command line in the drains (e.g. --wrap strace --wrap
// -c) for profiling; --save-log keeps the worker's standard error of the
// last drain (with a wrapper's report, if it writes one there).
//
// R rounds (default 1), each of one drain of every size, one run with an
// empty queue (start and stop) and one pass of each floor (as many spawns
// as the smallest size), run one after the other, so that a change in the
// machine's load falls on all alike; the caller compares within a round.
//
// Prints one JSON object on standard output: "jobs" (the sizes),
// "floor_spawns", "rounds" (per round: "drain_seconds" size to seconds,
// "empty_run_seconds", "floors" name to seconds), "worker_peak_rss_kb" (the
// worker's own high-water mark, sampled from /proc while it runs; its
// children not included), "worker_maxrss_kb" (the kernel's maximum resident
// set of the worker and the op runners it waited for, whichever was
// largest), "empty_peak_rss_kb" (the empty-queue run's, which starts no
// children), "log_bytes" and "log_lines" of one drain of the largest size.
// Exits 1 with a message when a run fails or leaves a job not COMPLETE.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/executor/installer/frozen_package_manager.h"
#include "agent/executor/job_store.h"
#include "agent/executor/worker/invoke.h"
#include "agent/executor/worker/op_spec.h"
#include "agent/scripts/ipc.h"
#include "bench_support.h"
#include "workflow/datasource/aqueue/filesystem_queue.h"
#include "workflow/datasource/store/filesystem_store.h"

extern char** environ;

namespace {

using bench::die;
using bench::Json;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string bin;
  std::string runner;
  std::vector<long> jobs;
  int repeat = 1;
  std::string package = "sample-ops";
  std::string pip_conf;
  std::vector<std::pair<std::string, std::string>> floors;
  std::vector<std::string> wrap;
  std::string save_log;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) die("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--bin") {
      o.bin = value;
    } else if (arg == "--runner") {
      o.runner = value;
    } else if (arg == "--jobs") {
      for (size_t at = 0; at < value.size();) {
        const size_t comma = std::min(value.find(',', at), value.size());
        o.jobs.push_back(std::stol(value.substr(at, comma - at)));
        at = comma + 1;
      }
    } else if (arg == "--repeat") {
      o.repeat = std::max(1, std::stoi(value));
    } else if (arg == "--package") {
      o.package = value;
    } else if (arg == "--pip-conf") {
      o.pip_conf = value;
    } else if (arg == "--floor" && value.find('=') != std::string::npos) {
      o.floors.emplace_back(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
    } else if (arg == "--wrap") {
      o.wrap.push_back(value);
    } else if (arg == "--save-log") {
      o.save_log = value;
    } else {
      die("unknown argument " + arg);
    }
  }
  if (o.bin.empty() || o.runner.empty() || o.jobs.empty() ||
      *std::min_element(o.jobs.begin(), o.jobs.end()) < 1) {
    die("usage: velto_drain_bench --bin DIR --runner PATH --jobs N[,N...] [--repeat R] "
        "[--package REQ] "
        "[--pip-conf FILE] [--floor NAME=PATH]... [--wrap WORD]... [--save-log FILE]");
  }
  return o;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<char*> c_args(std::vector<std::string>& words) {
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  return args;
}

// The job every run queues: the sample op's echo, without arguments.
Json job_record(const std::string& package) {
  return {{"request",
           {{"package", package},
            {"class", "sample_ops.ops.SampleOps"},
            {"method", "echo"},
            {"args", Json::array()},
            {"kwargs", Json::object()}}},
          {"status", "QUEUED"}};
}

// One work directory with its configuration; CONFIG of this process reads
// the same file, so the floors get the runner environment the worker makes.
class Workspace {
 public:
  explicit Workspace(const Options& o) : work_(dir_.sub("work")) {
    std::filesystem::create_directories(work_);
    const std::string config = dir_.sub("config.ini");
    bench::write_file(config,
                      "[config-default]\n"
                      "queue.path = " +
                          work_ + "\nstore.path = " + work_ +
                          "\nservice_user = " + getpwuid(getuid())->pw_name + "\nservice_group = " +
                          getgrgid(getgid())->gr_name + "\nfrozen_ops_runner_exe = " + o.runner +
                          "\nfrozen_pip_exe = " + o.bin + "/pip-installer" +
                          "\nops_install_path = " + ops() + "\nfrozen_tmp_dir = " + dir_.path() +
                          "\nworker.log.config = logging/agent-worker-win.yaml\n" +
                          (o.pip_conf.empty() ? "" : "pip_config_file = " + o.pip_conf + "\n"));
    setenv("WORK_PATH", work_.c_str(), 1);
    setenv("VELTO_CONFIG_FILE", config.c_str(), 1);
    std::filesystem::create_directories(ops());
    jobs_ = std::make_unique<velto::JobStore>(
        std::make_unique<tessik::LinuxExt4Store>("bench", work_, true));
    queue_ =
        std::make_unique<tessik::LinuxExt4Queue>("bench", std::chrono::seconds(1200), work_, true);
  }

  const std::string& work() const { return work_; }
  std::string ops() const { return work_ + "/ops"; }
  std::string log_path() const { return dir_.sub("worker.err"); }

  std::vector<std::string> submit(const std::string& package, long n) {
    std::vector<std::string> ids;
    for (long i = 0; i < n; ++i) {
      Json record = job_record(package);
      ids.push_back(jobs_->add(record));
      queue_->queue_item({{"job_id", ids.back()}});
    }
    return ids;
  }

  void check_complete(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      const Json record = jobs_->get(id);
      if (record.value("status", "") != "COMPLETE") {
        die("job " + id + " ended as " + bedrune::dumps(record) + "\nworker log:\n" +
            bench::read_file(log_path()));
      }
    }
    if (queue_->get_count() != 0) die("the worker left items in the queue");
  }

 private:
  bench::ScratchDir dir_{"velto-drain"};
  std::string work_;
  std::unique_ptr<velto::JobStore> jobs_;
  std::unique_ptr<tessik::LinuxExt4Queue> queue_;
};

// The peak resident set of a running process as /proc reports it (kB), or 0.
long peak_rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct WorkerRun {
  double seconds = 0;
  long peak_rss_kb = 0;  // sampled from /proc while it ran
  long maxrss_kb = 0;    // the kernel's figure: the worker or its largest child
};

// velto-ex --stop-when-empty until it exits; its peak RSS is sampled while
// it runs (the kernel's figure for the exited child would include the op
// runners it waited for).
WorkerRun run_worker(const Options& o, const Workspace& ws, bool wrapped) {
  std::vector<std::string> words = wrapped ? o.wrap : std::vector<std::string>{};
  words.insert(words.end(), {o.bin + "/velto-ex", "--stop-when-empty", "--worker_id", "bench"});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, ws.log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<char*> args = c_args(words);
  const Clock::time_point start = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die(std::string("cannot start ") + args[0] + ": " + std::strerror(rc));

  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), peak_rss_kb(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  WorkerRun run{seconds(Clock::now() - start), 0, usage.ru_maxrss};
  done = true;
  sampler.join();
  run.peak_rss_kb = peak;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("velto-ex failed with status " + std::to_string(status) + "\n" +
        bench::read_file(ws.log_path()));
  }
  return run;
}

double floor_seconds(const std::string& program, long n, const std::string& input,
                     const std::string& ops_path) {
  std::map<std::string, std::string> vars = velto::get_subprocess_env_variables();
  vars["OPS_INSTALL_PATH"] = ops_path;
  std::vector<std::string> entries;
  for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
  std::vector<char*> env = c_args(entries);
  const Clock::time_point start = Clock::now();
  for (long i = 0; i < n; ++i) {
    const int status = bench::spawn_and_wait(program, input, env.data());
    if (status != 0) die(program + " failed with wait status " + std::to_string(status));
  }
  return seconds(Clock::now() - start);
}

std::pair<long, long> log_size(const std::string& path) {
  const std::string text = bench::read_file(path);
  return {static_cast<long>(text.size()), std::count(text.begin(), text.end(), '\n')};
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  try {
    Workspace ws(o);
    if (!o.pip_conf.empty()) {
      velto::FrozenPackageManager(ws.ops(), std::nullopt, o.pip_conf).install(o.package);
    }

    Json record = job_record(o.package);
    const std::string op_spec = velto::ipc::dumps(velto::OpSpec::from_job(record).as_dict());
    const long floor_spawns = *std::min_element(o.jobs.begin(), o.jobs.end());
    const long largest = *std::max_element(o.jobs.begin(), o.jobs.end());
    WorkerRun peak{0, 0, 0};
    WorkerRun empty_peak{0, 0, 0};
    std::pair<long, long> log{0, 0};
    Json rounds = Json::array();
    for (int r = 0; r < o.repeat; ++r) {
      Json drains = Json::object();
      for (const long jobs : o.jobs) {
        const std::vector<std::string> ids = ws.submit(o.package, jobs);
        const WorkerRun run = run_worker(o, ws, true);
        ws.check_complete(ids);
        drains[std::to_string(jobs)] = run.seconds;
        peak.peak_rss_kb = std::max(peak.peak_rss_kb, run.peak_rss_kb);
        peak.maxrss_kb = std::max(peak.maxrss_kb, run.maxrss_kb);
        if (jobs == largest) {
          log = log_size(ws.log_path());
          if (!o.save_log.empty()) bench::write_file(o.save_log, bench::read_file(ws.log_path()));
        }
      }
      const WorkerRun empty = run_worker(o, ws, false);
      empty_peak.maxrss_kb = std::max(empty_peak.maxrss_kb, empty.maxrss_kb);
      Json floors = Json::object();
      for (const auto& [name, program] : o.floors) {
        floors[name] = floor_seconds(program, floor_spawns, op_spec, ws.ops());
      }
      rounds.push_back(
          {{"drain_seconds", drains}, {"empty_run_seconds", empty.seconds}, {"floors", floors}});
    }

    const Json report = {{"jobs", o.jobs},
                         {"floor_spawns", floor_spawns},
                         {"rounds", rounds},
                         {"worker_peak_rss_kb", peak.peak_rss_kb},
                         {"worker_maxrss_kb", peak.maxrss_kb},
                         {"empty_peak_rss_kb", empty_peak.maxrss_kb},
                         {"log_bytes", log.first},
                         {"log_lines", log.second}};
    std::cout << report.dump() << "\n";
  } catch (const std::exception& e) {
    die(std::string("velto_drain_bench: ") + bedrune::describe(e));
  }
  return 0;
}
