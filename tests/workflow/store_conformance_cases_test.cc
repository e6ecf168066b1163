// The conformance cases of the Store contract; the back ends' test files run
// them with INSTANTIATE_STORE_CONFORMANCE.
#include "workflow/store_conformance.h"

namespace store_conformance {

// The text form ends in the context's base name, so a back end of type in_memory gives
// "Store(in_memory)/" followed by that name.
TEST_P(StoreConformance, TypeAndTextForm) {
  EXPECT_EQ(store_->get_type(), GetParam().type);
  EXPECT_EQ(store_->str(), "Store(" + GetParam().type + ")/" + context_.name);
}

// A guid and times supplied by the caller are replaced in the stored record, while the caller's
// own object stays as it was.
TEST_P(StoreConformance, CreatedWorkflowCarriesTheStoresGuidAndTimes) {
  Json data = workflow_data();
  data["guid"] = "mine";
  data["created"] = "2000-01-01T00:00:00.000000Z";
  data["modified"] = "2000-01-01T00:00:00.000000Z";
  // Kept from before the call, so that a change made to data by the store would show up in the
  // comparison.
  const Json given = data;
  std::string guid = store_->create_new_workflow_from_data(data);
  EXPECT_TRUE(is_hex32(guid)) << guid;
  EXPECT_EQ(data, given);

  Json record = store_->get_workflow(guid);
  EXPECT_EQ(record["guid"], guid);
  EXPECT_EQ(record["created"], record["modified"]);
  auto created = bedrune::parse_canonical_timestamp(record["created"].get<std::string>());
  // Must be an ASSERT: the next line dereferences the optional.
  ASSERT_TRUE(created.has_value()) << record;
  EXPECT_LT(bedrune::utcnow() - *created, std::chrono::minutes(1));
  for (const char* key : {"metadata", "unmanaged_inputs", "version", "status"}) {
    EXPECT_EQ(record[key], given[key]) << key;
  }
  // A guid given as the second argument is used as it stands and need not be 32 hex digits.
  // Reading it through a second store object shows that the record lives in the shared data and
  // not just in the object that wrote it.
  EXPECT_EQ(store_->create_new_workflow_from_data(workflow_data(), "chosen-guid"), "chosen-guid");
  EXPECT_EQ(another_store()->get_workflow("chosen-guid")["guid"], "chosen-guid");
}

TEST_P(StoreConformance, InvalidRecordsAreRefused) {
  Json no_status = workflow_data();
  no_status.erase("status");
  Json extra_key = workflow_data();
  extra_key["colour"] = "red";
  // Each record has a single fault, so neither a missing key nor an unknown one can hide behind
  // the other.
  for (const Json& data : {no_status, extra_key}) {
    EXPECT_TRUE(error_of<bedrune::ValueError>([&] {
                  store_->create_new_workflow_from_data(data);
                }).starts_with("Invalid workflow data: "))
        << data;
  }
  Json text_timeout = jobspec_data();
  text_timeout["lease_timeout"] = "300";
  Json list_command = jobspec_data();
  list_command["command"] = Json::array({"run"});
  for (const Json& data : {text_timeout, list_command}) {
    EXPECT_TRUE(error_of<bedrune::ValueError>([&] {
                  store_->create_new_jobspec_from_data(std::nullopt, data);
                }).starts_with("Invalid jobspec data: "))
        << data;
  }
  // Data that isn't a map at all is reported under another prefix than a map with wrong members.
  EXPECT_TRUE(error_of<bedrune::ValueError>([&] {
                store_->create_new_workflow_from_data(Json::array());
              }).starts_with("Failed to validate: "));
  // The fixture starts with an empty store, so a total of 0 proves that none of the refused
  // records was written.
  EXPECT_EQ(store_->get_workflows().total, 0u);
}

TEST_P(StoreConformance, UpdateWorkflowReplacesTheRecordAndStampsModified) {
  std::string guid = new_workflow();
  Json record = store_->get_workflow(guid);
  std::string created = record["created"];
  // A new record has equal created and modified times; the pause lets the update's stamp come out
  // strictly later.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  record["status"] = "COMPLETE";
  record["metadata"] = {{"k", "v"}};
  // The update writes the new modified time into the record passed in, which is why the checks
  // below read it from there and expect the stored record to equal it.
  store_->update_workflow(guid, record);
  EXPECT_GT(record["modified"].get<std::string>(), created);
  EXPECT_EQ(store_->get_workflow(guid), record);

  // Refused updates get copies, so record still holds the last accepted state to compare the store
  // with.
  Json bad = record;
  bad["colour"] = "red";
  EXPECT_THROW(store_->update_workflow(guid, bad), bedrune::ValueError);
  EXPECT_EQ(store_->get_workflow(guid), record);
  Json missing = record;
  EXPECT_THROW(store_->update_workflow("no-such-workflow", missing), bedrune::ValueError);
  EXPECT_THROW(store_->get_workflow("no-such-workflow"), bedrune::ValueError);
}

TEST_P(StoreConformance, WorkflowListingFiltersCountsAndWindows) {
  std::vector<std::string> created;
  for (int i = 0; i < 6; ++i) {
    // Workflows 0 to 4 carry env as the number 5 and their own n; workflow 5 has env "prod" and no
    // n.
    Json metadata = i == 5 ? Json{{"env", "prod"}} : Json{{"env", 5}, {"n", i}};
    created.push_back(new_workflow(workflow_data("QUEUED", metadata)));
    // Sorting by modified needs distinguishable times, so back ends with coarse ones ask for a gap
    // between writes.
    std::this_thread::sleep_for(GetParam().write_spacing);
  }
  std::vector<std::string> five(created.begin(), created.begin() + 5);
  // The filter text "5" matches the stored number 5, which selects the first five workflows.
  auto page = store_->get_workflows({"modified"}, std::nullopt, 0, {{"env", "5"}});
  EXPECT_EQ(page.total, 5u);
  EXPECT_EQ(guids(page.workflows), five);

  // Limit 2 from offset 2 gives the matches at index 2 and 3, but total still counts all 5
  // matches, as it does for an offset past the end.
  page = store_->get_workflows({"modified"}, 2, 2, {{"env", "5"}});
  EXPECT_EQ(page.total, 5u);
  EXPECT_EQ(guids(page.workflows), (std::vector<std::string>{created[2], created[3]}));
  page = store_->get_workflows({"modified"}, 2, 10, {{"env", "5"}});
  EXPECT_EQ(page.total, 5u);
  EXPECT_TRUE(page.workflows.empty());

  std::vector<std::string> newest_first(created.rbegin(), created.rend());
  EXPECT_EQ(guids(store_->get_workflows({"-modified"}).workflows), newest_first);
  // The two sort names contradict each other on purpose: if the first decides, the order is oldest
  // first, and if the last decides, newest first.
  EXPECT_EQ(guids(store_->get_workflows({"modified", "-modified"}).workflows),
            GetParam().sorts_in_turn ? created : newest_first);

  // A filter value has to be text: the number 5 finds nothing, even though the stored value is
  // that number.
  EXPECT_EQ(store_->get_workflows({}, std::nullopt, 0, {{"env", 5}}).total, 0u);
  // Filters must hold together. The "prod" workflow has no n and drops out, whereas env "5" with n
  // "1" leaves just workflow 1.
  EXPECT_EQ(store_->get_workflows({}, std::nullopt, 0, {{"env", "prod"}, {"n", "1"}}).total, 0u);
  EXPECT_EQ(store_->get_workflows({}, std::nullopt, 0, {{"env", "5"}, {"n", "1"}}).total, 1u);
  EXPECT_EQ(store_->get_workflows().total, 6u);
  // Refusal of an unsupported sort name is expected just from stores that declare their valid
  // sorts for workflows.
  if (store_->valid_sorts().contains("workflows")) {
    EXPECT_THROW(store_->get_workflows({"created"}), bedrune::NotImplementedError);
  }
}

TEST_P(StoreConformance, JobspecsBelongToTheWorkflowOfTheirCreation) {
  std::string a = new_workflow();
  std::string b = new_workflow();
  std::string first = new_jobspec(a);
  std::string second = new_jobspec(a);
  std::string loose = new_jobspec(std::nullopt);
  EXPECT_TRUE(is_hex32(first)) << first;

  Json record = store_->get_jobspec(first);
  Json expected = jobspec_data();
  expected["guid"] = first;
  expected["workflow_guid"] = a;
  // Equal sizes together with the member checks below rule out extra keys, without depending on
  // member order.
  EXPECT_EQ(record.size(), expected.size());
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(record[key], value) << key;
  EXPECT_TRUE(store_->get_jobspec(loose)["workflow_guid"].is_null());

  // Pointing the record at workflow b is accepted by every back end, but whether the listing moves
  // with it depends on the back end: either b now lists the jobspec, or a goes on listing both.
  record["workflow_guid"] = b;
  store_->update_jobspec(first, record);
  EXPECT_EQ(store_->get_jobspec(first), record);
  auto ids = store_->get_jobspec_ids_for_workflow(a);
  if (GetParam().jobspec_follows_workflow_guid) {
    EXPECT_EQ(ids, std::vector<std::string>{second});
    EXPECT_EQ(store_->get_jobspec_ids_for_workflow(b), std::vector<std::string>{first});
  } else {
    // Compared as sets because the order of the two ids isn't part of the contract.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
              (std::set<std::string>{first, second}));
    EXPECT_TRUE(store_->get_jobspec_ids_for_workflow(b).empty());
  }

