// The install mitigation of the op runners, with a scripted op runner that
// exits with chosen codes run after run, and a fake installer that records
// what it is asked to install.
#include <gmock/gmock.h>

#include <filesystem>

#include "agent/errors.h"
#include "agent/executor/installer/frozen_package_manager.h"
#include "agent/executor/worker/op_errors.h"
#include "agent/executor/worker/runner/frozen_op_runner.h"
#include "agent/executor/worker/runner/get_runner.h"
#include "agent/executor/worker/runner/op_runner.h"
#include "agent/executor/worker/runner/warm_op_runner.h"
#include "op_test_support.h"

namespace {

using bedrune::Json;
using op_testing::LogCapture;
using op_testing::ScopedConfig;
using op_testing::write_script;
namespace fs = std::filesystem;

// The logger whose records the tests count. Filtering by its name keeps records of other parts of
// the process out of the exact comparisons.
const std::string MITIGATION = "velto.executor.worker.runner.abstract_op_runner";

// The smallest job record these tests need: it has no kwargs and no earlier result.
Json job() {
  return {{"id", "job-1"},
          {"request", {{"package", "sample-ops>=1"}, {"class", "m.C"}, {"method", "go"}}}};
}

// The scripts run as separate processes, so a test steers them and learns what they did through
// files in dir_: "codes", "install_code" and "rebuild_code" go in; "count", "installs" and
// "folder" come out.
class FrozenMitigationTest : public ::testing::Test {
 protected:
  FrozenMitigationTest() {
    // With codes "42" and "0", run 1 prints "attempt 1" and exits with 42, and run 2 prints
    // {"attempt":2} between the result marks and exits with 0. The script first drains its input,
    // so that the writer doesn't meet a closed pipe.
    fs::create_directories(ext_);
    // Run n exits with the n-th line of "codes"; "e" prints an error result.
    write_script(runner_,
                 "cat >/dev/null\nd='" + dir_.path() +
                     "'\nn=$(($(cat \"$d/count\" 2>/dev/null || echo 0) + 1))\n"
                     "echo $n > \"$d/count\"\ncode=$(sed -n \"${n}p\" \"$d/codes\")\n"
                     "echo \"attempt $n\"\n"
                     "if [ \"$code\" = e ]; then printf "
                     "'*|*BEGIN*|*{\"error\":\"boom\"}*|*END*|*'; exit 0; fi\n"
                     "[ \"$code\" = 0 ] && printf '*|*BEGIN*|*{\"attempt\":%s}*|*END*|*' $n\n"
                     "exit $code\n");
    // Records its arguments and whether its --target folder holds the
    // marker, leaves a file "installed" there, and exits with the code in
    // "install_code" (into the extension folder) or "rebuild_code" (into
    // a folder beside it).
    write_script(pip_, "d='" + dir_.path() +
                           "'\necho \"$*\" >> \"$d/installs\"\n"
                           "t=$(echo \"$*\" | sed 's/.*--target \\([^ ]*\\).*/\\1/')\n"
                           "[ -e \"$t/marker\" ] && echo kept >> \"$d/folder\" || echo empty "
                           ">> \"$d/folder\"\n"
                           "touch \"$t/installed\"\n"
                           "case \"$t\" in */ext) f=install_code;; *) f=rebuild_code;; esac\n"
                           "exit $(cat \"$d/$f\" 2>/dev/null || echo 0)\n");
    // Tells the original extension folder from a fresh one: an install in place still finds the
    // marker, and a rebuilt folder lacks it.
    testing_support::write_file(ext_ + "/marker", "");
  }

