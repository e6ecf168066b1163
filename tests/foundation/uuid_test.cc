#include "foundation/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace bedrune {
namespace {

// Whether `text` has the shape of `pattern`, where 'x' is any lower-case hex
// digit, 'v' one of 8, 9, a, b (the RFC 4122 variant) and any other
// character itself.
bool has_shape(const std::string& text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    const bool ok = pattern[i] == 'x'   ? hex
                    : pattern[i] == 'v' ? std::string_view("89ab").find(c) != std::string_view::npos
                                        : c == pattern[i];
    if (!ok) return false;
  }
  return true;
}

TEST(UuidTest, FormsVersionsAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string guid = uuid1_hex(), job_id = uuid4_str();
    ASSERT_TRUE(has_shape(guid, "xxxxxxxxxxxx1xxxvxxxxxxxxxxxxxxx")) << guid;
    ASSERT_TRUE(has_shape(job_id, "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx")) << job_id;
    EXPECT_TRUE(seen.insert(guid).second) << guid;
    EXPECT_TRUE(seen.insert(job_id).second) << job_id;
  }
}

}  // namespace
}  // namespace bedrune
