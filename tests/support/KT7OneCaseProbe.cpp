// A program of two trivial cases under the one-case main, run by
// KT7Support_test.cpp.
#include <gtest/gtest.h>

TEST(Probe, One) { SUCCEED(); }
TEST(Probe, Two) { SUCCEED(); }
