// Behaviour of the in-memory store beyond the Store contract.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "store_test_support.h"
#include "workflow/datasource/store/in_memory_store.h"

namespace tessik {
namespace {

using bedrune::Json;
using store_conformance::error_of;
using store_conformance::in_seconds;
using store_conformance::jobspec_data;
using store_conformance::workflow_data;

// A base name of its own for each test.
std::string unique_name() {
  // Each call within one test gives the same name, so stores built from it share a namespace; the
  // process id keeps parallel runs apart.
  return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
         std::to_string(getpid());
}

// The guids in the order the store lists them; an empty sort asks for the default order.
std::vector<std::string> order(InMemoryStore& store, const std::vector<std::string>& sort) {
  std::vector<std::string> guids;
  for (const Json& record : store.get_workflows(sort).workflows) guids.push_back(record["guid"]);
  return guids;
}

TEST(InMemoryStoreTest, BaseNameIsANamespace) {
  // a and also_a have the same base name and see each other's records at once, while b has a
  // different name and sees none of them.
  InMemoryStore a(unique_name()), also_a(unique_name()), b(unique_name() + "_b");
  std::string workflow = a.create_new_workflow_from_data(workflow_data());
  a.set_raw_data_by_guid("job-1", "text", true);
  EXPECT_EQ(also_a.get_workflow(workflow)["guid"], workflow);
  EXPECT_EQ(also_a.get_raw_data("job-1"), "text");
  EXPECT_THROW(b.get_workflow(workflow), bedrune::ValueError);
  EXPECT_THROW(b.get_raw_data("job-1"), bedrune::ValueError);
  // This empties the namespace for also_a too, so only b is left to destroy.
  a.destroy();
  b.destroy();
}

TEST(InMemoryStoreTest, WorkflowsAreListedInOrderOfWriting) {
  InMemoryStore store(unique_name());
  std::string w1 = store.create_new_workflow_from_data(workflow_data());
  std::string w2 = store.create_new_workflow_from_data(workflow_data());
  std::string w3 = store.create_new_workflow_from_data(workflow_data());
  Json record = store.get_workflow(w1);
  // Writing the record back unchanged is enough to move w1 from the front to the end of the
  // listing.
  store.update_workflow(w1, record);
  EXPECT_EQ(order(store, {}), (std::vector<std::string>{w2, w3, w1}));
  EXPECT_EQ(order(store, {"-modified"}), (std::vector<std::string>{w1, w3, w2}));
  // With two keys the first one decides. If the last one won, the result would be w2, w3, w1.
  EXPECT_EQ(order(store, {"-modified", "modified"}), (std::vector<std::string>{w1, w3, w2}));

  // Creating under a guid that exists replaces the record but keeps its place: w2 stays first,
  // where an update would have moved it to the end.
  store.create_new_workflow_from_data(workflow_data("AGAIN"), w2);
  EXPECT_EQ(order(store, {}), (std::vector<std::string>{w2, w3, w1}));
  EXPECT_EQ(store.get_workflow(w2)["status"], "AGAIN");
  store.destroy();
}

TEST(InMemoryStoreTest, LeaseExpiryHasFullPrecision) {
  InMemoryStore store(unique_name());
  std::string guid = store.create_new_jobspec_from_data(std::nullopt, jobspec_data());
  // Half a second ahead, which a store that kept whole seconds could not hold exactly.
  bedrune::Timestamp expiry = in_seconds(0.5);
  std::string lease = store.lease_jobspec(guid, expiry);
  // Checked only while clearly before the expiry, should the machine stall.
  if (bedrune::utcnow() + std::chrono::milliseconds(200) < expiry) {
    EXPECT_THROW(store.lease_jobspec(guid, in_seconds(60)), bedrune::IOError);
    EXPECT_THROW(store.unlease_jobspec(guid, "other"), bedrune::ValueError);
  }
  // 600 ms is longer than the 500 ms of the lease, so it has expired whatever time the checks
  // above took.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // The guid that was refused while the lease was valid is accepted now: after expiry the holder
  // is no longer compared.
  store.unlease_jobspec(guid, "other");
  // The next lease must get a guid of its own, so the former holder's guid does not match it.
  EXPECT_NE(store.lease_jobspec(guid, in_seconds(60)), lease);
  store.destroy();
}

TEST(InMemoryStoreTest, Messages) {
  InMemoryStore store(unique_name());
  std::string guid = store.create_new_jobspec_from_data(std::nullopt, jobspec_data());
  std::string workflow = store.create_new_workflow_from_data(workflow_data());
  Json record = store.get_jobspec(guid);
  Json invalid = record;
  // A reason must not be a number; the rest of the record is valid, so this alone causes the
  // refusal below.
  invalid["reason"] = 1;
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { store.get_workflow("w"); }),
            "No workflow key found for w");
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { store.get_jobspec("j"); }),
            "No jobspec key found for j");
  // The record passed is a jobspec's, yet the error names the unknown guid rather than the
  // content.
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { store.update_workflow("w", record); }),
            "No such workflow guid w");
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { store.update_jobspec("j", record); }),
            "No such jobspec guid j");
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { store.update_jobspec(guid, invalid); }),
            "Invalid jobspec data: " + bedrune::dumps(invalid));
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { store.get_jobspec_ids_for_workflow("w"); }),
            "No such workflow w");
  // Force is off by default, so an unknown guid is refused instead of being created.
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { store.set_raw_data_by_guid("r", "x"); }),
            "No such raw guid as r and force is False");
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { store.get_raw_data("r"); }),
            "No such raw guid as r");
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { store.lease_jobspec("j", in_seconds(1)); }),
            "No jobspec found for j");
  // The error type tells the cases apart: IOError when the state of the lease forbids the call, as
  // for no lease here or a valid one below, and ValueError when the guid passed is wrong.
  EXPECT_EQ(error_of<bedrune::IOError>([&] { store.unlease_jobspec(guid, "l"); }),
            "jobspec " + guid + " found to have no previous lease; unleasing is invalid");
  EXPECT_EQ(
      error_of<bedrune::IOError>([&] { store.renew_lease_jobspec(guid, "l", in_seconds(1)); }),
      "jobspec " + guid + " found to have no previous lease; re-leasing is invalid");
  std::string lease = store.lease_jobspec(guid, in_seconds(60));
  EXPECT_EQ(error_of<bedrune::IOError>([&] { store.lease_jobspec(guid, in_seconds(1)); }),
            "jobspec " + guid + " is validly leased (" + lease + ")");
  EXPECT_EQ(
      error_of<bedrune::ValueError>([&] { store.renew_lease_jobspec(guid, "l", in_seconds(1)); }),
      "jobspec " + guid + " lease guids don't match: l, " + lease);
  EXPECT_EQ(error_of<bedrune::ValueError>([&] { store.unlease_jobspec(guid, "l"); }),
            "Failed to unlease jobspec " + guid + " owned by someone else (l, " + lease + ")");
  store.destroy();
}

