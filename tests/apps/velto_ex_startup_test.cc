// velto-ex at start: the command line (--version, -h without settings, the
// WARNING for ignored arguments, worker ids), the checks of what every job
// will need, each failing through the whole process with one line naming
// the setting and the path, and the trust rule for start-up files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "apps/velto_ex_fixture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::block;
using testing_support::ChildProcess;
using testing_support::read_file;
using testing_support::write_file;

class VeltoExStartup : public testing_support::VeltoExFixture {
 protected:
  // Runs velto-ex on a queued job expecting it to refuse to start: status 1,
  // the job untouched. Answers its standard error.
  std::string refused(const std::map<std::string, std::string>& env = {},
                      const std::string& cwd = "") {
    const std::string id = submit("emit", bedrune::Json(std::vector{block("1")}).dump());
    auto worker = start({"--stop-when-empty"}, env, cwd);
    EXPECT_EQ(worker->wait(10s), 1) << worker->err();
    EXPECT_EQ(status(id), "");
    for (const std::string& name : files("queue")) EXPECT_TRUE(name.starts_with("queued-")) << name;
    return worker->err();
  }
};

std::string version_of_pkgs() {
  const bedrune::Json versions = bedrune::Json::parse(
      read_file(testing_support::required_env("VELTO_SOURCE_DIR") + "/share/velto/pkgs.VERSION"));
  return versions.at("velto").get<std::string>();
}

TEST_F(VeltoExStartup, EveryProgramTellsItsVersion) {
  const std::string version = version_of_pkgs();
  for (const char* program : {"velto-ex", "velto-jobs", "velto-ops-runner", "pip-installer"}) {
    ChildProcess run({testing_support::bin_dir() + "/" + program, "--version"}, {},
                     dir_.sub(program));
    EXPECT_EQ(run.wait(10s), 0) << program << ": " << run.err();
    const std::string first_line = run.out().substr(0, run.out().find('\n'));
    EXPECT_EQ(first_line, std::string(program) + " " + version);
  }
}

TEST_F(VeltoExStartup, HelpAndVersionReadNoSettings) {
  write_file(dir_.sub("config.ini"), "not an INI file\n");
  write_file(dir_.sub("work/.env"), "not a .env line\n");
  for (const char* arg : {"-h", "--version"}) {
    auto run = start({arg}, {}, work_);
    EXPECT_EQ(run->wait(5s), 0) << arg << ": " << run->err();
    EXPECT_EQ(run->err(), "");
  }
  auto run = start({}, {}, work_);
  EXPECT_EQ(run->wait(5s), 1);
  EXPECT_NE(run->err().find(".env"), std::string::npos) << run->err();
}

TEST_F(VeltoExStartup, IgnoredArgumentsAreLoggedAtWarning) {
  auto worker = start({"--stop-when-emty", "--worker_id", "w.1_B-2", "stray"});
  ASSERT_TRUE(testing_support::eventually(
      [&] { return worker->err().find("Worker w.1_B-2 is running") != std::string::npos; }, 5s))
      << worker->err();
  worker->signal(SIGTERM);
  EXPECT_EQ(worker->wait(5s), 0);
  const std::string log = worker->err();
  EXPECT_NE(log.find("WARNING Ignoring unknown argument \"--stop-when-emty\""), std::string::npos)
      << log;
  EXPECT_NE(log.find("WARNING Ignoring unknown argument \"stray\""), std::string::npos);
  EXPECT_TRUE(fs::is_directory(work_ + "/delayqueue/w.1_B-2"));
}

