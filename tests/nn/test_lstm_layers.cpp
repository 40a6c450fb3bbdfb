// The four LSTM layer classes against the independent reference of
// lstm_reference.h, plus their record handling: round trips, refusals,
// truncations, multi-frame calls and the documented edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "nn/kernel_isa.h"
#include "nn/layer.h"
#include "nn/layers/lstm_layers.h"
#include "tests/nn/lstm_reference.h"
#include "tests/support/layer_record_builder.h"
#include "tests/support/lstm_records.h"
#include "tests/support/trace_capture.h"

namespace {

using namespace test_support;
using lstm_ref::FixedReference;
using lstm_ref::FloatReference;

// ---- Random data with extremes ---------------------------------------------

class Rng {
 public:
  // Every draw advances this one engine, so adding or reordering draws in a Random function
  // changes all the data that follows for that seed. The tests survive that, because the layer and
  // its reference are fed the same values.
  explicit Rng(uint32_t seed) : engine_(seed) {}
  int64_t Range(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(engine_);
  }
  // Mostly values of `scale` magnitude, now and then the type's extremes.
  template <typename T>
  std::vector<T> Values(size_t count, int64_t scale, int64_t lo, int64_t hi) {
    std::vector<T> v(count);
    for (T& x : v) {
      // One draw in twenty gives lo and one gives hi, so about a tenth of the values are extremes
      // that push sums towards saturation.
      const int64_t pick = Range(0, 19);
      x = static_cast<T>(pick == 0 ? lo : (pick == 1 ? hi : Range(-scale, scale)));
    }
    return v;
  }
  std::vector<int16_t> I16(size_t count, int64_t scale) {
    return Values<int16_t>(count, scale, -32768, 32767);
  }
  std::vector<int32_t> I32(size_t count, int64_t scale) {
    // The lower extreme is INT32_MIN + 1, so INT32_MIN itself never appears in the bias data.
    return Values<int32_t>(count, scale, INT32_MIN + 1, INT32_MAX);
  }
  std::vector<int8_t> I8(size_t count) { return Values<int8_t>(count, 100, -128, 127); }
  std::vector<float> F32(size_t count, double scale) {
    std::vector<float> v(count);
    for (float& x : v)
      x = static_cast<float>(std::uniform_real_distribution<double>(-scale, scale)(engine_));
    return v;
  }

