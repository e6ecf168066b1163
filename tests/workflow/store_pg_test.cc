// The PostgreSQL store beyond the shared contract: filters and sort names,
// diff updates, row locks, leases, cancellation, failures of the database.
#include <fmt/format.h>

#include <functional>
#include <pqxx/except>
#include <thread>

#include "foundation/uuid.h"
#include "store_test_support.h"
#include "support/test_database.h"
#include "workflow/datasource/db/store_operations.h"
#include "workflow/datasource/store/database_store.h"

namespace tessik {
namespace {

using bedrune::Json;
using store_conformance::error_of;
using store_conformance::in_seconds;
using store_conformance::jobspec_data;
using store_conformance::workflow_data;
using testing_support::TestSchema;
using namespace std::chrono_literals;

// Fixture that gives a test a schema with fresh store tables. The store, the db functions and
// schema_->exec reach the same tables through the schema's URL, so a test can write through one
// and check through another.
class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stands first because everything after it needs a database: the schema must exist before its
    // tables, and the tables before the store is used.
    REQUIRE_DATABASE();
    schema_ = std::make_unique<TestSchema>("store");
    db::create_store_tables(schema_->url());
    store_ = std::make_unique<PostgresStore>("jobs", schema_->url());
  }

  const std::string& url() const { return schema_->url(); }
  std::string new_jobspec(const std::optional<std::string>& workflow_guid,
                          const Json& status = Json::array({"queued"})) {
    // Starts from the shared jobspec data and replaces the status history, so that a test can
    // begin with a jobspec that is already running or finished.
    Json data = jobspec_data();
    data["status"] = status;
    data["status_change_times"] = Json::array();
    // Keeps one change time per status: {"queued", "running"} gets {"t", "t"}. The value is a mere
    // placeholder, as the tests look at the number of entries.
    for (size_t i = 0; i < status.size(); ++i) data["status_change_times"].push_back("t");
    return store_->create_new_jobspec_from_data(workflow_guid, data);
  }
  // A workflow row written with the given creation time.
  std::string workflow_created(const std::string& created, const std::string& status = "QUEUED",
                               Json metadata = Json::object()) {
    // Goes to db::create_workflow directly with a full record, which lets the test fix the times.
    // Created and modified are equal, so filters on either column can be checked against the same
    // rows.
    Json record = workflow_data(status, std::move(metadata));
    record["guid"] = bedrune::uuid1_hex();
    record["created"] = created;
    record["modified"] = created;
    return db::create_workflow(record, url());
  }
  std::string modified_of(const std::string& table, const std::string& guid) {
    // Reads the column as PostgreSQL's own text, past the store's conversion, so two readings are
    // equal just when the stored value is the same. The table name is joined into the statement
    // and must be a literal of the test; the guid is a parameter.
    return schema_->exec("SELECT modified::text FROM " + table + " WHERE guid = $1", {guid})[0][0]
        .c_str();
  }
  // Keeps the order of the records, so a comparison with the result checks the sorting as well as
  // the selection.
  std::vector<std::string> guids(const std::vector<Json>& records) {
    std::vector<std::string> found;
    for (const Json& record : records) found.push_back(record["guid"]);
    return found;
  }

  // Declared before store_ and therefore destroyed after it: the store is gone before its schema
  // is.
  std::unique_ptr<TestSchema> schema_;
  std::unique_ptr<PostgresStore> store_;
};