  // Gives a new runner and manager at each call. The run count survives this because it lives in a
  // file.
  std::unique_ptr<velto::FrozenOpRunner> runner() {
    return std::make_unique<velto::FrozenOpRunner>(
        std::make_shared<velto::FrozenPackageManager>(ext_));
  }
  // One exit code to a line, in the order of the runs; set it before the job runs.
  void codes(const std::string& list) { testing_support::write_file(dir_.sub("codes"), list); }
  int runs() {
    // The script creates "count" on its first run, so a missing file means that no run started.
    return fs::exists(dir_.sub("count")) ? std::stoi(testing_support::read_file(dir_.sub("count")))
                                         : 0;
  }
  // One line for each installer call, with its arguments joined by spaces; empty when nothing was
  // installed.
  std::vector<std::string> installs() { return op_testing::file_lines(dir_.sub("installs")); }
  // The names in the extension folder's parent besides the folder and the
  // test's own files: staging folders left behind.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    // The dot in the prefix matters: it matches "ext.rebuild-12-1" but not the extension folder
    // "ext" itself.
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      if (entry.path().filename().string().starts_with("ext."))
        names.push_back(entry.path().filename().string());
    return names;
  }

  // Declared first because the paths below are built from it, and members are initialised in order
  // of declaration. It is also destroyed last, after the configuration that names its files.
  testing_support::TempDir dir_;
  std::string ext_ = dir_.sub("ext");
  std::string runner_ = dir_.sub("ops-runner");
  std::string pip_ = dir_.sub("pip-installer");
  // Must follow the three paths it copies into the settings.
  ScopedConfig config_{Json{{"frozen_ops_runner_exe", runner_},
                            {"frozen_pip_exe", pip_},
                            {"frozen_tmp_dir", dir_.path()}}};
  // The exact command of an install in place. A rebuild differs from it in the target folder.
  std::string install_line_ = "install --upgrade --upgrade-strategy=only-if-needed --target " +
                              ext_ + " --disable-pip-version-check sample-ops>=1";
};

// The shortest cure: run, install, run again. The attempt number in the value proves that the
// result came from the second run.
TEST_F(FrozenMitigationTest, SecondRunSucceedsAfterOneInstall) {
  codes("42\n0\n");
  LogCapture log;
  Json record = job();
  velto::OpResult r = runner()->run_operation(record);
  EXPECT_EQ(r.value, (Json{{"attempt", 2}}));
  EXPECT_EQ(installs(), std::vector<std::string>{install_line_});
  // The runner's output stands in brackets after the code, without its line end.
  EXPECT_EQ(log.at(bedrune::log::INFO, MITIGATION),
            std::vector<std::string>{"Op package validation failed. Return code 42 [attempt 1]"});
  EXPECT_TRUE(log.at(bedrune::log::WARNING, MITIGATION).empty());
}

TEST_F(FrozenMitigationTest, ThirdRunSucceedsAfterRecreation) {
  // Two package failures exhaust the install in place, so the second mitigation, a rebuild of the
  // whole folder, comes into play.
  codes("42\n42\n0\n");
  LogCapture log;
  Json record = job();
  EXPECT_EQ(runner()->run_operation(record).value, (Json{{"attempt", 3}}));
  // The second install goes into a new, empty folder beside the old one,
  // which then takes the old one's place.
  const std::vector<std::string> done = installs();
  // An assertion, because the next checks index both entries.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0], install_line_);
  EXPECT_THAT(done[1],
              ::testing::MatchesRegex(".* --target " + ext_ +
                                      "\\.rebuild-[0-9]+-[0-9]+ --disable-pip-version-check "
                                      "sample-ops>=1"));
  // The first install saw the marker, so it worked in the existing folder; the second saw none, so
  // it began with an empty one.
  EXPECT_EQ(op_testing::file_lines(dir_.sub("folder")),
            (std::vector<std::string>{"kept", "empty"}));
  // The marker gone and "installed" present show that the rebuilt folder now stands at the old
  // path.
  EXPECT_FALSE(fs::exists(ext_ + "/marker"));
  EXPECT_TRUE(fs::exists(ext_ + "/installed"));
  // The staging folder was moved into place, not copied and left behind.
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(log.at(bedrune::log::INFO, MITIGATION),
            (std::vector<std::string>{"Op package validation failed. Return code 42 [attempt 1]",
                                      "Op package validation failed. Return code 42 [attempt 2]"}));
  EXPECT_EQ(log.at(bedrune::log::WARNING, MITIGATION),
            std::vector<std::string>{
                "Reinstalling op did not solve the problem. Recreating virtualenv to try again."});
}

