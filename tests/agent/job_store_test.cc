/*
 * Checks that job records survive the trip through a raw text store in the exact encoding Python
 * would write. Adding a record gives it a fresh id, which is the key for reading and updating it
 * later. The tests compare the stored text as well as the parsed value, since two texts can parse
 * alike and still differ in order or escaping. Missing, malformed and unserializable records must
 * fail without changing what is stored.
 */
#include "agent/executor/job_store.h"

#include <gtest/gtest.h>

#include "foundation/uuid.h"
#include "support/test_support.h"
#include "workflow/datasource/store/in_memory_store.h"

namespace velto {
namespace {

using bedrune::Json;
using testing_support::run_command;
using testing_support::test_python;

class JobStoreTest : public ::testing::Test {
 protected:
  // A new identifier in the name keeps tests from using the same store name. name_ is declared
  // before jobs_, because the store is built from it.
  JobStoreTest()
      : name_("jobs-" + bedrune::uuid1_hex()),
        jobs_(std::make_unique<tessik::InMemoryStore>(name_)) {}

  std::string stored(const std::string& id) { return jobs_.store().get_raw_data(id); }

  std::string name_;
  JobStore jobs_;
};

TEST_F(JobStoreTest, AddReplacesAnyIdAndWritesTheRecord) {
  Json job = Json::parse(R"({"id":"old","request":{"package":"p","class":"m.C","method":"go"}})");
  // The caller's record is changed in place: its old id is overwritten and keeps its position,
  // which is why id still comes first in the stored text.
  const std::string id = jobs_.add(job);
  // 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_NE(id, "old");
  EXPECT_EQ(job["id"], id);
  EXPECT_EQ(stored(id),
            R"({"id":")" + id + R"(","request":{"package":"p","class":"m.C","method":"go"}})");
  EXPECT_EQ(jobs_.get(id), job);
}

// The stored text is what Python's json.dumps(separators=(",", ":")) writes
// for the same record: order kept, non-ASCII escaped, timestamps as text.
TEST_F(JobStoreTest, UpdateWritesTheApiProcessEncodingAndAppendsNewFields) {
  const std::string api_text =
      R"({"request":{"package":"p\u00e9>=1","class":"m.C","method":"go","args":["2024-03-05T07:08:09.000123Z"],)"
      R"("kwargs":{"when":"2024-03-05T07:08:09.000123Z","s":"\ud83d\ude00 caf\u00e9"}},"workflow_id":"w1"})";
  Json job = bedrune::loads(api_text);
  // The text has no id, so it is appended after workflow_id; the script below adds its fields in
  // the same order, id, result, status, to make the texts comparable.
  const std::string id = jobs_.add(job);
  Json read = jobs_.get(id);
  EXPECT_EQ(read["request"]["package"], "p\xc3\xa9>=1");
  read["result"] = {{"note", "\xc3\xa9t\xc3\xa9"}};
  read["status"] = "COMPLETE";
  jobs_.update(read);

  const std::string script =
      "import json,sys\n"
      "d=json.loads(sys.stdin.read())\n"
      "d['id']=sys.argv[1]\n"
      "d['result']={'note':'\\u00e9t\\u00e9'}\n"
      "d['status']='COMPLETE'\n"
      "sys.stdout.write(json.dumps(d,separators=(',',':')))\n";
  const auto oracle = run_command({test_python(), "-c", script, id}, api_text);
  ASSERT_EQ(oracle.exit_code, 0);
  EXPECT_EQ(stored(id), oracle.output);
  EXPECT_EQ(jobs_.get(id), read);
}

TEST_F(JobStoreTest, MissingOrBrokenRecordsAreValueErrors) {
  EXPECT_THROW(jobs_.get("no-such-job"), bedrune::ValueError);
  jobs_.store().set_raw_data_by_guid("broken", "{\"id\":", true);
  EXPECT_THROW(jobs_.get("broken"), bedrune::ValueError);
  jobs_.store().set_raw_data_by_guid("listed", "[1,2]", true);
  EXPECT_THROW(jobs_.get("listed"), bedrune::ValueError);

  // An update never creates a record: the lookup after it still fails.
  EXPECT_THROW(jobs_.update(Json{{"id", "no-such-job"}, {"status", "COMPLETE"}}),
               bedrune::ValueError);
  EXPECT_THROW(jobs_.get("no-such-job"), bedrune::ValueError);
  EXPECT_THROW(jobs_.update(Json{{"status", "COMPLETE"}}), bedrune::ValueError);
  Json not_a_map = Json::array();
  EXPECT_THROW(jobs_.add(not_a_map), bedrune::ValueError);
}

TEST_F(JobStoreTest, UnserializableRecordWritesNothing) {
  Json job = {{"request", {{"package", "p"}}}};
  const std::string id = jobs_.add(job);
  const std::string before = stored(id);
  // The byte 0xff cannot occur in UTF-8, so the record has no JSON text. Encoding fails before the
  // store is touched and the old text remains.
  job["result"] = std::string("bad \xff byte");
  EXPECT_THROW(jobs_.update(job), UnserializableRecord);
  EXPECT_EQ(stored(id), before);

  Json fresh = {{"result", std::string("\xc3")}};
  EXPECT_THROW(jobs_.add(fresh), UnserializableRecord);
  // The failed add had already put an id into the record, which allows this check that nothing was
  // stored under it.
  EXPECT_THROW(jobs_.get(fresh["id"].get<std::string>()), bedrune::ValueError);
}

}  // namespace
}  // namespace velto
