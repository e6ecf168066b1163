// Ops run for real, offline: the fixture op package is built into a wheel,
// pip finds it through a configuration file, and the packaged op runner and
// installer (or a virtual environment of the ops) do the rest.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/errors.h"
#include "agent/executor/installer/frozen_package_manager.h"
#include "agent/executor/installer/installer.h"
#include "agent/executor/worker/invoke.h"
#include "agent/executor/worker/op_errors.h"
#include "agent/executor/worker/runner/frozen_op_runner.h"
#include "agent/executor/worker/runner/warm_op_runner.h"
#include "op_test_support.h"

namespace {

using bedrune::Json;
using op_testing::LogCapture;
using op_testing::ScopedConfig;
namespace fs = std::filesystem;

const char* const MOMENT = "2024-03-05T07:08:09.000123Z";

Json job(const std::string& package, const std::string& method, Json kwargs = Json::object()) {
  return {{"id", "job-1"},
          {"request",
           {{"package", package},
            {"class", "sample_ops.ops.SampleOps"},
            {"method", method},
            {"kwargs", std::move(kwargs)}}}};
}

class EndToEndTest : public ::testing::TestWithParam<std::string> {
 protected:
  // One wheel and one pip configuration for the whole suite.
  static void SetUpTestSuite() {
    shared_ = new testing_support::TempDir();
    fs::copy(testing_support::fixtures_dir() + "/ops/sample-ops", shared_->sub("src"),
             fs::copy_options::recursive);
    auto built = testing_support::run_command({testing_support::test_python(), "-m", "pip", "wheel",
                                               "--no-deps", "--no-build-isolation", "--no-index",
                                               "--no-cache-dir", "--disable-pip-version-check",
                                               "-w", shared_->sub("wheels"), shared_->sub("src")});
    ASSERT_EQ(built.exit_code, 0) << built.output;
    testing_support::write_file(shared_->sub("pip.conf"),
                                "[global]\nno-index = true\nno-cache-dir = true\nfind-links = " +
                                    shared_->sub("wheels") + "\n");
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  static std::string pip_conf() { return shared_->sub("pip.conf"); }

  // The packaged op runner of the mode under test over `manager`.
  std::unique_ptr<velto::FrozenOpRunner> runner_for(
      std::shared_ptr<velto::FrozenPackageManager> manager) {
    if (GetParam() == "warm") return std::make_unique<velto::WarmOpRunner>(manager);
    return std::make_unique<velto::FrozenOpRunner>(manager);
  }
  // One OpSpec through the packaged runner of the mode under test.
  velto::OpResult run(const velto::OpSpec& spec) {
    if (!direct_) direct_ = runner_for(std::make_shared<velto::FrozenPackageManager>(ext_));
    return direct_->run_op(spec);
  }
  std::unique_ptr<velto::FrozenOpRunner> direct_;

  op_testing::ScopedEnvWithout no_pip_settings_{"PIP_"};
  testing_support::TempDir dir_;
  std::string ext_ = dir_.sub("ext");
  ScopedConfig config_{
      Json{{"frozen_ops_runner_exe", testing_support::bin_dir() + "/velto-ops-runner"},
           {"frozen_pip_exe", testing_support::bin_dir() + "/pip-installer"},
           {"frozen_tmp_dir", dir_.path()}}};

 private:
  static testing_support::TempDir* shared_;
};

testing_support::TempDir* EndToEndTest::shared_ = nullptr;

TEST_P(EndToEndTest, PackagedModeInstallsOnDemandAndRunsOps) {
  fs::create_directories(ext_);
  auto manager = std::make_shared<velto::FrozenPackageManager>(ext_, std::nullopt, pip_conf());
  std::unique_ptr<velto::FrozenOpRunner> owned = runner_for(manager);
  velto::FrozenOpRunner& runner = *owned;

  LogCapture log;
  Json first = job("sample-ops>=1.0", "when", {{"moment", MOMENT}});
  velto::OpResult r = runner.run_operation(first);
  // The datetime arrived as a datetime and came back as the same text.
  EXPECT_EQ(
      r.value,
      (Json{{"type", "datetime"}, {"same", MOMENT}, {"later", "2024-03-05T07:08:09.000124Z"}}));
  EXPECT_EQ(log.at(bedrune::log::INFO, "velto.executor.worker.runner.abstract_op_runner"),
            std::vector<std::string>{"Op package validation failed. Return code 42 [Package "
                                     "sample-ops is not installed in " +
                                     ext_ + "]"});
  EXPECT_EQ(manager->get_package_version("sample-ops>=1.0"), "1.2.0");

  // A retried job gets its intermediate result back.
  Json retried = job("sample-ops", "echo");
  retried["result"] = {{"step", 1}};
  EXPECT_EQ(runner.run_operation(retried).value,
            (Json{{"args", Json::array()}, {"kwargs", {{"intermediate_result", {{"step", 1}}}}}}));

  // Now installed: no more mitigation.
  LogCapture later;
  Json chatty = job("sample-ops", "chatty");
  EXPECT_EQ(runner.run_operation(chatty).value, "done");
  Json pair = job("sample-ops", "pair");
  velto::OpResult tuple = runner.run_operation(pair);
  EXPECT_TRUE(tuple.is_tuple);
  EXPECT_EQ(tuple.value, (Json{false, {{"step", 1}}, 10}));
  Json failing = job("sample-ops", "fail");
  try {
    runner.run_operation(failing);
    FAIL();
  } catch (const velto::OpInvocationError&) {
    FAIL() << "the op's own error is not an invocation error";
  } catch (const velto::OpExecutionError& e) {
    EXPECT_TRUE(e.output_text().starts_with("ValueError: boom\nTraceback")) << e.what();
  }
  auto info = later.at(bedrune::log::INFO, "velto.executor.worker.invoke");
  EXPECT_NE(std::find(info.begin(), info.end(),
                      "hello from the op\nINFO:sample_ops.ops:logged by the op"),
            info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "WARNING:sample_ops.ops:about to fail"),
            info.end());
  EXPECT_TRUE(
      later.at(bedrune::log::INFO, "velto.executor.worker.runner.abstract_op_runner").empty());
}

// The exit codes of the packaged runner for ops it cannot load or call.
TEST_P(EndToEndTest, PackagedRunnerExitCodes) {
  velto::FrozenPackageManager manager(ext_, std::nullopt, pip_conf());
  manager.install("sample-ops");
  struct Case {
    velto::OpSpec spec;
    int code;
  } cases[] = {
      {{"absent-ops", "sample_ops.ops", "SampleOps", "echo"}, 42},
      {{"sample-ops>=2", "sample_ops.ops", "SampleOps", "echo"}, 55},
      {{"sample-ops!=1.2", "sample_ops.ops", "SampleOps", "echo"}, 55},
      {{"sample-ops<1.2.0.post1,>1.2", "sample_ops.ops", "SampleOps", "echo"}, 55},
      {{"sample-ops>=>1", "sample_ops.ops", "SampleOps", "echo"}, 42},
      {{"sample_ops @ file:///x ; os_name == 'nt'", "sample_ops.nope", "SampleOps", "echo"}, 21},
      {{"sample-ops", "sample_ops.broken", "SampleOps", "echo"}, 21},
      {{"sample-ops", "sample_ops.ops", "Missing", "echo"}, 13},
      {{"sample-ops", "sample_ops.ops", "SampleOps", "missing"}, 13},
  };
  for (const auto& c : cases) {
    try {
      run(c.spec);
      ADD_FAILURE() << c.spec.str();
    } catch (const velto::OpInvocationError& e) {
      EXPECT_EQ(e.returncode(), c.code) << c.spec.str() << "\n" << e.what();
    }
  }
  // An installed package elsewhere on the interpreter's path does not count.
  try {
    run({"pip", "json", "JSONDecoder", "decode"});
    FAIL();
  } catch (const velto::OpInvocationError& e) {
    EXPECT_EQ(e.returncode(), 42);
  }
  // Requirements that the installed 1.2.0 satisfies, in the spellings of
  // PEP 440 and PEP 508.
  for (const char* package : {"sample-ops>=1.2.0rc1", "Sample.Ops~=1.1", "sample-ops==1.2.*",
                              "sample-ops[extra] (>=1, <2)", "sample_ops===1.2.0",
                              "sample-ops==v1.2; python_version > '1'"}) {
    velto::OpSpec spec(package, "sample_ops.ops", "SampleOps", "echo");
    EXPECT_EQ(run(spec).value,
              (Json{{"args", Json::array()}, {"kwargs", Json::object()}}))
        << package;
  }
  // Arguments reach the op; a value without a JSON form is an error result.
  velto::OpSpec echo("sample-ops", "sample_ops.ops", "SampleOps", "echo", {1, "é"},
                     {{"k", nullptr}});
  EXPECT_EQ(run(echo).value,
            (Json{{"args", {1, "é"}}, {"kwargs", {{"k", nullptr}}}}));
  try {
    run({"sample-ops", "sample_ops.ops", "SampleOps", "opaque"});
    FAIL();
  } catch (const velto::OpExecutionError& e) {
    EXPECT_STREQ(e.what(), "TypeError: Object of type object is not JSON serializable");
  }
  // So is a result too deep to write.
  try {
    run({"sample-ops", "sample_ops.ops", "SampleOps", "deep"});
    FAIL();
  } catch (const velto::OpInvocationError& e) {
    FAIL() << e.what();
  } catch (const velto::OpExecutionError& e) {
    EXPECT_TRUE(e.output_text().starts_with("RecursionError: ")) << e.what();
  }
  // Logging is set up also for an op that imports it only when it runs.
  LogCapture log;
  EXPECT_EQ(run({"sample-ops", "sample_ops.ops", "SampleOps", "log_late"}).value, 1);
  EXPECT_EQ(log.at(bedrune::log::INFO, "velto.executor.worker.invoke").back(),
            "INFO:late:imported late");
}

TEST_P(EndToEndTest, EnvironmentModeInstallerAndOpScript) {
  if (GetParam() == "warm") GTEST_SKIP() << "environment mode has no warm runner";
  velto::Installer installer(dir_.sub("venv"), std::nullopt, pip_conf());
  installer.reset();
  ASSERT_TRUE(fs::exists(installer.python_exe()));
  velto::OpSpec when("sample-ops", "sample_ops.ops", "SampleOps", "when", Json::array(),
                     {{"moment", MOMENT}});
  try {
    velto::invoke_subprocess(installer.python_exe(), when);
    FAIL();
  } catch (const velto::OpInvocationError& e) {
    EXPECT_EQ(e.returncode(), 42);
  }
  EXPECT_EQ(installer.install("sample-ops>=1"), "1.2.0");
  EXPECT_EQ(velto::invoke_subprocess(installer.python_exe(), when).value["same"], MOMENT);
  EXPECT_THROW(installer.install("sample-ops>=2"), velto::InstallationError);
}

// The time limit ends the op's process, whichever runner holds it.
TEST_P(EndToEndTest, TimeLimitEndsTheOp) {
  velto::FrozenPackageManager(ext_, std::nullopt, pip_conf()).install("sample-ops");
  ScopedConfig limited{Json{{"frozen_ops_runner_exe", testing_support::bin_dir() + "/velto-ops-runner"},
                            {"frozen_tmp_dir", dir_.path()},
                            {"queue.visibility_timeout", 1}}};
  std::string pid_file = dir_.sub("op.pid");
  try {
    run({"sample-ops", "sample_ops.ops", "SampleOps", "nap", {pid_file, 30}});
    FAIL() << "no time-out";
  } catch (const velto::OpInvocationError& e) {
    FAIL() << e.what();
  } catch (const velto::OpExecutionError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Operation timed out.")) << e.what();
  }
  pid_t op = std::stoi(testing_support::read_file(pid_file));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::kill(op, 0) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(op, 0), 0) << "the op's process is still there";
  // The next job runs as usual.
  EXPECT_EQ(run({"sample-ops", "sample_ops.ops", "SampleOps", "pair"}).value,
            (Json{false, {{"step", 1}}, 10}));
}

