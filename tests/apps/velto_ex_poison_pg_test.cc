// velto-ex on the PostgreSQL back ends, fed poison inputs beside good jobs:
// malformed records end BOTCHED at once, items that name no job or a record
// that cannot be read are delivered again and then set aside as dead
// letters, a retried job whose id holds "_" completes, the worker stops with
// status 0; velto-jobs shows, counts and requeues the dead letters.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "apps/child_process.h"
#include "foundation/jsonutils.h"
#include "support/test_database.h"
#include "support/test_support.h"

namespace {

using bedrune::Json;
using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::TempDir;
using testing_support::TestSchema;

// ok: answers "ok"; retry: (false, {"step": 1}, 0) first, then {"done": it}.
constexpr const char* POISON_RUNNER = R"(
import json, sys
spec = json.loads(sys.stdin.read())
kwargs = spec["kwargs"]
if spec["method"] == "retry" and "intermediate_result" not in kwargs:
    value = {"tuple": [False, {"step": 1}, 0]}
else:
    value = {"done": kwargs.get("intermediate_result")} if spec["method"] == "retry" else "ok"
sys.stdout.write("*|*BEGIN*|*" + json.dumps(value) + "*|*END*|*\n")
)";

// Each test gets a schema and a directory of its own, and the configuration written there ties the
// started programs to both. The helpers insert rows with plain SQL, so a test can plant records
// and items that are wrong in chosen ways, and the programs then run one after another as child
// processes, each finished before its effects are checked.
class VeltoExPoisonPg : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DATABASE();
    const auto parts = testing_support::url_parts(testing_support::test_db_url());
    // A fatal failure here leaves SetUp before `parts` is dereferenced, and GoogleTest then does
    // not run the test body.
    ASSERT_TRUE(parts) << "cannot take the test URL apart: " << testing_support::test_db_url();
    schema_ = std::make_unique<TestSchema>("poison");
    std::string connection;
    // Queue and store take the same settings under different prefixes, such as queue.port and
    // store.port, so both work in the test's own schema.
    for (const char* prefix : {"queue", "store"}) {
      connection += fmt::format(
          "{0}.server = {1}\n{0}.port = {2}\n{0}.database = {3}\n{0}.username = {4}\n"
          "{0}.schema = {5}\n",
          prefix, parts->host, parts->port, parts->database, parts->user, schema_->name());
    }
    testing_support::write_file(dir_.sub("runner"),
                                "#!" + testing_support::test_python() + " -S\n" + POISON_RUNNER);
    // The script is started by its path through its "#!" line, which needs the execute permission.
    std::filesystem::permissions(dir_.sub("runner"), std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir_.sub("work"));
    // The short visibility timeout and the limit of 2 deliveries let poison items become dead
    // letters well within the 30 s that run() allows. Since queue.name is jobs, the tables used
    // below are jobs_queue and jobs_delayqueue. /bin/true stands in for pip, so nothing is
    // installed.
    testing_support::write_file(
        dir_.sub("config.ini"),
        "[config-default]\nqueue.type = PostgresQueue\nqueue.name = jobs\nstore.type = "
        "PostgresStore\nqueue.visibility_timeout = 1\nqueue.max_deliveries = 2\n"
        "job_requeue_delay = 1\nfrozen_ops_runner_exe = " +
            dir_.sub("runner") + "\nfrozen_pip_exe = /bin/true\nops_install_path = " +
            dir_.sub("ops") + "\nfrozen_tmp_dir = " + dir_.path() + "\n" + connection);
    // Must follow the writing of config.ini, whose path run() passes on, and come before the first
    // row a test inserts.
    ASSERT_EQ(jobs({"db", "init"}).status, 0);
  }

  struct Run {
    int status;
    std::string out, err;
  };
  // Runs a program to its end. A status of -1 means it was killed after 30 s, and 128 + N that
  // signal N ended it, so a check for 0 also catches hangs and crashes. Counting runs_ up gives
  // each run its own output files; the one in SetUp writes run1.out and run1.err.
  Run run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{testing_support::bin_dir() + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv,
                       {{"WORK_PATH", dir_.sub("work")},
                        {"VELTO_CONFIG_FILE", dir_.sub("config.ini")},
                        {"VELTO_WF_STORE", ""}},
                       dir_.sub("run" + std::to_string(++runs_)));
    const int status = child.wait(30s);
    return {status, child.out(), child.err()};
  }
  Run jobs(const std::vector<std::string>& args) { return run("velto-jobs", args); }

  // The text is stored unchecked, which lets a test plant a record that is not JSON.
  void record(const std::string& id, const std::string& text) {
    schema_->exec("INSERT INTO raw (guid, data) VALUES ($1, $2)", {id, text});
  }
  // Queues `item` (JSON text) as the API process would; answers its guid.
  std::string queue(const std::string& item) {
    // The fixed width of 32 digits means no guid is the beginning of another, so searching a
    // listing for one cannot hit a different item.
    const std::string guid = fmt::format("{:032d}", ++items_);
    // The cast to jsonb rejects malformed text, so a poison item must be valid JSON of the wrong
    // shape, such as [1,2].
    schema_->exec(
        "INSERT INTO jobs_queue (guid, item, status, created, modified) VALUES ($1, $2::jsonb, "
        "'READY', now() at time zone 'utc', now() at time zone 'utc')",
        {guid, item});
    return guid;
  }
  // `id` and `method` go into the JSON unescaped, so they must not hold quotes or backslashes.
  std::string job(const std::string& id, const std::string& method = "ok") {
    record(id, R"({"id":")" + id +
                   R"(","request":{"package":"ops>=1","class":"ops.Ops","method":")" + method +
                   R"(","args":[],"kwargs":{}}})");
    queue(R"({"job_id":")" + id + R"("})");
    return id;
  }
  // The record must exist, as the first row is read without a check.
  Json stored(const std::string& id) {
    return bedrune::loads(
        schema_->exec("SELECT data FROM raw WHERE guid = $1", {id})[0][0].c_str());
  }

  TempDir dir_;
  std::unique_ptr<TestSchema> schema_;
  int runs_ = 0;
  int items_ = 0;
};