 private:
  std::mt19937 engine_;
};

// n is the number of inputs, u of outputs, c of cells, p of outputs fed back into the next frame,
// and F the fraction bits. The loaders refuse p above u, so a new shape must keep p at or below
// it.
struct Shape {
  int n, u, c, p, F;
};
// The shapes vary how the sizes relate: p below u, then u = c = p, then more cells than outputs,
// then fewer cells than fed-back outputs. The fraction bits run from 3 to 14.
const Shape kShapes[] = {{5, 4, 3, 2, 8}, {9, 6, 6, 6, 12}, {17, 3, 5, 3, 3}, {8, 5, 2, 5, 14}};

// Input and output get the same number of fraction bits in all the random tests.
LstmSizes SizesOf(const Shape& s) {
  LstmSizes z;
  z.n = s.n, z.u = s.u, z.c = s.c, z.p = s.p, z.inputFractionBits = s.F, z.outputFractionBits = s.F;
  return z;
}

LstmI16Data Random300(const Shape& s, Rng& rng, int16_t sm, int16_t ss) {
  LstmI16Data d;
  d.sizes = SizesOf(s);
  // 1.0 in the fixed-point form. Weights are drawn within one unit, and biases are scaled by one *
  // one because they are added to products of two such values. At the largest F of 14 the gate
  // bias scale is 2 x 2^28 = 2^29, which still fits 32 bits.
  const int64_t one = int64_t{1} << s.F;
  d.inputWeights = rng.I16(4 * s.c * s.n, one);
  d.recurrentWeights = rng.I16(4 * s.c * s.p, one);
  d.gateBias = rng.I32(4 * s.c, one * one * 2);
  for (auto& v : d.peepholes) v = rng.I16(s.c, one);
  d.projectionWeights = rng.I16(s.u * s.c, one);
  d.projectionBias = rng.I32(s.u, one * one);
  d.cellClip = 3.0f;
  d.inputShift = static_cast<int32_t>(rng.Range(-2, 2));
  d.stateMultiplier = sm;
  d.stateShift = ss;
  return d;
}

LstmI16CData Random303(const Shape& s, Rng& rng) {
  LstmI16CData d;
  d.sizes = SizesOf(s);
  const int64_t one = int64_t{1} << s.F;
  d.inputDense = rng.I8(4 * s.c * s.n);
  d.recurrentDense = rng.I8(4 * s.c * s.p);
  d.projectionDense = rng.I8(s.u * s.c);
  // The index lists go right up to what BrokenCases refuses. For the first shape, n 5 and c 3, the
  // entries are 3, -2, 1 and -11; index 5 (a column equal to n) and -12 (minus the 4c gate rows)
  // are the first ones refused.
  d.inputCorrections = {
      {3 % s.n == 0 ? int16_t{0} : int16_t(3 % s.n), -2, 1, int16_t(-(4 * s.c - 1))},
      {5, -7, 127, -128}};
  // p - 1 is the last recurrent column. In the same way the projection list below reaches its last
  // row with -(u - 1) and its last column with c - 1.
  d.recurrentCorrections = {{int16_t(s.p - 1), -1}, {-128, 64}};
  d.projectionCorrections = {{int16_t(-(s.u - 1)), int16_t(s.c - 1), 0}, {9, -9, 127}};
  d.gateBias = rng.I32(4 * s.c, one * one * 2);
  for (auto& v : d.peepholes) v = rng.I16(s.c, one);
  d.projectionBias = rng.I32(s.u, one * one);
  d.inputShift = static_cast<int32_t>(rng.Range(-2, 2));
  return d;
}

LstmI8Data Random304(const Shape& s, Rng& rng, int16_t sm, int16_t ss) {
  LstmI8Data d;
  d.sizes = SizesOf(s);
  const int64_t one = int64_t{1} << s.F;
  for (int g = 0; g < 4; ++g) {
    // Every gate and part draws its own multiplier from 1 to 3000, so using one gate's scaling for
    // another shows up against the reference.
    d.inputBlocks[g] = I8BlockData::FromRows(s.c, s.n, rng.I8(s.c * s.n), int32_t(rng.Range(1, 3000)), 7);
    d.recurrentBlocks[g] =
        I8BlockData::FromRows(s.c, s.p, rng.I8(s.c * s.p), int32_t(rng.Range(1, 3000)), 14);
    d.gateBias[g] = rng.I32(s.c, one * one * 2);
  }
  d.projectionBlock = I8BlockData::FromRows(s.u, s.c, rng.I8(s.u * s.c), 1, 3);
  for (auto& v : d.peepholes) v = rng.I16(s.c, one);
  d.projectionBias = rng.I32(s.u, one * one);
  d.weightShift = 2;
  d.stateMultiplier = sm;
  d.stateShift = ss;
  d.cellClip = 4.0f;
  return d;
}

LstmFloatData RandomFloat(const Shape& s, Rng& rng) {
  LstmFloatData d;
  d.sizes = SizesOf(s);
  d.inputWeights = rng.F32(4 * s.c * s.n, 0.5);
  d.recurrentWeights = rng.F32(4 * s.c * s.p, 0.5);
  d.gateBias = rng.F32(4 * s.c, 1.0);
  for (auto& v : d.peepholes) v = rng.F32(s.c, 0.5);
  d.projectionWeights = rng.F32(s.u * s.c, 1.0);
  d.projectionBias = rng.F32(s.u, 0.5);
  d.cellClip = 1.5f;
  return d;
}

// ---- Loading -------------------------------------------------------------------

// A layer loaded from an exact-size heap copy of a record (at an odd address
// by default), which lives as long as the layer.
struct Loaded {
  // The blob is declared before the layer so that it is destroyed after it; swapping the two would
  // free the record while the layer still exists.
  std::unique_ptr<ExactBlob> blob;
  std::unique_ptr<Layer> layer;
  bool ok = false;
};

// The type id is read from the bytes, so they must hold at least the first word. ok stays false
// both when the type has no layer class and when Load refuses; in the second case layer is still
// set.
Loaded LoadRecord(const std::vector<uint8_t>& bytes, int32_t maxFrames = 4, size_t misalign = 1) {
  Loaded l;
  l.blob.reset(new ExactBlob(bytes, misalign));
  l.layer.reset(NewLayerOfType(ReadRecordI32(bytes.data(), 0)));
  l.ok = l.layer != nullptr && l.layer->Load(l.blob->data(), maxFrames, true);
  return l;
}

// Returns a copy, because the output row belongs to the layer and a later Forward may overwrite
// it. The const_cast is there because Forward takes its rows as plain void pointers.
std::vector<int16_t> RunI16(Layer& layer, const std::vector<int16_t>& x) {
  void* in[1] = {const_cast<int16_t*>(x.data())};
  void* out[1] = {nullptr};
  layer.Forward(in, out, 1);
  const int16_t* y = static_cast<const int16_t*>(out[0]);
  return std::vector<int16_t>(y, y + layer.outputSize);
}

std::vector<float> RunF32(Layer& layer, const std::vector<float>& x) {
  void* in[1] = {const_cast<float*>(x.data())};
  void* out[1] = {nullptr};
  layer.Forward(in, out, 1);
  const float* y = static_cast<const float*>(out[0]);
  return std::vector<float>(y, y + layer.outputSize);
}

std::vector<int64_t> Widen(const std::vector<int16_t>& v) { return {v.begin(), v.end()}; }

// 30 frames with a Reset after 15, layer against reference.
void FollowReference(Layer& layer, FixedReference& ref, Rng& rng, int n, int64_t scale) {
  // The state carries over from frame to frame, so one wrong value tends to spoil the following
  // ones too. The ASSERT stops at the first frame that differs, which is the one worth looking at.
  for (int frame = 0; frame < 30; ++frame) {
    if (frame == 15) {
      // Both sides must be reset together. The second half then starts from cleared state, and
      // anything Reset leaves behind in the layer shows at frame 15.
      layer.Reset();
      ref.Reset();
    }
    const std::vector<int16_t> x = rng.I16(n, scale);
    // The reference computes in 64 bits, so the layer's values are widened before they are
    // compared; the match must be exact.
    ASSERT_EQ(Widen(RunI16(layer, x)), ref.Step(x)) << "frame " << frame;
  }
}

class LstmLayersTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureSdkTraceProviderRegistered(); }
  TraceCapture capture_;
};

