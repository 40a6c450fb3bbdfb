/*
 * Checks fixed-point neural network scoring stage by stage, then end to end. Sigmoid tests hold
 * the table lookup and its batch form to a plain count of thresholds. Input and layer tests use
 * small models whose results can be worked out on paper. Forward-pass tests score a rotating
 * feature window and compare with an exact 64-bit version and a floating-point version defined
 * here. Some tests switch the process-wide kernel set to show that results do not depend on it,
 * then restore the best one. Layer results carry 24 fraction bits, activations 8.
 */
#include "engine/dnn_inference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/dnn_dot_product.h"
#include "engine/engine_status.h"
#include "tests/engine/test_dnn_isas.h"
#include "tests/support/dnn_model_builder.h"

namespace {

using test_support::DnnRandomModelOptions;
using test_support::DnnTestModel;
using test_support::InPlaceDnnModel;
using test_support::LoadDnnModel;
using test_support::MakeRandomDnnModel;
using test_support::OwnedDnnModel;
using test_support::WriteDnnModelFile;

// Number of thresholds at or below x, at most 255: the definition the
// coarse-table lookup must reproduce.
int16_t LevelByCounting(int64_t x) {
  const int32_t* t = DnnSigmoidThresholds();
  int16_t count = 0;
  for (int j = 0; j < 256; ++j) {
    // A threshold equal to x counts. For x = 0 the thresholds up to t[127] = -131072 qualify and
    // t[128] = 131072 does not, which gives level 128.
    if (t[j] <= x) ++count;
  }
  // There are 256 thresholds but the top level is 255, so reaching the last threshold changes
  // nothing: the level is already 255 from t[254] on.
  return count > 255 ? 255 : count;
}

// ---- Sigmoid ---------------------------------------------------------------------

TEST(DnnSigmoid, EdgeCases) {
  const int32_t* t = DnnSigmoidThresholds();
  EXPECT_EQ(DnnSigmoidLevel(0), 128);
  EXPECT_EQ(DnnSigmoidLevel(-(1 << 30)), 0);
  EXPECT_EQ(DnnSigmoidLevel(1 << 30), 255);
  // A level changes exactly on its threshold: one below t[128] is still 128, the threshold itself
  // is 129.
  EXPECT_EQ(DnnSigmoidLevel(t[128] - 1), 128);
  EXPECT_EQ(DnnSigmoidLevel(t[128]), 129);
  EXPECT_EQ(DnnSigmoidLevel(INT32_MIN), 0);
  EXPECT_EQ(DnnSigmoidLevel(INT32_MAX), 255);
  // The stored rows of the threshold table.
  EXPECT_EQ(t[0], -104628912);
  EXPECT_EQ(t[1], -86131456);
  EXPECT_EQ(t[2], -77495184);
  EXPECT_EQ(t[127], -131072);
  EXPECT_EQ(t[128], 131072);
  // The two ends are not exact mirrors: t[1] is -86131456 and t[254] is 86131392. Half of the
  // table cannot be produced by negating the other half.
  EXPECT_EQ(t[254], 86131392);
  EXPECT_EQ(t[255], 104628672);
}

TEST(DnnSigmoid, TablesFollowTheLogitRule) {
  const int32_t* t = DnnSigmoidThresholds();
  for (int j = 0; j < 256; ++j) {
    const double p = (j + 0.5) / 256.0;
    // Threshold j lies where 256 * sigmoid(x) crosses j + 0.5, scaled by 2^24. For j = 127 the
    // formula gives about -131072.67 and the table holds -131072; the tolerance below allows for
    // larger differences elsewhere in the table.
    const double logit = std::log(p / (1.0 - p)) * 16777216.0;
    EXPECT_LE(std::fabs(t[j] - logit), 248.5) << j;
    if (j > 0) {
      // Strict order matters: counting the thresholds at or below x equals finding a position in
      // the table only while the table ascends.
      EXPECT_LT(t[j - 1], t[j]) << j;
    }
  }
  const DnnSigmoidCoarseStart* c = DnnSigmoidCoarseStarts();
  for (int i = 0; i < 256; ++i) {
    // The 256 buckets are 2^20 wide and start at -2^27, so bucket 128 begins at 0. Together they
    // span -134217728 to 134217728, which encloses all the thresholds, from -104628912 to
    // 104628672.
    const int64_t edge = int64_t{i} * (1 << 20) - (1 << 27);
    // Each entry is the level at the bucket's lower edge, from which a lookup can go on upwards,
    // but it is capped at 251, so the last buckets start below their true level.
    EXPECT_EQ(c[i].start, std::min<int>(LevelByCounting(edge), 251)) << i;
    EXPECT_EQ(c[i].zero, 0);
  }
}

TEST(DnnSigmoid, LookupEqualsCountingEverywhere) {
  const int32_t* t = DnnSigmoidThresholds();
  std::vector<int64_t> xs;
  for (int j = 0; j < 256; ++j) {
    // Off-by-one errors can show only next to a threshold or a bucket edge, so both are probed
    // with their close neighbours.
    for (int d = -2; d <= 2; ++d) xs.push_back(int64_t{t[j]} + d);
  }
  for (int i = 0; i <= 256; ++i) {
    const int64_t edge = int64_t{i} * (1 << 20) - (1 << 27);
    for (int d = -1; d <= 1; ++d) xs.push_back(edge + d);
  }
  std::mt19937 rng(9);
  // An unshifted draw covers the whole int32 range, where most values saturate; shifts of up to 7
  // bits narrow it to between -1.0 and 1.0, where the levels change quickly.
  for (int k = 0; k < 100000; ++k) xs.push_back(static_cast<int32_t>(rng()) >> (rng() % 8));
  for (int64_t x : xs) {
    if (x < INT32_MIN || x > INT32_MAX) continue;
    ASSERT_EQ(DnnSigmoidLevel(static_cast<int32_t>(x)), LevelByCounting(x)) << x;
  }
  // About round(256 * sigmoid(x)).
  for (double v = -8.0; v <= 8.0; v += 0.01) {
    const double expected = 256.0 / (1.0 + std::exp(-v));
    // Rounding to a whole level costs up to 0.5, and the extra 0.01 leaves room for the table's
    // own deviation. The cap at 255 matters near v = 8, where the exact value is about 255.9.
    EXPECT_NEAR(DnnSigmoidLevel(static_cast<int32_t>(v * 16777216.0)), std::min(expected, 255.0), 0.51)
        << v;
  }
}

// The batch form of every kernel set against DnnSigmoidLevel: each threshold
// and its neighbours, the edges of the coarse buckets (2^20) and of the
// vector forms' buckets (2^18), the int32 ends, and random values; with
// lengths that leave every tail and a guard byte after the output.
class DnnSigmoidLevelsTest : public ::testing::TestWithParam<DnnDotProductIsa> {};

TEST_P(DnnSigmoidLevelsTest, BatchEqualsLevelOfEachValue) {
  const DnnDotProductKernels& kernels = DnnDotProductKernelsFor(GetParam());
  // Makes sure the requested set was returned and not the scalar fallback, which would pass
  // without testing anything new.
  ASSERT_EQ(kernels.isa, GetParam());
  const int32_t* t = DnnSigmoidThresholds();
  std::vector<int32_t> xs = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX};
  for (int j = 0; j < 256; ++j) {
    for (int d = -1; d <= 1; ++d) xs.push_back(static_cast<int32_t>(int64_t{t[j]} + d));
  }
  for (int shift : {18, 20}) {
    for (int64_t i = -(int64_t{1} << (31 - shift)); i <= (int64_t{1} << (31 - shift)); ++i) {
      for (int d = -1; d <= 1; ++d) {
        // Computed in 64 bits because the outermost edges leave int32: for shift 18 and i = 8192
        // the edge is 2^31, so the range check keeps just the neighbour below it, INT32_MAX.
        const int64_t x = i * (int64_t{1} << shift) + d;
        if (x >= INT32_MIN && x <= INT32_MAX) xs.push_back(static_cast<int32_t>(x));
      }
    }
  }
  std::mt19937 rng(31);
  for (int k = 0; k < 50000; ++k) xs.push_back(static_cast<int32_t>(rng()) >> (rng() % 8));
  std::vector<uint8_t> got(xs.size() + 1);
  got.back() = 0xA5;
  kernels.sigmoid_levels(xs.data(), got.data(), static_cast<int32_t>(xs.size()));
  for (size_t i = 0; i < xs.size(); ++i) {
    ASSERT_EQ(got[i], DnnSigmoidLevel(xs[i])) << "x=" << xs[i];
  }
  EXPECT_EQ(got.back(), 0xA5) << "wrote past the values";
  // Every length up to two vectors, from an odd start.
  for (int32_t n = 0; n <= 33; ++n) {
    std::vector<uint8_t> out(static_cast<size_t>(n) + 1, 0xA5);
    // Starting one element in moves the input off any vector alignment the allocation may have, so
    // the expected value for output i comes from xs[i + 1].
    kernels.sigmoid_levels(xs.data() + 1, out.data(), n);
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], DnnSigmoidLevel(xs[static_cast<size_t>(i) + 1]));
    ASSERT_EQ(out.back(), 0xA5) << "n=" << n;
  }
}


