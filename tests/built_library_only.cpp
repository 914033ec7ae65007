// Linked into the tests of the library only where DISKMODEL_TEST_PROGRAM names the program under
// test: they check the code built here, which says nothing of that program, so each one skips.
#include <gtest/gtest.h>

namespace {

class BuiltLibraryOnly : public testing::Environment {
 public:
  void SetUp() override {
    GTEST_SKIP() << "tests the library built here, not the program under test, " DISKMODEL_TEST_PROGRAM;
  }
};

const testing::Environment* const kBuiltLibraryOnly = testing::AddGlobalTestEnvironment(new BuiltLibraryOnly);

}  // namespace