// Every shape with the state requantisation off, neutral, scaling down and
// scaling up; make(shape, rng, stateMultiplier, stateShift) gives the layer
// data, toRecord and toReference what the layer and the reference load.
template <typename Make, typename ToRecord, typename ToReference>
void FollowWithStateMultipliers(uint32_t seed, Make make, ToRecord toRecord,
                                ToReference toReference) {
  for (const Shape& s : kShapes) {
    for (auto [sm, ss] : {std::pair<int16_t, int16_t>{0, 0}, {1, 0}, {23000, 14}, {3, -2}}) {
      // Each of the 16 combinations of shape and multiplier gets its own seed. Starting seeds of
      // 1, 100 and 200 keep the three fixed-point tests from sharing data.
      Rng rng(seed++);
      const auto d = make(s, rng, sm, ss);
      Loaded l = LoadRecord(toRecord(d).Bytes());
      ASSERT_TRUE(l.ok);
      // The layer and the reference are built from the same d, one through the record bytes and
      // one directly, so a field misplaced in the record shows up as a difference.
      FixedReference ref = toReference(d);
      FollowReference(*l.layer, ref, rng, s.n, int64_t{1} << s.F);
    }
  }
}

TEST_F(LstmLayersTest, I16FollowsTheReference) {
  FollowWithStateMultipliers(1, Random300, MakeLstmI16Record, lstm_ref::From300);
}

// 303 has no state requantisation: the four variants differ in data only.
TEST_F(LstmLayersTest, CompressedFollowsTheReference) {
  FollowWithStateMultipliers(
      100, [](const Shape& s, Rng& rng, int16_t, int16_t) { return Random303(s, rng); },
      MakeLstmI16CRecord, lstm_ref::From303);
}

TEST_F(LstmLayersTest, Int8FollowsTheReference) {
  FollowWithStateMultipliers(200, Random304, MakeLstmI8Record, lstm_ref::From304);
}

TEST_F(LstmLayersTest, FloatFollowsTheReferenceWithinTolerance) {
  uint32_t seed = 300;
  for (const Shape& s : kShapes) {
    Rng rng(seed++);
    const LstmFloatData d = RandomFloat(s, rng);
    Loaded l = LoadRecord(MakeLstmFloatRecord(d).Bytes());
    ASSERT_TRUE(l.ok);
    FloatReference ref(d);
    for (int frame = 0; frame < 30; ++frame) {
      if (frame == 15) {
        l.layer->Reset();
        ref.Reset();
      }
      const std::vector<float> x = rng.F32(s.n, 2.0);
      const std::vector<float> y = RunF32(*l.layer, x);
      const std::vector<double> want = ref.Step(x);
      // The reference works in double, so rounding differs and feeds back through the state; hence
      // a tolerance rather than equality.
      for (int r = 0; r < s.u; ++r) ASSERT_NEAR(y[r], want[r], 1e-4) << "frame " << frame;
    }
  }
}

// ---- A hand-worked case ------------------------------------------------------

// c = 2, n = 1, u = 2, p = 1, F = 8 (gate sums in Q16, values in Q8), a
// distinct value per gate and cell, clip 0.25 (2^14 in Q16). Frame 3 meets
// the clips: in 300 the cell state (64), the cell output (63, one below the
// clip) and the recurrent output (64) while y[0] = 92 stays unclipped; in 304
// y[0, p) is clipped too. The state multiplier 20000 / 2^15 scales the cell
// state and the recurrent output only.
namespace hand {
// Two cells and one input give two weights per gate, so the entry for a gate g and a cell k is at
// 2g + k. The same order holds for the recurrent weights and the biases.
const std::vector<int16_t> kInput = {64, -32, 120, 16, -48, 96, 32, 80};       // a a i i f f o o
const std::vector<int16_t> kRecurrent = {100, -60, -20, 40, 70, 10, -90, 50};  // per gate row
// Written as a Q8 value times 256, which gives Q16: 40 * 256 = 10240 stands for 40 / 256 =
// 0.15625.
const std::vector<int32_t> kBias = {40 * 256, -20 * 256, 90 * 256,  5 * 256,
                                    60 * 256, -40 * 256, 200 * 256, 25 * 256};
const std::vector<int16_t> kPeepholes[3] = {
    {50, -70}, {90, 30}, {-40, 110}};  // input, forget, output
const std::vector<int16_t> kProjection = {120, -80, 60, 100};
const std::vector<int32_t> kProjectionBias = {50 * 256, -7 * 256};
// In Q8 these are 1.0, -0.5 and 2.0.
const std::vector<int16_t> kFrames[3] = {{256}, {-128}, {512}};
// In order n 1, u 2, c 2, p 1 and 8 fraction bits for input and output.
const LstmSizes kSizes = {1, 2, 2, 1, 8, 8};

template <typename T, typename S>
std::vector<T> Cast(const std::vector<S>& v) {
  // The weights all lie between -90 and 120, so the conversion to int8 keeps their values and the
  // 300, 303 and 304 cases run on the same numbers.
  return std::vector<T>(v.begin(), v.end());
}
// Picks one gate's two weights: gate 2 of kInput gives {-48, 96}.
std::vector<int8_t> Slice(const std::vector<int16_t>& v, int gate) {
  return {static_cast<int8_t>(v[2 * gate]), static_cast<int8_t>(v[2 * gate + 1])};
}

void ExpectOutputs(const std::vector<uint8_t>& record,
                   const std::vector<std::vector<int16_t>>& want) {
  Loaded l = LoadRecord(record);
  ASSERT_TRUE(l.ok);
  // The frames run in order on one loaded layer, since the expected values of frames 1 and 2
  // include the state left by the frames before.
  for (int f = 0; f < 3; ++f) EXPECT_EQ(RunI16(*l.layer, kFrames[f]), want[f]) << "frame " << f;
}

LstmI16Data I16(int16_t sm, int16_t ss) {
  LstmI16Data d;
  d.sizes = kSizes;
  d.inputWeights = kInput;
  d.recurrentWeights = kRecurrent;
  d.gateBias = kBias;
  for (int k = 0; k < 3; ++k) d.peepholes[k] = kPeepholes[k];
  d.projectionWeights = kProjection;
  d.projectionBias = kProjectionBias;
  d.cellClip = 0.25f;
  d.stateMultiplier = sm;
  d.stateShift = ss;
  return d;
}

LstmI8Data I8(int16_t sm, int16_t ss) {
  LstmI8Data d;
  d.sizes = kSizes;
  for (int g = 0; g < 4; ++g) {
    d.inputBlocks[g] = I8BlockData::FromRows(2, 1, Slice(kInput, g), 1, 8);
    d.recurrentBlocks[g] = I8BlockData::FromRows(2, 1, Slice(kRecurrent, g), 1, 8);
    d.gateBias[g] = {kBias[2 * g], kBias[2 * g + 1]};
  }
  for (int k = 0; k < 3; ++k) d.peepholes[k] = kPeepholes[k];
  d.projectionBlock = I8BlockData::FromRows(2, 2, Cast<int8_t>(kProjection), 1, 8);
  d.projectionBias = kProjectionBias;
  d.weightShift = 8;
  d.cellClip = 0.25f;
  d.stateMultiplier = sm;
  d.stateShift = ss;
  return d;
}
}  // namespace hand