TEST_F(VeltoExStartup, WorkerIdsThatAreNoDirectoryNameAreRefused) {
  for (const char* id : {"../../x", "..", ".", "a/b", "w 1", ""}) {
    auto run = start({"--worker_id", id});
    EXPECT_EQ(run->wait(5s), 2) << id;
    EXPECT_NE(run->err().find("--worker_id"), std::string::npos) << id << ": " << run->err();
  }
  EXPECT_FALSE(fs::exists(work_ + "/delayqueue"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/x"));
}

TEST_F(VeltoExStartup, EachCheckRefusesToStartNamingTheSettingAndPath) {
  write_file(dir_.sub("plain-file"), "");
  write_file(dir_.sub("not-executable"), "#!/bin/sh\n");
  fs::permissions(dir_.sub("not-executable"), fs::perms::owner_read | fs::perms::owner_write);
  const std::string missing = dir_.sub("missing");
  const struct {
    std::string setting;
    std::string expected;
  } cases[] = {
      {"frozen_ops_runner_exe = " + missing,
       "velto-ex: StartupError: Setting frozen_ops_runner_exe: " + missing +
           ": No such file or directory"},
      {"frozen_pip_exe = " + dir_.sub("not-executable"),
       "Setting frozen_pip_exe: " + dir_.sub("not-executable") + " is not executable by user "},
      {"frozen_pip_exe = " + dir_.path(), "Setting frozen_pip_exe: " + dir_.path() + " is not a file"},
      {"queue.path = " + missing,
       "Setting queue.path: " + missing + ": No such file or directory"},
      {"store.path = " + dir_.sub("plain-file"),
       "Setting store.path: " + dir_.sub("plain-file") + " is not a directory"},
      {"ops_install_path = " + dir_.sub("plain-file") + "/ops",
       "Setting ops_install_path: " + dir_.sub("plain-file") + "/ops does not exist and user "},
      {"service_user = no-such-user-x", "Setting service_user: there is no user \"no-such-user-x\""},
      {"service_group = no-such-group-x",
       "Setting service_group: there is no group \"no-such-group-x\""},
      {"queue.visibility_timeout = -5",
       "velto-ex: ValueError: Setting queue.visibility_timeout is -5: a duration is a whole "
       "number of seconds from 1 to 1000000000"},
      {"queue.visibility_timeout = 0", "Setting queue.visibility_timeout is 0"},
      {"no_job_sleep_seconds = 1.5", "Setting no_job_sleep_seconds is 1.5"},
      {"job_requeue_delay = soon", "Setting job_requeue_delay is soon"},
      {"job_requeue_delay = 99999999999", "Setting job_requeue_delay is 99999999999"},
  };
  for (const auto& c : cases) {
    // The most specific prefix wins over the fixture's plain key.
    configure("torv.velto.executor." + c.setting + "\n");
    const std::string err = refused();
    EXPECT_NE(err.find(c.expected), std::string::npos) << c.setting << "\n" << err;
    // One line per error; no source places in an optimised build.
#ifdef NDEBUG
    EXPECT_EQ(err.find(".cc:"), std::string::npos) << err;
#endif
  }
}

// Without its directory the file delay queue would lose pending retries at a
// restart: refused unless a setting allows it.
TEST_F(VeltoExStartup, DelayQueueWithoutItsDirectory) {
  write_file(work_ + "/delayqueue", "a file where the directory belongs");
  const std::string err = refused();
  EXPECT_NE(err.find("velto-ex: StartupError: The delay queue cannot keep pending retries in " +
                     work_ + "/delayqueue/worker-1 (delayqueue.allow_without_persistence is false)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("velto-ex: StartupError: WORK_PATH: cannot make " + work_ +
                     "/delayqueue/worker-1"),
            std::string::npos)
      << err;

  configure("delayqueue.allow_without_persistence = true\n");
  const std::string id = submit("emit", bedrune::Json(std::vector{block("1")}).dump());
  auto worker = start({"--stop-when-empty"});
  ASSERT_EQ(worker->wait(10s), 0) << worker->err();
  EXPECT_EQ(status(id), "COMPLETE");
  EXPECT_NE(worker->err().find("WARNING WORK_PATH: cannot make " + work_ + "/delayqueue/worker-1"),
            std::string::npos)
      << worker->err();
}

TEST_F(VeltoExStartup, DelayQueueDirectoryIsMadeBelowWorkPathOnly) {
  auto worker = start({"--stop-when-empty"});
  ASSERT_EQ(worker->wait(10s), 0) << worker->err();
  EXPECT_TRUE(fs::is_directory(work_ + "/delayqueue/worker-1"));

  const std::string gone = dir_.sub("no-such-work-path");
  const std::string err = refused({{"WORK_PATH", gone}});
  EXPECT_NE(err.find("WORK_PATH: " + gone + ": No such file or directory"), std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(gone));
}

TEST_F(VeltoExStartup, MissingConfigurationFileIsAWarningNamingIt) {
  const std::string missing = dir_.sub("no-config.ini");
  // Every setting at its default: the shipped logging document, whose
  // warnings reach standard error, and the service user "velto" and the
  // programs under /opt/velto, which a test machine need not have.
  auto worker = start({}, {{"VELTO_CONFIG_FILE", missing}});
  worker->wait(10s);
  EXPECT_NE(worker->err().find("Configuration file " + missing +
                               " (VELTO_CONFIG_FILE) does not exist; every setting has its default"),
            std::string::npos)
      << worker->err();
}

// A .env file or configuration file that someone besides root and the
// worker's user could have written is skipped with a WARNING; the .env file
// of the working directory would otherwise name the installer here.
TEST_F(VeltoExStartup, StartUpFilesOthersCouldWriteAreSkipped) {
  // The installer comes from the .env file of the working directory, or
  // else from the built-in default.
  std::string config = read_file(dir_.sub("config.ini"));
  const size_t line = config.find("frozen_pip_exe");
  config.erase(line, config.find('\n', line) - line + 1);
  write_file(dir_.sub("config.ini"), config);
  const std::string env_file = work_ + "/.env";
  const std::string named = dir_.sub("pip-from-env");
  write_file(env_file, "FROZEN_PIP_EXE=" + named + "\n");

  ::chmod(env_file.c_str(), 0600);
  std::string err = refused({}, work_);
  EXPECT_NE(err.find("Setting frozen_pip_exe: " + named + ": No such file"), std::string::npos)
      << err;

  const struct {
    mode_t mode;
    uid_t owner;
    const char* reason;
  } untrusted[] = {
      {0620, ::geteuid(), "it is writable by its group"},
      {0602, ::geteuid(), "it is writable by others"},
      {0600, 65534, "it is owned by uid 65534, neither root nor this process's user"},
  };
  for (const auto& u : untrusted) {
    if (u.owner != ::geteuid() && ::geteuid() != 0) continue;  // only root gives files away
    ASSERT_EQ(::chown(env_file.c_str(), u.owner, -1), 0);
    ASSERT_EQ(::chmod(env_file.c_str(), u.mode), 0);
    err = refused({}, work_);
    EXPECT_NE(err.find("Skipping .env file " + env_file + ": " + u.reason), std::string::npos)
        << err;
    EXPECT_EQ(err.find(named), std::string::npos) << err;
  }

  ::chmod(dir_.sub("config.ini").c_str(), 0646);
  err = refused();
  EXPECT_NE(err.find("Skipping configuration file " + dir_.sub("config.ini") +
                     ": it is writable by others"),
            std::string::npos)
      << err;
}

}  // namespace
