// The threshold tables regenerated from their formulas, and the lookups of
// every kernel set over an int32 sweep: the count of entries at or below the
// saturated Q16 value, never decreasing, tanh odd.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "nn/kernel_isa.h"
#include "nn/kernels.h"
#include "tests/nn/kernel_test_data.h"

namespace {

TEST(ActivationTables, RegenerateFromTheirFormulas) {
  // Stops at 254, because for i = 255 the formulas would take the logarithm and atanh at 1, where
  // they are infinite; the last entries are checked as constants.
  for (int i = 0; i < 255; ++i) {
    // The sigmoid steps change halfway: up to entry 127 the threshold is the middle of a step,
    // from 128 on the whole step. Entry 127 takes 127.5 / 256 and gives -512, entry 128 takes 129
    // / 256 and gives 1024.
    const double p = i < 128 ? (i + 0.5) / 256.0 : (i + 1) / 256.0;
    EXPECT_EQ(kSigmoidThresholdsQ16[i],
              static_cast<int32_t>(std::trunc(65536.0 * std::log(p / (1 - p)))))
        << i;
    EXPECT_EQ(kTanhThresholdsQ16[i],
              static_cast<int32_t>(std::trunc(65536.0 * std::atanh((i + 1) / 256.0))))
        << i;
  }
  EXPECT_EQ(kSigmoidThresholdsQ16[255], 408707);
  EXPECT_EQ(kTanhThresholdsQ16[255], 1226504);
  // The expected counts below come from a binary search, which needs ascending entries.
  for (int i = 1; i < 256; ++i) {
    EXPECT_LT(kSigmoidThresholdsQ16[i - 1], kSigmoidThresholdsQ16[i]);
    EXPECT_LT(kTanhThresholdsQ16[i - 1], kTanhThresholdsQ16[i]);
  }
}

TEST(ActivationTables, QuotedEntries) {
  const int32_t* s = kSigmoidThresholdsQ16;
  EXPECT_EQ(s[0], -408706);
  EXPECT_EQ(s[1], -336451);
  EXPECT_EQ(s[2], -302715);
  EXPECT_EQ(s[127], -512);
  EXPECT_EQ(s[128], 1024);
  EXPECT_EQ(s[253], 317468);
  EXPECT_EQ(s[254], 363152);
  EXPECT_EQ(s[255], 408707);
  const int32_t* t = kTanhThresholdsQ16;
  EXPECT_EQ(t[0], 256);
  EXPECT_EQ(t[1], 512);
  EXPECT_EQ(t[2], 768);
  EXPECT_EQ(t[3], 1024);
  EXPECT_EQ(t[254], 204353);
  EXPECT_EQ(t[255], 1226504);
}

// Floors for inFrac of 16 and more; ldexp and floor are exact here, since these values fit a
// double. Below 16 it multiplies and may saturate: 40000 at inFrac 0 is 2621440000 and becomes
// INT32_MAX.
int64_t SaturatedQ16(int64_t x, int inFrac) {
  const int64_t q = inFrac >= 16
                        ? static_cast<int64_t>(std::floor(std::ldexp(double(x), 16 - inFrac)))
                        : x * (int64_t{1} << (16 - inFrac));
  return q > INT32_MAX ? INT32_MAX : (q < INT32_MIN ? INT32_MIN : q);
}

// upper_bound finds the first entry above q, so its index is the number of entries at or below q,
// 0 to 256.
int32_t CountAtOrBelow(const int32_t* table, int64_t q) {
  return static_cast<int32_t>(std::upper_bound(table, table + 256, q) - table);
}

// A sweep of int32 values: a coarse stride over the whole range, every value
// near the thresholds, and both ends.
std::vector<int32_t> Sweep() {
  std::vector<int32_t> v;
  for (int64_t x = INT32_MIN; x <= INT32_MAX; x += 65537) v.push_back(static_cast<int32_t>(x));
  // Steps of 7 across both tables, whose largest entry is 1226504.
  for (int32_t x = -1300000; x <= 1300000; x += 7) v.push_back(x);
  for (int32_t d = 0; d < 300; ++d) {
    v.push_back(INT32_MIN + d);
    v.push_back(INT32_MAX - d);
  }
  // Ascending order lets the test compare each result with the one before.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

class ActivationLookups : public kerneltest::ForcedKernelSetTest {};

TEST_P(ActivationLookups, CountEntriesOverAnInt32Sweep) {
  const std::vector<int32_t> in = Sweep();
  const int32_t n = static_cast<int32_t>(in.size());
  std::vector<int32_t> negated(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // -INT32_MIN does not fit int32; the value stays as it is and the oddness checks skip it.
    negated[i] = in[i] == INT32_MIN ? INT32_MIN : -in[i];
  }
  std::vector<int16_t> sig(in.size()), th(in.size()), thNeg(in.size());
  for (int inFrac : {0, 8, 12, 15, 16, 17, 20, 24, 31, 47}) {
    // With 8 output bits the result is the count itself.
    SigmoidLutI32ToI16(in.data(), inFrac, sig.data(), 8, n);
    TanhLutI32ToI16(in.data(), inFrac, th.data(), 8, n);
    TanhLutI32ToI16(negated.data(), inFrac, thNeg.data(), 8, n);
    for (int32_t i = 0; i < n; ++i) {
      const int64_t x = in[i];
      ASSERT_EQ(sig[i], CountAtOrBelow(kSigmoidThresholdsQ16, SaturatedQ16(x, inFrac)))
          << x << " inFrac " << inFrac;
      const int32_t k = CountAtOrBelow(kTanhThresholdsQ16, SaturatedQ16(std::llabs(x), inFrac));
      ASSERT_EQ(th[i], x > 0 ? k : -k) << x << " inFrac " << inFrac;
      if (i > 0) {
        ASSERT_LE(sig[i - 1], sig[i]) << x << " inFrac " << inFrac;
        ASSERT_LE(th[i - 1], th[i]) << x << " inFrac " << inFrac;
      }
      // Odd: -2^31 counts as the negation of +2^31 (its magnitude in 64 bits).
      if (in[i] != INT32_MIN) {
        ASSERT_EQ(thNeg[i], -th[i]) << x << " inFrac " << inFrac;
      }
    }
  }
  // Oddness holds at the other output scales where nothing saturates or
  // rounds toward minus infinity.
  for (int outFrac = 8; outFrac <= 14; ++outFrac) {
    // At 14 bits the full count gives 256 x 64 = 16384 and fits; 15 bits would need 32768, and
    // below 8 bits the floor would move negative results away from their mirror.
    TanhLutI32ToI16(in.data(), 16, th.data(), outFrac, n);
    TanhLutI32ToI16(negated.data(), 16, thNeg.data(), outFrac, n);
    for (int32_t i = 0; i < n; ++i) {
      if (in[i] != INT32_MIN) {
        ASSERT_EQ(thNeg[i], -th[i]) << in[i] << " outFrac " << outFrac;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllSets, ActivationLookups, KWS_ALL_KERNEL_SETS,
                         kerneltest::KernelSetParamName);

}  // namespace