INSTANTIATE_TEST_SUITE_P(Supported, DnnSigmoidLevelsTest, ::testing::ValuesIn(SupportedDnnIsas()),
                         [](const ::testing::TestParamInfo<DnnDotProductIsa>& info) {
                           return std::string(DnnDotProductIsaName(info.param));
                         });

// ---- Input normalisation -------------------------------------------------------

int64_t FloorShift(int64_t v, int s);

class DnnNormalizeTest : public ::testing::Test {
 protected:
  // A model view with `pairs` as its scaling (input size = pairs / 2).
  DnnAcousticModel* Model(std::vector<int16_t> pairs) {
    // The size has to be taken before the move on the next line, which gives up the contents of
    // pairs.
    t_.input_size = static_cast<uint32_t>(pairs.size() / 2);
    t_.scaling = std::move(pairs);
    // The fixture owns the view and replaces it on each call, so a pointer from an earlier call
    // must not be used after a new one.
    view_ = std::make_unique<test_support::DnnModelView>(t_);
    return view_->get();
  }
  static FeatureRingWindow Linear(const std::vector<int16_t>& values) {
    // A window is a start position, the ring's first element, its end and its size. Here the start
    // is the beginning, so nothing wraps. The window points into values, which has to outlive it.
    return {values.data(), values.data(), values.data() + values.size(),
            static_cast<uint32_t>(values.size())};
  }
  void CheckAgainstStatedArithmetic();
  DnnTestModel t_;
  std::unique_ptr<test_support::DnnModelView> view_;
};

