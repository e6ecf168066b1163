// Op runner processes that misbehave, run for real: the packaged op runner
// loads the process-ops fixture package from an extension folder, and a
// stand-in installer copies that package into its --target folder.
#include <gmock/gmock.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "agent/errors.h"
#include "agent/executor/installer/frozen_package_manager.h"
#include "agent/executor/worker/op_errors.h"
#include "agent/executor/worker/runner/frozen_op_runner.h"
#include "apps/child_process.h"
#include "foundation/process/subprocess.h"
#include "op_test_support.h"

namespace {

using bedrune::Json;
using op_testing::ScopedConfig;
using op_testing::write_script;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds the record that run_operation takes. The class is given as one dotted name, here module
// process_ops.ops and class ProcessOps. A braced list such as {pid_file_} passed as args becomes a
// one-element array, and leaving it out gives an empty one.
Json process_job(const std::string& method, Json args = Json::array()) {
  return {{"id", "job-1"},
          {"request",
           {{"package", "process-ops>=1"},
            {"class", "process_ops.ops.ProcessOps"},
            {"method", method},
            {"args", std::move(args)}}}};
}

std::string process_ops_fixture() { return testing_support::fixtures_dir() + "/ops/process-ops"; }

class OpProcessTest : public ::testing::Test {
 protected:
  // The script cuts its target out of the joined arguments: for "install --target /t/ext
  // process-ops>=1", t becomes /t/ext. The match stops at the first space, so the temporary path
  // must not contain one. A line goes to "installs" before the hang check, so a hung install is
  // counted too. The .part file lies inside the target, so that mv is a plain rename.
  OpProcessTest() {
    // The installer stand-in: records its arguments; hangs (with a child)
    // while the file "pip_hangs" exists; otherwise puts the package into
    // the target, each file by rename and the metadata last, slowly enough
    // that a folder swapped in half-built would be seen.
    write_script(pip_,
                 "d='" + dir_.path() + "'\nf='" + process_ops_fixture() +
                     "'\necho \"$*\" >> \"$d/installs\"\n"
                     "t=$(echo \"$*\" | sed 's/.*--target \\([^ ]*\\).*/\\1/')\n"
                     "if [ -e \"$d/pip_hangs\" ]; then sleep 30 & echo $! > \"$d/pip_child\"; "
                     "wait; fi\n"
                     "mkdir -p \"$t/process_ops\" \"$t/process_ops-1.0.dist-info\"\n"
                     "for m in \"$f\"/process_ops/*.py; do cp \"$m\" \"$t/.part\"; "
                     "mv \"$t/.part\" \"$t/process_ops/${m##*/}\"; sleep 0.1; done\n"
                     "printf 'Metadata-Version: 2.1\\nName: process-ops\\nVersion: 1.0\\n' "
                     "> \"$t/.part\"\nmv \"$t/.part\" \"$t/process_ops-1.0.dist-info/METADATA\"\n");
  }

  // The package installed as the stand-in installs it.
  void install_package() {
    // Must not be called while "pip_hangs" exists, as the script would then wait out its 30 s
    // child.
    auto r = testing_support::run_command({pip_, "install", "--target", ext_, "process-ops>=1"});
    ASSERT_EQ(r.exit_code, 0);
    // Drops the line this install logged, so that installs() counts only what the runner under
    // test starts.
    fs::remove(dir_.sub("installs"));
  }
  // Each call makes a new runner with its own package manager; what two runners share is the
  // folder ext_.
  std::unique_ptr<velto::FrozenOpRunner> runner() {
    return std::make_unique<velto::FrozenOpRunner>(
        std::make_shared<velto::FrozenPackageManager>(ext_));
  }
  Json settings(Json extra = Json::object()) {
    Json values = {{"frozen_ops_runner_exe", testing_support::bin_dir() + "/velto-ops-runner"},
                   {"frozen_pip_exe", pip_},
                   {"frozen_tmp_dir", dir_.path()},
                   {"queue.visibility_timeout", "20"}};
    // Keys in extra replace the defaults and the others stay: {"queue.visibility_timeout", "1"}
    // turns the limit of 20 s into 1 s and keeps the three paths.
    values.update(extra);
    return values;
  }
  // One line per installer call. A file that does not exist has to read as no lines, which the
  // crash test relies on after install_package removed it.
  std::vector<std::string> installs() { return op_testing::file_lines(dir_.sub("installs")); }

