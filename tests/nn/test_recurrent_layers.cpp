// The recurrent layers against a reference written here from their
// definition: 64-bit integer sums wrapped to 32 bits and the table sigmoid for
// 402 and 403, double precision for 400.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nn/kernel_isa.h"
#include "nn/kernels.h"
#include "nn/layers/recurrent_layers.h"
#include "nn/layers/time_concat.h"
#include "tests/support/layer_record_builder.h"
#include "tests/support/recurrent_records.h"
#include "tests/support/tlv_builder.h"
#include "tests/support/trace_capture.h"

namespace {

using test_support::CompressedWeights;
using ::ExactBlob;
using test_support::LayerRecordBuilder;
using test_support::RecurrentCompressedData;
using test_support::RecurrentFloatData;
using test_support::RecurrentI16Data;

int32_t Wrap32(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

int64_t Clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The table sigmoid at 2F fraction bits in and F out: the count of
// thresholds at or below the Q16 input, scaled to F bits and saturated.
int16_t ReferenceSigmoid(int32_t acc, int32_t f) {
  const int32_t inFrac = 2 * f;
  int64_t x = acc;
  if (inFrac > 16) x >>= inFrac - 16;
  if (inFrac < 16) x = Clamp64(x * (int64_t{1} << (16 - inFrac)), INT32_MIN, INT32_MAX);
  int64_t k = 0;
  for (int32_t t : kSigmoidThresholdsQ16) k += t <= x ? 1 : 0;
  const int64_t scaled = f >= 8 ? k << (f - 8) : k >> (8 - f);
  return static_cast<int16_t>(Clamp64(scaled, -32768, 32767));
}

// One fixed-point frame: acc = bias + sat32(Wx x) + sat32(Wh h), wrapping,
// with a dense 64-bit weight matrix per term and a per-term saturation flag
// (402 saturates each row sum; 403's compressed products wrap).
struct FixedReference {
  int32_t n, u, f;
  std::vector<int64_t> wx, wh;  // dense, corrections folded in
  std::vector<int32_t> bias;
  std::vector<int16_t> h;
  bool saturateRowSums;

  int32_t Term(const std::vector<int64_t>& w, const int16_t* x, int32_t cols, int32_t r) const {
    int64_t s = 0;
    for (int32_t c = 0; c < cols; ++c) s += w[size_t(r) * cols + c] * x[c];
    return saturateRowSums ? static_cast<int32_t>(Clamp64(s, INT32_MIN, INT32_MAX)) : Wrap32(s);
  }
  void Step(const int16_t* x) {
    std::vector<int16_t> next(static_cast<size_t>(u));
    for (int32_t r = 0; r < u; ++r) {
      int64_t acc = bias[size_t(r)];
      acc += Term(wx, x, n, r);
      acc = Wrap32(acc);
      acc += Term(wh, h.data(), u, r);
      next[size_t(r)] = ReferenceSigmoid(Wrap32(acc), f);
    }
    h = next;
  }
};

std::vector<int16_t> RandomI16(std::mt19937& rng, size_t count) {
  // A third of the values at the int16 corners, so sums reach the int32 limits.
  static const int16_t kCorners[] = {-32768, 32767, -32767};
  std::uniform_int_distribution<int32_t> any(-32768, 32767), pick(0, 5);
  std::vector<int16_t> v(count);
  for (auto& x : v) {
    const int32_t p = pick(rng);
    x = p < 3 ? kCorners[p] : static_cast<int16_t>(any(rng));
  }
  return v;
}

std::vector<int32_t> RandomBias(std::mt19937& rng, size_t count) {
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  std::vector<int32_t> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = i % 3 == 0 ? (i % 2 ? INT32_MAX : INT32_MIN) : any(rng);
  return v;
}

std::vector<int64_t> Widen(const std::vector<int16_t>& v) { return {v.begin(), v.end()}; }

template <typename L>
std::unique_ptr<L> LoadLayer(const ExactBlob& blob, int32_t maxFrames = 4, bool own = true) {
  auto layer = std::make_unique<L>();
  if (!layer->Load(blob.data(), maxFrames, own)) return nullptr;
  return layer;
}

template <typename T>
std::vector<T> OneFrame(Layer& layer, const std::vector<T>& x) {
  void* in[1] = {const_cast<T*>(x.data())};
  void* out[1] = {nullptr};
  layer.Forward(in, out, 1);
  const T* row = static_cast<const T*>(out[0]);
  return std::vector<T>(row, row + layer.outputSize);
}

RecurrentI16Data RandomI16Data(std::mt19937& rng, int32_t n, int32_t u) {
  RecurrentI16Data d;
  d.n = n;
  d.u = u;
  d.wx = RandomI16(rng, size_t(u) * n);
  d.wh = RandomI16(rng, size_t(u) * u);
  d.bias = RandomBias(rng, size_t(u));
  d.state = RandomI16(rng, size_t(u));
  return d;
}

// A compressed matrix with random dense values (int8 corners included) and
// corrections that visit rows in order, ending on a negative index or not.
CompressedWeights RandomCompressed(std::mt19937& rng, int32_t rows, int32_t cols,
                                   int32_t corrections, bool endNegative) {
  CompressedWeights m;
  m.rows = rows;
  m.cols = cols;
  std::uniform_int_distribution<int32_t> i8(-128, 127), col(0, cols - 1), row(1, rows - 1);
  m.dense.resize(size_t(rows) * cols);
  for (size_t i = 0; i < m.dense.size(); ++i) {
    m.dense[i] = static_cast<int8_t>(i % 5 == 0 ? (i % 2 ? 127 : -128) : i8(rng));
  }
  for (int32_t k = 0; k < corrections; ++k) {
    const bool last = k == corrections - 1;
    const bool negative = rows > 1 && ((last && endNegative) || (!last && k % 3 == 2));
    m.indices.push_back(static_cast<int16_t>(negative ? -row(rng) : col(rng)));
    m.values.push_back(static_cast<int8_t>(k % 4 == 0 ? -128 : i8(rng)));
  }
  return m;
}

std::vector<int64_t> Expand(const CompressedWeights& m) {
  std::vector<int64_t> w(m.dense.begin(), m.dense.end());
  int32_t row = 0;
  for (size_t k = 0; k < m.indices.size(); ++k) {
    int32_t c = m.indices[k];
    if (c < 0) {
      row = -c;
      c = 0;
    }
    w[size_t(row) * m.cols + c] += int64_t{m.values[k]} * 128;
  }
  return w;
}

RecurrentCompressedData RandomCompressedData(std::mt19937& rng, int32_t n, int32_t u,
                                             int32_t nx, int32_t nh, bool endNegative) {
  RecurrentCompressedData d;
  d.n = n;
  d.u = u;
  d.wx = RandomCompressed(rng, u, n, nx, endNegative);
  d.wh = RandomCompressed(rng, u, u, nh, endNegative);
  d.bias = RandomBias(rng, size_t(u));
  d.state = RandomI16(rng, size_t(u));
  return d;
}

class KernelSets : public ::testing::TestWithParam<KernelSet> {
 protected:
  void SetUp() override {
    if (!UseKernelSet(GetParam())) GTEST_SKIP() << "kernel set not supported here";
  }
  void TearDown() override { UseKernelSet(BestKernelSet()); }
};

// ---- Fixed point against the reference -------------------------------------

TEST_P(KernelSets, I16FollowsTheReferenceOnExtremeData) {
  for (int32_t f : {0, 3, 8, 15}) {
    std::mt19937 rng(402 + f);
    const int32_t n = 13, u = 11;
    const RecurrentI16Data d = RandomI16Data(rng, n, u);
    const ExactBlob blob(test_support::MakeRecurrentI16Record(d, f).Bytes(), 1);
    auto layer = LoadLayer<RecurrentLayerI16Impl>(blob);
    ASSERT_TRUE(layer);
    FixedReference ref{n, u, f, Widen(d.wx), Widen(d.wh), d.bias, d.state, true};
    for (int frame = 0; frame < 12; ++frame) {
      const std::vector<int16_t> x = RandomI16(rng, size_t(n));
      ref.Step(x.data());
      ASSERT_EQ(OneFrame(*layer, x), ref.h) << "F " << f << " frame " << frame;
    }
  }
}

TEST_P(KernelSets, CompressedFollowsTheReference) {
  struct Case {
    int32_t f, nx, nh;
    bool endNegative;
  };
  for (const Case& c : {Case{8, 0, 0, true}, Case{8, 9, 7, true}, Case{15, 9, 7, false},
                        Case{0, 1, 20, false}, Case{4, 30, 1, true}}) {
    std::mt19937 rng(403 + c.nx * 31 + c.nh);
    const int32_t n = 19, u = 9;
    const RecurrentCompressedData d = RandomCompressedData(rng, n, u, c.nx, c.nh, c.endNegative);
    const ExactBlob blob(test_support::MakeRecurrentI16CRecord(d, c.f).Bytes(), 3);
    auto layer = LoadLayer<RecurrentLayerI16CImpl>(blob);
    ASSERT_TRUE(layer);
    FixedReference ref{n, u, c.f, Expand(d.wx), Expand(d.wh), d.bias, d.state, false};
    for (int frame = 0; frame < 10; ++frame) {
      const std::vector<int16_t> x = RandomI16(rng, size_t(n));
      ref.Step(x.data());
      ASSERT_EQ(OneFrame(*layer, x), ref.h) << "corrections " << c.nx << "/" << c.nh;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllSets, KernelSets,
                         ::testing::Values(KernelSet::kScalar, KernelSet::kSse2, KernelSet::kAvx2),
                         [](const ::testing::TestParamInfo<KernelSet>& info) {
                           return std::string(KernelSetName(info.param));
                         });

TEST(RecurrentLayerFloat, FollowsADoubleReference) {
  std::mt19937 rng(400);
  std::uniform_real_distribution<float> w(-1.0f, 1.0f), big(-40.0f, 40.0f);
  const int32_t n = 17, u = 10;
  RecurrentFloatData d;
  d.n = n;
  d.u = u;
  for (int32_t i = 0; i < u * n; ++i) d.wx.push_back(w(rng));
  for (int32_t i = 0; i < u * u; ++i) d.wh.push_back(w(rng));
  for (int32_t i = 0; i < u; ++i) d.bias.push_back(i == 0 ? 200.0f : (i == 1 ? -200.0f : w(rng)));
  for (int32_t i = 0; i < u; ++i) d.state.push_back(w(rng));
  const ExactBlob blob(test_support::MakeRecurrentFloatRecord(d).Bytes(), 2);
  auto layer = LoadLayer<RecurrentLayerFloatImpl>(blob);
  ASSERT_TRUE(layer);
  std::vector<double> h(d.state.begin(), d.state.end());
  std::vector<float> out;
  for (int frame = 0; frame < 20; ++frame) {
    std::vector<float> x(static_cast<size_t>(n));
    for (auto& v : x) v = frame % 4 == 3 ? big(rng) : w(rng);
    std::vector<double> next(static_cast<size_t>(u));
    for (int32_t r = 0; r < u; ++r) {
      double acc = d.bias[size_t(r)];
      for (int32_t c = 0; c < n; ++c) acc += double(d.wx[size_t(r * n + c)]) * x[size_t(c)];
      for (int32_t c = 0; c < u; ++c) acc += double(d.wh[size_t(r * u + c)]) * h[size_t(c)];
      next[size_t(r)] = 1.0 / (std::exp(-acc) + 1.0);
    }
    h = next;
    out = OneFrame(*layer, x);
    // Single-precision sums of ~30 products of magnitude <= 40, through a
    // sigmoid of slope <= 1/4, and the state carried frame to frame.
    for (int32_t r = 0; r < u; ++r) ASSERT_NEAR(out[size_t(r)], h[size_t(r)], 2e-5) << frame;
  }
  // Far from 0 the single-precision sigmoid reaches its ends.
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 0.0f);
}

TEST(RecurrentLayers, ZeroDataGivesOneHalf) {
  // Created (-1) data is zeroed: sigmoid(0) everywhere, 2^(F-1) in fixed point.
  for (int32_t f : {1, 8, 15}) {
    const ExactBlob b402(test_support::MakeCreatedRecurrentRecord(402, 5, 6, f).Bytes());
    const ExactBlob b403(test_support::MakeCreatedRecurrentRecord(403, 5, 6, f, 4, 3).Bytes());
    const std::vector<int16_t> x(5, 32767);
    const std::vector<int16_t> half(6, static_cast<int16_t>(1 << (f - 1)));
    auto l402 = LoadLayer<RecurrentLayerI16Impl>(b402);
    auto l403 = LoadLayer<RecurrentLayerI16CImpl>(b403);
    ASSERT_TRUE(l402 && l403);
    EXPECT_EQ(OneFrame(*l402, x), half);
    EXPECT_EQ(OneFrame(*l403, x), half);
  }
  // In 403 +32 only flags the recurrent weights: -1 there makes the layer
  // create everything, although +52 still points at a matrix.
  std::mt19937 rng(12);
  const ExactBlob flagged(
      test_support::MakeRecurrentI16CRecord(RandomCompressedData(rng, 5, 6, 2, 2, true), 8)
          .SetI32(32, -1)
          .Bytes());
  auto l403 = LoadLayer<RecurrentLayerI16CImpl>(flagged);
  ASSERT_TRUE(l403);
  EXPECT_EQ(OneFrame(*l403, std::vector<int16_t>(5, -32768)), std::vector<int16_t>(6, 128));
  const ExactBlob b400(test_support::MakeCreatedRecurrentRecord(400, 3, 4, 0).Bytes());
  auto l400 = LoadLayer<RecurrentLayerFloatImpl>(b400);
  ASSERT_TRUE(l400);
  EXPECT_EQ(OneFrame(*l400, std::vector<float>{5.0f, -3.0f, 1.0f}), std::vector<float>(4, 0.5f));
}

// ---- Frames per call, Reset, state ----------------------------------------

template <typename T>
std::vector<T> Slice(void* row, int32_t u) {
  const T* p = static_cast<const T*>(row);
  return std::vector<T>(p, p + u);
}

// One call of three frames gives the outputs and the saved state of three
// one-frame calls; a Reset between calls changes nothing.
template <typename L, typename T>
void ExpectBatchEqualsSingleFrames(const std::vector<uint8_t>& record,
                                   const std::vector<std::vector<T>>& frames) {
  const ExactBlob blob(record);
  auto batched = LoadLayer<L>(blob);
  auto single = LoadLayer<L>(blob);
  auto reset = LoadLayer<L>(blob);
  ASSERT_TRUE(batched && single && reset);
  const int32_t u = batched->outputSize;
  void* in[3];
  void* out[3] = {};
  for (int f = 0; f < 3; ++f) in[f] = const_cast<T*>(frames[size_t(f)].data());
  batched->Forward(in, out, 3);
  for (int f = 0; f < 3; ++f) {
    const std::vector<T> one = OneFrame(*single, frames[size_t(f)]);
    reset->Reset();
    EXPECT_EQ(OneFrame(*reset, frames[size_t(f)]), one) << "Reset changed the state";
    EXPECT_EQ(Slice<T>(out[f], u), one) << "frame " << f;
  }
  EXPECT_EQ(test_support::SaveLayer(*batched), test_support::SaveLayer(*single));
  EXPECT_EQ(test_support::SaveLayer(*reset), test_support::SaveLayer(*single));
}

TEST(RecurrentLayers, ThreeFramesInOneCallEqualThreeCalls) {
  std::mt19937 rng(3);
  const int32_t n = 7, u = 5;
  std::vector<std::vector<int16_t>> x16;
  for (int f = 0; f < 3; ++f) x16.push_back(RandomI16(rng, size_t(n)));
  ExpectBatchEqualsSingleFrames<RecurrentLayerI16Impl>(
      test_support::MakeRecurrentI16Record(RandomI16Data(rng, n, u), 10).Bytes(), x16);
  ExpectBatchEqualsSingleFrames<RecurrentLayerI16CImpl>(
      test_support::MakeRecurrentI16CRecord(RandomCompressedData(rng, n, u, 6, 6, true), 7)
          .Bytes(),
      x16);
  RecurrentFloatData d;
  d.n = n;
  d.u = u;
  std::uniform_real_distribution<float> w(-2.0f, 2.0f);
  for (int32_t i = 0; i < u * (n + u + 2); ++i) {
    (i < u * n ? d.wx : i < u * (n + u) ? d.wh : i < u * (n + u + 1) ? d.bias : d.state)
        .push_back(w(rng));
  }
  std::vector<std::vector<float>> xf(3, std::vector<float>(size_t(n)));
  for (auto& row : xf)
    for (auto& v : row) v = w(rng);
  ExpectBatchEqualsSingleFrames<RecurrentLayerFloatImpl>(
      test_support::MakeRecurrentFloatRecord(d).Bytes(), xf);
}

TEST(RecurrentLayers, CallerRowsReceiveCopiesOfTheState) {
  std::mt19937 rng(5);
  const RecurrentI16Data d = RandomI16Data(rng, 4, 3);
  const ExactBlob blob(test_support::MakeRecurrentI16Record(d, 8).Bytes());
  auto own = LoadLayer<RecurrentLayerI16Impl>(blob);
  auto caller = LoadLayer<RecurrentLayerI16Impl>(blob, 4, false);
  ASSERT_TRUE(own && caller);
  const std::vector<int16_t> x = RandomI16(rng, 4);
  std::vector<int16_t> row(3, 0);
  void* in[1] = {const_cast<int16_t*>(x.data())};
  void* out[1] = {row.data()};
  caller->Forward(in, out, 1);
  EXPECT_EQ(out[0], row.data());
  EXPECT_EQ(row, OneFrame(*own, x));
}

TEST(RecurrentLayers, FrameCountsOutsideTheRangeRunNothing) {
  std::mt19937 rng(6);
  const ExactBlob blob(test_support::MakeRecurrentI16Record(RandomI16Data(rng, 4, 3), 8).Bytes());
  auto layer = LoadLayer<RecurrentLayerI16Impl>(blob, 2);
  ASSERT_TRUE(layer);
  const auto before = test_support::SaveLayer(*layer);
  void* rows[3] = {};
  layer->Forward(rows, rows, 0);
  layer->Forward(rows, rows, 3);
  EXPECT_EQ(test_support::SaveLayer(*layer), before);
}

// ---- Round trips -------------------------------------------------------------

TEST(RecurrentLayers, SaveWritesTheBuiltRecordBackAndTheCurrentState) {
  std::mt19937 rng(7);
  RecurrentFloatData df;
  df.n = 3;
  df.u = 2;
  df.wx = {1, 2, 3, 4, 5, 6};
  df.wh = {-1, -2, -3, -4};
  df.bias = {0.5f, -0.5f};
  df.state = {0.25f, 0.75f};
  const std::vector<std::vector<uint8_t>> records = {
      test_support::MakeRecurrentFloatRecord(df).Bytes(),
      test_support::MakeRecurrentI16Record(RandomI16Data(rng, 6, 4), 9).Bytes(),
      test_support::MakeRecurrentI16CRecord(RandomCompressedData(rng, 6, 4, 0, 0, true), 9)
          .Bytes(),
      test_support::MakeRecurrentI16CRecord(RandomCompressedData(rng, 5, 4, 5, 3, true), 9)
          .Bytes(),
      test_support::MakeRecurrentI16CRecord(RandomCompressedData(rng, 9, 3, 1, 0, false), 2)
          .Bytes(),
  };
  for (size_t i = 0; i < records.size(); ++i) {
    const ExactBlob blob(records[i], i % 4);
    std::unique_ptr<Layer> layer(NewLayerOfType(ReadRecordI32(records[i].data(), 0)));
    ASSERT_TRUE(layer && layer->Load(blob.data(), 4, true)) << i;
    EXPECT_EQ(layer->GetRecordSize(), records[i].size());
    EXPECT_EQ(test_support::SaveLayer(*layer), records[i]) << i;
    // A frame later the saved state block is the frame's output; loading the
    // saved record and saving it again gives the same bytes.
    const bool isFloat = layer->typeId == 400;
    std::vector<uint8_t> x(size_t(layer->inputSize) * 4, 0x11);
    void* in[1] = {x.data()};
    void* out[1] = {};
    layer->Forward(in, out, 1);
    const auto saved = test_support::SaveLayer(*layer);
    ASSERT_TRUE(saved);
    const size_t stateBytes = size_t(layer->outputSize) * (isFloat ? 4 : 2);
    EXPECT_EQ(0, std::memcmp(saved->data() + saved->size() - stateBytes, out[0], stateBytes));
    const ExactBlob again(*saved);
    std::unique_ptr<Layer> reloaded(NewLayerOfType(layer->typeId));
    ASSERT_TRUE(reloaded->Load(again.data(), 4, true));
    EXPECT_EQ(test_support::SaveLayer(*reloaded), saved);
    void* out2[1] = {};
    reloaded->Forward(in, out2, 1);
    layer->Forward(in, out, 1);
    EXPECT_EQ(0, std::memcmp(out[0], out2[0], stateBytes)) << i;
  }
}

TEST(RecurrentLayers, CreatedDataSavesAsZeroBlocks) {
  struct Case {
    int32_t type, nx, nh;
  };
  for (const Case& c : {Case{400, 0, 0}, Case{402, 0, 0}, Case{403, 0, 0}, Case{403, 3, 2}}) {
    const int32_t n = 5, u = 3, f = c.type == 400 ? 0 : 6;
    const ExactBlob blob(
        test_support::MakeCreatedRecurrentRecord(c.type, n, u, f, c.nx, c.nh).Bytes());
    std::unique_ptr<Layer> layer(NewLayerOfType(c.type));
    ASSERT_TRUE(layer->Load(blob.data(), 4, true)) << c.type;
    std::vector<uint8_t> expected;
    if (c.type == 400) {
      RecurrentFloatData d{n, u, std::vector<float>(15), std::vector<float>(9),
                           std::vector<float>(3), std::vector<float>(3)};
      expected = test_support::MakeRecurrentFloatRecord(d).Bytes();
    } else if (c.type == 402) {
      RecurrentI16Data d{n, u, std::vector<int16_t>(15), std::vector<int16_t>(9),
                         std::vector<int32_t>(3), std::vector<int16_t>(3)};
      expected = test_support::MakeRecurrentI16Record(d, f).Bytes();
    } else {
      RecurrentCompressedData d;
      d.n = n;
      d.u = u;
      d.wx = CompressedWeights{u, n, std::vector<int8_t>(15), std::vector<int16_t>(size_t(c.nx)),
                               std::vector<int8_t>(size_t(c.nx))};
      d.wh = CompressedWeights{u, u, std::vector<int8_t>(9), std::vector<int16_t>(size_t(c.nh)),
                               std::vector<int8_t>(size_t(c.nh))};
      d.bias.assign(3, 0);
      d.state.assign(3, 0);
      expected = test_support::MakeRecurrentI16CRecord(d, f).Bytes();
    }
    EXPECT_EQ(test_support::SaveLayer(*layer), expected) << c.type;
  }
}

TEST(RecurrentLayers, ShortWriteFailsWithTheWrittenBytesCounted) {
  std::mt19937 rng(8);
  const auto record =
      test_support::MakeRecurrentI16CRecord(RandomCompressedData(rng, 5, 4, 5, 3, true), 9)
          .Bytes();
  const ExactBlob blob(record);
  auto layer = LoadLayer<RecurrentLayerI16CImpl>(blob);
  ASSERT_TRUE(layer);
  for (size_t capacity : {size_t{0}, size_t{10}, size_t{64}, size_t{70}, record.size() - 1}) {
    test_support::MemoryRecordWriter writer(capacity);
    EXPECT_FALSE(layer->Save(writer.writer())) << capacity;
    EXPECT_EQ(writer.writer().bytesWritten, capacity);
  }
  LayerRecordWriter noFile;
  EXPECT_FALSE(layer->Save(noFile));
}

// ---- Refusals ------------------------------------------------------------------

struct Broken {
  const char* name;
  LayerRecordBuilder record;
  const char* field;    // named in the refusal line
  int32_t loadAs = 0;  // the class to load with; the record's type by default
};

void ExpectRefused(const std::vector<Broken>& cases) {
  test_support::EnsureSdkTraceProviderRegistered();
  for (const Broken& c : cases) {
    test_support::TraceCapture capture;
    const std::vector<uint8_t> bytes = c.record.Bytes();
    const ExactBlob blob(bytes);
    std::unique_ptr<Layer> layer(
        NewLayerOfType(c.loadAs != 0 ? c.loadAs : ReadRecordI32(bytes.data(), 0)));
    ASSERT_TRUE(layer) << c.name;
    EXPECT_FALSE(layer->Load(blob.data(), 4, true)) << c.name;
    const std::vector<std::string> lines = capture.TakeTexts();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find("[ERR] [KPD ]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("Load]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(std::string(" ") + c.field + " = "), std::string::npos)
        << c.name << ": " << lines[0];
  }
}

TEST(RecurrentLayers, BrokenRecordsAreRefusedWithALine) {
  std::mt19937 rng(9);
  const RecurrentI16Data d = RandomI16Data(rng, 4, 3);
  const auto good402 = [&] { return test_support::MakeRecurrentI16Record(d, 8); };
  const RecurrentCompressedData dc = RandomCompressedData(rng, 4, 3, 3, 2, true);
  const auto good403 = [&] { return test_support::MakeRecurrentI16CRecord(dc, 8); };
  const auto created = [](int32_t type, int32_t n, int32_t u) {
    return test_support::MakeCreatedRecurrentRecord(type, n, u, 8);
  };
  // Data offsets: Wx 0, Wh 24, bias 42, state 54; record data 60 bytes.
  ExpectRefused({
      {"foreign type", good402().SetI32(0, 403), "type id", 402},
      {"size below the header", good402().SizeField(63), "record size"},
      {"negative inputSize", good402().SetI32(12, -1), "inputSize"},
      {"negative outputSize", good402().SetI32(8, -3), "outputSize"},
      {"F above 15", good402().SetI32(16, 16), "inputFractionBits"},
      {"negative F", good403().SetI32(16, -1), "inputFractionBits"},
      {"offset below -1", good402().SetI32(36, -2), "biasOffset"},
      {"state past the end", good402().SetI32(24, 55), "stateOffset"},
      {"weights past the end", good402().SizeField(64 + 59), "stateOffset"},
      {"huge recurrent offset", good402().SetI32(32, 0x7FFFFFF0), "recurrentWeightsOffset"},
      {"created data past 2^31 bytes", created(400, 30000, 30000), "layer bytes"},
      {"created rows over 16 MiB", created(402, 8000, 1000), "layer bytes"},
      {"created 403 over 16 MiB", created(403, 1, 1).SetI32(40, 0x01000000),
       "layer bytes"},
      {"negative correction count", good403().SetI32(48, -1), "recurrentCorrectionCount"},
      {"count past the end", good403().SetI32(40, 50), "inputCorrectionCount"},
      {"column at cols", good403().SetI32(64 + 16, 4 | (0x7F << 16)), "inputCorrectionIndex"},
      {"row at rows", good403().SetI32(64 + 16, 0xFFFD | (0x7F << 16)), "inputCorrectionIndex"},
      {"recurrent matrix absent", good403().SetI32(52, -1), "recurrentMatrixOffset"},
      {"corrections of an empty created matrix", created(403, 0, 3).SetI32(40, 2),
       "inputCorrectionCount"},
  });
}

TEST(RecurrentLayers, EveryTruncationIsRefused) {
  // Save's layout ends with the state block, so every shorter size cuts a
  // block the layer needs.
  std::mt19937 rng(10);
  RecurrentFloatData df{2, 2, {1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10}, {11, 12}};
  const std::vector<std::vector<uint8_t>> records = {
      test_support::MakeRecurrentFloatRecord(df).Bytes(),
      test_support::MakeRecurrentI16Record(RandomI16Data(rng, 4, 3), 8).Bytes(),
      test_support::MakeRecurrentI16CRecord(RandomCompressedData(rng, 4, 3, 3, 2, true), 8)
          .Bytes(),
  };
  for (const auto& record : records) {
    for (uint32_t size = 64; size < record.size(); ++size) {
      std::vector<uint8_t> cut(record.begin(), record.begin() + long(size));
      std::memcpy(cut.data() + 4, &size, 4);
      const ExactBlob blob(cut, size % 3);
      std::unique_ptr<Layer> layer(NewLayerOfType(ReadRecordI32(record.data(), 0)));
      EXPECT_FALSE(layer->Load(blob.data(), 4, true)) << layer->typeId << " at " << size;
    }
  }
}

TEST(RecurrentLayerFloat, EveryKernelSetGivesTheSameBits) {
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> w(-3.0f, 3.0f);
  const int32_t n = 37, u = 21;
  RecurrentFloatData d;
  d.n = n;
  d.u = u;
  for (int32_t i = 0; i < u * (n + u + 2); ++i) {
    (i < u * n ? d.wx : i < u * (n + u) ? d.wh : i < u * (n + u + 1) ? d.bias : d.state)
        .push_back(w(rng));
  }
  std::vector<std::vector<float>> x(8, std::vector<float>(static_cast<size_t>(n)));
  for (auto& row : x)
    for (auto& v : row) v = w(rng);
  const ExactBlob blob(test_support::MakeRecurrentFloatRecord(d).Bytes(), 1);
  std::vector<std::vector<float>> expected;
  for (KernelSet set : {KernelSet::kScalar, KernelSet::kSse2, KernelSet::kAvx2}) {
    if (!UseKernelSet(set)) continue;
    auto layer = LoadLayer<RecurrentLayerFloatImpl>(blob);
    ASSERT_TRUE(layer);
    std::vector<std::vector<float>> outputs;
    for (const auto& row : x) outputs.push_back(OneFrame(*layer, row));
    if (expected.empty()) expected = outputs;
    for (size_t f = 0; f < x.size(); ++f) {
      EXPECT_EQ(0, std::memcmp(outputs[f].data(), expected[f].data(), sizeof(float) * size_t(u)))
          << KernelSetName(set) << " frame " << f;
    }
  }
  UseKernelSet(BestKernelSet());
}

// ---- In a stack -----------------------------------------------------------------

TEST(RecurrentLayers, RunInAStackBehindATimeConcatenation) {
  std::mt19937 rng(11);
  const auto splice = test_support::MakeTimeConcatRecord(3, {-1, 0, 1});
  const auto recurrent = test_support::MakeRecurrentI16Record(RandomI16Data(rng, 9, 4), 8);
  test_support::LayerRecordList list;
  list.Add(splice).Add(recurrent);
  test_support::LoadedStack stack(list, 1);
  ASSERT_TRUE(stack);
  EXPECT_EQ(stack->outputElementCode(), 2);
  // The same two layers on their own.
  const ExactBlob spliceBlob(splice.Bytes()), recurrentBlob(recurrent.Bytes());
  TimeConcat<int16_t> tc;
  RecurrentLayerI16Impl rl;
  ASSERT_TRUE(tc.Load(spliceBlob.data(), 4, true) && rl.Load(recurrentBlob.data(), 4, true));
  for (int frame = 0; frame < 6; ++frame) {
    const std::vector<int16_t> x = RandomI16(rng, 3);
    const int16_t* frames[1] = {x.data()};
    void* out[1] = {};
    LayerStack::Forward(stack.get(), frames, out, 1, 3);
    EXPECT_EQ(Slice<int16_t>(out[0], 4), OneFrame(rl, OneFrame(tc, x))) << frame;
  }
  // Saved, the stack's records hold the current state; they load again.
  const auto saved = stack.SaveAll();
  ASSERT_TRUE(saved);
  test_support::LoadedStack again(*saved, 2, static_cast<int32_t>(saved->size()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again.SaveAll(), saved);
}

TEST(RecurrentLayers, AFloatLayerCannotReadTheBatchRows) {
  test_support::LayerRecordList list;
  list.Add(test_support::MakeCreatedRecurrentRecord(400, 3, 2, 0));
  test_support::LoadedStack stack(list);
  EXPECT_FALSE(stack);
}

}  // namespace