TEST_F(LstmLayersTest, HandWorkedCaseI16) {
  // The first frame is the same with and without the state multiplier, because its effect is first
  // seen through the state that frame 1 reads: 69 then becomes 63.
  hand::ExpectOutputs(MakeLstmI16Record(hand::I16(0, 0)).Bytes(), {{76, -3}, {69, -3}, {92, -9}});
  hand::ExpectOutputs(MakeLstmI16Record(hand::I16(20000, 15)).Bytes(),
                      {{76, -3}, {63, -5}, {90, -7}});
}

TEST_F(LstmLayersTest, HandWorkedCaseInt8) {
  // y[0] is fed back (p is 1) and stops at the clip, 0.25 x 256 = 64, where type 300 gives 76.
  // y[1] lies outside the first p outputs and is not clipped.
  hand::ExpectOutputs(MakeLstmI8Record(hand::I8(0, 0)).Bytes(), {{64, -4}, {64, -3}, {64, -13}});
  hand::ExpectOutputs(MakeLstmI8Record(hand::I8(20000, 15)).Bytes(),
                      {{64, -4}, {62, -5}, {64, -11}});
}

// A clip of 30: the cell state reaches 159 / 256 unclipped.
TEST_F(LstmLayersTest, HandWorkedCaseCompressed) {
  LstmI16CData d;
  d.sizes = hand::kSizes;
  d.inputDense = hand::Cast<int8_t>(hand::kInput);
  d.recurrentDense = hand::Cast<int8_t>(hand::kRecurrent);
  d.projectionDense = hand::Cast<int8_t>(hand::kProjection);
  d.gateBias = hand::kBias;
  for (int k = 0; k < 3; ++k) d.peepholes[k] = hand::kPeepholes[k];
  d.projectionBias = hand::kProjectionBias;
  // The first frame agrees with the 300 case. The larger cell state, free of the 0.25 clip, then
  // raises y[0] to 71 and 109 where 300 gave 69 and 92.
  hand::ExpectOutputs(MakeLstmI16CRecord(d).Bytes(), {{76, -3}, {71, -3}, {109, -1}});
}

// The same network in float (weights / 256, biases / 65536): y[0] meets the
// clip every frame.
TEST_F(LstmLayersTest, HandWorkedCaseFloat) {
  LstmFloatData d;
  d.sizes = hand::kSizes;
  // Undoes the fixed-point scaling: the Q8 weight 64 becomes 0.25 and the Q16 bias 10240 becomes
  // 0.15625.
  auto scaled = [](const auto& v, float scale) {
    std::vector<float> out;
    for (auto x : v) out.push_back(static_cast<float>(x) / scale);
    return out;
  };
  d.inputWeights = scaled(hand::kInput, 256.0f);
  d.recurrentWeights = scaled(hand::kRecurrent, 256.0f);
  d.gateBias = scaled(hand::kBias, 65536.0f);
  for (int k = 0; k < 3; ++k) d.peepholes[k] = scaled(hand::kPeepholes[k], 256.0f);
  d.projectionWeights = scaled(hand::kProjection, 256.0f);
  d.projectionBias = scaled(hand::kProjectionBias, 65536.0f);
  d.cellClip = 0.25f;
  Loaded l = LoadRecord(MakeLstmFloatRecord(d).Bytes());
  ASSERT_TRUE(l.ok);
  // The first column is the clip itself. The second can be set beside the int8 case: -0.0496422 x
  // 256 is about -12.7, next to its -13 in the third frame.
  const double want[3][2] = {{0.25, -0.0108865}, {0.25, -0.0096126}, {0.25, -0.0496422}};
  for (int f = 0; f < 3; ++f) {
    const std::vector<float> y = RunF32(*l.layer, {hand::kFrames[f][0] / 256.0f});
    EXPECT_NEAR(y[0], want[f][0], 1e-6);
    EXPECT_NEAR(y[1], want[f][1], 1e-6);
  }
}

// ---- Several frames per call -----------------------------------------------

