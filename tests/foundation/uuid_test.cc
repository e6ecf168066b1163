#include "foundation/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace bedrune {
namespace {

TEST(UuidTest, FormsVersionsAndUniqueness) {
  // Version nibble and RFC 4122 variant in place.
  const std::regex v1("[0-9a-f]{12}1[0-9a-f]{3}[89ab][0-9a-f]{15}");
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string guid = uuid1_hex(), job_id = uuid4_str();
    ASSERT_TRUE(std::regex_match(guid, v1)) << guid;
    ASSERT_TRUE(std::regex_match(job_id, v4)) << job_id;
    EXPECT_TRUE(seen.insert(guid).second) << guid;
    EXPECT_TRUE(seen.insert(job_id).second) << job_id;
  }
}

}  // namespace
}  // namespace bedrune