TEST_F(PostgresStoreTest, FiltersCompareTextAndTimesToTheSecond) {
  // Rows a and b hold env as the number 5 and as the string "5", to show that both have the same
  // text. They are one second apart, the finest step a time filter can name.
  const std::string a = workflow_created("2024-01-01T00:00:00.000000Z", "QUEUED", {{"env", 5}});
  const std::string b = workflow_created("2024-01-01T00:00:01.000000Z", "DONE", {{"env", "5"}});
  const std::string c = workflow_created("2024-01-02T00:00:00.000000Z", "QUEUED", {{"k", true}});
  // Sorting by created makes the expected order certain; without a limit, the list holds all
  // matches.
  const auto matching = [&](const Json& filters) {
    return guids(db::get_workflows(filters, {"created"}, std::nullopt, 0, url()).second);
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(matching(Json::object()), (V{a, b, c}));
  // The start bound is inclusive: a was created exactly at it and is found.
  EXPECT_EQ(matching({{"created_start", "2024-01-01T00:00:00"}}), (V{a, b, c}));
  // The end bound is exclusive, so the same instant as an end leaves a out, and the later rows
  // too.
  EXPECT_EQ(matching({{"created_end", "2024-01-01T00:00:00"}}), V{});
  // Fields need no leading zeros: this reads as 00:00:01, the time of b, which the exclusive end
  // drops, leaving a.
  EXPECT_EQ(matching({{"created_end", "2024-1-1T0:0:1"}}), V{a});
  // Both bounds together form a half-open range: b lies on the start and stays, c lies on the end
  // and falls out.
  EXPECT_EQ(matching({{"modified_start", "2024-01-01T00:00:01"},
                      {"modified_end", "2024-01-02T00:00:00"}}),
            V{b});
  // A suffix other than start and end selects nothing and excludes nothing, yet its value must
  // still be a valid time, as the modified_x case below shows.
  EXPECT_EQ(matching({{"created_other", "2024-01-01T00:00:00"}}), (V{a, b, c}));
  // Metadata is compared by its text, so "5" finds both the number and the string. The filter's
  // own value has to be a string: the number 5 in the next check matches no row.
  EXPECT_EQ(matching({{"env", "5"}}), (V{a, b}));
  EXPECT_EQ(matching({{"env", 5}}), V{});
  EXPECT_EQ(matching({{"k", "true"}}), V{c});
  // Several filters must hold together: env alone gives a and b, and the status then removes b,
  // which is DONE.
  EXPECT_EQ(matching({{"status", "QUEUED"}, {"env", "5"}}), V{a});
  // Filter keys and values are statement parameters, never statement text.
  EXPECT_EQ(matching({{"env' OR 'a'='a", "5"}}), V{});
  EXPECT_EQ(matching({{"env", "5' OR 'a'='a"}}), V{});

  // Time filters take whole seconds with a "T" and no zone. Refused here are a space as separator,
  // a fraction, a trailing "Z" and a value that is not a string.
  for (const Json& bad : {Json("2024-01-01 00:00:00"), Json("2024-01-01T00:00:00.5"),
                          Json("2024-01-01T00:00:00Z"), Json(5)}) {
    EXPECT_THROW(matching({{"created_start", bad}}), bedrune::ValueError) << bad;
    EXPECT_THROW(matching({{"modified_x", bad}}), bedrune::ValueError) << bad;
  }
}

TEST_F(PostgresStoreTest, SortNamesOrderInTurnAndMustBeColumns) {
  const std::string a = workflow_created("2024-01-01T00:00:00.000000Z", "B");
  const std::string b = workflow_created("2024-01-02T00:00:00.000000Z", "A");
  const std::string c = workflow_created("2024-01-03T00:00:00.000000Z", "B");
  using V = std::vector<std::string>;
  const auto page = [&](const std::vector<std::string>& sort, std::optional<size_t> limit,
                        size_t offset) {
    auto [total, workflows] = db::get_workflows(Json::object(), sort, limit, offset, url());
    // The total counts the matching rows before limit and offset apply, so it stays 3 even when
    // the page is empty.
    EXPECT_EQ(total, 3u);
    return guids(workflows);
  };
  // The second name breaks ties of the first: b has status A and leads, then c comes before a
  // among the B rows because "-" puts the later creation first.
  EXPECT_EQ(page({"status", "-created"}, std::nullopt, 0), (V{b, c, a}));
  EXPECT_EQ(page({"-status", "created"}, std::nullopt, 0), (V{a, c, b}));
  // The offset is applied before the limit: a is skipped, then two rows are taken.
  EXPECT_EQ(page({"created"}, 2, 1), (V{b, c}));
  // A limit of 0 is a real limit and gives an empty page, unlike nullopt, which means no limit.
  EXPECT_EQ(page({"created"}, 0, 0), V{});
  EXPECT_EQ(page({"created"}, std::nullopt, 5), V{});

  // Names are those of the columns, so "metadata", the record's key for the column meta, is
  // refused. One leading "-" is a direction; with two, the rest is no column name.
  for (const char* bad : {"metadata", "created DESC", "guid; DROP TABLE workflow", "--created"}) {
    const std::string message = error_of<bedrune::ValueError>([&] {
      // The bad name comes second, after a valid one, to show that checking does not stop at the
      // first name.
      store_->get_workflows({"status", bad});
    });
    EXPECT_EQ(message, fmt::format("Cannot sort workflows by {}: not a column of workflow (guid, "
                                   "meta, unmanaged_inputs, version, created, modified, status)",
                                   bad));
  }
  // The table still has its three rows after the name that contains a DROP statement.
  EXPECT_EQ(store_->get_workflows().total, 3u);
}

TEST_F(PostgresStoreTest, UpdatesWriteOnlyWhatDiffersAndMayChange) {
  const std::string guid = store_->create_new_workflow_from_data(workflow_data());
  Json record = store_->get_workflow(guid);
  const std::string stored_modified = modified_of("workflow", guid);
  // Lets the clock move on, so that an update which wrongly set modified to the current time would
  // show up as a different text.
  std::this_thread::sleep_for(2ms);
  store_->update_workflow(guid, record);
  EXPECT_EQ(modified_of("workflow", guid), stored_modified) << "an equal record changes nothing";

  Json changed_version = record;
  // A differing key that may not change makes the whole update fail, and the message lists the
  // difference.
  changed_version["version"] = "2";
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { store_->update_workflow(guid, changed_version); }),
            R"(Workflow update is invalid (diffs): {"version":"2"} (unknown key 'version'))");

  // The record's own "modified" is written when it differs.
  Json dated = record;
  dated["modified"] = "2030-05-06T07:08:09.000010Z";
  dated["metadata"] = {{"b", 1}, {"a", 2}};
  store_->update_workflow(guid, dated);
  EXPECT_EQ(store_->get_workflow(guid)["modified"], "2030-05-06T07:08:09.000010Z");
  // jsonb keeps its own member order: a reordered map is no difference.
  Json reordered = store_->get_workflow(guid);
  reordered["metadata"] = {{"a", 2}, {"b", 1}};
  store_->update_workflow(guid, reordered);
  EXPECT_EQ(reordered["modified"], "2030-05-06T07:08:09.000010Z");

  const std::string jobspec = new_jobspec(guid);
  Json spec = store_->get_jobspec(jobspec);
  const std::string spec_modified = modified_of("jobspec", jobspec);
  // A changed status or reason is passed over without an error, unlike the changed command further
  // down. The row is not written either, so its modified time stays as it was.
  Json status_change = spec;
  status_change["status"] = Json::array({"queued", "running"});
  status_change["reason"] = "ignored";
  store_->update_jobspec(jobspec, status_change);
  EXPECT_EQ(store_->get_jobspec(jobspec), spec)
      << "status fields are left to update_jobspec_status";
  EXPECT_EQ(modified_of("jobspec", jobspec), spec_modified);
  Json command_change = spec;
  command_change["command"] = {{"run", "x"}};
  EXPECT_TRUE(error_of<bedrune::ValueError>([&] {
                store_->update_jobspec(jobspec, command_change);
              }).starts_with(R"(Jobspec update is invalid (diffs): {"command":{"run":"x"}} ()"));
  // An unknown guid is an error even though the record itself would be acceptable.
  EXPECT_THROW(store_->update_jobspec("missing", spec), bedrune::ValueError);
}