// k frames in one call give the outputs of k one-frame calls and leave the
// same state (the frame after reads it).
template <typename T>
void CheckMultiFrame(const std::vector<uint8_t>& record, const std::vector<std::vector<T>>& x) {
  // Two layers loaded from the same record keep separate state, so the batched and the one-frame
  // runs cannot influence each other.
  Loaded batch = LoadRecord(record), single = LoadRecord(record);
  ASSERT_TRUE(batch.ok && single.ok);
  const int u = batch.layer->outputSize;
  // The second round is what tests the state: its first frame reads what three batched frames left
  // in one layer and three single calls left in the other.
  for (int round = 0; round < 2; ++round) {
    void* in[3];
    void* out[3];
    for (int f = 0; f < 3; ++f) in[f] = const_cast<T*>(x[round * 3 + f].data());
    batch.layer->Forward(in, out, 3);
    for (int f = 0; f < 3; ++f) {
      void* one[1] = {in[f]};
      void* oneOut[1] = {nullptr};
      single.layer->Forward(one, oneOut, 1);
      // Compares bytes, so the float layer too must give identical bits and not just close values.
      EXPECT_EQ(0, std::memcmp(out[f], oneOut[0], u * sizeof(T)))
          << "round " << round << " frame " << f;
    }
  }
}

TEST_F(LstmLayersTest, ThreeFramesInOneCallEqualThreeCalls) {
  const Shape s = kShapes[0];
  Rng rng(7);
  std::vector<std::vector<int16_t>> x;
  // Six frames, because CheckMultiFrame reads three in each of its two rounds. Three frames per
  // call fit the 4 that LoadRecord loads for by default.
  for (int f = 0; f < 6; ++f) x.push_back(rng.I16(s.n, 256));
  CheckMultiFrame(MakeLstmI16Record(Random300(s, rng, 23000, 14)).Bytes(), x);
  CheckMultiFrame(MakeLstmI16CRecord(Random303(s, rng)).Bytes(), x);
  CheckMultiFrame(MakeLstmI8Record(Random304(s, rng, 3, -2)).Bytes(), x);
  std::vector<std::vector<float>> xf;
  for (int f = 0; f < 6; ++f) xf.push_back(rng.F32(s.n, 2.0));
  CheckMultiFrame(MakeLstmFloatRecord(RandomFloat(s, rng)).Bytes(), xf);
}

// ---- Round trips -----------------------------------------------------------------

std::vector<std::vector<uint8_t>> SampleRecords() {
  Rng rng(11);
  std::vector<std::vector<uint8_t>> records;
  // Two shapes with five records each. The shapes differ in whether n, u, c and p are odd or even,
  // and so in how the blocks line up in the record.
  for (const Shape& s : {kShapes[0], kShapes[2]}) {
    records.push_back(MakeLstmI16Record(Random300(s, rng, 23000, 14)).Bytes());
    records.push_back(MakeLstmFloatRecord(RandomFloat(s, rng)).Bytes());
    LstmI16CData c = Random303(s, rng);
    records.push_back(MakeLstmI16CRecord(c).Bytes());
    c.inputCorrections = {{-1}, {5}};  // odd counts: one padding byte each
    c.recurrentCorrections = {};
    records.push_back(MakeLstmI16CRecord(c).Bytes());
    records.push_back(MakeLstmI8Record(Random304(s, rng, 3, -2)).Bytes());
  }
  return records;
}

TEST_F(LstmLayersTest, SaveGivesTheBuiltRecordByteForByte) {
  for (const std::vector<uint8_t>& record : SampleRecords()) {
    Loaded l = LoadRecord(record);
    ASSERT_TRUE(l.ok) << ReadRecordI32(record.data(), 0);
    EXPECT_EQ(l.layer->GetRecordSize(), record.size());
    // Byte equality covers the header words and the padding as well as the blocks, so the record
    // builder and Save must agree on the full layout.
    EXPECT_EQ(SaveLayer(*l.layer), record) << ReadRecordI32(record.data(), 0);
  }
}