TEST_F(DnnNormalizeTest, ScalesOffsetsAndPads) {
  // Pairs are offset, then scale, with 13 fraction bits, so 8192 is 1.0. The features below have 8
  // fraction bits, so 256 is 1.0, and an offset is shifted right by 13 - 8 = 5 to match.
  DnnAcousticModel* m = Model({0, 8192, 0, 8192, -8192, 8192, 8192, 32767, 8192, -32768, -1, 8192});
  const std::vector<int16_t> features = {0, 256, 256, 32767, 32767, 0};
  int16_t out[10];
  std::memset(out, 0x55, sizeof out);
  uint32_t bits = 0;
  ASSERT_EQ(DnnNormalizeInputFeatures(m, Linear(features), 6, 8, out, 9, &bits), kEngineSuccess);
  // The result's precision follows from the shifts: 8 feature bits, 8 from the multiplication by
  // 256 and 13 from the scale, less the final shift of 23, leave 6.
  EXPECT_EQ(bits, 6u);
  EXPECT_EQ(out[0], 0);      // 0 with {0, 1.0}
  EXPECT_EQ(out[1], 64);     // 1.0 with 6 fraction bits
  EXPECT_EQ(out[2], 0);      // 1.0 - 1.0
  // Before clamping this is 33023 * 32767 / 32768, which rounds down to 33021; the next one is
  // -33023.
  EXPECT_EQ(out[3], 32767);  // (32767 + 256) * 4.0 saturates
  EXPECT_EQ(out[4], -32768);
  // The final shift rounds down as well: x = -256 times 8192 is -2^21, and shifting that right by
  // 23 gives -1, not 0.
  EXPECT_EQ(out[5], -1);     // the offset shift is arithmetic: -1 >> 5 = -1
  for (int i = 6; i < 9; ++i) EXPECT_EQ(out[i], 0) << i;
  EXPECT_EQ(out[9], 0x5555);  // beyond padded: untouched
}

TEST_F(DnnNormalizeTest, ReadsTheRingAcrossItsEnd) {
  DnnAcousticModel* m = Model({0, 8192, 0, 8192, 0, 8192, 0, 8192});
  const std::vector<int16_t> ring = {256, 512, 768, 1024};
  // The window starts at the last element and goes on from the first, so the features arrive as
  // 1024, 256, 512, 768 and become 256, 64, 128, 192.
  FeatureRingWindow window{ring.data() + 3, ring.data(), ring.data() + 4, 4};
  EXPECT_EQ(FeatureRingAt(window, 0), 1024);
  EXPECT_EQ(FeatureRingAt(window, 1), 256);
  int16_t out[4];
  uint32_t bits = 0;
  ASSERT_EQ(DnnNormalizeInputFeatures(m, window, 4, 8, out, 4, &bits), kEngineSuccess);
  EXPECT_EQ(out[0], 256);
  EXPECT_EQ(out[1], 64);
  EXPECT_EQ(out[3], 192);
}

// The arithmetic as stated, x = (f + (offset >> (13 - bits))) * 256 and
// (x * scale) >> 23 in 64 bits, over extreme and random features and pairs,
// every fraction-bit count and every start of the window in its ring, with
// every kernel set.
TEST_F(DnnNormalizeTest, MatchesTheStatedArithmeticEverywhere) {
  for (DnnDotProductIsa isa : SupportedDnnIsas()) {
    SCOPED_TRACE(DnnDotProductIsaName(isa));
    ASSERT_TRUE(DnnUseDotProductIsa(isa));
    // A failed ASSERT inside the helper returns from the helper alone, so the loop goes on to the
    // next set and the selection is still restored below.
    CheckAgainstStatedArithmetic();
  }
  DnnUseDotProductIsa(DnnBestDotProductIsa());
}

void DnnNormalizeTest::CheckAgainstStatedArithmetic() {
  std::mt19937 rng(41);
  const int16_t extremes[] = {INT16_MIN, INT16_MIN + 1, -1, 0, 1, 8192, INT16_MAX};
  auto value = [&] { return rng() % 2 ? extremes[rng() % 7] : static_cast<int16_t>(rng()); };
  // 37 is not a multiple of a vector width, so a vectorised loop has leftover elements to handle.
  const int32_t count = 37;
  std::vector<int16_t> pairs(2 * count);
  for (auto& v : pairs) v = value();
  pairs[0] = pairs[1] = INT16_MIN;  // (-2^15 - 2^15) * -2^15 leaves int32 at 13 bits
  DnnAcousticModel* m = Model(pairs);
  std::vector<int16_t> ring(count);
  for (auto& v : ring) v = value();
  // Meets pairs[0] when start is 0. With 13 fraction bits the offset is not shifted, x is -65536 *
  // 256 = -2^24, and the scaled result 2^16 clamps to 32767.
  ring[0] = INT16_MIN;
  // At 2 bits the offset is shifted by 11 and the output has no fraction bits left; at 13 the
  // offset is used unshifted.
  for (uint32_t bits = 2; bits <= 13; ++bits) {
    for (int32_t start = 0; start < count; ++start) {
      FeatureRingWindow window{ring.data() + start, ring.data(), ring.data() + count,
                               static_cast<uint32_t>(count)};
      int16_t out[count + 3];
      uint32_t out_bits = 0;
      ASSERT_EQ(DnnNormalizeInputFeatures(m, window, count, bits, out, count + 3, &out_bits),
                kEngineSuccess);
      for (int32_t i = 0; i < count; ++i) {
        // The expected feature is found by index modulo the ring size, independently of how the
        // window moves its pointer across the end.
        const int64_t f = ring[static_cast<size_t>((start + i) % count)];
        const int64_t x = (f + FloorShift(pairs[2 * static_cast<size_t>(i)], static_cast<int>(13 - bits))) * 256;
        const int64_t y = FloorShift(x * pairs[2 * static_cast<size_t>(i) + 1], 23);
        ASSERT_EQ(out[i], std::min<int64_t>(32767, std::max<int64_t>(-32768, y)))
            << "bits=" << bits << " start=" << start << " i=" << i;
      }
    }
  }
}

