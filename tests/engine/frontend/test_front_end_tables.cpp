// The constant tables of the front ends, checked against the figures that
// pin them down: endpoints and first entries of each table, the summaries of
// all four mel filter sets and the weights that only single-precision
// generation reproduces.
#include "engine/frontend/front_end_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

namespace {

using front_end::FrontEndTables;
using front_end::GetFrontEndTables;
using front_end::MelFilterSet;

// With 400 samples the peak falls between samples 199 and 200, so both hold 16383, and neither
// reaches the 16384 that would be unity for the 14-bit shift in the windowing steps.
TEST(FrontEndTables, AnalysisWindowIsTheSymmetricPoweredHann) {
  const int16_t* w = GetFrontEndTables().window;
  EXPECT_EQ(w[0], 0);
  EXPECT_EQ(w[399], 0);
  EXPECT_EQ(w[199], 16383);
  EXPECT_EQ(w[200], 16383);
  const int16_t head[9] = {4, 14, 28, 46, 67, 91, 119, 149, 182};
  for (int n = 1; n <= 9; ++n) EXPECT_EQ(w[n], head[n - 1]) << "n " << n;
  for (int n = 0; n < 400; ++n) ASSERT_EQ(w[n], w[399 - n]) << "n " << n;
  // Only the rising half is walked, since the mirror check above carries the result over to
  // samples 200 to 399. Equal neighbours are allowed because rounding can merge close values.
  for (int n = 1; n < 200; ++n) ASSERT_GE(w[n], w[n - 1]) << "n " << n;
}

// The DCT is stored row by row, 13 rows of 23 columns, with 2048 standing for 1.0: row 1, column 0
// is 2048 x cos(pi / 46) = 2043.
TEST(FrontEndTables, MfccDctAndLifter) {
  const FrontEndTables& t = GetFrontEndTables();
  for (int j = 0; j < 23; ++j) EXPECT_EQ(t.mfcc_dct[j], 2048) << "row 0, column " << j;
  // Row i is symmetric about column 11 for even i, antisymmetric for odd i.
  for (int i = 1; i < 13; ++i) {
    const int sign = i % 2 == 0 ? 1 : -1;
    for (int j = 0; j < 23; ++j) {
      // Exact equality in the odd rows needs rounding that treats both signs alike; flooring would
      // leave mirrored entries one apart. Column 11 is its own mirror, so odd rows must hold 0
      // there.
      ASSERT_EQ(t.mfcc_dct[i * 23 + j], sign * t.mfcc_dct[i * 23 + 22 - j]) << i << "," << j;
    }
  }
  EXPECT_EQ(t.mfcc_dct[1 * 23 + 0], 2043);
  EXPECT_EQ(t.mfcc_dct[1 * 23 + 11], 0);
  EXPECT_EQ(t.mfcc_dct[2 * 23 + 11], -2048);

  // Entry n is 4096 x (1 + 11 x sin(pi x n / 22)), which peaks at n = 11 with 12 x 4096 = 49152
  // and makes entries 10 and 12 equal.
  const uint32_t lifter[13] = {4096,  10508, 16790, 22813, 28455, 33601, 38147,
                               42000, 45080, 47327, 48693, 49152, 48693};
  for (int n = 0; n < 13; ++n) EXPECT_EQ(t.mfcc_lifter[n], lifter[n]) << "n " << n;
}

TEST(FrontEndTables, LogarithmLookups) {
  const FrontEndTables& t = GetFrontEndTables();
  // Entry i is 4096 x log2(1 + i / 64) truncated, not rounded: entry 1 is 91.6 and is stored as
  // 91.
  EXPECT_EQ(t.log2_fraction[0], 0u);
  EXPECT_EQ(t.log2_fraction[1], 91u);
  EXPECT_EQ(t.log2_fraction[2], 181u);
  EXPECT_EQ(t.log2_fraction[3], 270u);
  EXPECT_EQ(t.log2_fraction[63], 4049u);
  for (int i = 1; i < 64; ++i) ASSERT_GT(t.log2_fraction[i], t.log2_fraction[i - 1]) << i;

  // These entries are 256 x ln(1 + exp(-d / 256)) rounded to nearest, unlike the truncated table
  // above. At d = 1596 the value is still just over 0.5 and gives 1; at 1597 it drops below and
  // gives 0.
  const uint8_t head[5] = {177, 177, 176, 176, 175};
  for (int d = 0; d < 5; ++d) EXPECT_EQ(t.log_add[d], head[d]) << "d " << d;
  EXPECT_EQ(t.log_add[1596], 1);
  EXPECT_EQ(t.log_add[1597], 0);
  for (int d = 1; d < 1598; ++d) ASSERT_LE(t.log_add[d], t.log_add[d - 1]) << d;
}

struct MelSetCase {
  const char* name;
  // A pointer to member, so one loop can pick each set out of the table struct.
  const MelFilterSet FrontEndTables::*set;
  uint32_t filters;
  int32_t starts[5];
  int32_t last_start;
  int32_t counts[5];
  int32_t last_count;
  uint32_t total;
  uint64_t first_weights[6];
  // Rows that list five weights leave the sixth zero-initialised; this count keeps that filler out
  // of the comparison.
  int weights_listed;
};

const MelSetCase kMelSetCases[] = {
    {"mfcc 20-8000", &FrontEndTables::mfcc_20_8000, 23, {1, 4, 6, 10, 13}, 204,
     {5, 6, 7, 7, 8}, 52, 480, {612, 2263, 3847, 2822, 1355}, 5},
    {"mfcc 130-6800", &FrontEndTables::mfcc_130_6800, 23, {5, 7, 10, 13, 16}, 178,
     {5, 6, 6, 7, 8}, 40, 403, {1391, 2991, 3655, 2161, 716}, 5},
    {"fbank 20-8000", &FrontEndTables::fbank_20_8000, 40, {1, 3, 4, 6, 7}, 225,
     {3, 3, 3, 3, 4}, 31, 492, {1045, 3865, 1620, 2476, 3113, 608}, 6},
    {"fbank 130-6800", &FrontEndTables::fbank_130_6800, 40, {5, 6, 8, 9, 11}, 194,
     {3, 3, 3, 4, 4}, 24, 413, {2375, 3082, 442, 1014, 3654, 1986}, 6},
};

TEST(FrontEndTables, MelFilterSetSummaries) {
  for (const MelSetCase& c : kMelSetCases) {
    SCOPED_TRACE(c.name);
    const MelFilterSet& set = GetFrontEndTables().*(c.set);
    ASSERT_EQ(set.filter_count, c.filters);
    for (int j = 0; j < 5; ++j) EXPECT_EQ(set.starts[j], c.starts[j]) << "start " << j;
    for (int j = 0; j < 5; ++j) EXPECT_EQ(set.counts[j], c.counts[j]) << "count " << j;
    EXPECT_EQ(set.starts[c.filters - 1], c.last_start);
    EXPECT_EQ(set.counts[c.filters - 1], c.last_count);
    uint32_t total = 0;
    for (uint32_t j = 0; j < c.filters; ++j) total += static_cast<uint32_t>(set.counts[j]);
    EXPECT_EQ(total, c.total);
    // The weights are packed filter after filter without gaps, so their number must equal the sum
    // of the bin counts.
    EXPECT_EQ(set.weight_count, c.total);
    for (int i = 0; i < c.weights_listed; ++i) EXPECT_EQ(set.weights[i], c.first_weights[i]) << i;
  }
}

// Weight of bin k in filter j, or -1 when the filter does not cover it.
int64_t WeightAt(const MelFilterSet& set, uint32_t filter, int32_t bin) {
  // A set stores no offset per filter, so the start of a filter's weights is found by adding up
  // the counts of the filters before it. In fbank 20-8000, filter 0 has 3 bins, so filter 1 begins
  // at weight 3. The filter index must be below filter_count.
  uint32_t offset = 0;
  for (uint32_t j = 0; j < filter; ++j) offset += static_cast<uint32_t>(set.counts[j]);
  const int32_t k = bin - set.starts[filter];
  if (k < 0 || k >= set.counts[filter]) return -1;
  return static_cast<int64_t>(set.weights[offset + static_cast<uint32_t>(k)]);
}

TEST(FrontEndTables, SinglePrecisionWeightsThatDoublePrecisionMisses) {
  const FrontEndTables& t = GetFrontEndTables();
  // Bin 72 lies on the falling side of filter 12 and the rising side of filter 13, so the two
  // weights are complementary: 1707 + 2389 = 4096.
  EXPECT_EQ(WeightAt(t.mfcc_20_8000, 12, 72), 1707);
  EXPECT_EQ(WeightAt(t.mfcc_20_8000, 13, 72), 2389);
  EXPECT_EQ(WeightAt(t.mfcc_20_8000, 22, 229), 4025);
  EXPECT_EQ(WeightAt(t.fbank_20_8000, 37, 218), 1699);
  EXPECT_EQ(WeightAt(t.fbank_20_8000, 38, 218), 2397);
}

// Neighbouring triangles share their slopes: a bin inside two filters carries
// weights that add up to 4096 (give or take the two roundings). Only the bins
// below the second filter and above the second-to-last one lie in a single
// filter, and no bin lies in three.
TEST(FrontEndTables, OverlappingTrianglesSumToUnity) {
  for (const MelSetCase& c : kMelSetCases) {
    SCOPED_TRACE(c.name);
    const MelFilterSet& set = GetFrontEndTables().*(c.set);
    const uint32_t n = set.filter_count;
    std::map<int32_t, std::vector<int64_t>> per_bin;
    for (uint32_t j = 0; j < n; ++j) {
      ASSERT_GE(set.starts[j], 1);
      // The end is exclusive, so the highest bin a filter may read is 255; bin 0 is ruled out by
      // the check before.
      ASSERT_LE(set.starts[j] + set.counts[j], 256);
      if (j > 0) {
        ASSERT_GT(set.starts[j], set.starts[j - 1]);
      }
      for (int32_t k = 0; k < set.counts[j]; ++k) {
        const int64_t w = WeightAt(set, j, set.starts[j] + k);
        ASSERT_GE(w, 0);
        ASSERT_LE(w, 4096);
        per_bin[set.starts[j] + k].push_back(w);
      }
    }
    const int32_t single_below = set.starts[1];
    // First bin past the end of the second-to-last filter. For mfcc 130-6800 the lower limit is 7,
    // so bins 5 and 6 belong to filter 0 alone.
    const int32_t single_from = set.starts[n - 2] + set.counts[n - 2];
    for (const auto& [bin, weights] : per_bin) {
      if (bin < single_below || bin >= single_from) {
        EXPECT_EQ(weights.size(), 1u) << "bin " << bin;
      } else {
        ASSERT_EQ(weights.size(), 2u) << "bin " << bin;
        // Each weight is rounded on its own, so the pair may miss 4096 by one.
        EXPECT_NEAR(weights[0] + weights[1], 4096, 1) << "bin " << bin;
      }
    }
  }
}

TEST(FrontEndTables, GeneratorRefusesBadFilterCounts) {
  MelFilterSet set{};
  // A marker no valid build would leave, to show that a refused call does not touch the set.
  set.filter_count = 77;
  EXPECT_FALSE(front_end::BuildMelFilterSet(20.0f, 8000.0f, 0, &set));
  // One above the 40 filters of the largest stored set.
  EXPECT_FALSE(front_end::BuildMelFilterSet(20.0f, 8000.0f, 41, &set));
  // The count is valid here, so only the null output can cause the refusal.
  EXPECT_FALSE(front_end::BuildMelFilterSet(20.0f, 8000.0f, 23, nullptr));
  EXPECT_EQ(set.filter_count, 77u);
}

TEST(FrontEndTables, DitherHasTheFixedDistributionAndHead) {
  const int16_t* dither = front_end::DitherTable();
  const int16_t head[12] = {-3, 0, -1, 1, 0, 1, 0, 1, -1, 0, 0, 2};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(dither[i], head[i]) << "i " << i;
  std::map<int, int> histogram;
  for (uint32_t i = 0; i < front_end::kDitherTableSize; ++i) ++histogram[dither[i]];
  const std::map<int, int> expected = {{-3, 4}, {-2, 26}, {-1, 138}, {0, 711},
                                       {1, 138}, {2, 21},  {3, 1}};
  // Comparing whole maps also rejects any value outside -3 to 3. The counts add up to 1039, which
  // fixes the table size; order is pinned only for the head.
  EXPECT_EQ(histogram, expected);
  // This compares addresses, not contents: a second call must return the same storage.
  EXPECT_EQ(front_end::DitherTable(), dither);  // one fixed table
}

}  // namespace