// Created data, no projection bias: saved, reloaded and saved again gives the
// same bytes and the same outputs.
TEST_F(LstmLayersTest, SavedLayersReloadToTheSameBytesAndOutputs) {
  Rng rng(12);
  const Shape s = kShapes[0];
  std::vector<std::vector<uint8_t>> records = SampleRecords();
  LstmI16Data a = Random300(s, rng, 0, 0);
  // An empty projection bias is recorded as an absent block, which the sample records do not
  // cover.
  a.projectionBias.clear();
  records.push_back(MakeLstmI16Record(a).Bytes());
  a.createData = true;
  records.push_back(MakeLstmI16Record(a).Bytes());
  LstmFloatData f = RandomFloat(s, rng);
  f.createData = true;
  records.push_back(MakeLstmFloatRecord(f).Bytes());
  LstmI16CData c = Random303(s, rng);
  c.createData = true;
  records.push_back(MakeLstmI16CRecord(c).Bytes());
  LstmI8Data i8 = Random304(s, rng, 0, 0);
  i8.projectionBias.clear();
  records.push_back(MakeLstmI8Record(i8).Bytes());
  i8.createData = true;
  records.push_back(MakeLstmI8Record(i8).Bytes());
  // Clips whose fixed form / 2^(2F) would read back as "no clip" (30).
  a.createData = false;
  a.cellClip = 1e-30f;  // cellClipFixed 0
  records.push_back(MakeLstmI16Record(a).Bytes());
  i8.createData = false;
  i8.cellClip = 0.1000001f;  // cellClipFixed 6553, and 6553 / 2^16 is below 0.1
  // 0.1000001 x 65536 is cut to 6553, which divided back is about 0.09999. Type 304 reads a clip
  // that small as none, so the reloaded layer would run with 30 if Save rebuilt the clip from its
  // fixed form.
  records.push_back(MakeLstmI8Record(i8).Bytes());
  for (const std::vector<uint8_t>& record : records) {
    Loaded first = LoadRecord(record);
    ASSERT_TRUE(first.ok);
    const std::optional<std::vector<uint8_t>> saved = SaveLayer(*first.layer);
    ASSERT_TRUE(saved);
    Loaded second = LoadRecord(*saved);
    ASSERT_TRUE(second.ok);
    // The first save is not compared with the built record, only with the save of the reloaded
    // layer: the test asks that saving settles after one pass.
    EXPECT_EQ(SaveLayer(*second.layer), saved);
    const bool isFloat = first.layer->typeId == 302;
    // Both layers take the same frames without a reset in between, so their states must stay equal
    // as well. Equality is exact for the float type too.
    for (int frame = 0; frame < 4; ++frame) {
      if (isFloat) {
        const std::vector<float> x = rng.F32(first.layer->inputSize, 2.0);
        EXPECT_EQ(RunF32(*first.layer, x), RunF32(*second.layer, x));
      } else {
        const std::vector<int16_t> x = rng.I16(first.layer->inputSize, 256);
        EXPECT_EQ(RunI16(*first.layer, x), RunI16(*second.layer, x));
      }
    }
  }
}

TEST_F(LstmLayersTest, AShortWriteFailsWithTheWrittenBytesCounted) {
  for (const std::vector<uint8_t>& record : SampleRecords()) {
    Loaded l = LoadRecord(record);
    ASSERT_TRUE(l.ok);
    // The limits fall before the first byte, inside the 128-byte header, and one byte before the
    // end. In each case Save must report failure after filling exactly the room there was.
    for (size_t capacity : {size_t{0}, size_t{100}, record.size() - 1}) {
      MemoryRecordWriter writer(capacity);
      EXPECT_FALSE(l.layer->Save(writer.writer()));
      EXPECT_EQ(writer.writer().bytesWritten, capacity);
    }
    // A default-made writer has nothing to write to, and Save must fail on it too.
    LayerRecordWriter noFile;
    EXPECT_FALSE(l.layer->Save(noFile));
  }
}

// ---- Refusals --------------------------------------------------------------------

struct BrokenCase {
  // The expected text ends after the field's value and a comma where the value is known, so 12
  // cannot pass for 127. The cases ending in "= " leave a computed size open.
  const char* name;
  std::vector<uint8_t> record;
  std::string line;  // the ERR line's message
};

std::vector<BrokenCase> BrokenCases() {
  using namespace lstm_words;
  Rng rng(21);
  const Shape s = kShapes[0];  // n 5, u 4, c 3, p 2, F 8
  // One valid data set per type. The cases then damage one thing in a record, so a refusal can be
  // traced to that change.
  const LstmI16Data a = Random300(s, rng, 0, 0);
  const LstmI16CData c = Random303(s, rng);
  const LstmI8Data i8 = Random304(s, rng, 0, 0);
  const LstmFloatData f = RandomFloat(s, rng);
  // The helpers build a new record on each call, so the changes of one case never reach the next.
  auto A = [&] { return MakeLstmI16Record(a); };
  auto C = [&] { return MakeLstmI16CRecord(c); };
  auto I = [&] { return MakeLstmI8Record(i8); };
  auto Fl = [&] { return MakeLstmFloatRecord(f); };
  // Used by the case that cuts one byte off the end. The projection bias, 4 outputs x 4 bytes =
  // 16, is the last block, and offsets count from the end of the 128-byte header, so its offset is
  // aSize - 128 - 16 and the cut makes it end one byte too far.
  const uint32_t aSize = A().RecordSize();
  // The long sum in the correction cases walks the blocks to the first input correction index:
  // header 128, input 12 x 5, recurrent 12 x 2, gate bias 48, peepholes 18, projection 12 and its
  // bias 16. The state words carry the shift in their upper half with its sign turned: 0xFFDF is
  // -33 and is reported as 33, 0x0021 is 33 and is reported as -33.
  return {
      {"short header", A().SizeField(127).Bytes(), "type 300: recordSize = 127,"},
      {"negative input size", A().SetI32(12, -1).Bytes(), "type 300: inputSize = -1,"},
      {"fraction bits", A().SetI32(16, 16).Bytes(), "type 300: inputFractionBits = 16,"},
      {"p above u", A().SetI32(kProjectionSize, 5).Bytes(), "type 300: projectionSize = 5,"},
      {"input shift", A().SetI32(kInputShift, 32).Bytes(), "type 300: inputShift = 32,"},
      {"state shift", A().Set(kStateMultiplier, 0xFFDF0001u).Bytes(), "type 300: stateShift = 33,"},
      {"offset below -1", A().SetI32(kGateBias, -2).Bytes(), "type 300: gateBiasOffset = -2,"},
      {"block past the end", A().SizeField(aSize - 1).Truncate(aSize - 1).Bytes(),
       "type 300: projectionBiasOffset = " + std::to_string(aSize - 128 - 16) + ","},
      {"huge cell count", A().SetI32(kCellCount, 1 << 28).SetI32(kProjectionSize, 1).Bytes(),
       "type 300: recordBytes = "},
      {"float negative c", Fl().SetI32(kCellCount, -1).Bytes(), "type 302: cellCount = -1,"},
      {"float p above u", Fl().SetI32(kProjectionSize, 5).Bytes(), "type 302: projectionSize = 5,"},
      {"compressed c 0", C().SetI32(kCellCount, 0).Bytes(), "type 303: cellCount = 0,"},
      {"compressed p 0", C().SetI32(kProjectionSize, 0).Bytes(), "type 303: projectionSize = 0,"},
      {"negative correction count", C().SetI32(kCorrectionWords[1][0], -1).Bytes(),
       "type 303: recurrentCorrectionCount = -1,"},
      {"correction column", C().Set(128 + 12 * 5 + 12 * 2 + 48 + 18 + 12 + 16, 0x0005u).Bytes(),
       "type 303: inputCorrectionIndex = 5,"},
      {"correction row", C().Set(128 + 12 * 5 + 12 * 2 + 48 + 18 + 12 + 16, 0xFFF4u).Bytes(),
       "type 303: inputCorrectionIndex = -12,"},
      {"block rows", I().SetI32(128, 4).Bytes(), "type 304: inputBlockOffset a rows = 4,"},
      {"padded columns", I().SetI32(132, 4).Bytes(),
       "type 304: inputBlockOffset a paddedColumns = 4,"},
      {"block exponent", I().SetI32(140, -40).Bytes(), "type 304: inputRequantizeShift = 46,"},
      {"int8 fraction bits", I().SetI32(16, -1).Bytes(), "type 304: inputFractionBits = -1,"},
      {"int8 gate bias outside", I().SetI32(kI8GateBias + 8, 1 << 20).Bytes(),
       "type 304: gateBiasOffset f = 1048576,"},
      {"int8 state shift", I().Set(kI8StateMultiplier, 0x00210001u).Bytes(),
       "type 304: stateShift = -33,"},
      {"compressed input shift", C().SetI32(kInputShift, -32).Bytes(),
       "type 303: inputShift = -32,"},
      // A tiny record asking for 32 MB of created weights.
      {"created data beyond the layer limit",
       LayerRecordBuilder(300).Sizes(1000, 2000).FractionBits(8, 8).Word(kCellCount, 1000)
           .Word(kProjectionSize, 1000).AbsentBlock(kInputWeights).AbsentBlock(kProjectionBias)
           .Bytes(),
       "type 300: layerBytes = "},
  };
}

