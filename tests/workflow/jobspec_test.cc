/*
 * Exercises JobSpec over an in-memory store that each test builds for itself and destroys at the
 * end. A new spec lives only in the object until save() writes its record; from then on set_status
 * also updates the stored record, while other edits such as metadata wait for the next save.
 * Leases go through the store too, so two JobSpec objects loaded for one guid compete for the same
 * lease. The cases therefore compare what the object holds with what the store answers, and check
 * which exception type each misuse raises.
 */
#include "workflow/jobspec/jobspec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "queue_log_capture.h"
#include "store_test_support.h"
#include "workflow/datasource/store/in_memory_store.h"
#include "workflow/utils/record_schema.h"

namespace tessik {
namespace {

using bedrune::Json;
using store_conformance::error_of;
using store_conformance::is_hex32;

class JobSpecTest : public ::testing::Test {
 protected:
  void TearDown() override { store_.destroy(); }
  // The spec gets a raw pointer to store_, so it must not outlive the fixture. Specs are locals of
  // the test bodies and are gone before TearDown destroys the store.
  JobSpec make(Json inputs = Json::array(), JobSpecOptions options = {}) {
    return JobSpec(&store_, std::move(inputs), Json::array(), "echo hi", std::move(options));
  }

  // Test name plus process id keeps the names apart when several tests, or several processes
  // running the same test, are active at once.
  InMemoryStore store_{
      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
      std::to_string(getpid())};
};

TEST_F(JobSpecTest, DefaultsAndCanonicalRecord) {
  JobSpec spec = make();
  EXPECT_EQ(spec.status(), Json::array({"queued"}));
  ASSERT_EQ(spec.get_status_change_times().size(), 1u);
  EXPECT_TRUE(
      bedrune::parse_canonical_timestamp(spec.get_status_change_times()[0].get<std::string>()));
  EXPECT_EQ(spec.reason(), "");
  EXPECT_EQ(spec.queues(), Json::array());
  EXPECT_EQ(spec.metadata(), Json::array());
  EXPECT_EQ(spec.lease_timeout(), 300);
  // The three optionals are joined with ||, so a single one being set already fails the check.
  EXPECT_FALSE(spec.lease_guid() || spec.lease_expiry_time() || spec.workflow_guid());
  EXPECT_TRUE(is_hex32(spec.guid())) << spec.guid();

  Json record = spec.as_dict();
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // Comparing vectors makes the key order part of the expectation, not just the set of keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"inputs", "outputs", "command", "queues", "status",
                                            "reason", "metadata", "lease_timeout", "workflow_guid",
                                            "lease_guid", "lease_expiry_time",
                                            "status_change_times", "guid", "version"}));
  EXPECT_EQ(record["version"], "1.0.0");
  EXPECT_EQ(record["command"], "echo hi");
  EXPECT_FALSE(JOBSPEC_SCHEMA.check(record).has_value());
  EXPECT_EQ(spec.str(), spec.guid() + ": ([]) -> ([]) [queued]");
}

// A map command is stored as compact JSON text with sorted keys: b, a goes in and {"a":2,"b":1}
// comes out. command() parses it back.
TEST_F(JobSpecTest, CommandIsKeptAsText) {
  JobSpec map_command(&store_, Json::array(), Json::array(), Json{{"b", 1}, {"a", 2}});
  EXPECT_EQ(map_command.as_dict()["command"], "{\"a\":2,\"b\":1}");
  EXPECT_EQ(map_command.command(), (Json{{"a", 2}, {"b", 1}}));
  // The leading space matters: this text comes back unparsed, while the same text starting at the
  // brace is taken for JSON. The constructor accepts both, and the parse error appears only when
  // command() is called.
  JobSpec text_command(&store_, Json::array(), Json::array(), " {not json");
  EXPECT_EQ(text_command.command(), " {not json");
  JobSpec broken(&store_, Json::array(), Json::array(), "{not json");
  EXPECT_THROW(broken.command(), bedrune::ValueError);
}