TEST_F(PostgresStoreTest, MapCommandsAndUnfitValues) {
  Json data = jobspec_data();
  // The keys are given as z, a, while the column must hold compact JSON text with the keys sorted.
  data["command"] = {{"z", 1}, {"a", {{"b", "c"}}}};
  const std::string guid = store_->create_new_jobspec_from_data(std::nullopt, data);
  EXPECT_EQ(schema_->exec("SELECT command FROM jobspec")[0][0].c_str(),
            std::string(R"({"a":{"b":"c"},"z":1})"));
  // Converts both sides to nlohmann::json, whose objects are sorted by key, so that the order of
  // members plays no part in the comparison.
  EXPECT_EQ(nlohmann::json(store_->get_jobspec(guid)["command"]), nlohmann::json(data["command"]));

  // A guid of 65 characters and a command of 1025 do not fit their columns, and this is reported
  // as UnsupportedData rather than as a failure of the storage.
  const std::string long_guid(65, 'g');
  EXPECT_THROW(store_->create_new_workflow_from_data(workflow_data(), long_guid), UnsupportedData);
  Json long_command = jobspec_data();
  long_command["command"] = std::string(1025, 'x');
  EXPECT_THROW(store_->create_new_jobspec_from_data(std::nullopt, long_command), UnsupportedData);
  // The length 10 is needed because the literal contains a NUL: without it the string would end
  // after "nul" and be a valid value.
  EXPECT_THROW(store_->set_raw_data(std::string("nul\0inside", 10)), UnsupportedData);
  EXPECT_THROW(store_->set_raw_data("\xff not UTF-8"), UnsupportedData);
  // The value has a valid form here, but the workflow it points to does not exist, so the error is
  // one of integrity.
  EXPECT_THROW(store_->create_new_jobspec_from_data("no-such-workflow", jobspec_data()),
               db::IntegrityError);
  // Neither of the two refused raw values may leave a row behind.
  EXPECT_EQ(schema_->exec("SELECT count(*) FROM raw")[0][0].as<int>(), 0);
}