  EXPECT_THROW(store_->get_jobspec_ids_for_workflow("no-such-workflow"), bedrune::ValueError);
  EXPECT_THROW(store_->get_jobspec("nosuchjobspec"), bedrune::ValueError);
  EXPECT_THROW(store_->update_jobspec("nosuchjobspec", record), bedrune::ValueError);
  Json bad = record;
  bad["lease_timeout"] = "300";
  EXPECT_THROW(store_->update_jobspec(first, bad), bedrune::ValueError);
  EXPECT_EQ(store_->get_jobspec(first), record);
}

TEST_P(StoreConformance, StatusUpdateAppendsOneEntryToEachList) {
  std::string guid = new_jobspec(std::nullopt);
  // A snapshot from before the update, to show that the first change time is kept and that other
  // fields don't move.
  const Json before = store_->get_jobspec(guid);
  store_->update_jobspec_status(guid, "running", "picked up");
  Json after = store_->get_jobspec(guid);
  EXPECT_EQ(after["status"], Json::array({"queued", "running"}));
  // Stops the test here if the list did not grow to 2, since entry 1 is read below.
  ASSERT_EQ(after["status_change_times"].size(), 2u);
  EXPECT_EQ(after["status_change_times"][0], before["status_change_times"][0]);
  EXPECT_TRUE(
      bedrune::parse_canonical_timestamp(after["status_change_times"][1].get<std::string>()));
  EXPECT_EQ(after["reason"], "picked up");
  // With the three fields a status update may change taken out of both sides, whatever is left
  // must be identical.
  for (const char* key : {"status", "status_change_times", "reason"}) after.erase(key);
  Json rest = before;
  for (const char* key : {"status", "status_change_times", "reason"}) rest.erase(key);
  EXPECT_EQ(after, rest);
  EXPECT_THROW(store_->update_jobspec_status("nosuchjobspec", "running", ""), bedrune::ValueError);
}

