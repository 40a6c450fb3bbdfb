// Runs a test body in a process of its own, for state that lives once per
// process (the SDK object, its session ids, its non-operational state) and
// has no reset. The "threadsafe" death-test style re-executes the test binary
// for the body, so the body starts from a process that has touched nothing;
// the child prints its failures to stderr, which the parent's failure shows,
// and they turn into its exit code.
//
//   TEST(SdkApiTest, IdsCountUp) {
//     test_support::RunInFreshProcess([] { ... EXPECT_EQ(...); ... });
//   }
//
// Code of the test outside the body runs in the child too, before the body.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace test_support {

// The failures recorded so far in the running test, to stderr; their count.
inline int PrintFailuresToStderr() {
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failures = 0;
  for (int i = 0; i < result->total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result->GetTestPartResult(i);
    if (!part.failed()) continue;
    ++failures;
    std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                 part.message());
  }
  return failures;
}

template <typename Body>
void RunInFreshProcess(Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        // Through exit, so the SDK object and sessions left over are torn
        // down as at the end of a host process.
        std::exit(PrintFailuresToStderr() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace test_support
