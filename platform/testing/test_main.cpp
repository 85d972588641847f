// The unit tests' main: GoogleTest's own, except that a test that skipped
// (GTEST_SKIP) fails the run when CI is set, so that CI cannot pass with a
// case left out because its machine lacked something.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

bool underContinuousIntegration() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

// The skipped cases by name, for the failure's message.
int reportSkipped(const ::testing::UnitTest& run) {
  int skipped = 0;
  for (int i = 0; i < run.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *run.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const ::testing::TestInfo& test = *suite.GetTestInfo(j);
      if (!test.should_run() || !test.result()->Skipped()) continue;
      std::fprintf(stderr, "FAILED under CI: %s.%s was skipped\n", suite.name(), test.name());
      ++skipped;
    }
  }
  return skipped;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (status == 0 && underContinuousIntegration() && reportSkipped(*::testing::UnitTest::GetInstance()) > 0) {
    return 1;
  }
  return status;
}
