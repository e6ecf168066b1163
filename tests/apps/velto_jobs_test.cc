// velto-jobs as a whole process over a temporary work directory.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "apps/child_process.h"
#include "foundation/jsonutils.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bedrune::Json;
using testing_support::ChildProcess;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Runs the velto-jobs binary over a queue and a store kept as files and checks exit status, output
// and the files left behind. The constructor creates one work directory and configure() points
// both queue.path and store.path at it; run() then starts a process with that config file. The
// runs of a test share state only through the temporary directory, so their order matters: a test
// submits, inspects or renames the files, and runs the program again to see how it reads them.
class VeltoJobs : public ::testing::Test {
 protected:
  // dir_ is declared before work_ and so is constructed first, which the initializer of work_
  // relies on.
  VeltoJobs() : work_(dir_.sub("work")) {
    fs::create_directories(work_);
    configure(work_);
  }

  // Replaces the whole config file, so a test can call it again to redirect later runs. work_ and
  // the WORK_PATH given to the process stay as they were. The service user and group are those
  // running the test, names that the machine knows.
  void configure(const std::string& path) {
    write_file(dir_.sub("config.ini"),
               "[config-default]\nqueue.path = " + path + "\nstore.path = " + path +
                   "\nservice_user = " + getpwuid(getuid())->pw_name +
                   "\nservice_group = " + getgrgid(getgid())->gr_name + "\n");
  }

  struct Run {
    int status;
    std::string out, err;
  };
  Run run(std::vector<std::string> args) {
    // args is the function's own copy, so putting the program in front does not change the
    // caller's list.
    args.insert(args.begin(), testing_support::bin_dir() + "/velto-jobs");
    ChildProcess child(args, {{"WORK_PATH", work_}, {"VELTO_CONFIG_FILE", dir_.sub("config.ini")}},
                       dir_.sub("run" + std::to_string(++runs_)));
    const int status = child.wait(10s);
    return {status, child.out(), child.err()};
  }

  std::vector<std::string> files(const std::string& sub) {
    return testing_support::sorted_names(work_ + "/" + sub);
  }

  TempDir dir_;
  std::string work_;
  int runs_ = 0;
};

TEST_F(VeltoJobs, SubmitShowAndList) {
  const Run submitted =
      run({"submit", "--package", "demo-ops>=1", "--class", "demo_ops.ops.Demo", "--method", "echo",
           "--args", R"([1,"caf\u00e9"])", "--kwargs", R"({"k":null})"});
  ASSERT_EQ(submitted.status, 0) << submitted.err;
  // 36 characters of id in the 8-4-4-4-12 form plus one trailing character make 37; the substr
  // below drops the last one.
  ASSERT_EQ(submitted.out.size(), 37u) << submitted.out;
  const std::string id = submitted.out.substr(0, 36);
  EXPECT_EQ(
      read_file(work_ + "/store/raw-" + id),
      R"({"id":")" + id +
          R"(","request":{"package":"demo-ops>=1","class":"demo_ops.ops.Demo","method":"echo","args":[1,"caf\u00e9"],"kwargs":{"k":null}},"status":"QUEUED"})");
  const std::vector<std::string> queued = files("queue");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(read_file(work_ + "/queue/" + queued[0]), R"({"job_id":")" + id + R"("})");

  const Run shown = run({"show", id});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // Both sides are parsed first, so show is free to lay out the JSON differently from the stored
  // record.
  EXPECT_EQ(bedrune::loads(shown.out), bedrune::loads(read_file(work_ + "/store/raw-" + id)));

  // One item held by a worker, one retry pending for worker w2.
  const std::string guid = queued[0].substr(7, 32);
  // Renaming the queue file gives it the form of an item that a worker holds, without running a
  // worker. The guid is the 32 characters after the first 7 of the old name.
  fs::rename(work_ + "/queue/" + queued[0], work_ + "/queue/processing-" + guid + "-ext");
  // The first item now counts as held, so a second submit is needed for list to have a waiting
  // one.
  ASSERT_EQ(run({"submit", "--package", "p", "--class", "m.C", "--method", "go"}).status, 0);
  fs::create_directories(work_ + "/delayqueue/w2");
  // The file name carries what list prints: the job id and the delay, so "_30_" shows as "after
  // 30s". The directory w2 is the worker given to --worker_id.
  write_file(work_ + "/delayqueue/w2/requeue_" + id + "_30_ext", "1");
  const Run listed = run({"list", "--worker_id", "w2"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("waiting  "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("held     processing-" + guid + "-ext"), std::string::npos);
  EXPECT_NE(listed.out.find("retry    job \"" + id + "\"  after 30s  (worker w2)"),
            std::string::npos);
}

TEST_F(VeltoJobs, UsageErrorsWriteNothing) {
  // In turn: JSON cut short, an object where --args needs an array, an array where --kwargs needs
  // an object, no --package, show without an id, an unknown command, and no command at all. All of
  // them must give status 2, which is distinct from the 1 of a failed operation.
  const std::vector<std::vector<std::string>> cases = {
      {"submit", "--package", "p", "--class", "m.C", "--method", "go", "--args", "[1,"},
      {"submit", "--package", "p", "--class", "m.C", "--method", "go", "--args", "{}"},
      {"submit", "--package", "p", "--class", "m.C", "--method", "go", "--kwargs", "[]"},
      {"submit", "--class", "m.C", "--method", "go"},
      {"show"},
      {"frobnicate"},
      {},
  };
  for (const auto& args : cases) {
    const Run r = run(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_NE(r.err, "") << testing::PrintToString(args);
  }
  EXPECT_NE(run({"submit", "--package", "p", "--class", "m.C", "--method", "go", "--args", "[1,"})
                .err.find("--args is not valid JSON"),
            std::string::npos);
  // Checked after all the rejected submits, so an item or a record written before the arguments
  // were fully validated would show up here.
  EXPECT_TRUE(files("queue").empty());
  EXPECT_TRUE(files("store").empty());
  EXPECT_EQ(run({"--help"}).status, 0);
}

TEST_F(VeltoJobs, FailuresAreStatusOne) {
  // The id is well formed but was not submitted, so the lookup is what fails and the status is 1,
  // not 2.
  const Run unknown = run({"show", "00000000-0000-4000-8000-000000000000"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("ValueError"), std::string::npos) << unknown.err;

  // Nothing creates this directory. The submit must report that and not make the path itself.
  configure(dir_.sub("missing"));
  const Run no_directory = run({"submit", "--package", "p", "--class", "m.C", "--method", "go"});
  EXPECT_EQ(no_directory.status, 1);
  EXPECT_NE(no_directory.err.find("path doesn't exist"), std::string::npos) << no_directory.err;
}

}  // namespace