TEST_F(JobSpecTest, ArgumentsAreChecked) {
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { make("in"); }),
            "inputs and outputs must be lists or tuples");
  EXPECT_EQ(error_of<bedrune::ValueError>(
                [&] { JobSpec(&store_, Json::array(), Json::array(), Json::array()); }),
            "command must be a string or a dict");
  EXPECT_TRUE(error_of<bedrune::ValueError>([&] {
                make(Json::array(), {.queues = "q"});
              }).starts_with("No validator in list validated q"));
  // A spec without a store can be built and turned into a record. Only the operations that need
  // the store fail, with RuntimeError, whereas loading through a null store is a ValueError.
  JobSpec no_store(nullptr, Json::array(), Json::array(), "c");
  EXPECT_EQ(no_store.as_dict()["command"], "c");
  EXPECT_THROW(no_store.save(), bedrune::RuntimeError);
  EXPECT_THROW(no_store.lease(), bedrune::RuntimeError);
  EXPECT_THROW(JobSpec::load_from_record_id("g", nullptr), bedrune::ValueError);
}

TEST_F(JobSpecTest, StatusChangesAreLocalUntilSavedAndThenGoThroughTheStore) {
  JobSpec spec = make();
  spec.set_status("running", "local");
  EXPECT_EQ(spec.status(), Json::array({"queued", "running"}));
  EXPECT_EQ(spec.get_status_change_times().size(), 2u);
  EXPECT_EQ(spec.reason(), "local");
  // The store does not know the guid yet, which proves that set_status wrote nothing before the
  // first save.
  EXPECT_THROW(store_.get_jobspec(spec.guid()), bedrune::ValueError);

  spec.save();
  // Metadata is changed before the status on purpose: the status write must carry only the status,
  // its times and the reason, and must not take the unsaved metadata along.
  spec.add_metadata("not saved");
  spec.set_status("finalizing", "stored");
  Json stored = store_.get_jobspec(spec.guid());
  EXPECT_EQ(stored["status"], Json::array({"queued", "running", "finalizing"}));
  EXPECT_EQ(stored["reason"], "stored");
  EXPECT_EQ(stored["metadata"], Json::array());
  EXPECT_EQ(spec.status(), stored["status"]);
  EXPECT_EQ(spec.get_status_change_times(), stored["status_change_times"]);
  EXPECT_EQ(spec.get_status(), "finalizing");

  spec.save();
  EXPECT_EQ(store_.get_jobspec(spec.guid())["metadata"], Json::array({"not saved"}));
}

TEST_F(JobSpecTest, SaveAndLoadRoundTrip) {
  std::string workflow = store_.create_new_workflow_from_data(store_conformance::workflow_data());
  JobSpec spec =
      make(Json::array({"in"}),
           {.queues = Json::array({"q"}), .lease_timeout = 60, .workflow_guid = workflow});
  spec.save();
  // lease() needs a stored record, hence the save before it. The save after it writes a record
  // with the lease fields filled, so the round trip covers more than nulls.
  spec.lease();
  spec.save();
  EXPECT_EQ(store_.get_jobspec_ids_for_workflow(workflow), std::vector<std::string>{spec.guid()});
  JobSpec loaded = JobSpec::load_from_record_id(spec.guid(), &store_);
  EXPECT_EQ(loaded.as_dict(), spec.as_dict());
  EXPECT_EQ(loaded.lease_expiry_time(), spec.lease_expiry_time());
  EXPECT_EQ(loaded.store_implementation(), &store_);

  // The store takes this expiry text, but it lacks the canonical timestamp form, so the error
  // comes from loading. An unknown id gives the same exception type.
  Json record = store_.get_jobspec(spec.guid());
  record["lease_expiry_time"] = "2024-03-05 07:08:09";
  store_.update_jobspec(spec.guid(), record);
  EXPECT_THROW(JobSpec::load_from_record_id(spec.guid(), &store_), bedrune::ValueError);
  EXPECT_THROW(JobSpec::load_from_record_id("nosuchjobspec", &store_), bedrune::ValueError);
}

