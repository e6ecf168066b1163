// velto-jobs db init as a whole process against the test database.
#include <gtest/gtest.h>

#include "apps/child_process.h"
#include "support/test_database.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::TempDir;
using testing_support::TestSchema;

// Runs the velto-jobs binary with "db init" as a child process and checks its exit status, its
// printed output and the tables it leaves in PostgreSQL. SetUp takes the test URL apart and makes
// a TestSchema for the test; connection() turns both into config lines, so it depends on SetUp
// having succeeded. db_init() writes the config file, starts the process and waits for it, and
// tables() then reads the schema directly, so a test compares what the program reports with what
// it did.
class VeltoJobsDb : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DATABASE();
    parts_ = testing_support::url_parts(testing_support::test_db_url());
    // A fatal failure in SetUp keeps the test body from running, so parts_ can be dereferenced
    // without a further check in connection() and in the tests.
    ASSERT_TRUE(parts_) << "cannot take the test URL apart: " << testing_support::test_db_url();
    schema_ = std::make_unique<TestSchema>("jobsdb");
  }

  // The connection settings of the test schema under `prefix`; a password,
  // which the test server does not ask for, shows that none is printed.
  std::string connection(const std::string& prefix) const {
    return prefix + ".server = " + parts_->host + "\n" + prefix + ".port = " + parts_->port + "\n" +
           prefix + ".database = " + parts_->database + "\n" + prefix +
           ".username = " + parts_->user + "\n" + prefix + ".password = secret\n" + prefix +
           ".schema = " + schema_->name() + "\n";
  }

  struct Run {
    int status;
    std::string out, err;
  };
  Run db_init(const std::string& settings) {
    // The file is written anew for each call, so a run sees only the settings passed to it.
    testing_support::write_file(dir_.sub("config.ini"), "[config-default]\n" + settings);
    ChildProcess child({testing_support::bin_dir() + "/velto-jobs", "db", "init"},
                       {{"WORK_PATH", dir_.sub("work")},
                        {"VELTO_CONFIG_FILE", dir_.sub("config.ini")},
                        {"VELTO_WF_STORE", ""}},
                       dir_.sub("run" + std::to_string(++runs_)));
    // The wait comes before the output is read; otherwise out() and err() could be taken while the
    // process is still writing. The numbered run directory keeps the output of a second run in the
    // same test apart from the first.
    const int status = child.wait(30s);
    return {status, child.out(), child.err()};
  }

  // The aggregate has no GROUP BY, so the query yields one row even for an empty schema and [0][0]
  // exists. string_agg is NULL in that case, which coalesce turns into ''. The ORDER BY makes the
  // joined names comparable with a fixed text.
  std::string tables() const {
    return schema_
        ->exec(
            "SELECT coalesce(string_agg(table_name, ' ' ORDER BY table_name), '') FROM "
            "information_schema.tables WHERE table_schema = $1",
            {schema_->name()})[0][0]
        .c_str();
  }

  TempDir dir_;
  std::optional<testing_support::UrlParts> parts_;
  std::unique_ptr<TestSchema> schema_;
  int runs_ = 0;
};

TEST_F(VeltoJobsDb, InitCreatesTheTablesOfTheConfiguredBackEnds) {
  // Queue and store get the same schema, so one call of tables() lists the tables of both.
  const std::string settings = "queue.type = PostgresQueue\nqueue.name = jobs\n" +
                               connection("queue") + "store.type = PostgresStore\n" +
                               connection("store");
  const Run first = db_init(settings);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find(
                "jobs_queue, jobs_delayqueue, jobs_deadletter, jobs_deliveries: postgresql://" +
                parts_->user + ":***@"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("workflow, jobspec, raw: postgresql://"), std::string::npos)
      << first.out;
  EXPECT_EQ(first.out.find("secret"), std::string::npos) << first.out;
  EXPECT_EQ(tables(),
            "jobs_deadletter jobs_delayqueue jobs_deliveries jobs_queue jobspec raw workflow");

  // Existing tables keep their rows.
  schema_->exec("INSERT INTO raw (guid, data) VALUES ('kept', 'x')");
  // The second run has to succeed on tables that already exist, and the row inserted before it
  // would be gone if they had been dropped and created again.
  const Run again = db_init(settings);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(schema_->exec("SELECT data FROM raw WHERE guid = 'kept'").size(), 1u);
}

TEST_F(VeltoJobsDb, FileBackEndsNeedNoTables) {
  const Run run = db_init("queue.type = LinuxExt4Queue\nstore.type = LinuxExt4Store\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "No database back end is configured; no tables to create.\n");
  EXPECT_EQ(tables(), "");
}

TEST_F(VeltoJobsDb, UnreachableDatabaseFails) {
  // Nothing is expected to listen on port 1 of the loopback address, so the failure comes from
  // connecting and not from the settings.
  const Run run = db_init(
      "queue.type = PostgresQueue\nqueue.name = jobs\nqueue.server = 127.0.0.1\nqueue.port = 1\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("StorageFailure: Encountered DB error"), std::string::npos) << run.err;
}

}  // namespace