TEST_F(FrozenMitigationTest, ThreeFailuresRaiseTheLastError) {
  // Three lines for three runs: the first attempt and one after each of the two mitigations.
  codes("21\n21\n21\n");
  LogCapture log;
  Json record = job();
  try {
    runner()->run_operation(record);
    FAIL();
  } catch (const velto::OpInvocationError& e) {
    EXPECT_EQ(e.returncode(), 21);
    // The output tells which run the error came from: the last one, not the first.
    EXPECT_EQ(e.output_text(), "attempt 3\n");
  }
  EXPECT_EQ(runs(), 3);
  // No install follows the third failure, as no run would be left to profit from it.
  EXPECT_EQ(installs().size(), 2u);
  EXPECT_EQ(log.at(bedrune::log::ERROR, MITIGATION),
            std::vector<std::string>{"All mitigations unsuccessful."});
  EXPECT_EQ(log.at(bedrune::log::WARNING, MITIGATION).size(), 1u);
}

TEST_F(FrozenMitigationTest, FailingInstallEndsTheRun) {
  // The second code would let another run succeed, so a runner that ignored the failed install
  // would return a value and reach FAIL().
  codes("42\n0\n");
  // The fake installer uses this code when its target ends in "/ext"; a missing file means 0.
  testing_support::write_file(dir_.sub("install_code"), "1");
  Json record = job();
  try {
    runner()->run_operation(record);
    FAIL();
  } catch (const velto::OpInvocationError& e) {
    // The caller still gets the error of the run that asked for the install, and the failed
    // install is attached as its cause.
    EXPECT_EQ(e.output_text(), "attempt 1\n");
    EXPECT_EQ(e.returncode(), 42);
    auto cause = bedrune::find_cause<velto::InstallationError>(e);
    ASSERT_NE(cause, nullptr);
    EXPECT_STREQ(cause->what(), "Installation of requirement sample-ops>=1 failed.");
  }
  EXPECT_EQ(runs(), 1);
}