  // Must stay the first member: the paths below are initialised from it, in order of declaration.
  testing_support::TempDir dir_;
  std::string ext_ = dir_.sub("ext");
  std::string pip_ = dir_.sub("pip-installer");
  std::string pid_file_ = dir_.sub("pid");
};

TEST_F(OpProcessTest, ALingeringChildDoesNotHoldTheResultBack) {
  ScopedConfig config(settings());
  install_package();
  Json record = process_job("linger", {pid_file_});
  const auto start = Clock::now();
  EXPECT_EQ(runner()->run_operation(record).value, "done");
  // 15 s is below both the 20 s limit and the child's 30 s, so neither the time-out nor the
  // child's own end can have let the run return.
  EXPECT_LT(Clock::now() - start, 15s);
  // The child kept the output open for 30 s; it went with the run.
  EXPECT_TRUE(
      testing_support::process_ends_within(testing_support::pid_from_file(pid_file_, 5s), 5s));
}

TEST_F(OpProcessTest, TheTimeLimitKillsTheRunnersWholeGroup) {
  ScopedConfig config(settings({{"queue.visibility_timeout", "1"}}));
  install_package();
  Json record = process_job("hang", {pid_file_});
  try {
    runner()->run_operation(record);
    FAIL() << "no time-out";
  } catch (const velto::OpInvocationError&) {
    FAIL() << "a time-out is not an invocation error";
  } catch (const velto::OpExecutionError& e) {
    // Only the start is compared, since whatever the runner had printed follows the prefix.
    EXPECT_THAT(e.output_text(), ::testing::StartsWith("Operation timed out. "));
  }
  // The pid was written by the op itself, so this looks at the processes and not just at the error
  // that was reported.
  EXPECT_TRUE(
      testing_support::process_ends_within(testing_support::pid_from_file(pid_file_, 1s), 5s));
}

TEST_F(OpProcessTest, CrashesAreRecordedWithTheirCauseAndNotRepaired) {
  ScopedConfig config(settings());
  install_package();
  struct Case {
    const char* method;
    // The exit code as it is, or the signal number negated: SIGABRT is 6, so -6 is expected.
    int returncode;
    const char* text;
  } cases[] = {
      {"abort", -SIGABRT, "Op runner was killed by signal 6 (SIGABRT). about to abort\n"},
      {"exit3", 3, "Op runner exited with code 3. about to exit\n"},
  };
  for (const auto& c : cases) {
    Json record = process_job(c.method);
    try {
      runner()->run_operation(record);
      // ADD_FAILURE rather than FAIL, which would return from the test and skip the remaining
      // case.
      ADD_FAILURE() << c.method;
    } catch (const velto::OpInvocationError&) {
      ADD_FAILURE() << c.method << ": not a package problem";
    } catch (const velto::OpExecutionError& e) {
      EXPECT_EQ(e.returncode(), c.returncode) << c.method;
      EXPECT_THAT(e.output_text(), ::testing::StartsWith(c.text)) << c.method;
    }
  }
  // Neither crash led to an install: a broken op is no reason to replace its package.
  EXPECT_TRUE(installs().empty());
}

TEST_F(OpProcessTest, EndlessOutputIsCappedAndTheTimeLimitHolds) {
  ScopedConfig config(settings({{"queue.visibility_timeout", "1"}, {"ops_output_limit", "65536"}}));
  install_package();
  Json record = process_job("flood");
  const auto start = Clock::now();
  try {
    runner()->run_operation(record);
    FAIL() << "no time-out";
  } catch (const velto::OpExecutionError& e) {
    // The limit of 1 s has to hold although output never stops arriving; a loop that checked the
    // time only when the pipe was quiet would run on.
    EXPECT_LT(Clock::now() - start, 5s);
    const std::string text = e.output_text();
    EXPECT_THAT(text, ::testing::StartsWith("Operation timed out. xxxx"));
    EXPECT_THAT(text, ::testing::HasSubstr(" bytes of output left out ...]\n"));
    // The kept output is at most 65536 bytes. The 200 spare bytes leave room for the 21 characters
    // of "Operation timed out. " and for the line that tells how much was left out.
    EXPECT_LT(text.size(), 65536u + 200u);
  }
}

TEST_F(OpProcessTest, AHungInstallerIsKilledAtItsTimeLimit) {
  ScopedConfig config(settings({{"ops_install_timeout", "1"}}));
  // The package is not installed first, so the run has to call the installer, which finds this
  // file and hangs.
  testing_support::write_file(dir_.sub("pip_hangs"), "");
  Json record = process_job("hello");
  const auto start = Clock::now();
  try {
    runner()->run_operation(record);
    FAIL() << "the install did not fail";
  } catch (const velto::OpInvocationError& e) {
    EXPECT_EQ(e.returncode(), 42);
    // The causes are nested: the invocation error holds the installation error, which in turn
    // holds the time-out. The second search starts from the inner error, so the order is checked
    // as well.
    const auto* install = bedrune::find_cause<velto::InstallationError>(e);
    ASSERT_NE(install, nullptr);
    EXPECT_NE(bedrune::find_cause<bedrune::process::TimeoutExpired>(*install), nullptr);
  }
  EXPECT_LT(Clock::now() - start, 15s);
  // A timed-out install is not tried a second time.
  EXPECT_EQ(installs().size(), 1u);
  // The sleep is a background child of the installer's shell; killing the shell alone would leave
  // it running for 30 s.
  EXPECT_TRUE(testing_support::process_ends_within(
      testing_support::pid_from_file(dir_.sub("pip_child"), 1s), 5s));
}

TEST_F(OpProcessTest, AThrowingWaitCallbackEndsTheChildAndPassesThrough) {
  ScopedConfig config(settings());
  struct Case {
    const char* what;
    bool hang_install;
    // The file with the pid of the process that must die: the op's own in the first case, the
    // installer's child in the second, where the op never starts.
    std::string pid_file;
  } cases[] = {{"op run", false, pid_file_}, {"install", true, dir_.sub("pip_child")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the package from the first case would still be there and the second would need
    // no install to hang in.
    fs::remove_all(ext_);
    if (c.hang_install)
      testing_support::write_file(dir_.sub("pip_hangs"), "");
    else
      install_package();
    auto op_runner = runner();
    int ticks = 0;
    // With a 50 ms interval the third call comes after roughly 150 ms, long before the 20 s limit,
    // so the exception is what ends the run.
    op_runner->set_wait_callback(
        [&] {
          if (++ticks == 3) throw std::out_of_range("hold lost");
        },
        50ms);
    Json record = process_job("hang", {pid_file_});
    EXPECT_THROW(op_runner->run_operation(record), std::out_of_range);
    // Exactly three: once the callback has thrown, it is not called again while the child is being
    // ended.
    EXPECT_EQ(ticks, 3);
    EXPECT_TRUE(
        testing_support::process_ends_within(testing_support::pid_from_file(c.pid_file, 1s), 5s));
    // In the first case the file does not exist; fs::remove then returns false and does not throw.
    fs::remove(dir_.sub("pip_hangs"));
  }
}

TEST_F(OpProcessTest, RebuildingTheFolderKeepsItUsableForAnotherWorker) {
  ScopedConfig config(settings());
  install_package();
  // Another worker on the same extension folder, running ops one after the
  // other until told to stop, with the environment a worker gives its
  // runner; it records each run's exit code.
  const std::string spec =
      R"({"package":"process-ops>=1","module":"process_ops.ops","class":"ProcessOps",)"
      R"("method":"hello","args":[],"kwargs":{}})";
  // "stop" is looked at only between runs, so a run under way finishes and its code is recorded.
  // Output without "hello" is collected in other.failed to explain a failure.
  write_script(
      dir_.sub("other-worker"),
      "d='" + dir_.path() + "'\nwhile [ ! -e \"$d/stop\" ]; do\n  echo '" + spec +
          "' | env -i PYTHONUTF8=1 PATH=/usr/bin:/bin OPS_INSTALL_PATH='" + ext_ + "' '" +
          testing_support::bin_dir() +
          "/velto-ops-runner' > \"$d/other.out\" 2>&1; echo $? >> \"$d/other.codes\"\n"
          "  grep -q hello \"$d/other.out\" || cat \"$d/other.out\" >> \"$d/other.failed\"\n"
          "done\n");
  // Started before this worker's op, so that its runs overlap the install in place and the
  // rebuild.
  testing_support::ChildProcess other({dir_.sub("other-worker")}, {}, dir_.sub("other"));

  // This worker's op cannot be called (exit 13) however often the package is
  // installed: one install in place, then the folder rebuilt, then the error.
  Json record = process_job("no_such_method");
  EXPECT_THROW(runner()->run_operation(record), velto::OpInvocationError);
  EXPECT_EQ(installs().size(), 2u);
  // Has to come before the wait, because the loop ends only when it finds this file.
  testing_support::write_file(dir_.sub("stop"), "");
  EXPECT_EQ(other.wait(10s), 0);

  const std::vector<std::string> codes = op_testing::file_lines(dir_.sub("other.codes"));
  // With no codes the next comparison would hold for two empty lists and prove nothing.
  EXPECT_FALSE(codes.empty());
  // The expected list has the same length and only zeros: {"0", "13"} is compared with {"0", "0"},
  // so a failure prints each code.
  EXPECT_EQ(codes, std::vector<std::string>(codes.size(), "0"))
      << testing_support::read_file(dir_.sub("other.failed"));
  // Only the folder itself is left, no staging folder beside it.
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("ext.")) << entry.path();
}

}  // namespace