TEST_F(PostgresStoreTest, LeaseMessagesAndExpiry) {
  const std::string guid = new_jobspec(std::nullopt);
  // This lease ended a second ago, so it does not block the next call, which hands out a new lease
  // guid.
  const std::string expired = store_->lease_jobspec(guid, in_seconds(-1));
  const std::string lease = store_->lease_jobspec(guid, in_seconds(-1) + 1h);
  EXPECT_NE(lease, expired);
  const Json record = store_->get_jobspec(guid);
  EXPECT_EQ(record["lease_guid"], lease);
  const std::string expiry = record["lease_expiry_time"];
  // Builds the time as the message writes it: the first 19 characters with a space for the "T",
  // then the fraction unless it is zero. "2024-03-05T07:08:09.000123Z" becomes "2024-03-05
  // 07:08:09.000123".
  std::string plain = expiry.substr(0, 19);
  plain[10] = ' ';
  if (expiry.substr(19, 7) != ".000000") plain += expiry.substr(19, 7);
  EXPECT_EQ(error_of<bedrune::IOError>([&] { store_->lease_jobspec(guid, in_seconds(60)); }),
            fmt::format("Failed to acquire lease for jobspec {}: already leased ({} - {}).", guid,
                        lease, plain));
  // Renews to a whole second, 2030-01-01 00:00:00 UTC, to cover the form of the message without a
  // fraction.
  db::renew_lease_jobspec(guid, lease, bedrune::Timestamp(std::chrono::seconds(1893456000)), url());
  EXPECT_EQ(error_of<bedrune::IOError>([&] { store_->lease_jobspec(guid, in_seconds(60)); }),
            fmt::format("Failed to acquire lease for jobspec {}: already leased ({} - "
                        "2030-01-01 00:00:00).",
                        guid, lease));
  // A lease guid that does not match is a ValueError naming the given guid first and the stored
  // one second. The lease stays in force, so the unlease below succeeds.
  EXPECT_EQ(error_of<bedrune::ValueError>(
                [&] { store_->renew_lease_jobspec(guid, "other", in_seconds(9)); }),
            fmt::format("jobspec {} lease guids don't match: other, {}", guid, lease));
  store_->unlease_jobspec(guid, lease);
  EXPECT_TRUE(store_->get_jobspec(guid)["lease_guid"].is_null());
  // With the lease gone, both releasing and renewing it fail with IOError, while a jobspec that
  // does not exist gives ValueError in the table below.
  EXPECT_EQ(error_of<bedrune::IOError>([&] { store_->unlease_jobspec(guid, lease); }),
            fmt::format("jobspec {} has no existing lease", guid));
  EXPECT_EQ(
      error_of<bedrune::IOError>([&] { store_->renew_lease_jobspec(guid, lease, in_seconds(9)); }),
      fmt::format("Failed to renew lease for jobspec {}: has no lease to renew.", guid));
  for (const auto& [message, op] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"Failed to acquire lease for jobspec x: no jobspec found",
            [&] { store_->lease_jobspec("x", in_seconds(9)); }},
           {"Failed to renew lease for jobspec x: no jobspec found",
            [&] { store_->renew_lease_jobspec("x", lease, in_seconds(9)); }},
           {"Failed to delete lease for jobspec x: no jobspec found",
            [&] { store_->unlease_jobspec("x", lease); }}}) {
    EXPECT_EQ(error_of<bedrune::ValueError>(op), message);
  }
}