TEST_F(LstmLayersTest, BrokenFieldsAreRefusedWithTheirLine) {
  ScopedLogLevel level;
  for (const BrokenCase& k : BrokenCases()) {
    // Clears earlier lines, so that the count below belongs to this record alone.
    capture_.TakeTexts();
    Loaded l = LoadRecord(k.record);
    EXPECT_FALSE(l.ok) << k.name;
    const std::vector<std::string> lines = capture_.TakeTexts();
    ASSERT_EQ(lines.size(), 1u) << k.name;
    EXPECT_NE(lines[0].find("[ERR] [KPD ]"), std::string::npos) << lines[0];
    // The text must follow the function's prefix directly, so the field has to be named at the
    // start of the message and not somewhere later in it.
    EXPECT_NE(lines[0].find("::Load] " + k.line), std::string::npos) << k.name << ": " << lines[0];
  }
}

// Every truncation (size field and bytes cut together) is refused or loads
// and runs clean.
TEST_F(LstmLayersTest, EveryTruncationIsRefusedOrRunsClean) {
  Rng rng(31);
  for (const std::vector<uint8_t>& record : SampleRecords()) {
    for (size_t size = 0; size < record.size(); ++size) {
      std::vector<uint8_t> cut(record.begin(), record.begin() + size);
      // Load is given no length, only the record's own size field, so it needs a whole header to
      // read. Cuts below 128 bytes are therefore filled up with zeros while the size field keeps
      // the shorter length, which must be refused.
      cut.resize(size < 128 ? 128 : size, 0);
      const uint32_t field = static_cast<uint32_t>(size);
      std::memcpy(cut.data() + 4, &field, 4);
      // The copy has exactly the cut size, so a read past the end leaves the allocation, where a
      // memory checker can catch it.
      Loaded l = LoadRecord(cut);
      // A refusal is a fine result here. A cut that loads must also get through a frame, because a
      // wrongly accepted block might not be read until then.
      if (!l.ok) continue;
      std::vector<float> xf(l.layer->inputSize, 0.5f);
      std::vector<int16_t> x(l.layer->inputSize, 100);
      void* in[1] = {l.layer->typeId == 302 ? static_cast<void*>(xf.data()) : x.data()};
      void* out[1] = {nullptr};
      l.layer->Forward(in, out, 1);
    }
  }
}

// ---- Edge cases ------------------------------------------------------------------

TEST_F(LstmLayersTest, CreatedDataGivesZeroOutputs) {
  Rng rng(41);
  LstmI16Data a = Random300(kShapes[0], rng, 0, 0);
  a.createData = true;
  // The bias has to go, because it is added to the projection whatever the weights are and would
  // make the outputs non-zero.
  a.projectionBias.clear();
  LstmI8Data i8 = Random304(kShapes[0], rng, 0, 0);
  i8.createData = true;
  i8.projectionBias.clear();
  LstmI16CData c = Random303(kShapes[0], rng);
  c.createData = true;
  c.projectionBias.clear();
  for (const std::vector<uint8_t>& record :
       {MakeLstmI16Record(a).Bytes(), MakeLstmI16CRecord(c).Bytes(),
        MakeLstmI8Record(i8).Bytes()}) {
    Loaded l = LoadRecord(record);
    ASSERT_TRUE(l.ok);
    for (int frame = 0; frame < 3; ++frame) {
      // The inputs span the full 16-bit range. 5 and 4 are the n and u of the first shape.
      EXPECT_EQ(RunI16(*l.layer, rng.I16(5, 32767)), std::vector<int16_t>(4, 0));
    }
  }
}

