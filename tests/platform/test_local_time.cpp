/*
 * Checks that GetLocalTime reads a plausible system time by default, and a replaced source between
 * setting it and restoring the previous one.
 */
#include "platform/local_time.h"

#include <gtest/gtest.h>

namespace {

void Fixed(platform::LocalTime* out) { *out = {2024, 1, 2, 2, 3, 4, 5, 6}; }

TEST(LocalTime, SystemClockGivesAPlausibleTime) {
  platform::LocalTime t{};
  platform::GetLocalTime(&t);
  EXPECT_GE(t.year, 2020);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_LE(t.hour, 23);
  EXPECT_LE(t.milliseconds, 999);
}

TEST(LocalTime, InjectedSourceIsUsedUntilRestored) {
  platform::LocalTimeSource previous = platform::SetLocalTimeSource(&Fixed);
  platform::LocalTime t{};
  platform::GetLocalTime(&t);
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.milliseconds, 6);
  // The source outlives this test's variables, so it must be put back or later readers would get
  // the fixed time.
  platform::SetLocalTimeSource(previous);
  platform::GetLocalTime(&t);
  EXPECT_NE(t.year, 2024);
  platform::GetLocalTime(nullptr);  // tolerated
}

}  // namespace