TEST_F(DnnNormalizeTest, RefusesArgumentsOutsideTheModelAndWindow) {
  DnnAcousticModel* m = Model({0, 8192, 0, 8192});
  const std::vector<int16_t> features = {1, 2};
  int16_t out[4];
  uint32_t bits = 0;
  EXPECT_EQ(DnnNormalizeInputFeatures(nullptr, Linear(features), 2, 8, out, 2, &bits), kEngineInvalidParameter);
  // Three features exceed both the two scaling pairs and the two samples in the window; the next
  // call has room for one output where two are needed.
  EXPECT_EQ(DnnNormalizeInputFeatures(m, Linear(features), 3, 8, out, 4, &bits), kEngineInvalidParameter);
  EXPECT_EQ(DnnNormalizeInputFeatures(m, Linear(features), 2, 8, out, 1, &bits), kEngineInvalidParameter);
  // 14 fraction bits would make the offset shift 13 - 14 negative.
  EXPECT_EQ(DnnNormalizeInputFeatures(m, Linear(features), 2, 14, out, 2, &bits), kEngineInvalidParameter);
  // The temporary vector lives until the end of this full expression, so the window stays valid
  // during the call.
  EXPECT_EQ(DnnNormalizeInputFeatures(m, Linear({1}), 2, 8, out, 2, &bits), kEngineInvalidParameter);
  EXPECT_EQ(DnnNormalizeInputFeatures(m, Linear(features), -1, 8, out, 2, &bits), kEngineInvalidParameter);
}

// ---- Affine layers -----------------------------------------------------------------

struct HandLayer {
  // Storage for a hand-made layer. The layer holds raw pointers into these vectors, so tests fill
  // them first, then call I16 or I8 to attach them, and call it again after changing them. The
  // HandLayer has to outlive the returned pointer.
  std::vector<int16_t> w16;
  std::vector<int8_t> w8;
  std::vector<int32_t> biases;
  std::vector<DnnCorrection> corrections;
  DnnLayer layer{};

  HandLayer(uint32_t rows, uint32_t cols, uint32_t wf, uint32_t bf) {
    layer.rows = rows;
    layer.cols = cols;
    layer.weight_fraction_bits = wf;
    layer.bias_fraction_bits = bf;
    // Everything starts at zero, so a test states just the weights and biases it is about. The
    // product is formed in size_t to avoid 32-bit overflow.
    w16.assign(size_t{rows} * cols, 0);
    w8.assign(size_t{rows} * cols, 0);
    biases.assign(rows, 0);
  }
  const DnnLayer* I16() {
    layer.weights = reinterpret_cast<const uint8_t*>(w16.data());
    layer.biases = biases.data();
    return &layer;
  }
  const DnnLayer* I8() {
    layer.weights = reinterpret_cast<const uint8_t*>(w8.data());
    layer.biases = biases.data();
    // Without corrections the pointer is null and the count zero. Both forms share one layer
    // object, so a call to I16 or I8 replaces the weights pointer the other one set.
    layer.corrections = corrections.empty() ? nullptr : corrections.data();
    layer.correction_count = static_cast<uint32_t>(corrections.size());
    return &layer;
  }
};

TEST(DnnAffineLayer, Layer0ShiftsToScoreBitsAndAlignsBiases) {
  // wf 12 and 6 input bits: products carry 18 bits, shifted left by 6.
  HandLayer h(4, 2, 12, 24);
  h.w16 = {4096, 0, 0, -4096, 2048, 2048, 1, 0};
  h.biases = {1 << 24, 5, 0, 7};
  const int16_t in[2] = {64, 128};  // 1.0 and 2.0
  int32_t out[4];
  DnnAffineLayerI16(in, 6, out, h.I16());
  // Row 0 gives 4096 * 64 = 2^18 with 18 fraction bits; shifted left by 6 that is 2^24, or 1.0,
  // and the bias adds another 1.0.
  EXPECT_EQ(out[0], (1 << 24) + (1 << 24));
  EXPECT_EQ(out[1], -(2 << 24) + 5);
  // 2048 * (64 + 128) = 393216, shifted left by 6, is 25165824, which is 1.5.
  EXPECT_EQ(out[2], 3 << 23);
  EXPECT_EQ(out[3], (64 << 6) + 7);

  // Biases with other fraction bits are aligned to 24.
  HandLayer low(1, 1, 12, 20);
  low.biases = {3};
  const int16_t zero[1] = {0};
  DnnAffineLayerI16(zero, 6, out, low.I16());
  EXPECT_EQ(out[0], 3 << 4);
  HandLayer high(2, 1, 12, 28);
  high.biases = {-33, 1 << 30};
  DnnAffineLayerI16(zero, 6, out, high.I16());
  EXPECT_EQ(out[0], -3);  // arithmetic: floor(-33 / 16)
  EXPECT_EQ(out[1], 1 << 26);
  // A huge shift gives the sign, not the count modulo 64.
  HandLayer huge(2, 1, 12, 24 + 64);
  huge.biases = {-5, 5};
  DnnAffineLayerI16(zero, 6, out, huge.I16());
  EXPECT_EQ(out[0], -1);
  EXPECT_EQ(out[1], 0);
}