TEST_F(LstmLayersTest, CellClipFixedFollowsTheFractionBits) {
  struct Case {
    int F;
    float clip;
    int32_t want300, want304;
  };
  // The fixed clip is the clip x 2^(2F), with the fraction cut off: 30 x 65536 = 1966080, 0.5 x
  // 65536 = 32768. It is capped at 2^(15 + F) - 1, the range of a 16-bit value: for F 12, 30 x
  // 2^24 would pass 2^27 - 1 = 134217727. Type 300 takes clips of 0 and below as 30; type 304
  // already does so at 0.1.
  const Case cases[] = {{8, 30.0f, 1966080, 1966080},
                        {10, 30.0f, 31457280, 31457280},
                        {12, 30.0f, 134217727, 134217727},
                        {14, 30.0f, 536870911, 536870911},
                        {8, 0.0f, 1966080, 1966080},
                        {8, -2.0f, 1966080, 1966080},
                        {8, 0.1f, 6553, 1966080},
                        {8, 0.1000001f, 6553, 6553},
                        {8, 0.5f, 32768, 32768}};
  Rng rng(51);
  for (const Case& k : cases) {
    Shape s = kShapes[0];
    s.F = k.F;
    LstmI16Data a = Random300(s, rng, 0, 0);
    a.cellClip = k.clip;
    LstmI8Data i8 = Random304(s, rng, 0, 0);
    i8.cellClip = k.clip;
    Loaded la = LoadRecord(MakeLstmI16Record(a).Bytes());
    Loaded li = LoadRecord(MakeLstmI8Record(i8).Bytes());
    ASSERT_TRUE(la.ok && li.ok);
    // The casts hold because the records are of types 300 and 304, whose layers are these classes.
    EXPECT_EQ(static_cast<LstmLayerI16Impl&>(*la.layer).cellClipFixed(), k.want300)
        << k.F << " " << k.clip;
    EXPECT_EQ(static_cast<LstmLayerI8Impl&>(*li.layer).cellClipFixed(), k.want304)
        << k.F << " " << k.clip;
  }
}

TEST_F(LstmLayersTest, StoredSizesBelowOneBecomeTheOutputSize) {
  Rng rng(61);
  // The data is drawn for c = p = u = 4; afterwards just the stored sizes are changed, and the
  // blocks stay as they are.
  Shape s = {5, 4, 4, 4, 8};
  LstmI16Data a = Random300(s, rng, 0, 0);
  // A stored p below 1 also sets the stored c aside: the layer must run with 4 cells although the
  // record says 5.
  a.sizes.p = 0;
  a.sizes.c = 5;  // the record's blocks are those of c = p = u = 4
  Loaded l = LoadRecord(MakeLstmI16Record(a).Bytes());
  ASSERT_TRUE(l.ok);
  // The reference gets the sizes the layer is expected to settle on, since it takes them as they
  // stand in the data.
  a.sizes.p = 4;
  a.sizes.c = 4;
  FixedReference ref = lstm_ref::From300(a);
  FollowReference(*l.layer, ref, rng, s.n, 256);
}

// The layers match under every kernel set.
TEST_F(LstmLayersTest, EveryKernelSetGivesTheSameOutputs) {
  const KernelSet before = ActiveKernelSet();
  Rng data(71);
  // Sizes above and between multiples of 16, the number of 16-bit values in an AVX2 register: 40
  // is 2 x 16 + 8 and 20 is 16 + 4, so the rows have both full registers and a remainder.
  const Shape s = {40, 24, 20, 16, 10};
  const std::vector<std::vector<uint8_t>> records = {
      MakeLstmI16Record(Random300(s, data, 23000, 14)).Bytes(),
      MakeLstmI16CRecord(Random303(s, data)).Bytes(),
      MakeLstmI8Record(Random304(s, data, 3, -2)).Bytes()};
  for (const std::vector<uint8_t>& record : records) {
    std::vector<std::vector<int16_t>> outputs[3];
    for (KernelSet set : {KernelSet::kScalar, KernelSet::kSse2, KernelSet::kAvx2}) {
      // A set that cannot be used here is skipped. The set is switched before the record is
      // loaded, so loading and running both happen under it.
      if (!UseKernelSet(set)) continue;
      Loaded l = LoadRecord(record);
      ASSERT_TRUE(l.ok);
      // The same seed for each set gives the same input frames, without which the outputs could
      // not be compared.
      Rng rng(72);
      for (int frame = 0; frame < 10; ++frame) {
        outputs[static_cast<int>(set)].push_back(RunI16(*l.layer, rng.I16(s.n, 1024)));
      }
      if (set != KernelSet::kScalar) {
        // Index 0 holds the scalar outputs. The scalar set must therefore stay first in the loop,
        // or the others would be compared with an empty list.
        EXPECT_EQ(outputs[static_cast<int>(set)], outputs[0]);
      }
    }
  }
  // The kernel set is shared by the whole process, so the one found at the start is put back for
  // the tests that run later.
  UseKernelSet(before);
}

}  // namespace