// Lease operations never wait for a row lock; status updates and
// cancellation do, bounded by the connection's lock_timeout.
TEST_F(PostgresStoreTest, RowLocksOrderWriters) {
  const std::string workflow = store_->create_new_workflow_from_data(workflow_data());
  const std::string guid = new_jobspec(workflow);
  const std::string lease = store_->lease_jobspec(guid, in_seconds(60));
  // The open transaction of this session holds both row locks until the commit near the end of the
  // test.
  db::Session holder = db::get_session_for_settings(url());
  holder.exec("SELECT 1 FROM jobspec WHERE guid = $1 FOR UPDATE", {guid});
  holder.exec("SELECT 1 FROM workflow WHERE guid = $1 FOR UPDATE", {workflow});

  const std::vector<std::pair<std::string, std::function<void()>>> refused = {
      {fmt::format("Failed to acquire lease for jobspec {}: already in lease process", guid),
       [&] { store_->lease_jobspec(guid, in_seconds(9)); }},
      {fmt::format("Failed to rewnew lease for jobspec {} ({}): already in lease process", guid,
                   lease),
       [&] { store_->renew_lease_jobspec(guid, lease, in_seconds(9)); }},
      {fmt::format("Failed to delete lease for jobspec {} ({}): already in lease process", guid,
                   lease),
       [&] { store_->unlease_jobspec(guid, lease); }}};
  // A locked row gives ValueError, whereas a jobspec that is already leased gives IOError, so a
  // caller can tell the two apart.
  for (const auto& [message, op] : refused) EXPECT_EQ(error_of<bedrune::ValueError>(op), message);
  // A plain read is not held up by a row lock in PostgreSQL. The status is then changed so that
  // there is something to write.
  Json record = store_->get_workflow(workflow);
  record["status"] = "DONE";
  // Updating a workflow must fail rather than wait: the lock is released further down on this same
  // thread, so an unlimited wait would hang the test.
  try {
    store_->update_workflow(workflow, record);
    ADD_FAILURE() << "updated a locked workflow";
  } catch (const StorageFailure& e) {
    EXPECT_STREQ(e.what(), "Encountered DB error");
    EXPECT_NE(bedrune::find_cause<db::OperationalError>(e), nullptr);
  }

  // The same store with a lock timeout of 100 ms, so that operations which do wait end with an
  // error while the holder keeps its locks.
  PostgresStore impatient("jobs", schema_->url_with_option("lock_timeout=100ms"));
  for (const auto& op : std::vector<std::function<void()>>{
           [&] { impatient.update_jobspec_status(guid, "running", "r"); },
           [&] { impatient.update_jobspec(guid, impatient.get_jobspec(guid)); },
           [&] { impatient.cancel_workflow(workflow, "stop"); }}) {
    EXPECT_EQ(error_of<StorageFailure>(op), "Encountered DB error");
  }

  // A waiting writer goes on once the lock is released.
  std::thread waiting([&] { store_->update_jobspec_status(guid, "running", "picked up"); });
  // Gives the thread time to reach the lock. The read after it must still see the old status, as
  // the update has not gone through.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(store_->get_jobspec(guid)["status"], Json::array({"queued"}));
  // Releases the row, and the thread is joined before the status is read, so its update is sure to
  // be finished.
  holder.commit();
  waiting.join();
  EXPECT_EQ(store_->get_jobspec(guid)["status"], Json::array({"queued", "running"}));
}