TEST(DnnAffineLayer, Layer0WrapsWhereLaterLayersSaturate) {
  // The same sum near INT32_MAX plus a bias: wraps in layer 0 with bf = 24,
  // saturates in a later layer.
  HandLayer first(1, 1, 18, 24);  // s = 0: the dot product as it is
  first.w16 = {32767};
  first.biases = {INT32_MAX};
  const int16_t in[1] = {16384};
  int32_t out[1];
  DnnAffineLayerI16(in, 6, out, first.I16());
  // The dot product is 536854528. Adding INT32_MAX gives 2684338175, which wraps to -1610629121.
  EXPECT_EQ(out[0], static_cast<int32_t>(static_cast<uint32_t>(32767 * 16384) + 0x7FFFFFFFu));

  HandLayer later(1, 1, 16, 24);
  later.w8 = {127};
  later.biases = {INT32_MAX};
  DnnAffineLayerI8(in, out, later.I8());
  // The dot product 127 * 16384 = 2080768 pushes the bias past INT32_MAX and the sum is clamped;
  // the negative input below does the same at the other end.
  EXPECT_EQ(out[0], INT32_MAX);
  later.biases = {INT32_MIN};
  const int16_t negative[1] = {-16384};
  DnnAffineLayerI8(negative, out, later.I8());
  EXPECT_EQ(out[0], INT32_MIN);

  // The products themselves wrap when shifted in layer 0 (s = 6 here).
  HandLayer shifted(1, 1, 12, 24);
  shifted.w16 = {32767};
  DnnAffineLayerI16(in, 6, out, shifted.I16());
  // 32767 * 2^14 shifted left by 6 is 2^35 - 2^20, of which the low 32 bits read as -1048576.
  EXPECT_EQ(out[0], static_cast<int32_t>(static_cast<uint32_t>(32767 * 16384) << 6));
}

TEST(DnnAffineLayer, CorrectionsAddBeforeTheDotProduct) {
  HandLayer h(3, 2, 6, 14);
  h.w8 = {1, 2, 0, 0, -1, 0};
  // A correction is row, column and weight, with the weight counted in steps of 128 ordinary
  // weight units.
  h.corrections = {{0, 1, 3}, {2, 0, -1}, {2, 0, -1}};  // two on row 2 add up
  const int16_t in[2] = {10, 100};
  int32_t out[3];
  DnnAffineLayerI8(in, out, h.I8());
  // v = corrections + dot, then v * 2^(24 - 14).
  EXPECT_EQ(out[0], (3 * 128 * 100 + 10 + 200) << 10);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], (-2 * 128 * 10 - 10) * 1024);

  // A correction that saturates on its own, before the dot product.
  HandLayer big(1, 1, 0, 24);
  big.w8 = {-1};
  big.corrections = {{0, 0, INT32_MAX}};
  const int16_t one[1] = {1000};
  DnnAffineLayerI8(one, out, big.I8());
  // The order shows in the result: the correction clamps to INT32_MAX first and the dot product
  // then takes off 1000. Adding the dot product first would end at INT32_MAX.
  EXPECT_EQ(out[0], INT32_MAX - 1000);
}

// ---- Forward pass ------------------------------------------------------------------

// The acceptance model: 143 inputs, layers 32, 24 and 12 with corrections.
DnnTestModel AcceptanceModel() {
  DnnRandomModelOptions options;
  options.seed = 21;
  options.corrections_per_layer = 6;
  return MakeRandomDnnModel({143, 32, 24, 12}, options);
}

std::vector<int16_t> RandomWindow(uint32_t seed, size_t size) {
  std::mt19937 rng(seed);
  std::vector<int16_t> w(size);
  // Values from -512 to 512 are -2.0 to 2.0 with 8 fraction bits.
  for (auto& v : w) v = static_cast<int16_t>(static_cast<int32_t>(rng() % 1025) - 512);
  return w;
}

// Rounds towards minus infinity without shifting a negative number: for v = -33 and s = 4 it gives
// -((33 + 15) >> 4) = -3. Plain division would give -2.
int64_t FloorShift(int64_t v, int s) { return v >= 0 ? v >> s : -((-v + (int64_t{1} << s) - 1) >> s); }

int64_t Clamp32(int64_t v) { return std::min<int64_t>(INT32_MAX, std::max<int64_t>(INT32_MIN, v)); }

// The arithmetic of the pass written out with exact 64-bit values. It holds
// for models whose sums never wrap, which it checks as it goes.
std::vector<int32_t> ExactReference(const DnnTestModel& t, const std::vector<int16_t>& window) {
  const auto& l0 = t.layers[0];
  // Sized by the layer's columns and zero-filled, so columns beyond the model's inputs add
  // nothing.
  std::vector<int64_t> in(l0.cols, 0);
  for (uint32_t i = 0; i < t.input_size; ++i) {
    const int64_t x = (window[i] + FloorShift(t.scaling[2 * i], 5)) * 256;
    in[i] = std::min<int64_t>(32767, std::max<int64_t>(-32768, FloorShift(x * t.scaling[2 * i + 1], 23)));
  }
  std::vector<int64_t> out(l0.rows);
  // Products carry the weight's fraction bits plus 6 from the input, and s lifts them to 24. The
  // multiplication below needs s to be zero or more, that is, at most 18 weight fraction bits.
  const int s = 24 - static_cast<int>(l0.weight_fraction_bits) - 6;
  for (uint32_t r = 0; r < l0.rows; ++r) {
    int64_t d = 0;
    for (uint32_t k = 0; k < l0.cols; ++k) d += in[k] * l0.weights16[r * l0.cols + k];
    const int64_t shifted = d * (int64_t{1} << s);
    // Keeping the shifted product below 2^30 proves that the 32-bit code did not wrap here, which
    // is what allows a plain comparison. The sum with the bias is checked separately.
    EXPECT_LT(std::llabs(shifted), int64_t{1} << 30) << "the reference assumes no wrap";
    out[r] = shifted + t.layers[0].biases[r] * (int64_t{1} << (24 - l0.bias_fraction_bits));
    EXPECT_EQ(out[r], Clamp32(out[r]));
  }
  for (size_t li = 1; li < t.layers.size(); ++li) {
    const auto& l = t.layers[li];
    std::vector<int64_t> act(l.cols);
    // Takes the level from the counting definition, so an error in the fast lookup cannot hide by
    // appearing on both sides.
    for (uint32_t k = 0; k < l.cols; ++k) act[k] = LevelByCounting(out[k]);
    std::vector<int64_t> next(l.rows, 0);
    for (const DnnCorrection& c : l.corrections) {
      // Corrections come first and are clamped after each addition, so their order in the list can
      // matter once a sum saturates.
      next[c.row] = Clamp32(next[c.row] + int64_t{c.weight} * 128 * act[c.col]);
    }
    for (uint32_t r = 0; r < l.rows; ++r) {
      int64_t d = 0;
      for (uint32_t k = 0; k < l.cols; ++k) d += act[k] * l.weights8[r * l.cols + k];
      next[r] += d;
      EXPECT_EQ(next[r], Clamp32(next[r])) << "the reference assumes no wrap";
      // The bias is added at its own precision and the sum is then raised to 24 fraction bits and
      // clamped. This form assumes at most 24 bias fraction bits.
      next[r] = Clamp32((next[r] + l.biases[r]) * (int64_t{1} << (24 - l.bias_fraction_bits)));
    }
    // Activation happens at the start of the next round, so the last layer's sums are returned
    // without a sigmoid.
    out = next;
  }
  return std::vector<int32_t>(out.begin(), out.end());
}

