/*
 * Checks that an error keeps the exception that caused it, that the chain can be searched by type,
 * and that its description lists each link. Causes are attached as exception pointers.
 */
#include "foundation/errors.h"

#include <gtest/gtest.h>

namespace bedrune {
namespace {

TEST(ErrorsTest, CauseChainIsSearchedAndDescribed) {
  try {
    try {
      throw os_error("open /x", ENOENT);
    } catch (...) {
      // current_exception() is null outside a handler, so the wrapping error has to be built while
      // the IOError is still being handled.
      throw ValueError("outer", std::current_exception());
    }
  } catch (const Error& e) {
    EXPECT_STREQ(e.kind(), "ValueError");
    const IOError* io = find_cause<IOError>(e);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->errnum(), ENOENT);
    EXPECT_EQ(find_cause<TypeError>(e), nullptr);
    std::string text = describe(e);
    EXPECT_NE(text.find("ValueError: outer (at "), std::string::npos) << text;
    EXPECT_NE(text.find("\nCaused by: IOError: open /x: No such file or directory"),
              std::string::npos)
        << text;
  }
}

TEST(ErrorsTest, ForeignExceptionsInChainAreFound) {
  Error e("wrapped", std::make_exception_ptr(std::out_of_range("range")));
  ASSERT_NE(find_cause<std::out_of_range>(e), nullptr);
  EXPECT_EQ(kind_of(std::out_of_range("x")), "std::out_of_range");
}

}  // namespace
}  // namespace bedrune