TEST_F(PostgresStoreTest, CancelWorkflowCancelsRunningOrElseTheFirstQueued) {
  // Takes a lease and passes the guid through, so that a jobspec can be created and leased in one
  // expression.
  const auto leased = [&](const std::string& guid) {
    store_->lease_jobspec(guid, in_seconds(60));
    return guid;
  };
  // The current status is the last entry of the history.
  const auto status_of = [&](const std::string& guid) {
    return store_->get_jobspec(guid)["status"].back().get<std::string>();
  };

  // One jobspec for each case: running, finalizing, queued and finished. All but the finalizing
  // one are leased, to check what happens to their leases.
  const std::string busy = store_->create_new_workflow_from_data(workflow_data());
  const std::string running = leased(new_jobspec(busy, {"queued", "running"}));
  const std::string finalizing = new_jobspec(busy, {"queued", "running", "finalizing"});
  const std::string queued = leased(new_jobspec(busy));
  const std::string done = leased(new_jobspec(busy, {"queued", "succeeded"}));
  // While jobspecs are running or finalizing, those are cancelled and the queued one is left as it
  // is.
  store_->cancel_workflow(busy, "user asked");
  EXPECT_EQ(status_of(running), "cancelled");
  EXPECT_EQ(status_of(finalizing), "cancelled");
  EXPECT_EQ(status_of(queued), "queued");
  EXPECT_EQ(status_of(done), "succeeded");
  const Json cancelled = store_->get_jobspec(running);
  EXPECT_EQ(cancelled["reason"], "user asked");
  // Two times came from new_jobspec and the cancellation added the third.
  EXPECT_EQ(cancelled["status_change_times"].size(), 3u);
  // Leases are released on all jobspecs of the workflow, including the queued and the finished one
  // whose status did not change.
  for (const std::string& guid : {running, finalizing, queued, done}) {
    EXPECT_TRUE(store_->get_jobspec(guid)["lease_guid"].is_null()) << guid;
  }

  const std::string waiting = store_->create_new_workflow_from_data(workflow_data());
  const std::string first = leased(new_jobspec(waiting));
  const std::string second = leased(new_jobspec(waiting));
  // "First" means first in the store's own listing, so the expectation uses that order and not the
  // order of creation.
  const std::vector<std::string> order = store_->get_jobspec_ids_for_workflow(waiting);
  store_->cancel_workflow(waiting, "r");
  EXPECT_EQ(status_of(order[0]), "cancelled");
  EXPECT_EQ(status_of(order[1]), "queued");
  EXPECT_TRUE(store_->get_jobspec(first)["lease_guid"].is_null());
  EXPECT_TRUE(store_->get_jobspec(second)["lease_guid"].is_null());
  // Cancelling acts on the jobspecs and leaves the status of the workflow itself alone.
  EXPECT_EQ(store_->get_workflow(waiting)["status"], "QUEUED");
}

TEST_F(PostgresStoreTest, RawDataByGuid) {
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { store_->set_raw_data_by_guid("r1", "x"); }),
            "Raw item not found for guid r1");
  // With the third argument true, a missing item is created and an existing one overwritten.
  // Without it the item must exist, which by the third write it does.
  store_->set_raw_data_by_guid("r1", "first", true);
  store_->set_raw_data_by_guid("r1", "second", true);
  store_->set_raw_data_by_guid("r1", "third");
  EXPECT_EQ(store_->get_raw_data("r1"), "third");
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { store_->get_raw_data("r2"); }),
            "Raw item not found for guid r2");
  // All the writes went to one row, and its modified time is not before its created time.
  EXPECT_EQ(schema_->exec("SELECT count(*) FROM raw WHERE created <= modified")[0][0].as<int>(), 1);
}