// The error type tells the cases apart: IOError when the lease is held by another or there is none
// to act on, ValueError for a wrong lease guid or an unknown jobspec.
TEST_P(StoreConformance, LeaseIsExclusiveUntilGivenBack) {
  std::string guid = new_jobspec(std::nullopt);
  std::string lease = store_->lease_jobspec(guid, in_seconds(60));
  EXPECT_TRUE(is_hex32(lease)) << lease;
  EXPECT_THROW(store_->lease_jobspec(guid, in_seconds(60)), bedrune::IOError);
  EXPECT_THROW(another_store()->lease_jobspec(guid, in_seconds(60)), bedrune::IOError);
  EXPECT_THROW(store_->renew_lease_jobspec(guid, "otherlease", in_seconds(60)),
               bedrune::ValueError);
  // Renewing keeps the lease guid, so the same one gives the lease back below.
  store_->renew_lease_jobspec(guid, lease, in_seconds(120));
  EXPECT_THROW(store_->unlease_jobspec(guid, "otherlease"), bedrune::ValueError);
  EXPECT_TRUE(store_->unlease_jobspec(guid, lease).is_null());

  // The guid was right a moment ago, but with no lease left both calls fail with IOError rather
  // than ValueError.
  EXPECT_THROW(store_->unlease_jobspec(guid, lease), bedrune::IOError);
  EXPECT_THROW(store_->renew_lease_jobspec(guid, lease, in_seconds(60)), bedrune::IOError);
  EXPECT_NE(store_->lease_jobspec(guid, in_seconds(60)), lease);
  for (auto op : std::vector<std::function<void()>>{
           [&] { store_->lease_jobspec("nosuchjobspec", in_seconds(60)); },
           [&] { store_->renew_lease_jobspec("nosuchjobspec", lease, in_seconds(60)); },
           [&] { store_->unlease_jobspec("nosuchjobspec", lease); }}) {
    EXPECT_THROW(op(), bedrune::ValueError);
  }
}

