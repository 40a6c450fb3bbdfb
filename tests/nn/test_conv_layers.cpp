/*
 * Checks the int16 and float convolution layers, record types 201 and 202, against slow references
 * written out here. Geometry holds the index arithmetic; the references and the generated records
 * take their sizes from it, so an error there would shift both the weights and the expected rows.
 * The tests build a record, load it through LoadedLayer, run rows of input and compare the output,
 * and several also save the layer and load the result again. The last test covers records whose
 * fields, offsets or sizes make the load fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "nn/layer.h"
#include "nn/layers/conv_layers.h"
#include "tests/nn/affine_test_util.h"
#include "tests/support/affine_records.h"
#include "tests/support/trace_capture.h"

namespace {

using affine_test::LoadedLayer;
using affine_test::Rng;
using affine_test::Sat32;
using affine_test::Wrap32;
using Rows16 = std::vector<std::vector<int16_t>>;
using Rows32 = std::vector<std::vector<int32_t>>;

// The input row is cut into whole bands, and a patch takes patchWidth adjacent values at the same
// offset in each band. The fields have no defaults: bandWidth, patchWidth and stride must be set
// before P() is called, and outputSize before F().
struct Geometry {
  int32_t outputSize, inputSize, stride, patchWidth, bandWidth;
  // The division drops a step that would not fit: band 8, patch 2, stride 4 gives 6 / 4 + 1 = 2
  // positions, at offsets 0 and 4.
  int32_t P() const { return (bandWidth - patchWidth) / stride + 1; }
  int32_t F() const { return outputSize / P(); }
  // Dividing first drops an incomplete last band. With inputSize 23, bandWidth 10 and patchWidth 4
  // this is 2 * 4 = 8, where multiplying first would give 9.
  int32_t L() const { return inputSize / bandWidth * patchWidth; }
  // Input index of patch element e at position p.
  int32_t Source(int32_t p, int32_t e) const {
    // For bands of 10, patches of 4 and stride 2, e = 5 at p = 2 gives 10 + 4 + 1 = 15. It divides
    // by patchWidth, so it may only be called when L() is above 0.
    return e / patchWidth * bandWidth + p * stride + e % patchWidth;
  }
};

// The order of the integer steps matters: products add up in 64 bits, the total is clamped to 32
// bits once, and only then is the bias added with wraparound. Clamping after each product, or
// after the bias, would give other values once a sum leaves the int32 range.
Rows32 ReferenceConv(const Geometry& g, const std::vector<int16_t>& w,
                     const std::vector<int32_t>& bias, const Rows16& x) {
  // Starts at zero because the loops fill only P * F elements; a remainder of outputSize keeps
  // this 0.
  Rows32 y(x.size(), std::vector<int32_t>(g.outputSize, 0));
  for (size_t f = 0; f < x.size(); ++f) {
    for (int32_t p = 0; p < g.P(); ++p) {
      for (int32_t j = 0; j < g.F(); ++j) {
        int64_t sum = 0;
        for (int32_t e = 0; e < g.L(); ++e)
          sum += int64_t{w[size_t(j) * g.L() + e]} * x[f][g.Source(p, e)];
        y[f][p * g.F() + j] = Wrap32(int64_t{bias[j]} + Sat32(sum));
      }
    }
  }
  return y;
}

class ConvLayerTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::EnsureSdkTraceProviderRegistered(); }
  test_support::TraceCapture capture_;
};

TEST_F(ConvLayerTest, GeometryPlacesFiltersByPosition) {
  // bandWidth 10, patchWidth 4, stride 2: P = 4 at offsets 0, 2, 4, 6 of each
  // band; outputSize 8: F = 2; element 5 is filter 1 at position 2.
  const Geometry g{8, 20, 2, 4, 10};
  std::vector<int16_t> w(2 * 8, 0);
  w[8 + 4 + 1] = 1;  // filter 1: band 1, patch column 1
  std::vector<int16_t> x(20);
  for (int32_t i = 0; i < 20; ++i) x[i] = static_cast<int16_t>(100 + i);
  LoadedLayer layer(test_support::MakeConvI16Record(g.outputSize, g.inputSize, g.stride,
                                                    g.patchWidth, g.bandWidth, w, {0, 0})
                        .Bytes());
  ASSERT_TRUE(layer.loaded());
  // The cast relies on the record being type 201, and on the assertion above having ended the test
  // if nothing was loaded.
  auto* conv = static_cast<ConvLayerI16Impl*>(&layer.layer());
  EXPECT_EQ(conv->positions(), 4);
  EXPECT_EQ(conv->filters(), 2);
  EXPECT_EQ(conv->patchLength(), 8);
  const auto y = layer.Run<int32_t>(Rows16{x})[0];
  // Filter 1 at position p reads x[10 + 2p + 1].
  EXPECT_EQ(y, (std::vector<int32_t>{0, 111, 0, 113, 0, 115, 0, 117}));
}

TEST_F(ConvLayerTest, RandomLayersFollowTheReference) {
  Rng rng(404);
  for (int trial = 0; trial < 30; ++trial) {
    Geometry g;
    g.bandWidth = rng.Uniform(1, 12);
    // May be 0, which makes L() zero: no weights, and each written output is just its bias.
    g.patchWidth = rng.Uniform(0, g.bandWidth);
    g.stride = rng.Uniform(1, 4);
    g.inputSize =
        g.bandWidth * rng.Uniform(1, 5) + (trial % 5 == 0 ? rng.Uniform(0, g.bandWidth - 1) : 0);
    // Every third trial may add up to P - 1 values that belong to no filter. They leave F
    // unchanged and must read 0.
    g.outputSize = g.P() * rng.Uniform(0, 5) + (trial % 3 == 0 ? rng.Uniform(0, g.P() - 1) : 0);
    const auto w = rng.I16s(size_t(g.F()) * g.L());
    const auto bias = rng.I32s(size_t(g.F()));
    Rows16 x(4);
    for (auto& row : x) row = rng.I16s(size_t(g.inputSize));
    // A weight of -32768 against this row gives 2^30, so two such products already exceed
    // INT32_MAX and need the clamp.
    if (trial % 4 == 1) x[2].assign(size_t(g.inputSize), -32768);
    const Rows32 expected = ReferenceConv(g, w, bias, x);
    const auto record = test_support::MakeConvI16Record(g.outputSize, g.inputSize, g.stride,
                                                        g.patchWidth, g.bandWidth, w, bias)
                            .Bytes();
    // The arithmetic is integer, so each kernel set must match exactly, both for the four rows
    // together and for each row alone.
    for (KernelSet set : affine_test::SupportedSets()) {
      affine_test::ScopedKernelSet use(set);
      LoadedLayer layer(record, size_t(trial % 4));
      ASSERT_TRUE(layer.loaded()) << trial;
      EXPECT_EQ(layer.Run<int32_t>(x), expected) << trial << " " << KernelSetName(set);
      for (size_t f = 0; f < x.size(); ++f)
        EXPECT_EQ(layer.Run<int32_t>(Rows16{x[f]})[0], expected[f]);
    }
    // Round trip byte for byte, and the saved record loads to the same layer.
    LoadedLayer layer(record, 1);
    const auto saved = affine_test::Saved(layer.layer());
    EXPECT_EQ(saved, record) << trial;
    LoadedLayer again(saved, 3);
    ASSERT_TRUE(again.loaded());
    EXPECT_EQ(again.Run<int32_t>(x), expected);
  }
}

TEST_F(ConvLayerTest, FloatFollowsADoubleReference) {
  Rng rng(505);
  for (int trial = 0; trial < 20; ++trial) {
    Geometry g;
    g.bandWidth = rng.Uniform(1, 12);
    g.patchWidth = rng.Uniform(1, g.bandWidth);
    g.stride = rng.Uniform(1, 4);
    g.inputSize = g.bandWidth * rng.Uniform(1, 5);
    g.outputSize = g.P() * rng.Uniform(1, 5) + rng.Uniform(0, g.P() - 1);
    const auto w = rng.F32s(size_t(g.F()) * g.L());
    const auto bias = rng.F32s(size_t(g.F()));
    std::vector<std::vector<float>> x = {rng.F32s(size_t(g.inputSize)),
                                         rng.F32s(size_t(g.inputSize))};
    const auto record = test_support::MakeConvFloatRecord(g.outputSize, g.inputSize, g.stride,
                                                          g.patchWidth, g.bandWidth, w, bias)
                            .Bytes();
    LoadedLayer layer(record, 2);
    ASSERT_TRUE(layer.loaded());
    EXPECT_EQ(layer->InputElementCode(), kElementF32);
    const auto y = layer.Run<float>(x);
    for (size_t f = 0; f < x.size(); ++f) {
      for (int32_t p = 0; p < g.P(); ++p) {
        for (int32_t j = 0; j < g.F(); ++j) {
          double sum = bias[j], magnitude = std::fabs(bias[j]);
          for (int32_t e = 0; e < g.L(); ++e) {
            const double product = double(w[size_t(j) * g.L() + e]) * x[f][g.Source(p, e)];
            sum += product;
            magnitude += std::fabs(product);
          }
          // The tolerance grows with the sum of absolute terms, not with the result: large terms
          // may cancel to a small sum while their rounding errors remain.
          EXPECT_NEAR(y[f][p * g.F() + j], sum, magnitude * (g.L() + 2) * 6e-8);
        }
      }
      // Values past P x F are never written and read 0.
      for (int32_t i = g.P() * g.F(); i < g.outputSize; ++i) EXPECT_EQ(y[f][i], 0.0f);
    }
    EXPECT_EQ(affine_test::Saved(layer.layer()), record);
  }
}

TEST_F(ConvLayerTest, CreatedDataGivesZeros) {
  for (int32_t type : {201, 202}) {
    // stride 3, patchWidth 2, bandWidth 8: P = 3, F = 2 for outputSize 7, L = 4.
    LoadedLayer layer(test_support::MakeAffineCreatedRecord(type, 7, 16, {3, 2, 8}).Bytes());
    ASSERT_TRUE(layer.loaded()) << type;
    // With F = 2 and L = 4, type 201 needs 64 + 16 + 8 = 88 bytes and type 202 needs 64 + 32 + 8 =
    // 104.
    EXPECT_EQ(layer->GetRecordSize(), uint32_t(64 + 2 * 4 * (type == 201 ? 2 : 4) + 4 * 2));
    const auto saved = affine_test::Saved(layer.layer());
    EXPECT_EQ(saved.size(), layer->GetRecordSize());
    LoadedLayer again(saved);
    ASSERT_TRUE(again.loaded());
    if (type == 201) {
      EXPECT_EQ(again.Run<int32_t>(Rows16{std::vector<int16_t>(16, 999)})[0],
                std::vector<int32_t>(7, 0));
    } else {
      EXPECT_EQ(again.Run<float>(std::vector<std::vector<float>>{std::vector<float>(16, 2.5f)})[0],
                std::vector<float>(7, 0.0f));
    }
  }
}

TEST_F(ConvLayerTest, MorePositionsThanOutputValuesWriteNothing) {
  // Bands wider than the input row: no band, no patch, and with P above
  // outputSize no filter either; the rows stay zero. P is derived in 64 bits
  // (patchWidth 0 at stride 1 over a band of 2^31 - 1 gives P = 2^31).
  struct Case {
    int32_t bandWidth;
    // 64 bits wide because the first case expects 2^31, one above INT32_MAX. Geometry::P() works
    // in int32_t and would overflow there, so this test does not use it.
    int64_t positions;
  };
  for (const Case& c : {Case{INT32_MAX, int64_t{1} << 31}, Case{INT32_MAX - 1, INT32_MAX}}) {
    LoadedLayer layer(
        test_support::MakeConvI16Record(4, 4, 1, 0, c.bandWidth, {}, {}).Bytes());
    ASSERT_TRUE(layer.loaded()) << c.bandWidth;
    auto* conv = static_cast<ConvLayerI16Impl*>(&layer.layer());
    EXPECT_EQ(conv->positions(), c.positions);
    EXPECT_EQ(conv->filters(), 0);
    const Rows16 x(4, std::vector<int16_t>{1, 2, 3, 4});
    EXPECT_EQ(layer.Run<int32_t>(x), Rows32(4, std::vector<int32_t>(4, 0)));
  }
}

TEST_F(ConvLayerTest, BrokenGeometryAndBlocksAreRefused) {
  // F = 2 filters of L = 8 values take 32 bytes and the two biases 8, so 40 bytes of data. The
  // offsets 9 and 33 below each make their block end at 41, one byte too far.
  const std::vector<int16_t> w(2 * 8, 1);
  const auto good = test_support::MakeConvI16Record(8, 20, 2, 4, 10, w, {0, 0});
  struct Case {
    size_t at;
    int32_t value;
    const char* text;
  } cases[] = {
      {24, 0, "type 201: stride = 0, not positive"},
      {24, -2, "type 201: stride = -2, not positive"},
      {32, 0, "type 201: bandWidth = 0, not positive"},
      {32, -10, "type 201: bandWidth = -10"},
      {28, 11, "type 201: patchWidth = 11, negative or above bandWidth"},
      {28, -1, "type 201: patchWidth = -1"},
      {36, -7, "type 201: weightsOffset = -7, below -1"},
      {36, 9, "type 201: weightsOffset = 9, block ends past the record size"},
      {40, 33, "type 201: biasOffset = 33, block ends past the record size"},
      {12, -20, "type 201: inputSize = -20, negative"},
  };
  for (const Case& c : cases) {
    // Each case starts from the intact record, so just one field is wrong at a time.
    auto record = good;
    affine_test::ExpectRefusedLoad(record.SetI32(c.at, c.value).Bytes(), capture_,
                                   "ConvLayerI16Impl::Load", c.text);
  }
  // P = 1, so F = 2^22 and L = 2^20: the weights alone would take 2^44 bytes.
  affine_test::ExpectRefusedLoad(
      test_support::MakeAffineCreatedRecord(202, 1 << 22, 1 << 20, {1, 1, 1}).Bytes(), capture_,
      "ConvLayerFloatImpl::Load", "type 202: layer bytes = ");
  // Few bytes, yet 4097 positions times a 4096-value patch: refused for its work.
  affine_test::ExpectRefusedLoad(
      test_support::MakeAffineCreatedRecord(201, 4097, 8192, {1, 4096, 8192}).Bytes(), capture_,
      "ConvLayerI16Impl::Load", "type 201: outputSize = 4097, work per frame above 2^24");
}

}  // namespace