TEST_F(PostgresStoreTest, FailuresOfTheDatabase) {
  // Takes the tables away under a store that is already set up, to see how each operation reports
  // it.
  db::drop_store_tables(url());
  EXPECT_TRUE(error_of<bedrune::IOError>([&] { store_->get_jobspec_ids_for_workflow("w"); })
                  .starts_with("Failed to get jobspecs for Store(postgres)/jobs (ERROR:  relation "
                               "\"workflow\" does not exist"));
  // The same missing table reaches the caller as the plain database error here, while the listing
  // above wraps it in IOError with its own message.
  EXPECT_THROW(store_->get_raw_data("x"), db::ProgrammingError);
  // The same store works again once the tables are back: the error is now about the workflow, not
  // the database.
  db::create_store_tables(url());
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { store_->get_jobspec_ids_for_workflow("w"); }),
            "No workflow found for w");

  // Stands outside the try block because constructing a store must succeed without a server; the
  // connection is first needed by the operation.
  PostgresStore nowhere("jobs", "postgresql://nobody@127.0.0.1:1/none");
  try {
    nowhere.get_raw_data("x");
    ADD_FAILURE() << "no error";
  } catch (const StorageFailure& e) {
    EXPECT_STREQ(e.what(), "Encountered DB error");
    EXPECT_NE(bedrune::find_cause<pqxx::broken_connection>(e), nullptr);
  }
  EXPECT_TRUE(
      error_of<bedrune::IOError>([&] {
        nowhere.get_jobspec_ids_for_workflow("w");
      }).starts_with("Failed to get jobspecs for Store(postgres)/jobs (Encountered DB error)"));
  // A text that is no URL is refused by the constructor itself, before any connection is tried.
  EXPECT_TRUE(error_of<bedrune::ValueError>([] {
                PostgresStore("jobs", "not a url");
              }).starts_with("Failed to validate: Parameter not a url failed validation"));
}

// A connection lost while an operation runs fails that operation with
// StorageFailure carrying the database error; the next operation works on a
// fresh connection.
TEST_F(PostgresStoreTest, LostConnectionFailsOneOperation) {
  // A unique name marks the connections of this one store, so that ending them leaves the holder's
  // session and the fixture's store alone.
  const std::string application = testing_support::unique_name("lost");
  PostgresStore store("jobs", schema_->url_with("application_name=" + application));
  const std::string guid = new_jobspec(std::nullopt);
  db::Session holder = db::get_session_for_settings(url());
  holder.exec("SELECT 1 FROM jobspec WHERE guid = $1 FOR UPDATE", {guid});

  // An exception that leaves a thread's function ends the program, so it is carried to the test's
  // thread in this pointer.
  std::exception_ptr failure;
  std::thread waiting([&] {
    try {
      store.update_jobspec_status(guid, "running", "r");
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // Waits until the server shows the update blocked on the row lock, so that the connection is
  // lost in the middle of a statement and not before it.
  EXPECT_TRUE(testing_support::wait_for_lock_wait(application));
  EXPECT_EQ(testing_support::terminate_backends(application), 1);
  // The join comes before failure is read, which keeps the two threads from using it at once. The
  // lock is released after it, since the retry below needs the row.
  waiting.join();
  holder.rollback();
  // Must stop the test when nothing was thrown, because rethrowing a null exception pointer is
  // undefined.
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const StorageFailure& e) {
    EXPECT_STREQ(e.what(), "Encountered DB error");
    EXPECT_NE(bedrune::find_cause<db::OperationalError>(e), nullptr) << bedrune::describe(e);
  }
  store.update_jobspec_status(guid, "running", "again");
  // The reason is that of the second call, which shows that the retry was written.
  EXPECT_EQ(store.get_jobspec(guid)["reason"], "again");
}

}  // namespace
}  // namespace tessik
