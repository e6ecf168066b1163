/*
 * Runs record schemas over JSON records and checks the list helper that works on a copy. Variants
 * of a full record are built by setting or erasing one key of a record that passes, so a wrong
 * verdict points at that key, while update records are written out in place. A schema's answer is
 * an optional text, empty for a pass and otherwise the reason; one test compares just pass or fail
 * over a table, another the exact wording.
 */
#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "workflow/utils/copy_append.h"
#include "workflow/utils/record_schema.h"

namespace tessik {
namespace {

using bedrune::Json;

Json workflow_record() {
  return {{"guid", "g"},
          {"metadata", Json::object()},
          {"unmanaged_inputs", Json::array()},
          {"version", "1"},
          {"created", "2024-03-05T07:08:09.000123Z"},
          {"modified", "2024-03-05T07:08:09.000123Z"},
          {"status", "QUEUED"}};
}

// The null members are valid here: a full jobspec may leave its workflow and lease fields null,
// whereas a jobspec update refuses a null lease_guid.
Json jobspec_record() {
  return {{"inputs", Json::array()},
          {"outputs", Json::array()},
          {"command", "run"},
          {"queues", Json::array()},
          {"status", Json::array({"queued"})},
          {"reason", ""},
          {"metadata", Json::array()},
          {"lease_timeout", 300},
          {"workflow_guid", nullptr},
          {"lease_guid", nullptr},
          {"lease_expiry_time", nullptr},
          {"status_change_times", Json::array()},
          {"guid", "g"},
          {"version", "1.0.0"}};
}

struct Case {
  const char* what;
  const RecordSchema* schema;
  Json record;
  bool passes;
};

// Takes the record by value, so the edit stays in the copy. A key that is absent is inserted,
// which is how the unknown-key cases are made.
Json with(Json record, const std::string& key, Json value) {
  record[key] = std::move(value);
  return record;
}

// Erasing an absent key does nothing, so a misspelt key here would hand back a record that still
// passes.
Json without(Json record, const std::string& key) {
  record.erase(key);
  return record;
}

TEST(RecordSchemaTest, KindsKeysAndRequirements) {
  // A braced list of pairs that start with text becomes a JSON map, so {{"lease_guid", nullptr}}
  // is a map with one null member; lists are spelled Json::array. The impossible date has the
  // right form but names 30 February, a day that even the leap year 2024 lacks.
  const Case cases[] = {
      {"complete workflow", &WORKFLOW_SCHEMA, workflow_record(), true},
      {"lenient date-time widths", &WORKFLOW_SCHEMA,
       with(workflow_record(), "created", "2024-3-5T7:8:9.1Z"), true},
      {"date-time without Z", &WORKFLOW_SCHEMA,
       with(workflow_record(), "created", "2024-03-05T07:08:09.000123"), false},
      {"date-time as number", &WORKFLOW_SCHEMA, with(workflow_record(), "modified", 5), false},
      {"impossible date", &WORKFLOW_SCHEMA,
       with(workflow_record(), "modified", "2024-02-30T07:08:09.000123Z"), false},
      {"missing status", &WORKFLOW_SCHEMA, without(workflow_record(), "status"), false},
      {"unknown key", &WORKFLOW_SCHEMA, with(workflow_record(), "colour", "red"), false},
      {"metadata list", &WORKFLOW_SCHEMA, with(workflow_record(), "metadata", Json::array()),
       false},
      {"guid number", &WORKFLOW_SCHEMA, with(workflow_record(), "guid", 1), false},
      {"not a map", &WORKFLOW_SCHEMA, Json::array(), false},
      {"complete jobspec", &JOBSPEC_SCHEMA, jobspec_record(), true},
      {"map command", &JOBSPEC_SCHEMA, with(jobspec_record(), "command", {{"a", 1}}), true},
      {"list command", &JOBSPEC_SCHEMA, with(jobspec_record(), "command", Json::array()), false},
      {"text timeout", &JOBSPEC_SCHEMA, with(jobspec_record(), "lease_timeout", "300"), false},
      {"fractional timeout", &JOBSPEC_SCHEMA, with(jobspec_record(), "lease_timeout", 1.5), false},
      {"boolean timeout", &JOBSPEC_SCHEMA, with(jobspec_record(), "lease_timeout", true), false},
      {"text workflow guid", &JOBSPEC_SCHEMA, with(jobspec_record(), "workflow_guid", "w"), true},
      {"numeric lease guid", &JOBSPEC_SCHEMA, with(jobspec_record(), "lease_guid", 7), false},
      {"missing version", &JOBSPEC_SCHEMA, without(jobspec_record(), "version"), false},
      {"status text", &JOBSPEC_SCHEMA, with(jobspec_record(), "status", "queued"), false},
      {"empty workflow update", &WORKFLOW_UPDATE_SCHEMA, Json::object(), true},
      {"workflow update",
       &WORKFLOW_UPDATE_SCHEMA,
       {{"status", "DONE"}, {"modified", "2024-03-05T07:08:09.000123Z"}},
       true},
      {"workflow update of guid", &WORKFLOW_UPDATE_SCHEMA, {{"guid", "g"}}, false},
      {"jobspec update",
       &JOBSPEC_UPDATE_SCHEMA,
       {{"workflow_guid", "w"}, {"status", Json::array()}, {"lease_guid", "l"}},
       true},
      {"jobspec update with null", &JOBSPEC_UPDATE_SCHEMA, {{"lease_guid", nullptr}}, false},
      {"jobspec update of inputs", &JOBSPEC_UPDATE_SCHEMA, {{"inputs", Json::array()}}, false},
  };
  for (const Case& c : cases) {
    auto failure = c.schema->check(c.record);
    // A case that passes against expectation has no failure text, so "passes" is printed in its
    // place.
    EXPECT_EQ(!failure.has_value(), c.passes) << c.what << ": " << failure.value_or("passes");
  }
}

TEST(RecordSchemaTest, FailureNamesTheKey) {
  EXPECT_EQ(WORKFLOW_SCHEMA.check(without(workflow_record(), "status")), "missing key 'status'");
  EXPECT_EQ(WORKFLOW_SCHEMA.check(with(workflow_record(), "colour", 1)), "unknown key 'colour'");
  // The offending value is quoted as JSON, so the text "5" keeps its quotes and can't be mistaken
  // for the number 5.
  EXPECT_EQ(JOBSPEC_SCHEMA.check(with(jobspec_record(), "lease_timeout", "5")),
            "key 'lease_timeout' must be a whole number, not \"5\"");
}

// The nested list shows that an element is carried over whole, and the size check that the source
// still has its 2 elements. Appending to a map is refused.
TEST(CopyAppendTest, LeavesTheOriginalAlone) {
  const Json list = Json::array({"a", Json::array({1})});
  Json copy = copy_append(list, "b");
  EXPECT_EQ(copy, Json::array({"a", Json::array({1}), "b"}));
  EXPECT_EQ(list.size(), 2u);
  EXPECT_THROW(copy_append(Json::object(), 1), bedrune::ValueError);
}

}  // namespace
}  // namespace tessik