// The network in double precision with an exact sigmoid.
std::vector<double> FloatReference(const DnnTestModel& t, const std::vector<int16_t>& window) {
  const auto& l0 = t.layers[0];
  std::vector<double> in(l0.cols, 0.0);
  for (uint32_t i = 0; i < t.input_size; ++i) {
    // Features are divided by 2^8, offsets and scales by 2^13. Nothing is rounded or clamped, so
    // the difference from the fixed-point scores shows the rounding error.
    in[i] = (window[i] / 256.0 + t.scaling[2 * i] / 8192.0) * (t.scaling[2 * i + 1] / 8192.0);
  }
  std::vector<double> pre(l0.rows);
  for (uint32_t r = 0; r < l0.rows; ++r) {
    pre[r] = l0.biases[r] / std::ldexp(1.0, static_cast<int>(l0.bias_fraction_bits));
    for (uint32_t k = 0; k < l0.cols; ++k) {
      pre[r] += std::ldexp(l0.weights16[r * l0.cols + k], -static_cast<int>(l0.weight_fraction_bits)) * in[k];
    }
  }
  for (size_t li = 1; li < t.layers.size(); ++li) {
    const auto& l = t.layers[li];
    const double unit = std::ldexp(1.0, -static_cast<int>(l.weight_fraction_bits));
    std::vector<double> act(l.cols);
    for (uint32_t k = 0; k < l.cols; ++k) act[k] = 1.0 / (1.0 + std::exp(-pre[k]));
    std::vector<double> next(l.rows);
    for (uint32_t r = 0; r < l.rows; ++r) {
      // The fixed-point pass adds the bias straight to weight times level, so the two references
      // agree only where the bias has 8 more fraction bits than the weights, the 8 bits of a
      // level.
      next[r] = l.biases[r] / std::ldexp(1.0, static_cast<int>(l.bias_fraction_bits));
      for (uint32_t k = 0; k < l.cols; ++k) next[r] += l.weights8[r * l.cols + k] * unit * act[k];
    }
    for (const DnnCorrection& c : l.corrections) next[c.row] += c.weight * 128.0 * unit * act[c.col];
    pre = next;
  }
  return pre;
}

// A ring holding `frames` frames of 13 features; window f starts at frame f.
struct Ring {
  std::vector<int16_t> data;
  FeatureRingWindow Window(size_t frame) const {
    // Moves on 13 features per frame and wraps: with 143 values frame 10 starts at 130 and frame
    // 11 would start at 0 again. The window points into data, so the Ring has to stay alive while
    // it is used.
    const size_t start = (frame * 13) % data.size();
    return {data.data() + start, data.data(), data.data() + data.size(),
            static_cast<uint32_t>(data.size())};
  }
  std::vector<int16_t> Linear(size_t frame) const {
    std::vector<int16_t> out(data.size());
    const FeatureRingWindow w = Window(frame);
    // Unrolls the window into plain order for the references, which index from 0.
    for (size_t i = 0; i < data.size(); ++i) out[i] = FeatureRingAt(w, static_cast<int32_t>(i));
    return out;
  }
};

class DnnForwardPassTest : public ::testing::Test {
 protected:
  // Scores a window with the model's own buffers from a private pool.
  static std::vector<int32_t> Score(DnnAcousticModel* m, const FeatureRingWindow& window) {
    std::vector<uint8_t> memory(32768);
    MemoryPool pool{};
    MemoryPoolSetUp(&pool, memory.data(), static_cast<uint32_t>(memory.size()));
    DnnInputBuffer input{};
    EXPECT_EQ(DnnAcousticModelAllocBuffers(m, &pool, &input), kEngineSuccess);
    // The buffer is sized for the widest layer and not for the final one, because hidden layers
    // write their results into it as well. One more element serves as a guard.
    std::vector<int32_t> scores(m->widest_output + 1, 0x7E7E7E7E);
    EXPECT_EQ(DnnForwardPass(m, window, input.rows[0], scores.data()), kEngineSuccess);
    EXPECT_EQ(scores.back(), 0x7E7E7E7E) << "wrote past widest_output";
    // Drops the guard and whatever hidden layers left behind the final outputs, so that results
    // can be compared as whole vectors.
    scores.resize(m->layers[m->layer_count - 1].rows);
    return scores;
  }
  // Runs even when an ASSERT ends a test early, so no test leaves its kernel set selected for the
  // next one.
  void TearDown() override { DnnUseDotProductIsa(DnnBestDotProductIsa()); }
};

