// Entry names of the file delay queue, read from their right end.
#include <gtest/gtest.h>

#include <cmath>

#include "agent/util/dqueue/entry_name.h"

namespace {

using velto::EntryName;
using Kind = velto::EntryName::Kind;

TEST(DelayEntryName, ReadsJobIdAndDelayFromTheRightEnd) {
  struct Case {
    const char* name;
    Kind kind;
    const char* job_id;
    double delay;
  };
  // With "requeue_" and "_ext" removed, the last underscore splits the rest: "a_5_6_7" gives job
  // "a_5_6" and delay 7. An empty half, or a delay that is not wholly a finite number, makes the
  // entry unreadable. With no underscore left, as in "requeue_a_ext", it is another file;
  // "requeue_ext" is too short to hold both prefix and suffix.
  const Case cases[] = {
      {"requeue_j_5_ext", Kind::kEntry, "j", 5},
      {"requeue_0b8e-41_2.5_ext", Kind::kEntry, "0b8e-41", 2.5},
      {"requeue_a_b_5_ext", Kind::kEntry, "a_b", 5},
      {"requeue_a_5_6_7_ext", Kind::kEntry, "a_5_6", 7},
      {"requeue___0_ext", Kind::kEntry, "_", 0},
      {"requeue_j_-2_ext", Kind::kEntry, "j", -2},
      {"requeue_j_1e-05_ext", Kind::kEntry, "j", 1e-05},
      {"requeue_abc_xyz_ext", Kind::kUnreadable, "", 0},
      {"requeue_a__ext", Kind::kUnreadable, "", 0},
      {"requeue__5_ext", Kind::kUnreadable, "", 0},
      {"requeue___ext", Kind::kUnreadable, "", 0},
      {"requeue_a_nan_ext", Kind::kUnreadable, "", 0},
      {"requeue_a_inf_ext", Kind::kUnreadable, "", 0},
      {"requeue_a_1e999_ext", Kind::kUnreadable, "", 0},
      {"requeue_a_ 5_ext", Kind::kUnreadable, "", 0},
      {"requeue_a_+5_ext", Kind::kUnreadable, "", 0},
      {"requeue_a_5s_ext", Kind::kUnreadable, "", 0},
      {"requeue_ext", Kind::kOther, "", 0},
      {"requeue__ext", Kind::kOther, "", 0},
      {"requeue_a_ext", Kind::kOther, "", 0},
      {"requeue_a_5_ext.tmp", Kind::kOther, "", 0},
      {"unreadable-requeue_a_x_ext", Kind::kOther, "", 0},
      {"", Kind::kOther, "", 0},
  };
  for (const Case& c : cases) {
    const EntryName parsed = velto::parse_entry_name(c.name);
    EXPECT_EQ(parsed.kind, c.kind) << c.name;
    EXPECT_EQ(parsed.job_id, c.job_id) << c.name;
    // Exact comparison is intended; names that are not entries must leave the delay at 0 and the
    // job id empty.
    EXPECT_EQ(parsed.delay, c.delay) << c.name;
  }
}

TEST(DelayEntryName, NamesReadBackToTheirJobIdAndDelay) {
  for (const std::string job_id :
       {"j", "a_b", "_", "x_1_2", "0b8e4c2a-1f2d-4a8e-9f00-1234567890ab"}) {
    // One third has no finite decimal form, so it reads back equal only if the name carries enough
    // digits. The job id "x_1_2" ends like a delay and must not be cut.
    for (const double delay : {0.0, 5.0, 2.5, -2.0, 1.0 / 3, 1e20, 1e-05}) {
      const EntryName parsed = velto::parse_entry_name(velto::entry_name(job_id, delay));
      EXPECT_EQ(parsed.kind, Kind::kEntry) << job_id << " " << delay;
      EXPECT_EQ(parsed.job_id, job_id);
      EXPECT_EQ(parsed.delay, delay);
    }
  }
  // A whole number of seconds is written without a decimal point.
  EXPECT_EQ(velto::entry_name("j", 5.0), "requeue_j_5_ext");
}

}  // namespace
