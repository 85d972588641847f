// A unit test binary on the project's test main, for the check that a skip
// fails under CI (tests/checks/ci_skips_test.py): one case passes, one skips.

#include <gtest/gtest.h>

TEST(Probe, Passes) { SUCCEED(); }

TEST(Probe, Skips) { GTEST_SKIP() << "the probe's skip"; }