TEST_F(DnnForwardPassTest, ElevenFramesMatchReferencesFromBothLoaders) {
  const DnnTestModel t = AcceptanceModel();
  const std::vector<uint8_t> file = WriteDnnModelFile(t);
  InPlaceDnnModel in_place(file, 1);
  ASSERT_EQ(in_place.status(), kEngineSuccess);
  OwnedDnnModel owned = LoadDnnModel(file);
  ASSERT_NE(owned, nullptr);

  Ring ring{RandomWindow(4, 143)};
  double worst_error = 0.0;
  // 143 values are 11 frames of 13, so this covers each frame position at which the window can
  // start.
  for (size_t frame = 0; frame < 11; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    const std::vector<int32_t> a = Score(in_place.model(), ring.Window(frame));
    const std::vector<int32_t> b = Score(owned.get(), ring.Window(frame));
    // One model uses the file's bytes in place at an odd offset, the other is loaded separately;
    // both must score alike.
    ASSERT_EQ(a, b);
    const std::vector<int16_t> linear = ring.Linear(frame);
    EXPECT_EQ(a, ExactReference(t, linear));
    const std::vector<double> f = FloatReference(t, linear);
    for (size_t r = 0; r < a.size(); ++r) {
      worst_error = std::max(worst_error, std::fabs(a[r] / 16777216.0 - f[r]));
    }
  }
  // Scores cover a range well beyond the tolerance, so the comparison means something.
  const std::vector<int32_t> sample = Score(owned.get(), ring.Window(0));
  int32_t lo = INT32_MAX, hi = INT32_MIN;
  for (int32_t v : sample) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_GT(hi - lo, 4 << 24);
  // Inputs carry 6 fraction bits and activations 8; with weights of random
  // sign these errors mostly cancel (about 0.01 here), while a wrong shift,
  // sign or row would be off by whole units.
  EXPECT_LT(worst_error, 0.03);
}

TEST_F(DnnForwardPassTest, EveryKernelSetScoresTheSameWindows) {
  // Int8 layers with corrections, widths off every vector multiple, biases
  // aligned from both sides of 24 bits, and inputs large enough that
  // activations reach both ends of the sigmoid.
  DnnRandomModelOptions options;
  options.seed = 33;
  options.corrections_per_layer = 40;
  options.correction_weight_limit = 300;
  options.weight_limit = 127;
  options.layer0_weight_limit = 4000;
  DnnTestModel t = MakeRandomDnnModel({143, 257, 100, 67, 50}, options);
  // More than 24 fraction bits makes this layer's sums shift right by 2, whereas fewer bits shift
  // left.
  t.layers[2].bias_fraction_bits = 26;
  const std::vector<uint8_t> file = WriteDnnModelFile(t);
  InPlaceDnnModel in_place(file, 3);
  ASSERT_EQ(in_place.status(), kEngineSuccess);
  Ring ring{RandomWindow(8, 143)};
  // The scalar scores are taken first and serve as the expectation for the sets tried below.
  ASSERT_TRUE(DnnUseDotProductIsa(DnnDotProductIsa::kScalar));
  std::vector<std::vector<int32_t>> expected;
  bool low = false, high = false;
  for (size_t frame = 0; frame < 11; ++frame) {
    expected.push_back(Score(in_place.model(), ring.Window(frame)));
    for (int32_t v : expected.back()) {
      // The sigmoid serves as a range probe on the output scores: level 0 needs a score below
      // about -6.24, level 255 one of at least about 5.13.
      low = low || DnnSigmoidLevel(v) == 0;
      high = high || DnnSigmoidLevel(v) == 255;
    }
  }
  EXPECT_TRUE(low && high) << "the scores should reach both sigmoid ends";
  for (DnnDotProductIsa isa : SupportedDnnIsas()) {
    ASSERT_TRUE(DnnUseDotProductIsa(isa));
    for (size_t frame = 0; frame < 11; ++frame) {
      EXPECT_EQ(Score(in_place.model(), ring.Window(frame)), expected[frame])
          << DnnDotProductIsaName(isa) << " frame " << frame;
    }
  }
}

TEST_F(DnnForwardPassTest, LayerWiderThanTheLevelKernelsTakesTheReference) {
  // A hand-built model (the loader refuses such widths) whose second layer
  // sums so many -128 x 255 products that the reference's partial sums wrap:
  // each of the four collects 67,500 of them, wraps to positive, and the
  // total saturates high. Every kernel set must give that, not its own wrap.
  constexpr uint32_t kWide = 270000;
  std::vector<int16_t> layer0_weights(kWide, 0);
  // With zero weights the bias alone decides the result: 2^30 is 64.0 with 24 fraction bits, far
  // above the last threshold.
  std::vector<int32_t> layer0_biases(kWide, 1 << 30);  // level 255 everywhere
  std::vector<int8_t> layer1_weights(kWide, -128);
  const int32_t layer1_bias = 0;
  DnnLayer layers[2] = {};
  // Layer 0 has one column and kWide rows, layer 1 the reverse. The model holds plain pointers to
  // these local arrays, which have to outlive the calls below.
  layers[0] = {1, kWide, 16, 0, 24, 0, 0, reinterpret_cast<const uint8_t*>(layer0_weights.data()),
               layer0_biases.data(), nullptr, nullptr};
  layers[1] = {kWide, 1, 8, 0, 24, 0, 0, reinterpret_cast<const uint8_t*>(layer1_weights.data()),
               &layer1_bias, nullptr, nullptr};
  const int16_t scaling[2] = {0, 0};
  auto model = std::make_unique<DnnAcousticModel>();
  model->layers = layers;
  model->layer_count = 2;
  model->feature_scaling = scaling;
  model->header.input_size = 1;
  const int16_t feature = 0;
  const FeatureRingWindow window{&feature, &feature, &feature + 1, 1};
  std::vector<int16_t> input_row(kWide);
  // Must hold layer 0's 270000 results, although just one score is left at the end.
  std::vector<int32_t> scores(kWide);
  for (DnnDotProductIsa isa : SupportedDnnIsas()) {
    ASSERT_TRUE(DnnUseDotProductIsa(isa));
    ASSERT_EQ(DnnForwardPass(model.get(), window, input_row.data(), scores.data()), kEngineSuccess);
    EXPECT_EQ(scores[0], INT32_MAX) << DnnDotProductIsaName(isa);
  }
}

