// Ops run for real, offline: the fixture op package is built into a wheel,
// pip finds it through a configuration file, and the packaged op runner and
// installer (or a virtual environment of the ops) do the rest.
#include <filesystem>

#include "agent/errors.h"
#include "agent/executor/installer/frozen_package_manager.h"
#include "agent/executor/installer/installer.h"
#include "agent/executor/worker/invoke.h"
#include "agent/executor/worker/op_errors.h"
#include "agent/executor/worker/runner/frozen_op_runner.h"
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

class EndToEndTest : public ::testing::Test {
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

TEST_F(EndToEndTest, PackagedModeInstallsOnDemandAndRunsOps) {
  fs::create_directories(ext_);
  auto manager = std::make_shared<velto::FrozenPackageManager>(ext_, std::nullopt, pip_conf());
  velto::FrozenOpRunner runner(manager);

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
TEST_F(EndToEndTest, PackagedRunnerExitCodes) {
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
      velto::invoke_frozen_subprocess(c.spec, ext_);
      ADD_FAILURE() << c.spec.str();
    } catch (const velto::OpInvocationError& e) {
      EXPECT_EQ(e.returncode(), c.code) << c.spec.str() << "\n" << e.what();
    }
  }
  // An installed package elsewhere on the interpreter's path does not count.
  try {
    velto::invoke_frozen_subprocess({"pip", "json", "JSONDecoder", "decode"}, ext_);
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
    EXPECT_EQ(velto::invoke_frozen_subprocess(spec, ext_).value,
              (Json{{"args", Json::array()}, {"kwargs", Json::object()}}))
        << package;
  }
  // Arguments reach the op; a value without a JSON form is an error result.
  velto::OpSpec echo("sample-ops", "sample_ops.ops", "SampleOps", "echo", {1, "é"},
                     {{"k", nullptr}});
  EXPECT_EQ(velto::invoke_frozen_subprocess(echo, ext_).value,
            (Json{{"args", {1, "é"}}, {"kwargs", {{"k", nullptr}}}}));
  try {
    velto::invoke_frozen_subprocess({"sample-ops", "sample_ops.ops", "SampleOps", "opaque"}, ext_);
    FAIL();
  } catch (const velto::OpExecutionError& e) {
    EXPECT_STREQ(e.what(), "TypeError: Object of type object is not JSON serializable");
  }
  // So is a result too deep to write.
  try {
    velto::invoke_frozen_subprocess({"sample-ops", "sample_ops.ops", "SampleOps", "deep"}, ext_);
    FAIL();
  } catch (const velto::OpInvocationError& e) {
    FAIL() << e.what();
  } catch (const velto::OpExecutionError& e) {
    EXPECT_TRUE(e.output_text().starts_with("RecursionError: ")) << e.what();
  }
  // Logging is set up also for an op that imports it only when it runs.
  LogCapture log;
  EXPECT_EQ(
      velto::invoke_frozen_subprocess({"sample-ops", "sample_ops.ops", "SampleOps", "log_late"}, ext_)
          .value,
      1);
  EXPECT_EQ(log.at(bedrune::log::INFO, "velto.executor.worker.invoke").back(),
            "INFO:late:imported late");
}

TEST_F(EndToEndTest, EnvironmentModeInstallerAndOpScript) {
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

}  // namespace
