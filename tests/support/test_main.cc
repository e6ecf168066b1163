// The main function of the test programs. A suite whose name ends in "Child"
// is the child side of another test, which runs this program again with a
// filter naming it; every other run leaves such suites out, so they are not
// listed, registered or reported as tests of their own.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (std::getenv("GTEST_FILTER") == nullptr) GTEST_FLAG_SET(filter, "-*Child.*");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
