// The operations the Store base class implements for every back end.
#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "workflow/datasource/store/database_store.h"
#include "workflow/datasource/store/in_memory_store.h"

namespace tessik {
namespace {

using bedrune::Json;

// Back ends whose class-level constants differ from the in-memory store's.
class UntypedStore : public InMemoryStore {
 public:
  using InMemoryStore::InMemoryStore;
  std::string_view store_type() const override { return {}; }
};

// With an empty sort table the check lets anything through: "created" passes for workflows here,
// though the in-memory store refuses it.
class UnrestrictedStore : public InMemoryStore {
 public:
  using InMemoryStore::InMemoryStore;
  const ValidSorts& valid_sorts() const override {
    // Static because the method returns a reference, which must stay valid after the call.
    static const ValidSorts kNone;
    return kNone;
  }
};

TEST(StoreContractTest, SortFieldsAreCheckedAgainstTheBackEnd) {
  InMemoryStore store("contract_sorts");
  try {
    // "-modified" passes and "created" is the field reported; "other" does not appear in the
    // message, so the check stops at the first refused field.
    store.validate_sort("workflows", {"-modified", "created", "other"});
    FAIL() << "created passed";
  } catch (const bedrune::NotImplementedError& e) {
    EXPECT_STREQ(e.what(),
                 "Sorting by created not allowed. Valid sort fields: modified, -modified");
  }
  store.validate_sort("workflows", {});
  // The allowed fields depend on the kind of record: "created" is refused for workflows above but
  // accepted for jobspecs.
  store.validate_sort("jobspecs", {"created"});
  UnrestrictedStore unrestricted("contract_sorts");
  unrestricted.validate_sort("workflows", {"created"});
  // The listing itself must also accept the sort; the total is 0 because nothing was written under
  // this name.
  EXPECT_EQ(unrestricted.get_workflows({"created"}).total, 0u);
}

TEST(StoreContractTest, TypeIsRequired) {
  UntypedStore store("contract_untyped");
  // The unary plus turns each captureless lambda into a plain function pointer. Without it the two
  // lambdas have different types and the braced list cannot be deduced.
  for (auto op : {+[](Store& s) { s.get_type(); }, +[](Store& s) { s.str(); }}) {
    try {
      op(store);
      ADD_FAILURE() << "no error";
    } catch (const bedrune::NotImplementedError& e) {
      EXPECT_STREQ(e.what(),
                   "Subclasses must have either a get_type() method, or specify a store_type.");
    }
  }
  EXPECT_EQ(InMemoryStore("jobs").str(), "Store(in_memory)/jobs");
}

TEST(StoreContractTest, NewRecordsAreValidatedCopies) {
  InMemoryStore store("contract_records");
  Json data = {{"metadata", Json::object()},
               {"unmanaged_inputs", Json::array()},
               {"version", "1"},
               {"status", "QUEUED"},
               {"guid", "theirs"},
               {"created", 5}};
  // Copied before the call, so that a change made to the caller's data would show in the
  // comparison.
  const Json given = data;
  Json record = store._create_workflow_dict(data, "ours");
  EXPECT_EQ(data, given);
  EXPECT_EQ(record["guid"], "ours");
  // The data brings a created of 5 and no modified. Equal values mean the store stamped both
  // fields itself instead of keeping the 5.
  EXPECT_EQ(record["created"], record["modified"]);
  // Without a guid argument the store picks one; the guid inside the data is still ignored.
  EXPECT_TRUE(store._create_workflow_dict(data, std::nullopt)["guid"] != "theirs");

  data.erase("status");
  try {
    store._create_workflow_dict(data, "ours");
    FAIL();
  } catch (const bedrune::ValueError& e) {
    // The message shows the prepared record, with the store's guid.
    EXPECT_TRUE(std::string(e.what()).starts_with("Invalid workflow data: {")) << e.what();
    EXPECT_NE(std::string(e.what()).find("\"guid\":\"ours\""), std::string::npos) << e.what();
    EXPECT_TRUE(std::string(e.what()).ends_with("(missing key 'status')")) << e.what();
  }
  try {
    // A string where a list belongs. Unlike the workflow message above, this one shows no guid
    // although "j" was given.
    store._create_jobspec_dict("w", {{"inputs", "x"}}, "j");
    FAIL();
  } catch (const bedrune::ValueError& e) {
    // The message shows the data as the caller passed it.
    EXPECT_EQ(std::string(e.what()),
              "Invalid jobspec data: {\"inputs\":\"x\"} (key 'inputs' must be a list, not \"x\")");
  }
}

TEST(StoreContractTest, RecordArgumentsMustBeMaps) {
  InMemoryStore store("contract_arguments");
  Json five = 5;
  // Neither "w" nor "j" exists, yet the error must be about the parameter: the type is checked
  // before the record is looked up. The message prefix matters, since an unknown guid is a
  // ValueError too.
  for (auto op : std::vector<std::function<void()>>{
           [&] { store.create_new_workflow_from_data(five); },
           [&] { store.create_new_jobspec_from_data(std::nullopt, Json::array()); },
           [&] { store.update_workflow("w", five); }, [&] { store.update_jobspec("j", "text"); },
           [&] { store.get_workflows({}, std::nullopt, 0, Json::array()); }}) {
    try {
      op();
      ADD_FAILURE() << "no error";
    } catch (const bedrune::ValueError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Failed to validate: Parameter ")) << e.what();
    }
  }
}

// Stored values are compared by their text, so the number 5 matches the filter "5" but not the
// filter 5, and true matches "True" but not "true". Every filter entry has to match: a right env
// with a wrong name fails.
TEST(StoreContractTest, MetadataFilter) {
  Json workflow = {{"metadata", {{"env", 5}, {"name", "Prod"}, {"on", true}, {"off", false}}}};
  struct Case {
    Json filter;
    bool matches;
  } cases[] = {
      {Json::object(), true},
      {{{"env", "5"}}, true},
      {{{"env", 5}}, false},
      {{{"name", "Prod"}}, true},
      {{{"name", "prod"}}, false},
      {{{"on", "True"}, {"off", "False"}}, true},
      {{{"on", "true"}}, false},
      {{{"missing", "x"}}, false},
      {{{"env", "5"}, {"name", "x"}}, false},
  };
  for (const Case& c : cases) {
    // The function answers true on a mismatch, hence the negation.
    EXPECT_EQ(!metadata_doesnt_match(workflow, c.filter), c.matches) << c.filter;
  }
  // A workflow without a metadata key behaves as one with empty metadata: it passes an empty
  // filter and fails one that asks for a value.
  EXPECT_FALSE(metadata_doesnt_match(Json::object(), Json::object()));
  EXPECT_TRUE(metadata_doesnt_match(Json::object(), {{"env", "5"}}));
}

TEST(StoreContractTest, IsStore) {
  InMemoryStore store("contract_is_store");
  EXPECT_EQ(is_store(&store), &store);
  try {
    is_store(nullptr);
    FAIL();
  } catch (const bedrune::ValueError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Not a store: ")) << e.what();
  }
}

#ifndef VELTO_WITH_DATABASE
// Built only without VELTO_WITH_DATABASE, when constructing either database class must throw the
// same message.
TEST(StoreContractTest, DatabaseStoresAreStandIns) {
  const std::string message =
      "Database storage engine was unable to load. Ensure that libpqxx is installed.";
  try {
    PostgresStore store("jobs", "postgres://localhost/db");
    FAIL();
  } catch (const bedrune::RuntimeError& e) {
    EXPECT_EQ(e.what(), message);
  }
  try {
    DatabaseStore store;
    FAIL();
  } catch (const bedrune::RuntimeError& e) {
    EXPECT_EQ(e.what(), message);
  }
  InMemoryStore store("contract_standby");
  // The cast goes through a Store pointer, so it is decided at run time; code that asks whether a
  // store is a database store still works in this build and gets null.
  Store* some_store = &store;
  EXPECT_EQ(dynamic_cast<DatabaseStore*>(some_store), nullptr);
}
#endif

}  // namespace
}  // namespace tessik