TEST_F(VeltoExPoisonPg, PoisonInputsEndAsDescribedBesideGoodJobs) {
  std::vector<std::string> good;
  for (int i = 0; i < 3; ++i) good.push_back(job(fmt::format("good-{}", i)));
  const std::string underscored = job("retry_me_1", "retry");
  record("no-package", R"({"id":"no-package","request":{"class":"ops.Ops","method":"ok"}})");
  queue(R"({"job_id":"no-package"})");
  record("no-request", R"({"id":"no-request"})");
  queue(R"({"job_id":"no-request"})");
  // Collects the items expected to end as dead letters, for comparison with the listing further
  // down.
  std::map<std::string, std::string> dead;  // guid -> job id, "-" for none
  dead[queue(R"({"job":"x"})")] = "-";
  dead[queue("[1,2]")] = "-";
  dead[queue(R"({"job_id":"missing"})")] = "missing";
  record("not-json", "{not json");
  dead[queue(R"({"job_id":"not-json"})")] = "not-json";

  const Run worker = run("velto-ex", {"--stop-when-empty", "--worker_id", "w1"});
  ASSERT_EQ(worker.status, 0) << worker.err;

  for (const std::string& id : good) EXPECT_EQ(stored(id)["status"], "COMPLETE") << id;
  EXPECT_EQ(stored(underscored)["status"], "COMPLETE");
  // The runner wraps the intermediate result it is given, so {"done": {"step": 1}} shows that the
  // second run received what the first one returned.
  EXPECT_EQ(stored(underscored)["result"], Json({{"done", {{"step", 1}}}}));
  // The error stored with a BOTCHED job must mention the field its record lacks.
  for (const auto& [id, field] :
       std::map<std::string, std::string>{{"no-package", "package"}, {"no-request", "request"}}) {
    EXPECT_EQ(stored(id)["status"], "BOTCHED");
    EXPECT_NE(stored(id)["result"]["error"].get<std::string>().find(field), std::string::npos)
        << stored(id);
  }
  EXPECT_EQ(schema_->exec("SELECT count(*) FROM jobs_queue")[0][0].as<int>(), 0);
  EXPECT_EQ(schema_->exec("SELECT count(*) FROM jobs_delayqueue")[0][0].as<int>(), 0);

  const Run listed = jobs({"dead", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  for (const auto& [guid, job_id] : dead) {
    const size_t at = listed.out.find("item " + guid);
    ASSERT_NE(at, std::string::npos) << listed.out;
    // Steps back to the start of the line holding the match. On the first line rfind finds nothing
    // and returns npos, and npos + 1 wraps to 0, the start of the output.
    const std::string line = listed.out.substr(listed.out.rfind('\n', at) + 1);
    EXPECT_TRUE(line.starts_with(job_id + "  ")) << line;
    // The 2 equals the queue.max_deliveries set in SetUp.
    EXPECT_NE(line.find("  2  item "), std::string::npos) << line;
  }
  const Run stats = jobs({"stats"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  // The 4 dead letters are the entries of `dead`; the two BOTCHED jobs are not among them.
  EXPECT_EQ(stats.out, "waiting 0\nheld 0\ndelayed 0\ndead 4\noldest waiting -\n");

  // Put back, the item whose record now exists runs; the others are purged.
  record("missing",
         R"({"id":"missing","request":{"package":"ops>=1","class":"ops.Ops","method":"ok"}})");
  ASSERT_EQ(jobs({"dead", "requeue", "missing"}).status, 0);
  // The first requeue took the only dead letter of this job, so repeating it finds none and must
  // report status 1.
  EXPECT_EQ(jobs({"dead", "requeue", "missing"}).status, 1);
  EXPECT_EQ(run("velto-ex", {"--stop-when-empty"}).status, 0);
  EXPECT_EQ(stored("missing")["status"], "COMPLETE");
  ASSERT_EQ(jobs({"dead", "purge", "--all"}).status, 0);
  EXPECT_EQ(jobs({"dead", "list"}).out, "");
  // Without --all or a job id, purge must end with status 2, even though no dead letters are left.
  EXPECT_EQ(jobs({"dead", "purge"}).status, 2);
}

}  // namespace
