// Fuzz seeds of the layer factory made from record runs: fixed value
// patterns (the same bytes with every standard library, unlike the random
// distributions), the seed table entry, and the check that each seed file
// equals its run and that the run loads (or is refused) as stated.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/support/fuzz_seed_files.h"
#include "tests/support/layer_record_builder.h"
#include "tests/support/trace_capture.h"

namespace test_support {

// n values spread over [lo, lo + span) by a fixed stride, extremes included.
template <typename T>
std::vector<T> Pattern(size_t n, int64_t lo, int64_t span, int64_t stride) {
  std::vector<T> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<T>(lo + (int64_t(i) * stride) % span);
  return v;
}

inline std::vector<float> FloatPattern(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(int(i % 7) - 3) * 0.375f;
  return v;
}

struct FuzzSeedRun {
  const char* name;
  LayerRecordList list;
  bool loads;
};

// Each seed file of fuzz_nn_layers equals its run's bytes, and the run loads
// or is refused as the entry says.
inline void CheckFuzzSeedRuns(const std::vector<FuzzSeedRun>& seeds) {
  EnsureSdkTraceProviderRegistered();
  TraceCapture capture;
  for (const FuzzSeedRun& seed : seeds) {
    SCOPED_TRACE(seed.name);
    EXPECT_TRUE(FuzzSeedMatches("fuzz_nn_layers", seed.name, WithKernelSetByte(seed.list.FuzzInput())));
    LoadedStack stack(seed.list);
    EXPECT_EQ(static_cast<bool>(stack), seed.loads);
  }
  capture.TakeTexts();
}

}  // namespace test_support