TEST_P(StoreConformance, ExpiredLeaseCanBeTakenOverOrRenewedByItsHolder) {
  std::string guid = new_jobspec(std::nullopt);
  // A negative duration gives a lease that has already run out, so the test needs no waiting.
  std::string old_lease = store_->lease_jobspec(guid, in_seconds(-5));
  // The holder may still renew an expired lease as long as nobody has taken it over.
  store_->renew_lease_jobspec(guid, old_lease, in_seconds(-5));
  std::string new_lease = store_->lease_jobspec(guid, in_seconds(-5));
  EXPECT_NE(new_lease, old_lease);
  // The takeover ends the old guid's rights for good, even though the lease that replaced it has
  // expired too.
  EXPECT_THROW(store_->renew_lease_jobspec(guid, old_lease, in_seconds(60)), bedrune::ValueError);
  if (GetParam().local_leases) {
    // The lease fields of the record are the writer's, never the store's.
    EXPECT_TRUE(store_->get_jobspec(guid)["lease_guid"].is_null());
    // An expired lease is removed whatever guid is given, so the holder's own call after it finds
    // no lease and gets IOError.
    store_->unlease_jobspec(guid, "somebodyelse");
    EXPECT_THROW(store_->unlease_jobspec(guid, new_lease), bedrune::IOError);
  }
}

TEST_P(StoreConformance, OneOfManyConcurrentLeasersWins) {
  std::string guid = new_jobspec(std::nullopt);
  constexpr int kThreads = 16;
  std::atomic<int> ready{0}, won{0}, refused{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Each thread counts itself in and then spins until all 16 are there, so that the lease
      // calls start as close together as possible.
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      try {
        store_->lease_jobspec(guid, in_seconds(60));
        ++won;
      } catch (const bedrune::IOError&) {
        ++refused;
      } catch (const bedrune::ValueError&) {
        // Losing the race may surface as ValueError just on back ends that declare it; elsewhere
        // it counts as a failure.
        ++(GetParam().lock_refusal_is_value_error ? refused : failed);
      } catch (...) {
        // An exception leaving a thread's function would terminate the whole test program, so
        // anything unexpected is counted instead.
        ++failed;
      }
    });
  }
  // The counts are final once all threads have been joined: 1 winner and 15 refusals account for
  // all 16.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(won, 1);
  EXPECT_EQ(refused, kThreads - 1);
  EXPECT_EQ(failed, 0);
}

TEST_P(StoreConformance, RawDataIsKeptExactly) {
  // Text beyond ASCII, a line break, a tab and a trailing space would each reveal a store that
  // re-encodes, trims or reformats what it is given.
  const std::string text = "{\"caf\u00e9\":\"\u65e5\u672c\"}\n\ttrailing ";
  std::string guid = store_->set_raw_data(text);
  EXPECT_TRUE(is_hex32(guid)) << guid;
  EXPECT_EQ(store_->get_raw_data(guid), text);

  const std::string job_id = "0b6f3c9e-3a59-4c1e-9a8e-2f0e5b9d7c11";
  // Without the third argument, writing to a guid that holds no data is refused; passing true
  // creates it.
  EXPECT_THROW(store_->set_raw_data_by_guid(job_id, "x"), bedrune::ValueError);
  EXPECT_THROW(store_->get_raw_data(job_id), bedrune::ValueError);
  store_->set_raw_data_by_guid(job_id, text, true);
  EXPECT_EQ(another_store()->get_raw_data(job_id), text);
  // False is enough now, because the guid exists and its data is simply replaced.
  store_->set_raw_data_by_guid(job_id, "", false);
  EXPECT_EQ(store_->get_raw_data(job_id), "");
}

TEST_P(StoreConformance, DestroyRemovesEverything) {
  std::string workflow = new_workflow();
  std::string raw = store_->set_raw_data("x");
  store_->destroy();
  // Some back ends can't serve calls on a destroyed store object, so for them the check is left to
  // the fresh store below.
  if (!GetParam().destroyed_store_is_unusable) {
    EXPECT_THROW(store_->get_raw_data(raw), bedrune::ValueError);
    EXPECT_THROW(store_->get_workflow(workflow), bedrune::ValueError);
  }
  // Drops the destroyed object before another opens the same data; TearDown skips its destroy when
  // the pointer is empty.
  store_.reset();
  auto fresh = another_store();
  EXPECT_THROW(fresh->get_raw_data(raw), bedrune::ValueError);
  EXPECT_EQ(fresh->get_workflows().total, 0u);
}

}  // namespace store_conformance