TEST_F(JobSpecTest, LeaseLifecycle) {
  // The one-second timeout lets the 1100 ms sleep below outlast the lease; the check that it is
  // not old yet has to run within that second.
  JobSpec spec = make(Json::array(), {.lease_timeout = 1});
  spec.save();
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { spec.lease_is_old(); }),
            "Can't validly check lease expiry for non existent lease");
  EXPECT_EQ(error_of<bedrune::IOError>([&] { spec.unlease(); }),
            "You can't unlease a null lease guid, jobspec " + spec.guid());
  EXPECT_THROW(spec.renew_lease(), bedrune::IOError);

  spec.lease();
  ASSERT_TRUE(spec.lease_guid().has_value());
  EXPECT_FALSE(spec.lease_is_old());
  // A second object for the same guid cannot take a lease that is held, and the failed attempt
  // leaves its own lease_guid empty.
  JobSpec rival = JobSpec::load_from_record_id(spec.guid(), &store_);
  EXPECT_THROW(rival.lease(), bedrune::IOError);
  EXPECT_FALSE(rival.lease_guid().has_value());

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(spec.lease_is_old());
  // An expired lease can still be renewed as long as nobody else has taken it.
  spec.renew_lease();
  EXPECT_FALSE(spec.lease_is_old());
  EXPECT_TRUE(spec.unlease().is_null());
  EXPECT_FALSE(spec.lease_guid() || spec.lease_expiry_time());
  // Giving the lease back frees it for the rival; an exception here would fail the test.
  rival.lease();
}

TEST_F(JobSpecTest, FailedUnleaseKeepsTheLeaseFields) {
  JobSpec spec = make();
  spec.save();
  spec.lease();
  JobSpec copy = spec;
  // Releases the lease directly in the store, so both spec and copy still carry a lease guid that
  // the store no longer honours.
  store_.unlease_jobspec(spec.guid(), *spec.lease_guid());
  testing_support::LogCapture log("tessik.jobspec");
  EXPECT_THROW(copy.unlease(), bedrune::IOError);
  EXPECT_EQ(copy.lease_guid(), spec.lease_guid());
  EXPECT_EQ(log.messages(bedrune::log::INFO),
            std::vector<std::string>{"Unable to unlease " + spec.guid() +
                                     "; probably invalid lease guid (" + *spec.lease_guid() + ")"});

  JobSpec rival = JobSpec::load_from_record_id(spec.guid(), &store_);
  rival.lease();
  // With the rival's lease in place the old guid belongs to nobody, and the error is ValueError
  // instead of the IOError seen when there was no lease at all. The expiry field survives this
  // failure as well.
  EXPECT_THROW(spec.unlease(), bedrune::ValueError);
  EXPECT_TRUE(spec.lease_expiry_time().has_value());
}

TEST_F(JobSpecTest, InputsSatisfied) {
  // No inputs counts as satisfied; otherwise one missing id is enough to answer false, even next
  // to a present one.
  EXPECT_TRUE(make().inputs_satisfied());
  std::string present = store_.set_raw_data("x");
  EXPECT_TRUE(make(Json::array({present})).inputs_satisfied());
  EXPECT_FALSE(make(Json::array({present, "missing"})).inputs_satisfied());
}

TEST(JobSpecConstantsTest, StatusSets) {
  // The two sets overlap and do not cover every status: cancelled is in both, running in neither.
  EXPECT_TRUE(INCOMPLETE_JOBSPEC_STATES.contains("cancelled"));
  EXPECT_TRUE(TERMINAL_JOBSPEC_STATES.contains("cancelled"));
  EXPECT_FALSE(INCOMPLETE_JOBSPEC_STATES.contains("running"));
  EXPECT_FALSE(TERMINAL_JOBSPEC_STATES.contains("running"));
  EXPECT_FALSE(TERMINAL_JOBSPEC_STATES.contains("queued"));
  EXPECT_FALSE(INCOMPLETE_JOBSPEC_STATES.contains("succeeded"));
  EXPECT_EQ(JOBSPEC_STATUS["cancelled"], "cancelled");
  EXPECT_EQ(JOBSPEC_STATUS.names.front(), "queued");
  EXPECT_THROW(JOBSPEC_STATUS["done"], bedrune::ValueError);
  EXPECT_EQ(WorkflowStatus::IN_PROGRESS, "IN_PROGRESS");
  EXPECT_EQ(error_of<bedrune::RuntimeError>([] { WorkflowStatus status; }), "Use class constants");
}

}  // namespace
}  // namespace tessik