TEST_F(DnnForwardPassTest, TrimmedModelKeepsItsScores) {
  const DnnTestModel t = AcceptanceModel();
  const std::vector<uint8_t> file = WriteDnnModelFile(t);
  OwnedDnnModel full = LoadDnnModel(file);
  ASSERT_NE(full, nullptr);
  Ring ring{RandomWindow(5, 143)};
  // Scored before trimming, because the trim changes this model in place.
  const std::vector<int32_t> before = Score(full.get(), ring.Window(2));

  const uint16_t kept[] = {0, 5, 9};
  ASSERT_EQ(DnnAcousticModelTrimOutputs(full.get(), kept, 3), kEngineSuccess);
  std::ostringstream stream(std::ios::binary);
  uint32_t size = 0;
  ASSERT_EQ(DnnAcousticModelWrite(full.get(), stream, &size), kEngineSuccess);
  const std::string bytes = stream.str();
  const std::vector<uint8_t> trimmed(bytes.begin(), bytes.end());

  InPlaceDnnModel in_place(trimmed);
  ASSERT_EQ(in_place.status(), kEngineSuccess);
  // The count in the file header and the one in the loaded model are separate fields, and both
  // must reflect the trim.
  EXPECT_EQ(in_place.model()->header.output_count, 3u);
  EXPECT_EQ(in_place.model()->output_count, 3);
  OwnedDnnModel reloaded = LoadDnnModel(trimmed);
  ASSERT_NE(reloaded, nullptr);
  // Kept outputs are renumbered in order: old rows 0, 5 and 9 become 0, 1 and 2.
  const std::vector<int32_t> expected = {before[0], before[5], before[9]};
  EXPECT_EQ(Score(in_place.model(), ring.Window(2)), expected);
  EXPECT_EQ(Score(reloaded.get(), ring.Window(2)), expected);
}

TEST_F(DnnForwardPassTest, InputsBeyondTheInputSizeAreZero) {
  // Layer 0 has 16 columns for 13 inputs: the padding must not pick up
  // stale row contents.
  DnnTestModel t = MakeRandomDnnModel({13, 4, 3}, {});
  t.layers[0].cols = 16;
  // Nonzero weights in the three padding columns make leftover input visible; with zero weights
  // the test would pass whatever those columns held.
  t.layers[0].weights16.assign(4 * 16, 1000);
  OwnedDnnModel m = LoadDnnModel(WriteDnnModelFile(t));
  ASSERT_NE(m, nullptr);
  // Sets up the buffers by hand instead of calling Score, because the test has to write into the
  // input row between two passes.
  std::vector<uint8_t> memory(4096);
  MemoryPool pool{};
  MemoryPoolSetUp(&pool, memory.data(), static_cast<uint32_t>(memory.size()));
  DnnInputBuffer input{};
  ASSERT_EQ(DnnAcousticModelAllocBuffers(m.get(), &pool, &input), kEngineSuccess);
  const std::vector<int16_t> window = RandomWindow(2, 13);
  FeatureRingWindow ring{window.data(), window.data(), window.data() + 13, 13};
  std::vector<int32_t> scores(m->widest_output);
  ASSERT_EQ(DnnForwardPass(m.get(), ring, input.rows[0], scores.data()), kEngineSuccess);
  const std::vector<int32_t> clean = scores;
  // Spoils the whole row: the pass must overwrite the 13 inputs and clear the 3 padding columns. A
  // single leftover would add 12345 * 1000 to each row's dot product.
  for (int i = 0; i < 16; ++i) input.rows[0][i] = 12345;
  ASSERT_EQ(DnnForwardPass(m.get(), ring, input.rows[0], scores.data()), kEngineSuccess);
  EXPECT_EQ(scores, clean);
  for (int i = 13; i < 16; ++i) EXPECT_EQ(input.rows[0][i], 0);
}

TEST_F(DnnForwardPassTest, RefusesWhatItCannotScore) {
  const DnnTestModel t = MakeRandomDnnModel({13, 4, 3}, {});
  OwnedDnnModel m = LoadDnnModel(WriteDnnModelFile(t));
  ASSERT_NE(m, nullptr);
  const std::vector<int16_t> window(13, 0);
  FeatureRingWindow ring{window.data(), window.data(), window.data() + 13, 13};
  // One sample short of the 13 the model takes.
  FeatureRingWindow short_ring{window.data(), window.data(), window.data() + 12, 12};
  int16_t row[16] = {};
  int32_t scores[4] = {};
  EXPECT_EQ(DnnForwardPass(nullptr, ring, row, scores), kEngineInvalidParameter);
  EXPECT_EQ(DnnForwardPass(m.get(), ring, nullptr, scores), kEngineInvalidParameter);
  EXPECT_EQ(DnnForwardPass(m.get(), ring, row, nullptr), kEngineInvalidParameter);
  EXPECT_EQ(DnnForwardPass(m.get(), short_ring, row, scores), kEngineInvalidParameter);
  // A file without content from the builder still loads, so it is the forward pass that has to
  // refuse such a model.
  OwnedDnnModel empty = LoadDnnModel(test_support::DnnFileBuilder().Bytes());
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(DnnForwardPass(empty.get(), ring, row, scores), kEngineInvalidParameter);
  // The same arguments succeed once nothing is missing, so each refusal above came from the one
  // argument that was changed.
  EXPECT_EQ(DnnForwardPass(m.get(), ring, row, scores), kEngineSuccess);
}

}  // namespace