// A package installed, or replaced, after the runner has run jobs is the one
// the next job runs; a warm runner is replaced when the folder changes or it
// has died, and kept otherwise.
TEST_P(EndToEndTest, PackagesChangedBetweenJobsAreTheOnesRun) {
  velto::FrozenPackageManager(ext_, std::nullopt, pip_conf()).install("sample-ops");
  auto manager = std::make_shared<velto::FrozenPackageManager>(ext_);
  std::unique_ptr<velto::FrozenOpRunner> runner = runner_for(manager);
  auto warm_pid = [&] {
    auto* warm = dynamic_cast<velto::WarmOpRunner*>(runner.get());
    return warm != nullptr ? warm->warm_runner().pid() : 0;
  };
  velto::OpSpec late("late-ops==1.0", "late_ops", "Late", "go");
  auto install_late = [&](const std::string& answer) {
    fs::create_directories(ext_ + "/late_ops");
    testing_support::write_file(
        ext_ + "/late_ops/__init__.py",
        "class Late:\n    def go(self):\n        return " + answer + "\n");
    fs::create_directories(ext_ + "/late_ops-1.0.dist-info");
    testing_support::write_file(ext_ + "/late_ops-1.0.dist-info/METADATA",
                                "Metadata-Version: 2.1\nName: late-ops\nVersion: 1.0\n\n");
  };

  EXPECT_EQ(runner->run_op({"sample-ops", "sample_ops.ops", "SampleOps", "pair"}).value,
            (Json{false, {{"step", 1}}, 10}));
  pid_t first = warm_pid();
  try {
    runner->run_op(late);
    FAIL();
  } catch (const velto::OpInvocationError& e) {
    EXPECT_EQ(e.returncode(), 42);
  }
  EXPECT_EQ(warm_pid(), first);

  install_late("'first'");
  EXPECT_EQ(runner->run_op(late).value, "first");
  pid_t second = warm_pid();
  if (GetParam() == "warm") {
    EXPECT_NE(second, first) << "a changed folder replaces the warm runner";
  }

  // The module replaced in place, the folder itself unchanged.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  install_late("'second, longer'");
  EXPECT_EQ(runner->run_op(late).value, "second, longer");
  EXPECT_EQ(warm_pid(), second);

  if (GetParam() == "warm") {
    ::kill(second, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(runner->run_op(late).value, "second, longer");
    EXPECT_NE(warm_pid(), second) << "a warm runner that died is replaced";
  }
}

// A package whose metadata says it is installed but whose module is gone:
// the install puts it back whole.
TEST_P(EndToEndTest, AnInstallRepairsABrokenPackage) {
  auto manager = std::make_shared<velto::FrozenPackageManager>(ext_, std::nullopt, pip_conf());
  manager->install("sample-ops");
  fs::remove(ext_ + "/sample_ops/ops.py");
  std::unique_ptr<velto::FrozenOpRunner> runner = runner_for(manager);
  LogCapture log;
  Json record = job("sample-ops", "pair");
  EXPECT_EQ(runner->run_operation(record).value, (Json{false, {{"step", 1}}, 10}));
  auto info = log.at(bedrune::log::INFO, "velto.executor.worker.runner.abstract_op_runner");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(info[0].starts_with("Op package validation failed. Return code 21")) << info[0];
  EXPECT_TRUE(log.at(bedrune::log::WARNING).empty());
}

// A worker killed while an op runs leaves no op process behind, in either
// mode (the warm runner and its child die with the worker).
TEST_P(EndToEndTest, AKilledWorkerLeavesNoOpBehind) {
  velto::FrozenPackageManager(ext_, std::nullopt, pip_conf()).install("sample-ops");
  std::string pid_file = dir_.sub("op.pid");
  pid_t worker = ::fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {  // the worker: runs an op that naps, until it is killed
    try {
      run({"sample-ops", "sample_ops.ops", "SampleOps", "nap", {pid_file, 30}});
    } catch (...) {
    }
    ::_exit(0);
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the pid written whole
  ::kill(worker, SIGKILL);
  ::waitpid(worker, nullptr, 0);
  ASSERT_TRUE(fs::exists(pid_file)) << "the op never started";
  pid_t op = std::stoi(testing_support::read_file(pid_file));
  until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::kill(op, 0) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(op, 0), 0) << "the op outlived its worker";
}

INSTANTIATE_TEST_SUITE_P(Modes, EndToEndTest, ::testing::Values("oneshot", "warm"));

}  // namespace