TEST_F(FrozenMitigationTest, FailingRebuildLeavesTheOldFolderInPlace) {
  codes("42\n42\n0\n");
  // Applies to targets that don't end in "/ext". The install in place therefore succeeds, and the
  // rebuild fails.
  testing_support::write_file(dir_.sub("rebuild_code"), "1");
  Json record = job();
  try {
    runner()->run_operation(record);
    FAIL();
  } catch (const velto::OpInvocationError& e) {
    // Two runs took place before the failure, so the error carries the second one's output.
    EXPECT_EQ(e.output_text(), "attempt 2\n");
    EXPECT_NE(bedrune::find_cause<velto::InstallationError>(e), nullptr);
  }
  EXPECT_EQ(runs(), 2);
  // A failed rebuild must not cost the packages already there: the old folder keeps its content,
  // and the half-made one is removed.
  EXPECT_TRUE(fs::exists(ext_ + "/marker"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FrozenMitigationTest, OnlyPackageProblemsStartTheMitigation) {
  // 3: an exit code of the op's own; 6: SIGABRT; then a result.
  for (const char* code : {"3", "-6"}) {
    SCOPED_TRACE(code);
    // Both rounds share one directory, so the record of the first must go before the second is
    // counted.
    fs::remove(dir_.sub("count"));
    // A leading minus marks a signal: "-6" becomes "kill -6 $$", by which the shell ends itself,
    // while "3" becomes "exit 3".
    const std::string end =
        code[0] == '-' ? std::string("kill ") + code + " $$" : std::string("exit ") + code;
    // Replaces the fixture's script. Here "count" gets one line with the process id for each run,
    // so the test counts lines instead of calling runs(). The ulimit keeps the abort from leaving
    // a core file.
    write_script(runner_, "cat >/dev/null\nulimit -c 0\necho \"$$\" >> '" + dir_.sub("count") +
                              "'\necho printed\n" + end + "\n");
    Json record = job();
    try {
      runner()->run_operation(record);
      FAIL();
    } catch (const velto::OpInvocationError&) {
      // This handler stands first so that an invocation error, the kind that starts the
      // mitigation, fails the test instead of reaching the check below.
      FAIL() << "not a package problem";
    } catch (const velto::OpExecutionError& e) {
      // The printed text follows the full stop that ends the error's own sentence.
      EXPECT_THAT(e.output_text(), ::testing::EndsWith(". printed\n"));
    }
    EXPECT_EQ(op_testing::file_lines(dir_.sub("count")).size(), 1u);
    EXPECT_TRUE(installs().empty());
  }
}

TEST_F(FrozenMitigationTest, OpErrorsAreNotRetried) {
  // The script exits with 0 and reports the failure inside its result, so the exit code alone
  // would look like success.
  codes("e\n");
  Json record = job();
  try {
    runner()->run_operation(record);
    FAIL();
  } catch (const velto::OpInvocationError&) {
    FAIL() << "an op error is not an invocation error";
  } catch (const velto::OpExecutionError& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_TRUE(installs().empty());
  EXPECT_EQ(runs(), 1);
}

TEST_F(FrozenMitigationTest, MissingExtensionFolderIsCreatedFirst) {
  codes("0\n");
  auto op_runner = runner();
  // Removed after the runner is built, so the folder has to be noticed and made while the job
  // runs.
  fs::remove_all(ext_);
  LogCapture log;
  Json record = job();
  EXPECT_EQ(op_runner->run_operation(record).value, (Json{{"attempt", 1}}));
  EXPECT_TRUE(fs::is_directory(ext_));
  EXPECT_EQ(log.at(bedrune::log::INFO, "velto.executor.worker.runner.frozen_op_runner"),
            std::vector<std::string>{"Extension folder for Ops installation " + ext_ +
                                     " does not exist. Creating."});
}

// An environment-mode installer that records its calls; its reset makes an
// interpreter that behaves as the scripted runner.
class RecordingInstaller : public velto::Installer {
 public:
  // The base class gets the environment's path; the script body is kept until reset() writes it.
  RecordingInstaller(std::string venv, std::string python_body)
      : Installer(std::move(venv)), python_body_(std::move(python_body)) {}
  std::vector<std::string> calls;
  void reset() override {
    calls.push_back("reset");
    // The folder must exist before the script is written into it. No real virtual environment is
    // made, which keeps the test quick and offline.
    fs::create_directories(virtualenv() + "/bin");
    write_script(python_exe(), python_body_);
  }
  std::optional<std::string> install(const std::string& requirement) override {
    calls.push_back(requirement);
    // Reports no installed version; the runner goes on to its next run all the same.
    return std::nullopt;
  }

 private:
  std::string python_body_;
};

TEST(OpRunnerTest, NewEnvironmentGetsBasePackagesThenMitigationInstalls) {
  testing_support::TempDir dir;
  ScopedConfig config(Json::object());
  // The first run finds no "ran" file, creates it and exits with 42; the second finds it and
  // prints the result 1.
  std::string body = "cat >/dev/null\nd='" + dir.path() +
                     "'\nif [ -e \"$d/ran\" ]; then printf '*|*BEGIN*|*1*|*END*|*'; exit 0; fi\n"
                     "touch \"$d/ran\"; exit 42\n";
  // Held as a shared pointer so that the test can read the recorded calls after the runner has
  // used it.
  auto installer = std::make_shared<RecordingInstaller>(dir.sub("venv"), body);
  velto::OpRunner op_runner(installer);
  LogCapture log;
  Json record = job();
  EXPECT_EQ(op_runner.run_operation(record).value, 1);
  // The order counts: the environment is made, the base packages go in before the first run, and
  // the op's own requirement comes last, after that run has failed.
  EXPECT_EQ(installer->calls,
            (std::vector<std::string>{"reset", "pip>=21.2,<22", "setuptools>=55,<=60.9.3",
                                      "wheel>=0,<1", "sample-ops>=1"}));
  EXPECT_EQ(
      log.at(bedrune::log::INFO, "velto.executor.worker.runner.op_runner"),
      std::vector<std::string>{"Op virtualenv " + dir.sub("venv") + " does not exist. Creating."});
}

TEST(GetRunnerTest, PackagedMode) {
  testing_support::TempDir dir;
  // Three distinct paths, so that a setting that reached the wrong place would show.
  ScopedConfig config(Json{{"ops_install_path", dir.sub("ext")},
                           {"pip_config_file", dir.sub("pip.conf")},
                           {"frozen_pip_exe", dir.sub("pip")}});
  auto op_runner = velto::get_runner();
  ASSERT_NE(dynamic_cast<velto::FrozenOpRunner*>(op_runner.get()), nullptr);
  // A cast to a reference throws on a wrong type, so the checks below can't run on another kind of
  // installer.
  auto& manager = dynamic_cast<velto::FrozenPackageManager&>(op_runner->ops_installer());
  EXPECT_EQ(manager.install_to(), dir.sub("ext"));
  EXPECT_EQ(manager.environment().at("PIP_CONFIG_FILE"), dir.sub("pip.conf"));
  EXPECT_EQ(manager.installer_path(), dir.sub("pip"));
  EXPECT_EQ(dynamic_cast<velto::WarmOpRunner*>(op_runner.get()), nullptr) << "one-shot by default";

  // A later ScopedConfig replaces the whole map instead of adding to it, so the install path is
  // given again.
  ScopedConfig warm(Json{{"ops_install_path", dir.sub("ext")}, {"ops_runner_mode", "warm"}});
  EXPECT_NE(dynamic_cast<velto::WarmOpRunner*>(velto::get_runner().get()), nullptr);
  ScopedConfig bad(Json{{"ops_install_path", dir.sub("ext")}, {"ops_runner_mode", "hot"}});
  // An unknown mode is an error, not a silent return to one-shot.
  EXPECT_THROW(velto::get_runner(), bedrune::ValueError);
}

// Environment mode is fixed at the start of a process: this test re-runs the
// test program with VELTO_RUN_MODE=environment, where the child case below runs.
TEST(GetRunnerTest, EnvironmentMode) {
  testing_support::TempDir dir;
  testing_support::write_file(dir.sub("config.ini"),
                              "[config-default]\nops_virtualenv = " + dir.sub("venv") + "\n");
  setenv("VELTO_RUN_MODE", "environment", 1);
  setenv("VELTO_CONFIG_FILE", dir.sub("config.ini").c_str(), 1);
  // Does two jobs: it tells the child case that it may run, and it carries the path that the case
  // must find.
  setenv("VELTO_RUNNER_MODE_CHILD", dir.sub("venv").c_str(), 1);
  // The link /proc/self/exe names the running test program, wherever it was built. The filter
  // limits the child to its one case, so it doesn't start this test again.
  auto r = testing_support::run_command(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=GetRunnerChild.*"});
  // Cleared before the checks, so that later tests and their child processes don't inherit the
  // settings.
  unsetenv("VELTO_RUN_MODE");
  unsetenv("VELTO_CONFIG_FILE");
  unsetenv("VELTO_RUNNER_MODE_CHILD");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // A skipped case also exits with 0, so the exit code isn't enough: the summary must show that
  // one test really passed.
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

TEST(GetRunnerChild, EnvironmentMode) {
  const char* venv = std::getenv("VELTO_RUNNER_MODE_CHILD");
  // In an ordinary run of the program the variable is missing and the case steps aside.
  if (venv == nullptr) GTEST_SKIP() << "runs only as a child of GetRunnerTest.EnvironmentMode";
  ASSERT_FALSE(velto::is_frozen_env());
  auto op_runner = velto::get_runner();
  ASSERT_NE(dynamic_cast<velto::OpRunner*>(op_runner.get()), nullptr);
  auto& installer = dynamic_cast<velto::Installer&>(op_runner->ops_installer());
  EXPECT_EQ(installer.virtualenv(), venv);
  // The interpreter's path follows from the environment's path; nothing has been created there at
  // this point.
  EXPECT_EQ(installer.python_exe(), std::string(venv) + "/bin/python");
  // The classes for packaged mode refuse to be built in this mode, even before they are given
  // work.
  EXPECT_THROW(velto::FrozenPackageManager(), velto::NonFrozenExecutable);
  EXPECT_THROW(velto::FrozenOpRunner(nullptr), velto::NonFrozenExecutable);
}

}  // namespace
