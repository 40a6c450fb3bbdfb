/*
 * Checks the affine layer types 101 to 105 against plain 64-bit reference sums under each
 * supported kernel set. A random maker builds a record together with a closure that computes the
 * expected rows; a test loads the record, runs the same input through the layer and compares,
 * exactly for the fixed-point types and within a rounding bound for the float type. Further tests
 * pin hand-worked sums, saving and reloading, and the refusal of broken records by their trace
 * line. The references keep the order of saturating, wrapping and shifting, because that order
 * changes the results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nn/layer.h"
#include "tests/nn/affine_test_util.h"
#include "tests/support/affine_records.h"
#include "tests/support/layer_record_builder.h"
#include "tests/support/trace_capture.h"

namespace {

using affine_test::LoadedLayer;
using affine_test::Requantize;
using affine_test::RequantizeToI16;
using affine_test::RequantizeToI32;
using affine_test::Rng;
using affine_test::Sat32;
using affine_test::Wrap32;
using test_support::I8BlockData;
using test_support::I8ExtBlockData;
using Rows16 = std::vector<std::vector<int16_t>>;
using Rows32 = std::vector<std::vector<int32_t>>;

// ---- References, from the layers' definitions, in 64 bits ------------------

Rows32 Reference101(const std::vector<int16_t>& w, const std::vector<int32_t>& bias, int32_t out,
                    int32_t in, const Rows16& x) {
  Rows32 y(x.size(), std::vector<int32_t>(out));
  for (size_t f = 0; f < x.size(); ++f) {
    for (int32_t r = 0; r < out; ++r) {
      int64_t sum = 0;
      for (int32_t k = 0; k < in; ++k) sum += int64_t{w[size_t(r) * in + k]} * x[f][k];
      // The dot product saturates as a whole and only then meets the bias, whose addition wraps;
      // the two steps differ as soon as the sum leaves 32 bits.
      y[f][r] = Wrap32(int64_t{bias[r]} + Sat32(sum));
    }
  }
  return y;
}

// Effective weights of a compressed matrix: dense plus 128 x each correction
// the walk assigns to the place.
std::vector<int64_t> Effective(const std::vector<int8_t>& dense, int32_t out, int32_t in,
                               const std::vector<int16_t>& indices,
                               const std::vector<int8_t>& values) {
  std::vector<int64_t> w(dense.begin(), dense.end());
  int32_t row = 0;
  for (size_t e = 0; e < indices.size(); ++e) {
    int32_t col = indices[e];
    // The walk starts in row 0. A negative index selects row -index and corrects its column 0
    // itself; a column index stays in the current row. Row 0 can therefore be reached only before
    // the first negative index.
    if (indices[e] < 0) {
      row = -indices[e];
      col = 0;
    }
    // Adds rather than assigns, so a place named twice gets both corrections.
    w[size_t(row) * in + col] += int64_t{values[e]} * 128;
  }
  (void)out;
  return w;
}

// Sums of x times the effective weights, wrapped to 32 bits (every sum in
// these classes wraps).
int32_t WrappedRowSum(const std::vector<int64_t>& w, int32_t r, int32_t in,
                      const std::vector<int16_t>& x) {
  // With one correction a weight is at most 128 + 128 x 128 = 16512 in size, so 64 bits hold the
  // sums used here with ample room, and one wrap at the end equals wrapping after every step.
  int64_t sum = 0;
  for (int32_t k = 0; k < in; ++k) sum += w[size_t(r) * in + k] * x[k];
  return Wrap32(sum);
}

// Copies the rows without their padding, so that the sums can use a stride of in.
std::vector<int64_t> BlockWeights(const I8BlockData& block, int32_t in) {
  std::vector<int64_t> w(size_t(block.rows) * in);
  for (int32_t r = 0; r < block.rows; ++r) {
    for (int32_t c = 0; c < in; ++c) w[size_t(r) * in + c] = block.At(r, c);
  }
  return w;
}

// Adds t x 2^s to y with wrapping. A negative s shifts right and rounds toward minus infinity, so
// t = -3 with s = -1 adds -2. The left shift is a multiplication, since shifting a negative value
// left is not defined before C++20.
int32_t ShiftedAdd(int32_t y, int16_t t, int32_t s) {
  if (s > 0) return Wrap32(int64_t{y} + int64_t{t} * (int64_t{1} << s));
  if (s < 0) return Wrap32(int64_t{y} + (int64_t{t} >> -s));
  return Wrap32(int64_t{y} + t);
}

Rows32 Reference104(const I8BlockData& block, const std::vector<int32_t>& bias, int32_t in,
                    int32_t weightShift, int32_t outFrac, const Rows16& x) {
  const std::vector<int64_t> w = BlockWeights(block, in);
  // Splits outFrac into two shifts: h, the half rounded up, goes into the requantisation to int16,
  // and the rest is applied in the addition to the bias. outFrac 7 gives h = 4 and s2 = 3; -1
  // gives 0 and -1; -2 gives -1 and -1.
  const int32_t h = (outFrac + 1) >> 1;
  const int32_t s1 = h - weightShift - block.exponent;
  const int32_t s2 = outFrac - h;
  Rows32 y(x.size(), std::vector<int32_t>(block.rows));
  for (size_t f = 0; f < x.size(); ++f) {
    for (int32_t r = 0; r < block.rows; ++r) {
      const int16_t t = RequantizeToI16(WrappedRowSum(w, r, in, x[f]), block.multiplier, s1);
      y[f][r] = ShiftedAdd(bias[r], t, s2);
    }
  }
  return y;
}

Rows32 Reference105(const I8ExtBlockData& blockData, const std::vector<int32_t>& bias, int32_t out,
                    int32_t in, int32_t weightShift, int32_t outFrac, const Rows16& x) {
  std::vector<int64_t> w = BlockWeights(blockData.block, in);
  // A block with no rows stands for an all-zero matrix; the weights then need their full size,
  // because the corrections below still index into them.
  if (blockData.block.rows == 0) w.assign(size_t(out) * in, 0);
  int32_t row = 0;
  for (size_t e = 0; e < blockData.indices.size(); ++e) {
    int32_t col = blockData.indices[e];
    if (blockData.indices[e] < 0) {
      row = -blockData.indices[e];
      col = 0;
    }
    w[size_t(row) * in + col] += int64_t{blockData.values[e]} * 128;
  }
  // No split here: the sum is requantised straight to 32 bits with the full shift, and the bias is
  // added last with wrapping.
  const int32_t s = outFrac - weightShift - blockData.block.exponent;
  Rows32 y(x.size(), std::vector<int32_t>(out));
  for (size_t f = 0; f < x.size(); ++f) {
    for (int32_t r = 0; r < out; ++r) {
      const int32_t acc = RequantizeToI32(WrappedRowSum(w, r, in, x[f]), blockData.block.multiplier, s);
      y[f][r] = Wrap32(int64_t{acc} + bias[r]);
    }
  }
  return y;
}

// ---- Random layers ---------------------------------------------------------

// A random layer of one type: its record and the reference outputs for rows.
struct RandomLayer {
  std::vector<uint8_t> record;
  int32_t inputSize = 0;
  // Owns copies of the weights and bias, so it stays usable after the maker returns.
  std::function<Rows32(const Rows16&)> reference;
};

RandomLayer Random101(Rng& rng, int32_t out, int32_t in) {
  auto w = rng.I16s(size_t(out) * in);
  auto bias = rng.I32s(out);
  return {test_support::MakeAffineI16Record(out, in, w, bias).Bytes(), in,
          [=](const Rows16& x) { return Reference101(w, bias, out, in, x); }};
}

// A correction list that ends with a negative index and stays inside.
void RandomCorrections(Rng& rng, int32_t out, int32_t in, size_t n, std::vector<int16_t>& indices,
                       std::vector<int8_t>& values) {
  indices.clear();
  values.clear();
  for (size_t e = 0; e < n; ++e) {
    // The last entry is a jump whenever a second row exists, so the list ends with a correction
    // that has no column entry after it. With one row every index is a column, because a jump
    // could only go outside the matrix.
    const bool jump = out > 1 && (rng.Uniform(0, 2) == 0 || e + 1 == n);
    indices.push_back(
        static_cast<int16_t>(jump ? -rng.Uniform(1, out - 1) : rng.Uniform(0, in - 1)));
    values.push_back(rng.I8());
  }
}

RandomLayer Random103(Rng& rng, int32_t out, int32_t in) {
  auto dense = rng.I8s(size_t(out) * in);
  auto bias = rng.I32s(out);
  std::vector<int16_t> indices;
  std::vector<int8_t> values;
  RandomCorrections(rng, out, in, size_t(rng.Uniform(0, 12)), indices, values);
  return {test_support::MakeAffineI16CRecord(out, in, dense, bias, indices, values).Bytes(), in,
          [=](const Rows16& x) {
            const std::vector<int64_t> w = Effective(dense, out, in, indices, values);
            Rows32 y(x.size(), std::vector<int32_t>(out));
            for (size_t f = 0; f < x.size(); ++f) {
              for (int32_t r = 0; r < out; ++r) {
                // Unlike type 101, the dot product wraps too, so the order of the bias addition
                // makes no difference.
                y[f][r] = Wrap32(int64_t{bias[r]} + WrappedRowSum(w, r, in, x[f]));
              }
            }
            return y;
          }};
}

I8BlockData RandomBlock(Rng& rng, int32_t rows, int32_t columns) {
  // Some blocks get 0 or 1, the two special multipliers: 0 turns the whole product to zero and 1
  // leaves the sum unscaled. A draw from the wide range would hardly meet either.
  const int32_t multiplier =
      rng.Uniform(0, 3) == 0 ? rng.Uniform(0, 1) : rng.Uniform(-70000, 70000);
  return I8BlockData::FromRows(rows, columns, rng.I8s(size_t(rows) * columns), multiplier,
                               rng.Uniform(-4, 12));
}

RandomLayer Random104(Rng& rng, int32_t out, int32_t in) {
  const I8BlockData block = RandomBlock(rng, out, in);
  auto bias = rng.I32s(out);
  // The ranges keep the shifts inside what Load accepts: the first shift is at most 8 + 3 + 4 =
  // 15, the upper limit for type 104. Widening a range here can make records fail to load.
  const int32_t weightShift = rng.Uniform(-3, 6);
  const int32_t outFrac = rng.Uniform(-2, 16);
  return {test_support::MakeAffineI8Record(out, in, block, bias, weightShift, outFrac).Bytes(), in,
          [=](const Rows16& x) { return Reference104(block, bias, in, weightShift, outFrac, x); }};
}

RandomLayer Random105(Rng& rng, int32_t out, int32_t in) {
  I8ExtBlockData blockData;
  blockData.block = RandomBlock(rng, out, in);
  RandomCorrections(rng, out, in, size_t(rng.Uniform(0, 12)), blockData.indices, blockData.values);
  auto bias = rng.I32s(out);
  const int32_t weightShift = rng.Uniform(-3, 6);
  // Without the split the shift can reach 20 + 3 + 4 = 27, still within the limit of 31 for type
  // 105.
  const int32_t outFrac = rng.Uniform(-2, 20);
  return {
      test_support::MakeAffineI8ExtRecord(out, in, blockData, bias, weightShift, outFrac).Bytes(), in,
      [=](const Rows16& x) { return Reference105(blockData, bias, out, in, weightShift, outFrac, x); }};
}

using RandomMaker = RandomLayer (*)(Rng&, int32_t, int32_t);

class AffineLayerTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::EnsureSdkTraceProviderRegistered(); }
  test_support::TraceCapture capture_;
};

// Random layers of every fixed-point type follow their reference under every
// kernel set, for 4 frames in one call and one frame at a time, loaded from
// records at odd addresses.
TEST_F(AffineLayerTest, FixedPointTypesFollowTheReferenceUnderEveryKernelSet) {
  const std::vector<std::pair<int32_t, RandomMaker>> makers = {
      {101, Random101}, {103, Random103}, {104, Random104}, {105, Random105}};
  Rng rng(12345);
  for (const auto& maker : makers) {
    for (int trial = 0; trial < 24; ++trial) {
      const int32_t out = rng.Uniform(1, 40);
      // The first trial of each type takes the widest input, 70 columns, whatever the generator
      // draws.
      const int32_t in = trial == 0 ? 70 : rng.Uniform(1, 70);
      const RandomLayer layer = maker.second(rng, out, in);
      Rows16 x(4);
      for (auto& row : x) row = rng.I16s(size_t(in));
      if (trial % 4 == 1) x[0].assign(size_t(in), -32768);  // sums near and past the limits
      if (trial % 4 == 2) x[1].assign(size_t(in), 32767);
      // The reference does not depend on the kernel set, so one result serves all of them.
      const Rows32 expected = layer.reference(x);
      for (KernelSet set : affine_test::SupportedSets()) {
        affine_test::ScopedKernelSet use(set);
        LoadedLayer loaded(layer.record, size_t(trial % 3) * 1 + 1);
        ASSERT_TRUE(loaded.loaded()) << maker.first;
        EXPECT_EQ(loaded.Run<int32_t>(x), expected)
            << "type " << maker.first << " trial " << trial << " set " << KernelSetName(set);
        // Running the frames one at a time must give the same rows as the call with four, so no
        // row may depend on its place in the batch.
        for (size_t f = 0; f < x.size(); ++f) {
          loaded->Reset();  // clears rows that every Forward rewrites: no change
          EXPECT_EQ(loaded.Run<int32_t>(Rows16{x[f]})[0], expected[f]) << maker.first;
        }
      }
    }
  }
}

TEST_F(AffineLayerTest, FloatTypeFollowsADoubleReference) {
  Rng rng(777);
  for (int trial = 0; trial < 20; ++trial) {
    const int32_t out = rng.Uniform(1, 33);
    const int32_t in = rng.Uniform(1, 70);
    const auto w = rng.F32s(size_t(out) * in);
    const auto bias = rng.F32s(out);
    std::vector<std::vector<float>> x(3);
    for (auto& row : x) row = rng.F32s(size_t(in));
    for (KernelSet set : affine_test::SupportedSets()) {
      affine_test::ScopedKernelSet use(set);
      LoadedLayer layer(test_support::MakeAffineFloatRecord(out, in, w, bias).Bytes(), 3);
      ASSERT_TRUE(layer.loaded());
      const auto y = layer.Run<float>(x);
      for (size_t f = 0; f < x.size(); ++f) {
        for (int32_t r = 0; r < out; ++r) {
          double sum = bias[r];
          // The tolerance grows with the sum of the absolute terms, not with the result: when
          // large terms cancel, the result is small but the rounding errors of the partial sums
          // are not. At 70 columns the factor is 72 x 6e-8, about 4.3e-6.
          double magnitude = std::fabs(bias[r]);
          for (int32_t k = 0; k < in; ++k) {
            sum += double(w[size_t(r) * in + k]) * x[f][k];
            magnitude += std::fabs(double(w[size_t(r) * in + k]) * x[f][k]);
          }
          // Single precision: about in + 1 roundings of at most 2^-24 each.
          EXPECT_NEAR(y[f][r], sum, magnitude * (in + 2) * 6e-8) << trial;
        }
      }
    }
  }
}

// The float kernel sets sum in the same order, so they agree bit for bit.
TEST_F(AffineLayerTest, FloatKernelSetsAgreeBitForBit) {
  Rng rng(31);
  // Odd sizes leave a remainder for any vector width above one, so the tail handling is compared
  // as well.
  const int32_t out = 19, in = 67;
  const auto record =
      test_support::MakeAffineFloatRecord(out, in, rng.F32s(size_t(out) * in), rng.F32s(out))
          .Bytes();
  const std::vector<std::vector<float>> x = {rng.F32s(in), rng.F32s(in)};
  std::vector<std::vector<float>> first;
  for (KernelSet set : affine_test::SupportedSets()) {
    affine_test::ScopedKernelSet use(set);
    LoadedLayer layer(record);
    const auto y = layer.Run<float>(x);
    if (first.empty()) first = y;
    // memcmp compares bits, so even 0 and -0 count as different.
    EXPECT_EQ(0, std::memcmp(first[0].data(), y[0].data(), sizeof(float) * out))
        << KernelSetName(set);
    EXPECT_EQ(0, std::memcmp(first[1].data(), y[1].data(), sizeof(float) * out))
        << KernelSetName(set);
  }
}

TEST_F(AffineLayerTest, I16DotProductSaturatesBeforeTheBiasWrapsIt) {
  // 3 x (-32768)^2 = 3 x 2^30 clamps to 2^31 - 1; a bias of 1 then wraps.
  LoadedLayer layer(
      test_support::MakeAffineI16Record(2, 3, std::vector<int16_t>(6, -32768), {1, -1}).Bytes());
  ASSERT_TRUE(layer.loaded());
  const Rows32 y = layer.Run<int32_t>(Rows16{{-32768, -32768, -32768}});
  // The second row has bias -1 and ends at 2^31 - 2. Had the sum wrapped instead, 3 x 2^30 would
  // be -2^30 and both outputs would lie next to that.
  EXPECT_EQ(y[0], (std::vector<int32_t>{INT32_MIN, INT32_MAX - 1}));
}

TEST_F(AffineLayerTest, CorrectionsFollowTheWalkOfCurrentRows) {
  // Indices 2, -3, 5 change (0, 2), (3, 0), (3, 5); a list starting with -2
  // changes (2, 0).
  const int32_t out = 4, in = 6;
  std::vector<int16_t> x(in);
  // Input k is 2^k, so a correction placed in the wrong column changes the output.
  for (int32_t k = 0; k < in; ++k) x[k] = static_cast<int16_t>(1 << k);
  // Worked sums: in the first case index 2 adds 128 x 4 = 512 to row 0, and row 3 gets 256 x 1 -
  // 128 x 32 = -3840. In the second, row 2 gets 384 x 1 + 128 x 2 = 640.
  struct Case {
    std::vector<int16_t> indices;
    std::vector<int8_t> values;
    std::vector<int32_t> expected;
  } cases[] = {
      {{2, -3, 5}, {1, 2, -1}, {4 * 128, 0, 0, 1 * 256 + 32 * -128}},
      {{-2, 1}, {3, 1}, {0, 0, 3 * 128 + 2 * 128, 0}},
  };
  for (const Case& c : cases) {
    LoadedLayer c103(test_support::MakeAffineI16CRecord(out, in, std::vector<int8_t>(out * in, 0),
                                                        std::vector<int32_t>(out, 0), c.indices,
                                                        c.values)
                         .Bytes());
    ASSERT_TRUE(c103.loaded());
    EXPECT_EQ(c103.Run<int32_t>(Rows16{x})[0], c.expected);
    I8ExtBlockData blockData;
    // Multiplier 1, exponent 0 and no shifts let the sum pass unscaled, so type 105 must give the
    // same numbers as 103.
    blockData.block = I8BlockData::FromRows(out, in, std::vector<int8_t>(out * in, 0), 1, 0);
    blockData.indices = c.indices;
    blockData.values = c.values;
    LoadedLayer c105(
        test_support::MakeAffineI8ExtRecord(out, in, blockData, std::vector<int32_t>(out, 0), 0, 0)
            .Bytes());
    ASSERT_TRUE(c105.loaded());
    EXPECT_EQ(c105.Run<int32_t>(Rows16{x})[0], c.expected);
  }
}

TEST_F(AffineLayerTest, I8SplitsTheOutputFractionBitsBetweenRequantisationAndShift) {
  // outFrac 7: h = 4 bits in int16, then shifted left by 3. outFrac -1: h =
  // 0, s2 = -1.
  const std::vector<int8_t> w = {3, -2};
  const I8BlockData block = I8BlockData::FromRows(1, 2, w, 1, 0);
  const Rows16 x = {{100, 7}};  // sum 286
  struct Case {
    int32_t outFrac;
    int32_t expected;
  } cases[] = {{7, 1000 + ((286 << 4) << 3)}, {-1, 1000 + (286 >> 1)}, {0, 1000 + 286}};
  // For outFrac 7 the sum 286 becomes 4576 in int16 and then 36608, giving 37608 with the bias;
  // for -1 it is halved to 143, giving 1143.
  for (const Case& c : cases) {
    LoadedLayer layer(test_support::MakeAffineI8Record(1, 2, block, {1000}, 0, c.outFrac).Bytes());
    ASSERT_TRUE(layer.loaded());
    EXPECT_EQ(layer.Run<int32_t>(x)[0][0], c.expected) << c.outFrac;
  }
  // The narrowing to int16 also happens at multiplier 1 and shift 0.
  LoadedLayer wide(test_support::MakeAffineI8Record(
                       1, 2, I8BlockData::FromRows(1, 2, {127, 127}, 1, 0), {0}, 0, 0)
                       .Bytes());
  ASSERT_TRUE(wide.loaded());
  // 2 x 127 x 32767 = 8322818 clamps to the int16 limit.
  EXPECT_EQ(wide.Run<int32_t>(Rows16{{32767, 32767}})[0][0], 32767);
}

TEST_F(AffineLayerTest, MultiplierZeroOutputsTheBias) {
  Rng rng(5);
  // With multiplier 0 neither weights nor corrections count, since the requantisation comes after
  // both. On the bias INT32_MAX any stray positive addition would show as a wrap.
  const std::vector<int32_t> bias = {7, -9, INT32_MAX};
  const I8BlockData block = I8BlockData::FromRows(3, 5, rng.I8s(15), 0, 2);
  LoadedLayer i8(test_support::MakeAffineI8Record(3, 5, block, bias, 1, 6).Bytes());
  I8ExtBlockData blockData{block, {1, -2}, {5, 5}, {}};
  LoadedLayer ext(test_support::MakeAffineI8ExtRecord(3, 5, blockData, bias, 1, 6).Bytes());
  ASSERT_TRUE(i8.loaded());
  ASSERT_TRUE(ext.loaded());
  const Rows16 x = {rng.I16s(5)};
  EXPECT_EQ(i8.Run<int32_t>(x)[0], bias);
  EXPECT_EQ(ext.Run<int32_t>(x)[0], bias);
}

// Offset -1 creates zero data: every output is 0 for any input; Save writes
// the created blocks, which load again to the same layer.
TEST_F(AffineLayerTest, CreatedDataGivesZerosAndSavesAsZeroBlocks) {
  // The sizes are a 64-byte header plus the zero blocks. Type 103 holds 3 corrections of 2 + 1
  // bytes and rounds 138 up to 144. Type 104 adds a 16-byte block header and pads 9 columns to 16;
  // type 105 has no weights at all, only a 32-byte block header and the bias.
  struct Case {
    int32_t type;
    std::vector<int32_t> words;
    uint32_t savedSize;
  } cases[] = {
      {101, {}, 64 + 2 * 5 * 9 + 4 * 5},
      {102, {}, 64 + 4 * 5 * 9 + 4 * 5},
      {103, {3}, (64 + 5 * 9 + 4 * 5 + 9 + 15) / 16 * 16},
      {104, {2}, 80 + 5 * 16 + 4 * 5},
      {105, {2}, 96 + 4 * 5},
  };
  Rng rng(9);
  for (const Case& c : cases) {
    // One offset of -1 is enough, so each of the two is tried in turn while the other is set to 0.
    for (size_t absent : {size_t{24}, size_t{28}}) {
      auto builder = test_support::MakeAffineCreatedRecord(c.type, 5, 9, c.words);
      builder.SetI32(absent == 24 ? 28 : 24, absent == 24 ? 0 : 0);  // the other one present
      builder.Padding(4096);
      LoadedLayer layer(builder.Bytes());
      ASSERT_TRUE(layer.loaded()) << c.type;
      std::vector<uint8_t> saved = affine_test::Saved(layer.layer());
      EXPECT_EQ(saved.size(), c.savedSize) << c.type;
      EXPECT_EQ(layer->GetRecordSize(), c.savedSize) << c.type;
      LoadedLayer again(saved);
      ASSERT_TRUE(again.loaded()) << c.type;
      EXPECT_EQ(affine_test::Saved(again.layer()), saved) << c.type;
      if (c.type == 102) {
        std::vector<std::vector<float>> x = {rng.F32s(9)};
        EXPECT_EQ(layer.Run<float>(x)[0], std::vector<float>(5, 0.0f));
        EXPECT_EQ(again.Run<float>(x)[0], std::vector<float>(5, 0.0f));
      } else {
        const Rows16 x = {rng.I16s(9), rng.I16s(9)};
        EXPECT_EQ(layer.Run<int32_t>(x), Rows32(2, std::vector<int32_t>(5, 0))) << c.type;
        EXPECT_EQ(again.Run<int32_t>(x), Rows32(2, std::vector<int32_t>(5, 0))) << c.type;
      }
    }
  }
}

// A record laid out as Save lays it out comes back byte for byte; loading
// the saved bytes gives the same outputs and the same bytes again.
TEST_F(AffineLayerTest, RecordsRoundTripByteForByte) {
  Rng rng(2024);
  std::vector<std::vector<uint8_t>> records;
  // Covers a single column, a full group of 8 and a width between two multiples of 8.
  for (int32_t in : {1, 8, 13}) {
    const int32_t out = rng.Uniform(1, 9);
    records.push_back(Random101(rng, out, in).record);
    records.push_back(
        test_support::MakeAffineFloatRecord(out, in, rng.F32s(size_t(out) * in), rng.F32s(out))
            .Bytes());
    records.push_back(Random103(rng, out, in).record);
    records.push_back(test_support::MakeAffineI16CRecord(out, in, rng.I8s(size_t(out) * in),
                                                         rng.I32s(out), {}, {})
                          .Bytes());
    records.push_back(Random104(rng, out, in).record);
    records.push_back(Random105(rng, out, in).record);
    I8ExtBlockData noCorrections{RandomBlock(rng, out, in), {}, {}, {}};
    records.push_back(
        test_support::MakeAffineI8ExtRecord(out, in, noCorrections, rng.I32s(out), 1, 3).Bytes());
  }
  for (const auto& record : records) {
    int32_t type;
    std::memcpy(&type, record.data(), 4);
    LoadedLayer layer(record, 1);
    ASSERT_TRUE(layer.loaded()) << type;
    const std::vector<uint8_t> saved = affine_test::Saved(layer.layer());
    EXPECT_EQ(saved, record) << type;
    EXPECT_EQ(layer->GetRecordSize(), record.size()) << type;
    LoadedLayer again(saved, 3);
    ASSERT_TRUE(again.loaded()) << type;
    EXPECT_EQ(affine_test::Saved(again.layer()), saved) << type;
    // The rows built here are int16, which the float type does not take.
    if (type != 102) {
      const Rows16 x = {rng.I16s(size_t(layer->inputSize))};
      EXPECT_EQ(layer.Run<int32_t>(x), again.Run<int32_t>(x)) << type;
    }
  }
}

TEST_F(AffineLayerTest, ShortWritesFailWithTheWrittenBytesCounted) {
  Rng rng(4);
  const auto record = Random105(rng, 6, 11).record;
  LoadedLayer layer(record);
  ASSERT_TRUE(layer.loaded());
  // The limits fall before the first byte, inside the header, right behind it, inside the data and
  // one byte short of the end.
  for (size_t capacity : {size_t{0}, size_t{10}, size_t{64}, size_t{100}, record.size() - 1}) {
    test_support::MemoryRecordWriter memory(capacity);
    EXPECT_FALSE(layer->Save(memory.writer())) << capacity;
    EXPECT_LE(memory.writer().bytesWritten, capacity);
    // The counter must match the bytes that arrived, not the bytes asked for.
    EXPECT_EQ(memory.writer().bytesWritten, memory.Bytes().size());
  }
  LayerRecordWriter noFile;
  EXPECT_FALSE(layer->Save(noFile));
}

// One broken field per decision: refused with false and one line naming the
// type, the field and its value.
TEST_F(AffineLayerTest, BrokenFieldsAreRefusedWithTheirLine) {
  Rng rng(99);
  const int32_t out = 4, in = 6;
  const auto w16 = rng.I16s(out * in);
  const auto dense = rng.I8s(out * in);
  const auto bias = rng.I32s(out);
  const auto r101 = test_support::MakeAffineI16Record(out, in, w16, bias);
  const auto r103 = test_support::MakeAffineI16CRecord(out, in, dense, bias, {2, -3}, {1, 1});
  const I8BlockData block = I8BlockData::FromRows(out, in, dense, 3, 2);
  // outFrac 6 gives h = 3, so replacing weightShift by -20 makes the first shift 3 + 20 - 2 = 21,
  // and replacing outFrac by -70 makes the second -70 + 35 = -35. These are the numbers the cases
  // below expect.
  const auto r104 = test_support::MakeAffineI8Record(out, in, block, bias, 1, 6);
  const I8ExtBlockData blockData{block, {1, -2}, {4, 4}, {}};
  // Here the shift is 6 - weightShift - 2, which is 44 for a weightShift of -40.
  const auto r105 = test_support::MakeAffineI8ExtRecord(out, in, blockData, bias, 1, 6);
  // Block offsets count from the end of the 64-byte header: the bias starts at byte 112, so its
  // offset is 48, and 49 pushes its 16 bytes one past the end.
  const size_t biasAt101 = 64 + 2 * out * in;
  struct Case {
    test_support::LayerRecordBuilder record;
    const char* function;
    const char* text;
  };
  // The builder comes in by value, so each case changes its own copy and the intact record stays
  // usable for the next.
  auto with = [](test_support::LayerRecordBuilder b, size_t at, int32_t v) {
    return b.SetI32(at, v);
  };
  auto withByte = [](test_support::LayerRecordBuilder b, size_t at, uint8_t v) {
    return b.SetByte(at, v);
  };
  // Some expected numbers follow from the layout. Raising the count of type 103 from 2 to 3 makes
  // the two value bytes 1, 1 read as the third index, 0x0101 = 257. The word 0xFFFC0002 holds the
  // little-endian indices 2 and -4, and row 4 is outside a matrix of 4 rows. In type 104, 12
  // padded columns would still fit the record (16 + 4 x 12 = 64 bytes) and are refused for the
  // value itself, while 16 make the rows run past the end.
  const Case cases[] = {
      {with(r101, 8, -1), "AffineLayerI16Impl::Load", "type 101: outputSize = -1, negative"},
      {with(r101, 12, -5), "AffineLayerI16Impl::Load", "type 101: inputSize = -5"},
      {with(r101, 24, -2), "AffineLayerI16Impl::Load", "type 101: weightsOffset = -2, below -1"},
      {with(r101, 24, 20), "AffineLayerI16Impl::Load",
       "type 101: weightsOffset = 20, block ends past"},
      {with(r101, 28, int32_t(biasAt101 - 64 + 1)), "AffineLayerI16Impl::Load",
       "type 101: biasOffset = 49"},
      {with(r101, 4, 60), "AffineLayerI16Impl::Load",
       "type 101: record size = 60, below the header"},
      {test_support::MakeAffineCreatedRecord(101, 3000, 3000), "AffineLayerI16Impl::Load",
       "type 101: layer bytes = "},
      {test_support::MakeAffineCreatedRecord(102, INT32_MAX, INT32_MAX),
       "AffineLayerFloatImpl::Load", "type 102: layer bytes = "},
      {test_support::MakeAffineFloatRecord(1, 1, {1.0f}, {1.0f})
           .SetI32(8, INT32_MAX)
           .SetI32(12, INT32_MAX),
       "AffineLayerFloatImpl::Load", "type 102: weightsOffset = 0, block ends past"},
      {test_support::MakeAffineCreatedRecord(103, 4, 4, {0x7FFFFFF0}), "AffineLayerI16CImpl::Load",
       "type 103: layer bytes = "},
      {test_support::MakeAffineCreatedRecord(103, 0, 4, {2}), "AffineLayerI16CImpl::Load",
       "type 103: correctionCount = 2, corrections of an empty matrix"},
      {with(r103, 32, -1), "AffineLayerI16CImpl::Load", "type 103: correctionCount = 4294967295"},
      {with(r103, 32, 3), "AffineLayerI16CImpl::Load", "type 103: correctionIndex = 257"},
      {with(r103, 32, 40), "AffineLayerI16CImpl::Load", "type 103: indicesOffset = 40"},
      {withByte(r103, 64 + out * in + 4 * out, 6), "AffineLayerI16CImpl::Load",
       "type 103: correctionIndex = 6, outside the matrix"},
      {with(r103, 64 + out * in + 4 * out, int32_t(0xFFFC0002u)), "AffineLayerI16CImpl::Load",
       "type 103: correctionIndex = -4, outside the matrix"},
      {with(r104, 64 + 0, out + 1), "AffineLayerI8Impl::Load", "type 104: rows = 5, not the rows"},
      {with(r104, 64 + 4, 4), "AffineLayerI8Impl::Load", "type 104: paddedColumns = 4"},
      {with(r104, 64 + 4, 12), "AffineLayerI8Impl::Load", "type 104: paddedColumns = 12"},
      {with(r104, 64 + 4, 16), "AffineLayerI8Impl::Load", "type 104: paddedColumns = 16, rows end"},
      {with(r104, 24, 1000), "AffineLayerI8Impl::Load", "type 104: blockOffset = 1000"},
      {with(r104, 32, -20), "AffineLayerI8Impl::Load",
       "type 104: requantizeShift = 21, outside -48..15"},
      {with(r104, 20, -70), "AffineLayerI8Impl::Load",
       "type 104: accumulateShift = -35, outside -31..31"},
      {with(r104, 20, INT32_MAX), "AffineLayerI8Impl::Load", "type 104: requantizeShift = "},
      {with(r105, 64 + 0, -1), "AffineLayerI8ExtImpl::Load", "type 105: rows = -1, negative"},
      {with(r105, 64 + 4, -8), "AffineLayerI8ExtImpl::Load",
       "type 105: paddedColumns = -8, negative"},
      {with(r105, 64 + 16, -1), "AffineLayerI8ExtImpl::Load",
       "type 105: correctionCount = -1, negative"},
      {with(r105, 64 + 16, 200), "AffineLayerI8ExtImpl::Load", "type 105: correctionCount = 200"},
      {with(r105, 64 + 0, 3), "AffineLayerI8ExtImpl::Load", "type 105: rows = 3, not the rows"},
      {withByte(r105, 64 + 32 + out * 8, 9), "AffineLayerI8ExtImpl::Load",
       "type 105: correctionIndex = 9, outside the matrix"},
      {with(r105, 32, -40), "AffineLayerI8ExtImpl::Load",
       "type 105: requantizeShift = 44, outside -32..31"},
  };
  for (const Case& c : cases) {
    affine_test::ExpectRefusedLoad(c.record.Bytes(), capture_, c.function, c.text);
  }
  // A null record, a record of another type and no frames are refused too.
  std::unique_ptr<Layer> layer(NewLayerOfType(101));
  EXPECT_FALSE(layer->Load(nullptr, 4, true));
  const ExactBlob other(test_support::MakeAffineFloatRecord(1, 1, {1.0f}, {0.0f}).Bytes());
  EXPECT_FALSE(layer->Load(other.data(), 4, true));
  const ExactBlob own(r101.Bytes());
  EXPECT_FALSE(layer->Load(own.data(), 0, true));
  const auto lines = capture_.TakeTexts();
  // Three lines in the order of the three calls; a line left over from the cases above would break
  // the count.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("type 101: record = 0, null"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("type 101: type id = 102, not this class's"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("type 101: maxFrames = 0, below 1"), std::string::npos) << lines[2];
}

// Every shortening of the size field (with the record cut to it) is refused
// with a line or loads and runs inside the shorter record.
TEST_F(AffineLayerTest, ShortenedRecordsAreRefusedOrStayInside) {
  Rng rng(8);
  const std::vector<std::vector<uint8_t>> records = {
      Random101(rng, 3, 5).record, Random103(rng, 3, 5).record, Random104(rng, 3, 5).record,
      Random105(rng, 3, 5).record,
      test_support::MakeAffineFloatRecord(3, 5, rng.F32s(15), rng.F32s(3)).Bytes()};
  for (const auto& record : records) {
    for (size_t size = 64; size < record.size(); ++size) {
      std::vector<uint8_t> cut(record.begin(), record.begin() + size);
      const uint32_t field = static_cast<uint32_t>(size);
      // The size field at byte 4 must shrink with the record, so that Load judges by the new end.
      std::memcpy(cut.data() + 4, &field, 4);
      // Empties the capture so that the lines taken after the load belong to it alone.
      capture_.TakeTexts();
      LoadedLayer layer(cut);
      const auto lines = capture_.TakeTexts();
      if (!layer.loaded()) {
        EXPECT_EQ(lines.size(), 1u) << size;
        continue;
      }
      const Rows16 x = {rng.I16s(5)};
      // Byte 0 is the low byte of the type id on a little-endian machine. The outputs are not
      // compared: a cut record that loads only has to run without reading past its end.
      if (record[0] == 102) {
        layer.Run<float>(std::vector<std::vector<float>>{rng.F32s(5)});
      } else {
        layer.Run<int32_t>(x);
      }
    }
  }
}

TEST_F(AffineLayerTest, FrameCountsOutsideTheRowsRunNothing) {
  Rng rng(3);
  LoadedLayer layer(Random101(rng, 3, 4).record);
  ASSERT_TRUE(layer.loaded());
  std::vector<int16_t> x = rng.I16s(4);
  // Five slots, so that a count of 5 stays inside the array. Forward writes its row addresses into
  // the output slots, so pointers still equal to x show that no frame ran.
  void* io[5] = {x.data(), x.data(), x.data(), x.data(), x.data()};
  layer->Forward(io, io, 0);
  layer->Forward(io, io, 5);
  layer->Forward(io, io, -1);
  for (void* p : io) EXPECT_EQ(p, x.data());
}

TEST_F(AffineLayerTest, InputElementCodesAndReload) {
  const std::pair<int32_t, int32_t> codes[] = {{101, kElementI16},
                                               {102, kElementF32},
                                               {103, kElementI16},
                                               {104, kElementI16},
                                               {105, kElementI16}};
  for (const auto& c : codes) {
    std::unique_ptr<Layer> layer(NewLayerOfType(c.first));
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->InputElementCode(), c.second);
  }
  // A second Load releases the first and takes the new record.
  Rng rng(6);
  const RandomLayer a = Random104(rng, 5, 7);
  const RandomLayer b = Random104(rng, 9, 3);
  ExactBlob blobA(a.record), blobB(b.record);
  // The second record has more outputs, fewer inputs and a smaller frame limit than the first, so
  // sizes kept from the first load would not match it.
  std::unique_ptr<Layer> layer(NewLayerOfType(104));
  ASSERT_TRUE(layer->Load(blobA.data(), 4, true));
  ASSERT_TRUE(layer->Load(blobB.data(), 2, true));
  std::vector<int16_t> x = rng.I16s(3);
  void* io[1] = {x.data()};
  // The same array serves as input and output: after the call io[0] points to the layer's own row
  // of 9 values, which must be read while the layer lives.
  layer->Forward(io, io, 1);
  const int32_t* y = static_cast<const int32_t*>(io[0]);
  EXPECT_EQ(std::vector<int32_t>(y, y + 9), b.reference(Rows16{x})[0]);
  capture_.TakeTexts();
}

}  // namespace