TEST(InMemoryStoreTest, DestroyedNamespaceFailsEveryOperationCleanly) {
  InMemoryStore store(unique_name()), other(unique_name());
  std::string workflow = store.create_new_workflow_from_data(workflow_data());
  std::string jobspec = store.create_new_jobspec_from_data(workflow, jobspec_data());
  std::string raw = store.set_raw_data("x");
  // Read before the destroy, so the updates below pass valid records and can only fail because the
  // namespace is gone.
  Json workflow_record = store.get_workflow(workflow);
  Json jobspec_record = store.get_jobspec(jobspec);
  // Destroyed through one object and used through the other: both have the same name, so other
  // loses its data as well.
  store.destroy();

  EXPECT_EQ(error_of<bedrune::ValueError>([&] { other.get_raw_data(raw); }),
            "No such raw guid as " + raw);
  EXPECT_THROW(other.get_workflow(workflow), bedrune::ValueError);
  EXPECT_THROW(other.get_jobspec(jobspec), bedrune::ValueError);
  EXPECT_THROW(other.update_workflow(workflow, workflow_record), bedrune::ValueError);
  EXPECT_THROW(other.update_jobspec(jobspec, jobspec_record), bedrune::ValueError);
  EXPECT_THROW(other.update_jobspec_status(jobspec, "running", ""), bedrune::ValueError);
  EXPECT_THROW(other.get_jobspec_ids_for_workflow(workflow), bedrune::ValueError);
  EXPECT_THROW(other.lease_jobspec(jobspec, in_seconds(1)), bedrune::ValueError);
  EXPECT_THROW(other.renew_lease_jobspec(jobspec, "l", in_seconds(1)), bedrune::ValueError);
  EXPECT_THROW(other.unlease_jobspec(jobspec, "l"), bedrune::ValueError);
  EXPECT_THROW(other.set_raw_data_by_guid(raw, "y"), bedrune::ValueError);
  // Force skips the check for a known guid that stopped the call above, so this one gets as far as
  // the write and fails there with a different error.
  EXPECT_EQ(error_of<bedrune::IOError>([&] { other.set_raw_data_by_guid(raw, "y", true); }),
            "Problem setting raw guid " + raw);
  // A missing namespace is an error and not an empty list, so it cannot be mistaken for a store
  // without workflows.
  EXPECT_THROW(other.get_workflows(), bedrune::IOError);
  // Operations that would add a new record report StorageFailure, since no guid passed by the
  // caller is at fault.
  EXPECT_THROW(other.create_new_workflow_from_data(workflow_data()), StorageFailure);
  EXPECT_THROW(other.create_new_jobspec_from_data(std::nullopt, jobspec_data()), StorageFailure);
  EXPECT_THROW(other.set_raw_data("x"), StorageFailure);
  // Destroying a namespace that is already gone does not throw.
  other.destroy();

  // A new store of the name starts afresh, and the old objects share it.
  InMemoryStore fresh(unique_name());
  EXPECT_EQ(fresh.get_workflows().total, 0u);
  // other works again without being rebuilt: it finds the namespace by name at the time of the
  // call, so it reaches the one that fresh has just made.
  std::string again = other.set_raw_data("again");
  EXPECT_EQ(fresh.get_raw_data(again), "again");
  fresh.destroy();
}

}  // namespace
}  // namespace tessik
