// The element-wise layer classes against plain 64-bit (or double)
// references, their edge cases, every Load refusal with its line, and Save.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nn/layer.h"
#include "tests/support/elementwise_records.h"
#include "tests/support/layer_record_builder.h"
#include "tests/support/tlv_builder.h"
#include "tests/support/trace_capture.h"

namespace {


using test_support::LayerRecordBuilder;
using test_support::SaveLayer;
using test_support::TraceCapture;

// A layer loaded from an exact-size heap copy of its record (AddressSanitizer
// sees any read past it); the copy lives as long as the layer.
struct LoadedLayer {
  // A classType of 0 takes the type id from the record's first word, so the record picks its own
  // class. Passing another id loads the record into a class it wasn't made for, which the
  // wrong-type refusals need.
  explicit LoadedLayer(const LayerRecordBuilder& record, int32_t classType = 0,
                       int32_t maxFrames = 4, bool ownOutputs = true)
      : blob(record.Bytes()) {
    layer.reset(NewLayerOfType(classType != 0 ? classType : ReadRecordI32(blob.data(), 0)));
    // ok is false both when the factory gives no layer and when Load refuses. The refused layer
    // object is kept, so a test can go on to call Forward on it.
    ok = layer != nullptr && layer->Load(blob.data(), maxFrames, ownOutputs);
  }
  // Declared before layer on purpose: members are destroyed in reverse order, so the layer goes
  // first and the bytes it was loaded from outlive it.
  ExactBlob blob;
  std::unique_ptr<Layer> layer;
  bool ok = false;
};

// Runs the frames through the layer with one array as inputs and outputs, as
// the stack does, and copies out outputSize values of each frame's row.
template <typename Out, typename In>
std::vector<std::vector<Out>> RunFrames(Layer& layer, std::vector<std::vector<In>> frames) {
  // The frames come in by value, so this function owns the input storage and the caller's vectors
  // stay as they were. A layer with its own rows swaps the pointers in rows during Forward, so
  // results must be read through rows afterwards and not through frames.
  std::vector<void*> rows(frames.size());
  for (size_t f = 0; f < frames.size(); ++f) rows[f] = frames[f].data();
  layer.Forward(rows.data(), rows.data(), static_cast<int32_t>(frames.size()));
  std::vector<std::vector<Out>> out(frames.size());
  for (size_t f = 0; f < frames.size(); ++f) {
    // The values are copied out because the rows may belong to the layer, where a later Forward or
    // Reset would overwrite them. Out must be the element type the class writes, since the bytes
    // are taken as they are.
    out[f].resize(static_cast<size_t>(layer.outputSize));
    // With outputSize 0 the vector's data pointer may be null, which memcpy must not be given even
    // for zero bytes.
    if (!out[f].empty()) std::memcpy(out[f].data(), rows[f], out[f].size() * sizeof(Out));
  }
  return out;
}

template <typename Out, typename In>
std::vector<Out> RunOne(Layer& layer, const std::vector<In>& frame) {
  // Out has to be named by the caller, while In is deduced from the frame. Both edge-case tests
  // use this to state a whole row as a literal vector.
  return RunFrames<Out>(layer, std::vector<std::vector<In>>{frame})[0];
}

// ---- Random data ---------------------------------------------------------------------

class Random {
 public:
  // A fixed seed makes a failing run repeatable. The engine's sequence is set by the C++ standard
  // but the distributions' mapping is not, so the drawn values can differ between standard
  // libraries.
  explicit Random(uint32_t seed) : rng_(seed) {}
  int64_t Between(int64_t lo, int64_t hi) {
    // Both ends are included, so Between(0, 7) has eight outcomes.
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
  }
  // Mostly small values, with the type's corners mixed in.
  template <typename T>
  T Value() {
    const int64_t lo = std::numeric_limits<T>::min();
    const int64_t hi = std::numeric_limits<T>::max();
    // Of eight equally likely draws, one gives the type's minimum, one its maximum, one a value in
    // -300..300 and the other five a value from the full range. Overflow and saturation paths are
    // therefore hit often, even in short vectors.
    switch (Between(0, 7)) {
      case 0: return static_cast<T>(lo);
      case 1: return static_cast<T>(hi);
      case 2: return static_cast<T>(Between(-300, 300));
      default: return static_cast<T>(Between(lo, hi));
    }
  }
  // The upper end is excluded in principle, and neither NaN nor infinity is produced; those inputs
  // have their own edge-case test.
  float Float(float range) { return std::uniform_real_distribution<float>(-range, range)(rng_); }
  template <typename T>
  std::vector<T> Values(int32_t n) {
    std::vector<T> v(static_cast<size_t>(n));
    for (T& x : v) x = Value<T>();
    return v;
  }
  std::vector<float> Floats(int32_t n, float range) {
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = Float(range);
    return v;
  }
  template <typename T>
  std::vector<std::vector<T>> Frames(int32_t frames, int32_t n) {
    std::vector<std::vector<T>> v;
    // Every frame gets fresh values, so a layer that mixed up its frames would not match the
    // reference.
    for (int32_t f = 0; f < frames; ++f) v.push_back(Values<T>(n));
    return v;
  }
  std::vector<std::vector<float>> FloatFrames(int32_t frames, int32_t n, float range) {
    std::vector<std::vector<float>> v;
    for (int32_t f = 0; f < frames; ++f) v.push_back(Floats(n, range));
    return v;
  }

 private:
  std::mt19937 rng_;
};

// ---- 64-bit references ---------------------------------------------------------------

int64_t Clamp64(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }
// Keeps the low 16 bits, which is how the int16 adder overflows: 32767 + 1 = 32768 = 0x8000
// becomes -32768. Masking and going through the unsigned type first keeps the result modular.
int16_t Wrap16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF)); }
// The same for 32 bits. The caller forms the sum in 64 bits, where it cannot overflow, and drops
// the high half here.
int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v & 0xFFFFFFFF)); }
// floor(v / 2^s).
int64_t Floor(int64_t v, int s) { return v >= 0 ? v >> s : -((-v + (int64_t{1} << s) - 1) >> s); }
// The narrowing shift: floor(v / 2^s) kept within int16.
int16_t Narrow(int64_t v, int s) { return static_cast<int16_t>(Clamp64(Floor(v, s), -32768, 32767)); }

// The threshold tables from their formulas.
std::vector<int64_t> SigmoidTable() {
  std::vector<int64_t> t(256);
  for (int i = 0; i < 255; ++i) {
    // Entry i is the Q16 input at which the count goes from i to i + 1, found by the inverse of
    // the sigmoid, ln(p / (1 - p)). The lower half uses midpoints and the upper half whole steps:
    // i = 127 gives p = 127.5 / 256 and -512, i = 128 gives p = 129 / 256 and 1024. Inputs from
    // -512 to 1023 therefore all count 128 entries, which is 0.5 in 8 fraction bits.
    const double p = i < 128 ? (i + 0.5) / 256.0 : (i + 1) / 256.0;
    t[static_cast<size_t>(i)] = static_cast<int64_t>(std::trunc(65536.0 * std::log(p / (1 - p))));
  }
  // At i = 255 the formula would have p = 1 and divide by zero, so the last threshold is a given
  // finite number. From this input on the count is 256, which stands for exactly 1.0.
  t[255] = 408707;
  return t;
}
std::vector<int64_t> TanhTable() {
  std::vector<int64_t> t(256);
  for (int i = 0; i < 255; ++i) {
    // The inverse of tanh at whole steps of 1/256. Entry 0 is atanh(1/256) in Q16, cut to 256, so
    // a magnitude of 255 still gives 0 and 256 gives the first step.
    t[static_cast<size_t>(i)] = static_cast<int64_t>(std::trunc(65536.0 * std::atanh((i + 1) / 256.0)));
  }
  // atanh(1) is infinite, so the last entry is a fixed number here too; magnitudes at or above it
  // give 256 steps, or 1.0.
  t[255] = 1226504;
  return t;
}

// k = the entries at or below the input brought to Q16 with saturation (the
// magnitude in 64 bits for tanh), in 8 fraction bits, scaled to B with
// saturation.
int16_t LookupReference(int32_t in, int A, int B, bool tanh) {
  // Both tables are built once, on the first call, since this function runs for each value of each
  // frame.
  static const std::vector<int64_t> sigmoid = SigmoidTable();
  static const std::vector<int64_t> tanhTable = TanhTable();
  const std::vector<int64_t>& table = tanh ? tanhTable : sigmoid;
  // The input is widened before abs because the magnitude of INT32_MIN, 2^31, does not fit int32.
  const int64_t x = tanh ? std::abs(int64_t{in}) : int64_t{in};
  // Brings A fraction bits to 16. For A = 12 the input is multiplied by 16, so 2^27 + 1 becomes
  // 2^31 + 16 and is held at INT32_MAX; for A = 20 it is floored by 4 bits. Without the clamp a
  // large positive input could wrap to a negative one and look up the wrong end of the table.
  const int64_t q = Clamp64(A >= 16 ? Floor(x, A - 16) : x * (int64_t{1} << (16 - A)), INT32_MIN,
                            INT32_MAX);
  // The count runs from 0 to 256. The thresholds are in ascending order, so it equals the position
  // a search would find.
  int64_t k = std::count_if(table.begin(), table.end(), [q](int64_t t) { return t <= q; });
  // tanh is odd, so the magnitude is looked up and the sign put back afterwards. An input of 0
  // also takes this branch, harmlessly, because its count is 0.
  if (tanh && in <= 0) k = -k;
  // Moves the count from 8 fraction bits to B. With B = 15 a count of 256 becomes 32768 and is
  // clamped to 32767, while -256 becomes -32768 and fits. Below 8 bits the division floors, so a
  // count of 1 at B = 4 gives 0 but a count of -1 gives -1.
  const int64_t r = B >= 8 ? k * (int64_t{1} << (B - 8)) : Floor(k, 8 - B);
  return static_cast<int16_t>(Clamp64(r, -32768, 32767));
}

// ---- Random frames against the references ----------------------------------------------

// Sizes around the 16-value padding, and a frame count of 1 to 4.
struct Trial {
  int32_t n;
  int32_t frames;
};
std::vector<Trial> Trials(Random& random) {
  std::vector<Trial> trials;
  for (int32_t n : {1, 2, 7, 15, 16, 17, 33, 64, 100}) {
    // The upper limit of 4 matches LoadedLayer's default maxFrames; a larger count would make
    // Forward run nothing.
    trials.push_back({n, static_cast<int32_t>(random.Between(1, 4))});
  }
  return trials;
}

// Each block makes a record from random parameters, runs the frames in one Forward call and
// compares every output value with exact 64-bit arithmetic. The classes differ in how they
// overflow: the adders wrap, the narrowing shift saturates, and the batch norm does the first and
// then the second.
TEST(ElementwiseLayers, FixedPointClassesMatchTheirReferences) {
  Random random(11);
  for (const Trial& t : Trials(random)) {
    // The size is put into the failure message, because the assertions inside show just the two
    // values that differ.
    SCOPED_TRACE("n = " + std::to_string(t.n));
    {
      const std::vector<int16_t> bias = random.Values<int16_t>(t.n);
      LoadedLayer l(test_support::MakeAddShiftI16Record(bias));
      ASSERT_TRUE(l.ok);
      const auto in = random.Frames<int16_t>(t.frames, t.n);
      const auto out = RunFrames<int16_t>(*l.layer, in);
      for (int32_t f = 0; f < t.frames; ++f)
        for (int32_t i = 0; i < t.n; ++i) ASSERT_EQ(out[f][i], Wrap16(int64_t{in[f][i]} + bias[i]));
    }
    {
      const std::vector<int32_t> bias = random.Values<int32_t>(t.n);
      LoadedLayer l(test_support::MakeAddShiftI32Record(bias));
      ASSERT_TRUE(l.ok);
      const auto in = random.Frames<int32_t>(t.frames, t.n);
      const auto out = RunFrames<int32_t>(*l.layer, in);
      for (int32_t f = 0; f < t.frames; ++f)
        for (int32_t i = 0; i < t.n; ++i) ASSERT_EQ(out[f][i], Wrap32(int64_t{in[f][i]} + bias[i]));
    }
    {
      const std::vector<int16_t> scale = random.Values<int16_t>(t.n);
      LoadedLayer l(test_support::MakeRescaleI16Record(scale));
      ASSERT_TRUE(l.ok);
      const auto in = random.Frames<int16_t>(t.frames, t.n);
      // int16 goes in and int32 comes out. The largest product is -32768 x -32768 = 2^30, so the
      // reference needs neither wrapping nor clamping.
      const auto out = RunFrames<int32_t>(*l.layer, in);
      for (int32_t f = 0; f < t.frames; ++f)
        for (int32_t i = 0; i < t.n; ++i) ASSERT_EQ(out[f][i], int64_t{in[f][i]} * scale[i]);
    }
    // The shifts sit on both sides of 16. Up to 15 an int32 input can exceed int16 after the shift
    // and must saturate; from 16 on the quotient fits by itself, and at 31 just 0 and -1 are left.
    for (uint32_t s : {0u, 1u, 8u, 16u, 17u, 30u, 31u}) {
      LoadedLayer l(test_support::MakeShiftI16Record(t.n, s));
      ASSERT_TRUE(l.ok);
      const auto in = random.Frames<int32_t>(t.frames, t.n);
      const auto out = RunFrames<int16_t>(*l.layer, in);
      for (int32_t f = 0; f < t.frames; ++f)
        for (int32_t i = 0; i < t.n; ++i) ASSERT_EQ(out[f][i], Narrow(in[f][i], int(s))) << s;
    }
    // Shift 0 leaves the whole 32-bit sum to saturation, and 31 leaves just its sign.
    for (uint32_t s : {0u, 4u, 16u, 20u, 31u}) {
      const std::vector<int32_t> offset = random.Values<int32_t>(t.n);
      const std::vector<int16_t> scale = random.Values<int16_t>(t.n);
      LoadedLayer l(test_support::MakeBatchNormI16Record(offset, scale, s));
      ASSERT_TRUE(l.ok);
      const auto in = random.Frames<int16_t>(t.frames, t.n);
      const auto out = RunFrames<int16_t>(*l.layer, in);
      for (int32_t f = 0; f < t.frames; ++f) {
        for (int32_t i = 0; i < t.n; ++i) {
          // The sum wraps to 32 bits before the narrowing, and the order shows: 32767 x 32767 +
          // 2147483647 = 3221159936 wraps to -1073807360, which at shift 0 narrows to -32768.
          // Clamping the unwrapped sum would give 32767.
          const int32_t sum = Wrap32(int64_t{in[f][i]} * scale[i] + offset[i]);
          ASSERT_EQ(out[f][i], Narrow(sum, int(s))) << s;
        }
      }
    }
  }
}

TEST(ElementwiseLayers, FixedPointActivationsMatchTheirReferences) {
  Random random(40);
  for (int trial = 0; trial < 60; ++trial) {
    // Kinds 0, 1 and 2 are sigmoid, tanh and ReLU; 60 trials give 20 of each.
    const int32_t kind = trial % 3;
    const int32_t n = static_cast<int32_t>(random.Between(1, 40));
    // 0..47 and 0..23 are the full ranges that Load accepts for the two table kinds.
    int32_t A = static_cast<int32_t>(random.Between(0, 47));
    int32_t B = static_cast<int32_t>(random.Between(0, 23));
    // ReLU has another rule: A - B is its right shift and must lie in 0..31. A is therefore drawn
    // relative to B, since independent draws would often give a record that Load refuses.
    if (kind == 2) {
      B = static_cast<int32_t>(random.Between(0, 16));
      A = B + static_cast<int32_t>(random.Between(0, 31));
    }
    SCOPED_TRACE("kind " + std::to_string(kind) + " A " + std::to_string(A) + " B " +
                 std::to_string(B));
    LoadedLayer l(test_support::MakeActivationI16Record(n, kind, A, B));
    ASSERT_TRUE(l.ok);
    const auto in = random.Frames<int32_t>(4, n);
    const auto out = RunFrames<int16_t>(*l.layer, in);
    for (int32_t f = 0; f < 4; ++f) {
      for (int32_t i = 0; i < n; ++i) {
        const int32_t x = in[f][i];
        // ReLU drops negatives before shifting, so just the upper int16 bound can be reached. With
        // A = 12 and B = 8 the shift is 4: 100 gives 6, and 600000 gives 37500, held at 32767.
        const int16_t expected =
            kind == 2 ? static_cast<int16_t>(std::min<int64_t>(Floor(std::max(x, 0), A - B), 32767))
                      : LookupReference(x, A, B, kind == 1);
        ASSERT_EQ(out[f][i], expected) << x;
      }
    }
  }
}

TEST(ElementwiseLayers, MaxPoolingMatchesItsReference) {
  Random random(31);
  for (int trial = 0; trial < 40; ++trial) {
    const int32_t width = static_cast<int32_t>(random.Between(1, 5));
    const int32_t blocks = static_cast<int32_t>(random.Between(1, 6));
    // A step of 0 makes all blocks read the same input, and a window of 0 is pooled as a window of
    // 1; both are valid records.
    const int32_t step = static_cast<int32_t>(random.Between(0, 3));
    const int32_t window = static_cast<int32_t>(random.Between(0, 4));
    const int32_t outputSize = blocks * width;
    // The smallest input that covers the last block's window, plus up to 3 values that no block
    // reads. For width 2, 2 blocks, step 1 and window 3 the minimum is (1 + 3) x 2 = 8, and one
    // value less would be refused by Load.
    const int32_t inputSize = ((blocks - 1) * step + std::max(window, 1)) * width +
                              static_cast<int32_t>(random.Between(0, 3));
    SCOPED_TRACE("w " + std::to_string(width) + " step " + std::to_string(step) + " window " +
                 std::to_string(window));
    LoadedLayer i32(
        test_support::MakeMaxPoolingI32Record(outputSize, inputSize, step, window, width));
    LoadedLayer f32(
        test_support::MakeMaxPoolingFloatRecord(outputSize, inputSize, step, window, width));
    ASSERT_TRUE(i32.ok);
    ASSERT_TRUE(f32.ok);
    const auto in = random.Frames<int32_t>(3, inputSize);
    std::vector<std::vector<float>> inF(in.size());
    for (size_t f = 0; f < in.size(); ++f) {
      // Converting to float may round a large int32, so the float layer is checked against maxima
      // taken from these floats and not against the integer results.
      for (int32_t x : in[f]) inF[f].push_back(static_cast<float>(x) / 1024.0f);
    }
    const auto out = RunFrames<int32_t>(*i32.layer, in);
    const auto outF = RunFrames<float>(*f32.layer, inF);
    for (size_t f = 0; f < in.size(); ++f) {
      for (int32_t b = 0; b < blocks; ++b) {
        for (int32_t j = 0; j < width; ++j) {
          // Both maxima start at the lowest value of their type, so the first value in the window
          // is taken even if it is INT32_MIN.
          int32_t best = std::numeric_limits<int32_t>::min();
          float bestF = -std::numeric_limits<float>::infinity();
          for (int32_t k = 0; k < std::max(window, 1); ++k) {
            // The input is a list of rows of width values. Block b starts at row b x step, k walks
            // down its window, and j stays fixed, so columns are pooled separately from each
            // other.
            const size_t at = static_cast<size_t>((b * step + k) * width + j);
            best = std::max(best, in[f][at]);
            bestF = std::max(bestF, inF[f][at]);
          }
          ASSERT_EQ(out[f][static_cast<size_t>(b * width + j)], best);
          ASSERT_EQ(outF[f][static_cast<size_t>(b * width + j)], bestF);
        }
      }
    }
  }
}

// Float element-wise products and sums: each IEEE operation is correctly
// rounded, so a double reference rounded once per operation matches exactly;
// the unrounded double reference stays within 2^-23 relative.
TEST(ElementwiseLayers, FloatClassesMatchTheirReferences) {
  Random random(3);
  for (const Trial& t : Trials(random)) {
    SCOPED_TRACE("n = " + std::to_string(t.n));
    const std::vector<float> a = random.Floats(t.n, 100.0f);
    const std::vector<float> b = random.Floats(t.n, 100.0f);
    const auto in = random.FloatFrames(t.frames, t.n, 100.0f);
    LoadedLayer add(test_support::MakeAddShiftFloatRecord(a));
    LoadedLayer mul(test_support::MakeRescaleFloatRecord(a));
    // The first vector is the offset and the second the scale, so the reference below is x * b +
    // a.
    LoadedLayer norm(test_support::MakeBatchNormFloatRecord(a, b));
    ASSERT_TRUE(add.ok && mul.ok && norm.ok);
    const auto outAdd = RunFrames<float>(*add.layer, in);
    const auto outMul = RunFrames<float>(*mul.layer, in);
    const auto outNorm = RunFrames<float>(*norm.layer, in);
    for (int32_t f = 0; f < t.frames; ++f) {
      for (int32_t i = 0; i < t.n; ++i) {
        const double x = in[f][i];
        ASSERT_EQ(outAdd[f][i], static_cast<float>(x + a[i]));
        // The product of two 24-bit significands needs at most 48 bits, so it is exact in double
        // and the cast is its one rounding. This is why the comparison can ask for equality.
        ASSERT_EQ(outMul[f][i], static_cast<float>(x * a[i]));
        const double exact = x * b[i] + a[i];
        // The bound is taken from the sizes of the two terms, not of their sum. When x * b and a
        // nearly cancel, the result is tiny but still carries the rounding error of the large
        // terms. The bound also holds whether or not the layer fuses the multiplication and
        // addition.
        ASSERT_NEAR(outNorm[f][i], exact, std::ldexp(std::abs(x * b[i]) + std::abs(a[i]), -23));
      }
    }
  }
}

// Sigmoid and tanh within 1e-6 of the double functions; ReLU exact.
TEST(ElementwiseLayers, FloatActivationsMatchTheirReferences) {
  Random random(42);
  for (int32_t kind = 0; kind < 3; ++kind) {
    // 37 values are two full groups of 16 and a remainder of 5, so a vectorized loop would have
    // its tail covered too.
    LoadedLayer l(test_support::MakeActivationFloatRecord(37, kind));
    ASSERT_TRUE(l.ok);
    // ReLU inputs reach past its upper limit of 65535 so that the cap is hit. Sigmoid and tanh are
    // nearly flat at 12, so that range covers both the slope and the flat ends.
    const auto in = random.FloatFrames(4, 37, kind == 2 ? 80000.0f : 12.0f);
    const auto out = RunFrames<float>(*l.layer, in);
    for (size_t f = 0; f < in.size(); ++f) {
      for (size_t i = 0; i < in[f].size(); ++i) {
        const double x = in[f][i];
        if (kind == 0) {
          ASSERT_NEAR(out[f][i], 1.0 / (1.0 + std::exp(-x)), 1e-6) << x;
        } else if (kind == 1) {
          ASSERT_NEAR(out[f][i], std::tanh(x), 1e-6) << x;
        } else {
          // The reference does no rounding: the result is 0, 65535 or the input itself, which came
          // from a float, so equality is the right check.
          ASSERT_EQ(out[f][i], static_cast<float>(std::min(std::max(x, 0.0), 65535.0))) << x;
        }
      }
    }
  }
}

// Type 700: unit length within 1e-5 (float sum of squares); type 711: root
// mean square F with B fraction bits, within one unit of the truncated double
// result (the float intermediates may move a value across an integer).
TEST(ElementwiseLayers, NormRescalingMatchesItsReferences) {
  Random random(700);
  for (const Trial& t : Trials(random)) {
    SCOPED_TRACE("n = " + std::to_string(t.n));
    {
      // The factor 3.0 does not appear in the reference below, because this class's output has
      // length 1 whatever factor the record holds.
      LoadedLayer l(test_support::MakeReNormFloatRecord(t.n, 3.0f));
      ASSERT_TRUE(l.ok);
      const auto in = random.FloatFrames(t.frames, t.n, 50.0f);
      const auto out = RunFrames<float>(*l.layer, in);
      for (int32_t f = 0; f < t.frames; ++f) {
        double s = 0;
        // Summed in double so that the reference's own error is far below the 1e-5 allowed to the
        // layer's float sum.
        for (float x : in[f]) s += static_cast<double>(x) * x;
        for (int32_t i = 0; i < t.n; ++i) ASSERT_NEAR(out[f][i], in[f][i] / std::sqrt(s), 1e-5);
      }
    }
    for (const int32_t A : {0, 8, 15, 30}) {
      const int32_t B = static_cast<int32_t>(random.Between(0, 30));
      // Whole multiples of 1/64, from 1/64 to 6.25, are exact in float, so the record holds the
      // same F that the reference uses.
      const float F = static_cast<float>(random.Between(1, 400)) / 64.0f;
      SCOPED_TRACE("A " + std::to_string(A) + " B " + std::to_string(B) + " F " +
                   std::to_string(F));
      LoadedLayer l(test_support::MakeReNormI16Record(t.n, F, A, B));
      ASSERT_TRUE(l.ok);
      const auto in = random.Frames<int16_t>(t.frames, t.n);
      const auto out = RunFrames<int16_t>(*l.layer, in);
      for (int32_t f = 0; f < t.frames; ++f) {
        double s = 0;
        for (int16_t x : in[f]) s += std::ldexp(static_cast<double>(x), -A) * std::ldexp(static_cast<double>(x), -A);
        // The squares are averaged over the n values, unlike type 700, which divides by the root
        // of the plain sum. The result is therefore F as root mean square, not as length.
        const double rms = std::sqrt(s / t.n);
        for (int32_t i = 0; i < t.n; ++i) {
          // A frame of zeros has no scale to divide by and must come out as zeros. Otherwise, for
          // inputs 256 and -256 with A = 8, the values are 1 and -1 and the rms is 1, so F = 2 and
          // B = 8 give 512 and -512.
          const double y =
              rms == 0 ? 0 : std::ldexp(static_cast<double>(in[f][i]), -A) / rms * F * std::ldexp(1.0, B);
          // Clamped to the int16 range first, then cut toward zero, unlike the shifts elsewhere,
          // which round down.
          const double expected = std::trunc(std::min(std::max(y, -32768.0), 32767.0));
          ASSERT_NEAR(out[f][i], expected, 1.0) << in[f][i];
        }
      }
    }
  }
}

// ---- Edge cases ------------------------------------------------------------------------

// The narrowing shift's only parameter is the first type-specific word (24),
// like every single-word class; pinned on raw bytes, not through the maker.
TEST(ElementwiseLayers, ShiftWordIsTheFirstTypeSpecificWord) {
  uint8_t record[64] = {};
  // The seventh word, at byte 24, is the shift of 8. 1000 / 256 = 3.9 is floored to 3 and -1000 /
  // 256 = -3.9 to -4, so the negative result also rules out truncation toward zero.
  const uint32_t words[] = {11, 64, 2, 2, 12, 4, 8};
  std::memcpy(record, words, sizeof words);
  std::unique_ptr<Layer> layer(NewLayerOfType(11));
  ASSERT_TRUE(layer->Load(record, 1, true));
  EXPECT_EQ(RunOne<int16_t>(*layer, std::vector<int32_t>{1000, -1000}),
            (std::vector<int16_t>{3, -4}));
}

TEST(ElementwiseLayers, FixedPointEdgeCases) {
  {
    LoadedLayer l(test_support::MakeAddShiftI16Record({1, -1}));
    // The adder wraps in both directions instead of saturating: 32767 + 1 gives -32768 and -32768
    // - 1 gives 32767.
    EXPECT_EQ(RunOne<int16_t>(*l.layer, std::vector<int16_t>{32767, -32768}),
              (std::vector<int16_t>{-32768, 32767}));
  }
  {
    LoadedLayer l(test_support::MakeShiftI16Record(4, 8));
    // 10000000 / 256 = 39062.5 is beyond int16, so both large inputs stop at the bounds, while the
    // small ones are floored.
    EXPECT_EQ(RunOne<int16_t>(*l.layer, std::vector<int32_t>{1000, -1000, 10000000, -10000000}),
              (std::vector<int16_t>{3, -4, 32767, -32768}));
  }
  {
    // Above 16 the bounds saturate to int32 instead of wrapping.
    LoadedLayer l(test_support::MakeShiftI16Record(4, 17));
    // 32767 x 2^17 does not fit int32. A bound wrapped to 32 bits would clamp these inputs
    // wrongly, but the right results lie within -16384..16383 and need no clamp at all.
    EXPECT_EQ(RunOne<int16_t>(*l.layer, std::vector<int32_t>{INT32_MAX, INT32_MIN, 1 << 17, -1}),
              (std::vector<int16_t>{16383, -16384, 1, -1}));
  }
  struct Relu {
    int32_t A, B;
    std::vector<int32_t> in;
    std::vector<int16_t> out;
  };
  // The shifts are 4, 16, 20 and 31. At 16 INT32_MAX lands exactly on 32767, at 20 it gives 2047,
  // and at 31 nothing but 0 is left, also for INT32_MIN, which is raised to 0 before the shift.
  for (const Relu& r : {Relu{12, 8, {-5, 100, 600000}, {0, 6, 32767}},
                        Relu{24, 8, {INT32_MAX, -1}, {32767, 0}},
                        Relu{28, 8, {INT32_MAX, 16}, {2047, 0}},
                        Relu{39, 8, {INT32_MAX, INT32_MIN}, {0, 0}}}) {
    LoadedLayer l(test_support::MakeActivationI16Record(static_cast<int32_t>(r.in.size()), 2, r.A, r.B));
    ASSERT_TRUE(l.ok) << r.A;
    EXPECT_EQ(RunOne<int16_t>(*l.layer, r.in), r.out) << r.A;
  }
  struct Lookup {
    int32_t kind, A, B;
    std::vector<int32_t> in;
    std::vector<int16_t> out;
  };
  // The inputs sit one apart on both sides of a threshold, so an off-by-one in the search or in a
  // table entry shows up. In the case with A = 12, 2^27 + 1 scales to 2^31 + 16 and must act as a
  // huge positive value, giving 256; wrapped to 32 bits it would be negative and give 0.
  for (const Lookup& c : {
           Lookup{0, 16, 8, {0, -512, -513, 1023, 1024, 408706, 408707, -408707, -408706},
                  {128, 128, 127, 128, 129, 255, 256, 0, 1}},
           Lookup{1, 16, 8, {0, 255, 256, -256, 1226504, INT32_MAX}, {0, 0, 1, -1, 256, 256}},
           // +1.0 at 15 fraction bits saturates instead of reading as -1.0.
           Lookup{0, 16, 15, {408707, 408706}, {32767, 32640}},
           Lookup{1, 16, 15, {1226504, -1226504}, {32767, -32768}},
           Lookup{0, 16, 4, {-408706}, {0}},
           // -2^31 mirrors +2^31.
           Lookup{1, 16, 8, {INT32_MIN}, {-256}},
           // Below 16 fraction bits the scaling saturates.
           Lookup{0, 12, 8, {(1 << 27) + 1, -(1 << 27) - 1, INT32_MAX}, {256, 0, 256}},
       }) {
    LoadedLayer l(test_support::MakeActivationI16Record(static_cast<int32_t>(c.in.size()),
                                                        c.kind, c.A, c.B));
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(RunOne<int16_t>(*l.layer, c.in), c.out) << c.kind << " " << c.A << " " << c.B;
  }
  {
    // Width 2, window 3, step 1.
    LoadedLayer l(test_support::MakeMaxPoolingI32Record(4, 8, 1, 3, 2));
    // The input rows are (1, 9), (5, 2), (3, 8), (7, 0). Block 0 takes the first three rows and
    // gives 5 and 9; block 1 takes the last three and gives 7 and 8.
    EXPECT_EQ(RunOne<int32_t>(*l.layer, std::vector<int32_t>{1, 9, 5, 2, 3, 8, 7, 0}),
              (std::vector<int32_t>{5, 9, 7, 8}));
  }
  {
    LoadedLayer l(test_support::MakeBatchNormI16Record({8, 8}, {3, 3}, 4));
    // 100 x 3 + 8 = 308, and 308 / 16 = 19.25 gives 19. -300 + 8 = -292, and -292 / 16 = -18.25 is
    // floored to -19.
    EXPECT_EQ(RunOne<int16_t>(*l.layer, std::vector<int16_t>{100, -100}),
              (std::vector<int16_t>{19, -19}));
  }
  {
    // Either offset -1: both vectors are made with zeros.
    LoadedLayer l(test_support::MakeBatchNormI16Record({8, 8}, {3, 3}, 0).SetI32(24, -1));
    ASSERT_TRUE(l.ok);
    // The scale block is still in the record, yet it is not used. With just the offset zeroed the
    // results would be 300 and -300.
    EXPECT_EQ(RunOne<int16_t>(*l.layer, std::vector<int16_t>{100, -100}),
              (std::vector<int16_t>{0, 0}));
  }
  struct Renorm {
    float F;
    std::vector<int16_t> in, out;
  };
  // The inputs are 1.0 and -1.0 at 8 fraction bits, so their rms is 1 and the output is F at 8
  // fraction bits. The zero frame must stay zero instead of dividing by an rms of 0.
  for (const Renorm& r : {Renorm{1.0f, {256, -256}, {256, -256}},
                          Renorm{2.0f, {256, -256}, {512, -512}},
                          Renorm{2.0f, {0, 0}, {0, 0}}}) {
    LoadedLayer l(test_support::MakeReNormI16Record(2, r.F, 8, 8));
    EXPECT_EQ(RunOne<int16_t>(*l.layer, r.in), r.out) << r.F;
  }
}

TEST(ElementwiseLayers, FloatEdgeCases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  {
    LoadedLayer l(test_support::MakeActivationFloatRecord(3, 2));
    const auto out = RunOne<float>(*l.layer, std::vector<float>{-0.5f, 70000.0f, nan});
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 65535.0f);
    // The clamp to 0..65535 must let NaN through, so the order of operands in its comparisons
    // matters: a min or max that returns the other operand would turn NaN into a limit.
    EXPECT_TRUE(std::isnan(out[2]));
  }
  {
    // A NaN met later replaces the kept value; a kept NaN gives way.
    LoadedLayer l(test_support::MakeMaxPoolingFloatRecord(2, 4, 1, 3, 1));
    // Window 3 with step 1 gives the blocks {5, NaN, 1} and {NaN, 1, 0}. In the first, NaN pushes
    // out 5 and is then replaced by 1; in the second, 1 replaces NaN and then beats 0. The result
    // depends on where the NaN stands, not just on the largest number.
    const auto out = RunOne<float>(*l.layer, std::vector<float>{5.0f, nan, 1.0f, 0.0f});
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 1.0f);
  }
  for (int32_t kind : {0, 1}) {
    LoadedLayer l(test_support::MakeActivationFloatRecord(1, kind));
    EXPECT_TRUE(std::isnan(RunOne<float>(*l.layer, std::vector<float>{nan})[0])) << kind;
  }
  {
    // A NaN sum stays NaN instead of taking the floor.
    LoadedLayer l(test_support::MakeReNormFloatRecord(2, 1.0f));
    const auto out = RunOne<float>(*l.layer, std::vector<float>{nan, 1.0f});
    // The sum of squares is shared by the frame, so one NaN input makes the finite value beside it
    // NaN too.
    EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
  }
  for (float factor : {1.0f, 7.0f}) {
    LoadedLayer l(test_support::MakeReNormFloatRecord(2, factor));
    // The length of (3, 4) is 5, which gives 0.6 and 0.8 for either factor; the record's factor
    // must not scale the result.
    const auto out = RunOne<float>(*l.layer, std::vector<float>{3.0f, 4.0f});
    EXPECT_NEAR(out[0], 0.6f, 1e-7);
    EXPECT_NEAR(out[1], 0.8f, 1e-7);
    // The same layer runs again with a zero frame, which has no length to divide by and must give
    // zeros.
    EXPECT_EQ(RunOne<float>(*l.layer, std::vector<float>{0.0f, 0.0f}),
              (std::vector<float>{0.0f, 0.0f}));
  }
}

// ---- Rows --------------------------------------------------------------------------------

// One maker per type, with n values per row.
std::vector<LayerRecordBuilder> EveryType(int32_t n) {
  // Seeded from n, so repeated calls with the same size build the same records.
  Random random(static_cast<uint32_t>(n));
  // The records all have inputSize equal to outputSize. For pooling this works because width, step
  // and window of 1 make it a plain copy, so callers can feed n values to any of the types.
  return {
      test_support::MakeAddShiftI16Record(random.Values<int16_t>(n)),
      test_support::MakeAddShiftFloatRecord(random.Floats(n, 4.0f)),
      test_support::MakeAddShiftI32Record(random.Values<int32_t>(n)),
      test_support::MakeRescaleI16Record(random.Values<int16_t>(n)),
      test_support::MakeRescaleFloatRecord(random.Floats(n, 4.0f)),
      test_support::MakeShiftI16Record(n, 5),
      test_support::MakeMaxPoolingI32Record(n, n, 1, 1, 1),
      test_support::MakeMaxPoolingFloatRecord(n, n, 1, 1, 1),
      test_support::MakeActivationI16Record(n, 1, 20, 12),
      test_support::MakeActivationFloatRecord(n, 0),
      test_support::MakeBatchNormFloatRecord(random.Floats(n, 4.0f), random.Floats(n, 4.0f)),
      test_support::MakeBatchNormI16Record(random.Values<int32_t>(n), random.Values<int16_t>(n), 3),
      test_support::MakeReNormFloatRecord(n, 0.5f),
      test_support::MakeReNormI16Record(n, 0.5f, 10, 12),
  };
}

// An element code's magnitude is used as the size in bytes; its sign is dropped, so the result can
// be used for byte counts.
int32_t ElementBytes(int32_t code) { return code < 0 ? -code : code; }

// One frame's output row as bytes (outputSize values of the type's element).
std::vector<uint8_t> RunBytes(Layer& layer, std::vector<int32_t> in) {
  // The input is taken by value, so the same vector can be run through two layers and compared.
  // The int32 values are handed over as raw memory, and each class reads them as its own element
  // type.
  void* rows[1] = {in.data()};
  layer.Forward(rows, rows, 1);
  const size_t bytes = static_cast<size_t>(layer.outputSize) *
                       static_cast<size_t>(ElementBytes(GetLayerOutputElementSize(layer.typeId)));
  const uint8_t* row = static_cast<const uint8_t*>(rows[0]);
  return std::vector<uint8_t>(row, row + bytes);
}

// Rows are 64-byte aligned, one per frame, and their padding up to 16 values
// stays zero; frame counts outside 1..maxFrames run nothing.
TEST(ElementwiseLayers, OwnRowsAreAlignedPaddedAndHandedOut) {
  // 21 values are padded to 32, which leaves 11 padding values per row to look at.
  for (const LayerRecordBuilder& record : EveryType(21)) {
    LoadedLayer l(record);
    ASSERT_TRUE(l.ok);
    const int32_t type = l.layer->typeId;
    SCOPED_TRACE(type);
    const size_t bytes = static_cast<size_t>(ElementBytes(GetLayerOutputElementSize(type)));
    // Type 601 keeps its int32 intermediates behind the int16 results.
    const size_t rowValueBytes = type == 601 ? 4 : bytes;
    // The pattern suits all the input types: as int16 both halves are 256, and as float it is a
    // tiny positive number, so no class is fed a NaN.
    std::vector<std::vector<int32_t>> in(4, std::vector<int32_t>(32, 0x01000100));
    std::vector<void*> rows(5);
    for (size_t f = 0; f < 4; ++f) rows[f] = in[f].data();
    // A fifth entry past the four frames, set to an address that is no row, shows whether Forward
    // writes beyond the frame count.
    void* const marker = &rows;
    rows[4] = marker;
    // The layer was loaded with maxFrames 4, so 5 is one too many. Since a layer with its own rows
    // swaps the pointers when it runs, unchanged pointers show that nothing ran.
    for (int32_t frames : {0, 5, -1}) {
      l.layer->Forward(rows.data(), rows.data(), frames);
      for (size_t f = 0; f < 4; ++f) EXPECT_EQ(rows[f], in[f].data()) << frames;
    }
    l.layer->Forward(rows.data(), rows.data(), 4);
    EXPECT_EQ(rows[4], marker);
    for (size_t f = 0; f < 4; ++f) {
      ASSERT_NE(rows[f], in[f].data());
      EXPECT_EQ(reinterpret_cast<uintptr_t>(rows[f]) % 64, 0u);
      if (f > 0) {
        // Neighbouring rows must be at least 32 padded values apart and in rising order: 64 bytes
        // for int16 rows, 128 for 4-byte ones. Less would let one frame's padding overlap the next
        // frame's values.
        EXPECT_GE(static_cast<uint8_t*>(rows[f]) - static_cast<uint8_t*>(rows[f - 1]),
                  32 * static_cast<ptrdiff_t>(rowValueBytes));
      }
      const uint8_t* row = static_cast<const uint8_t*>(rows[f]);
      // The padding is checked after a run, so a loop that works in full groups of 16 must not
      // leave results of unused values there. For 4-byte values the range is bytes 84 to 127.
      for (size_t b = 21 * rowValueBytes; b < 32 * rowValueBytes; ++b) ASSERT_EQ(row[b], 0) << b;
    }
  }
}

// Without own rows each frame goes into the caller's row and the pointers stay.
TEST(ElementwiseLayers, WithoutOwnRowsWritesTheCallersRows) {
  // The final false asks Load for a layer without its own rows.
  LoadedLayer shift(test_support::MakeShiftI16Record(3, 4), 0, 4, false);
  ASSERT_TRUE(shift.ok);
  std::vector<int32_t> inOut = {160, -161, 1 << 30};
  void* rows[1] = {inOut.data()};
  shift.layer->Forward(rows, rows, 1);
  EXPECT_EQ(rows[0], inOut.data());
  int16_t narrowed[3];
  // The int16 results lie packed at the start of the int32 buffer, so they are copied out as
  // bytes. At shift 4, 160 gives 10, -161 is floored to -11, and 2^30 saturates.
  std::memcpy(narrowed, inOut.data(), sizeof narrowed);
  EXPECT_EQ(std::vector<int16_t>(narrowed, narrowed + 3), (std::vector<int16_t>{10, -11, 32767}));

  // This class writes int32 from int16, so its output needs twice the input's bytes. Without own
  // rows the caller has to supply a separate, larger output row.
  LoadedLayer rescale(test_support::MakeRescaleI16Record({3, -3}), 0, 4, false);
  ASSERT_TRUE(rescale.ok);
  std::vector<int16_t> in = {-32768, 7};
  std::vector<int32_t> out(2, 0);
  void* inputs[1] = {in.data()};
  void* outputs[1] = {out.data()};
  rescale.layer->Forward(inputs, outputs, 1);
  EXPECT_EQ(outputs[0], out.data());
  EXPECT_EQ(out, (std::vector<int32_t>{-98304, -21}));
}

// Reset zeroes the rows of types 2, 4, 8 and 11.
TEST(ElementwiseLayers, ResetZeroesTheRowsOfTheNarrowAndIntegerClasses) {
  for (const LayerRecordBuilder& record : EveryType(5)) {
    LoadedLayer l(record);
    const int32_t type = l.layer->typeId;
    // Other types are skipped without a check, so this test says nothing about what Reset does to
    // their rows.
    if (type != 2 && type != 4 && type != 8 && type != 11) continue;
    SCOPED_TRACE(type);
    std::vector<int32_t> in(16, 77777);
    void* rows[1] = {in.data()};
    l.layer->Forward(rows, rows, 1);
    l.layer->Reset();
    // After Forward, rows[0] points at the layer's own row, so the effect of Reset can be seen
    // through the same pointer without another run.
    const uint8_t* row = static_cast<const uint8_t*>(rows[0]);
    for (size_t b = 0; b < 5 * size_t(ElementBytes(GetLayerOutputElementSize(type))); ++b) {
      ASSERT_EQ(row[b], 0);
    }
  }
}

TEST(ElementwiseLayers, EachClassStatesTheElementTypeItReads) {
  const std::vector<std::pair<int32_t, int32_t>> reads = {
      {2, kElementI16},   {3, kElementF32},   {4, kElementI32},   {8, kElementI16},
      {9, kElementF32},   {11, kElementI32},  {31, kElementI32},  {32, kElementF32},
      {40, kElementI32},  {42, kElementF32},  {600, kElementF32}, {601, kElementI16},
      {700, kElementF32}, {711, kElementI16}};
  for (const auto& [type, code] : reads) {
    // The layers come straight from the factory with no Load, so the element code must depend on
    // the class alone and not on a record.
    std::unique_ptr<Layer> layer(NewLayerOfType(type));
    ASSERT_NE(layer, nullptr) << type;
    EXPECT_EQ(layer->InputElementCode(), code) << type;
  }
}

// ---- Save ----------------------------------------------------------------------------------

TEST(ElementwiseLayers, SaveWritesTheBuiltBytesAndReloads) {
  // 0 gives records with empty vectors, 1 the smallest real ones, and 19 a size that is not a
  // multiple of 16, so row padding leaking into the saved blocks would show.
  for (int32_t n : {0, 1, 19}) {
    for (const LayerRecordBuilder& record : EveryType(n)) {
      // The two activation types refuse an outputSize below 1, so they have no record of size 0 to
      // save.
      if (n == 0 && (ReadRecordI32(record.Bytes().data(), 0) == 40 ||
                     ReadRecordI32(record.Bytes().data(), 0) == 42)) {
        continue;  // at least one value
      }
      LoadedLayer l(record);
      ASSERT_TRUE(l.ok);
      SCOPED_TRACE(l.layer->typeId);
      EXPECT_EQ(l.layer->GetRecordSize(), record.RecordSize());
      const auto saved = SaveLayer(*l.layer);
      ASSERT_TRUE(saved.has_value());
      EXPECT_EQ(*saved, record.Bytes());

      // The saved record loads, computes the same and saves the same bytes.
      ExactBlob copy(*saved);
      std::unique_ptr<Layer> reloaded(NewLayerOfType(l.layer->typeId));
      ASSERT_TRUE(reloaded->Load(copy.data(), 4, true));
      // One value more than n keeps the input non-empty for n = 0, where the run then gives zero
      // output bytes.
      std::vector<int32_t> in(static_cast<size_t>(n) + 1, 0x00400020);
      EXPECT_EQ(RunBytes(*reloaded, in), RunBytes(*l.layer, in));
      EXPECT_EQ(SaveLayer(*reloaded), saved);
    }
  }
}

// Offsets of -1 come back as zero blocks at their place; a record with extra
// bytes after its blocks, or words the class does not read, saves without them.
TEST(ElementwiseLayers, SaveWritesMadeVectorsAsZeroBlocks) {
  struct Case {
    LayerRecordBuilder given, expected;
  };
  // Saving writes a normalized record, so given and expected differ in bytes but describe the same
  // layer. For the two-vector types one missing offset is enough to make both vectors zero, while
  // the shift of 2 is kept.
  const std::vector<Case> cases = {
      {LayerRecordBuilder(2).Sizes(3, 3).AbsentBlock(24),
       test_support::MakeAddShiftI16Record({0, 0, 0})},
      {LayerRecordBuilder(9).Sizes(2, 2).AbsentBlock(24),
       test_support::MakeRescaleFloatRecord({0.0f, 0.0f})},
      {test_support::MakeBatchNormI16Record({5, 6}, {7, 8}, 2).SetI32(28, -1),
       test_support::MakeBatchNormI16Record({0, 0}, {0, 0}, 2)},
      {test_support::MakeBatchNormFloatRecord({5.0f}, {6.0f}).SetI32(24, -1),
       test_support::MakeBatchNormFloatRecord({0.0f}, {0.0f})},
      {test_support::MakeAddShiftI32Record({9, 10}).Padding(12),
       test_support::MakeAddShiftI32Record({9, 10})},
      // Words the class does not read come back as zeros.
      {test_support::MakeShiftI16Record(2, 3).Word(40, 0x55).Word(60, -1),
       test_support::MakeShiftI16Record(2, 3)},
      // Blocks in the other order inside the record come back in header order.
      {LayerRecordBuilder(601).Sizes(1, 1).Block(28, std::vector<int16_t>{-2, 0})
           .Block(24, std::vector<int32_t>{70000}).Word(32, 1u),
       test_support::MakeBatchNormI16Record({70000}, {-2}, 1)},
  };
  for (const Case& c : cases) {
    LoadedLayer l(c.given);
    ASSERT_TRUE(l.ok);
    SCOPED_TRACE(l.layer->typeId);
    // The whole record is compared byte for byte, including its size field and block offsets, so
    // leftovers of the given layout would be found.
    EXPECT_EQ(SaveLayer(*l.layer), c.expected.Bytes());
  }
}

TEST(ElementwiseLayers, SaveFailsOnAShortOrMissingStream) {
  for (const LayerRecordBuilder& record : EveryType(4)) {
    LoadedLayer l(record);
    SCOPED_TRACE(l.layer->typeId);
    // A default-constructed writer has no stream behind it; Save has to report failure for it.
    LayerRecordWriter none;
    EXPECT_FALSE(l.layer->Save(none));
    // The stream ends before the first byte, one byte short of the 64-byte fixed part, right after
    // it, and 5 bytes into the blocks, so failures are met at different stages of writing.
    for (size_t capacity : {size_t{0}, size_t{63}, size_t{64}, size_t{64 + 5}}) {
      // A record without blocks is 64 bytes long and fits the larger capacities, where Save would
      // rightly succeed.
      if (capacity >= record.RecordSize()) continue;
      test_support::MemoryRecordWriter shortWriter(capacity);
      EXPECT_FALSE(l.layer->Save(shortWriter.writer())) << capacity;
    }
  }
}

// ---- Refusals ------------------------------------------------------------------------------

class ElementwiseRefusals : public ::testing::Test {
 protected:
  // The trace provider must be registered before a layer logs, or the capture would have no line
  // to compare.
  void SetUp() override { test_support::EnsureSdkTraceProviderRegistered(); }
  TraceCapture capture_;
};

struct Refusal {
  // Shown as the scope of a failure. The inputSize cases share one name, so there the type in the
  // expected line tells them apart.
  const char* name;
  LayerRecordBuilder record;
  // "[Function] message" of the one ERR line.
  std::string line;
  int32_t classType = 0;  // the class to load into; 0: the record's type
  // The defaults are the same as LoadedLayer's, so a case names these fields just when it departs
  // from them.
  int32_t maxFrames = 4;
  bool ownOutputs = true;
};

std::vector<Refusal> Refusals() {
  // Four int16 values make a block of 8 bytes behind the 64-byte fixed part, a record of 72 bytes.
  // A size field of 71 is therefore exactly one byte too small.
  const std::vector<int16_t> four16(4, 1);
  // The limits are worked out in bytes. 2^20 int32 outputs need 4 MiB per row, so 4 frames plus a
  // made vector of 4 MiB give 20971520. 2^21 + 1 int16 outputs are padded to 2^21 + 16, so 4 rows
  // take 16777344, just over 16 MiB. The 4 GiB case turns own rows off, since the row limit would
  // otherwise refuse it first. For pooling, 4096 outputs x window 4097 = 16781312, above 2^24 =
  // 16777216.
  std::vector<Refusal> r = {
      {"wrong type id", test_support::MakeAddShiftI16Record(four16),
       "[AddShiftLayerFloatImpl::Load] type 3: type id = 2, not this class's", 3},
      {"wrong type id into 601", test_support::MakeReNormI16Record(2, 1.0f, 0, 0),
       "[BatchNormI16Impl::Load] type 601: type id = 711, not this class's", 601},
      {"offset below -1", test_support::MakeAddShiftI16Record(four16).SetI32(24, -2),
       "[AddShiftLayerI16Impl::Load] type 2: block offset at 24 = -2, below -1"},
      {"block past the size field", test_support::MakeAddShiftI16Record(four16).SizeField(71),
       "[AddShiftLayerI16Impl::Load] type 2: block offset at 24 = 0, block of 8 bytes ends past "
       "the record size 71"},
      {"offset near 2^31", test_support::MakeRescaleI16Record(four16).SetI32(24, INT32_MAX),
       "[RescaleLayerI16Impl::Load] type 8: block offset at 24 = 2147483647, block of 8 bytes "
       "ends past the record size 72"},
      {"second vector past the size field",
       test_support::MakeBatchNormI16Record({1, 2}, {3, 4}, 0).SetI32(28, 10),
       "[BatchNormI16Impl::Load] type 601: block offset at 28 = 10, block of 4 bytes ends past "
       "the record size 76"},
      {"rows past 16 MiB", LayerRecordBuilder(4).Sizes(1 << 20, 1 << 20).AbsentBlock(24),
       "[AddShiftLayerI32Impl::Load] type 4: outputSize = 1048576, needs 20971520 bytes of rows "
       "and data, more than 16777216"},
      {"rows past 16 MiB by one", test_support::MakeShiftI16Record((1 << 21) + 1, 0),
       "[ShiftLayerI16Impl::Load] type 11: outputSize = 2097153, needs 16777344 bytes of rows "
       "and data, more than 16777216"},
      // Two in-place vectors that each fit a 4 GiB record but not together.
      {"vectors past a size field",
       LayerRecordBuilder(600).Sizes((1 << 30) - 32, (1 << 30) - 32).Word(24, 0).Word(28, 0)
           .SizeField(0xFFFFFFFFu),
       "[BatchNormFloatImpl::Load] type 600: outputSize = 1073741792, gives a record of "
       "8589934400 bytes, more than a size field holds", 0, 4, false},
      {"maxFrames 0", test_support::MakeShiftI16Record(4, 0),
       "[ShiftLayerI16Impl::Load] type 11: maxFrames = 0, below 1", 0, 0},
      {"shift 32", test_support::MakeShiftI16Record(4, 32),
       "[ShiftLayerI16Impl::Load] type 11: shift = 32, outside 0..31"},
      {"shift 2^32 - 1", test_support::MakeBatchNormI16Record({1}, {1}, 0xFFFFFFFFu),
       "[BatchNormI16Impl::Load] type 601: shift = 4294967295, outside 0..31"},
      {"kind 3", test_support::MakeActivationI16Record(4, 3, 16, 8),
       "[ActivationFunctionLayerI16Impl::Load] type 40: kind = 3, outside 0..2"},
      {"kind -1", test_support::MakeActivationFloatRecord(4, -1),
       "[ActivationFunctionLayerFloatImpl::Load] type 42: kind = -1, outside 0..2"},
      {"size 0 activation", test_support::MakeActivationFloatRecord(0, 0),
       "[ActivationFunctionLayerFloatImpl::Load] type 42: outputSize = 0, below 1"},
      {"size 0 activation I16", test_support::MakeActivationI16Record(0, 2, 8, 8),
       "[ActivationFunctionLayerI16Impl::Load] type 40: outputSize = 0, below 1"},
      {"negative size", test_support::MakeShiftI16Record(-4, 0),
       "[ShiftLayerI16Impl::Load] type 11: outputSize = -4, below 0"},
      {"ReLU shift below 0", test_support::MakeActivationI16Record(4, 2, 7, 8),
       "[ActivationFunctionLayerI16Impl::Load] type 40: inputFractionBits = 7, less "
       "outputFractionBits 8 gives a shift of -1, outside 0..31"},
      {"ReLU shift 32", test_support::MakeActivationI16Record(4, 2, 40, 8),
       "[ActivationFunctionLayerI16Impl::Load] type 40: inputFractionBits = 40, less "
       "outputFractionBits 8 gives a shift of 32, outside 0..31"},
      {"ReLU shift in 64 bits", test_support::MakeActivationI16Record(4, 2, INT32_MAX, INT32_MIN),
       "[ActivationFunctionLayerI16Impl::Load] type 40: inputFractionBits = 2147483647, less "
       "outputFractionBits -2147483648 gives a shift of 4294967295, outside 0..31"},
      {"sigmoid inFrac 48", test_support::MakeActivationI16Record(4, 0, 48, 8),
       "[ActivationFunctionLayerI16Impl::Load] type 40: inputFractionBits = 48, outside 0..47"},
      {"tanh inFrac -1", test_support::MakeActivationI16Record(4, 1, -1, 8),
       "[ActivationFunctionLayerI16Impl::Load] type 40: inputFractionBits = -1, outside 0..47"},
      {"tanh outFrac 24", test_support::MakeActivationI16Record(4, 1, 16, 24),
       "[ActivationFunctionLayerI16Impl::Load] type 40: outputFractionBits = 24, outside 0..23"},
      {"pooling width 0", test_support::MakeMaxPoolingI32Record(4, 8, 1, 1, 0),
       "[MaxPoolingLayerI32Impl::Load] type 31: width = 0, below 1"},
      {"pooling step -1", test_support::MakeMaxPoolingFloatRecord(4, 8, -1, 1, 1),
       "[MaxPoolingLayerFloatImpl::Load] type 32: step = -1, negative"},
      {"pooling window -1", test_support::MakeMaxPoolingI32Record(4, 8, 1, -1, 1),
       "[MaxPoolingLayerI32Impl::Load] type 31: window = -1, negative"},
      {"pooling work above 2^24", test_support::MakeMaxPoolingI32Record(4096, 4097, 0, 4097, 1),
       "[MaxPoolingLayerI32Impl::Load] type 31: window = 4097, work per frame above 2^24"},
      {"pooling output not whole blocks", test_support::MakeMaxPoolingI32Record(5, 8, 1, 1, 2),
       "[MaxPoolingLayerI32Impl::Load] type 31: outputSize = 5, not a multiple of width 2"},
      // ((4 / 2 - 1) x 1 + 3) x 2 = 8 values are read.
      {"pooling input short", test_support::MakeMaxPoolingI32Record(4, 7, 1, 3, 2),
       "[MaxPoolingLayerI32Impl::Load] type 31: inputSize = 7, below the 8 values the blocks "
       "read"},
      {"pooling input short, window 0", test_support::MakeMaxPoolingFloatRecord(6, 14, 5, 0, 3),
       "[MaxPoolingLayerFloatImpl::Load] type 32: inputSize = 14, below the 18 values the "
       "blocks read"},
      {"pooling negative input", test_support::MakeMaxPoolingFloatRecord(0, -1, 1, 1, 1),
       "[MaxPoolingLayerFloatImpl::Load] type 32: inputSize = -1, negative"},
      {"pooling negative output", test_support::MakeMaxPoolingFloatRecord(-2, 4, 1, 1, 1),
       "[MaxPoolingLayerFloatImpl::Load] type 32: outputSize = -2, negative"},
      {"renorm inFrac 31", test_support::MakeReNormI16Record(2, 1.0f, 31, 0),
       "[ReNormI16Impl::Load] type 711: inputFractionBits = 31, outside 0..30"},
      {"renorm outFrac 31", test_support::MakeReNormI16Record(2, 1.0f, 0, 31),
       "[ReNormI16Impl::Load] type 711: outputFractionBits = 31, outside 0..30"},
      {"renorm outFrac -1", test_support::MakeReNormI16Record(2, 1.0f, 0, -1),
       "[ReNormI16Impl::Load] type 711: outputFractionBits = -1, outside 0..30"},
  };
  // inputSize one off outputSize, for every class with the equality rule.
  for (LayerRecordBuilder record : EveryType(6)) {
    const std::vector<uint8_t> bytes = record.Bytes();
    const int32_t type = ReadRecordI32(bytes.data(), 0);
    // Pooling has its own rule: its input may be larger than its output, so a difference alone is
    // no reason to refuse.
    if (type == 31 || type == 32) continue;
    // The expected text starts at the type, without the class and function, because the lines are
    // compared by their ending.
    r.push_back({"inputSize differs", record.SetI32(12, 7), "type " + std::to_string(type) +
                                                                ": inputSize = 7, differs from "
                                                                "outputSize 6"});
  }
  return r;
}

TEST_F(ElementwiseRefusals, EveryRefusalIsFalseWithOneLine) {
  for (const Refusal& r : Refusals()) {
    SCOPED_TRACE(r.name);
    // Drops lines left over from earlier cases, so that the count below belongs to this Load
    // alone.
    capture_.TakeTexts();
    LoadedLayer l(r.record, r.classType, r.maxFrames, r.ownOutputs);
    ASSERT_NE(l.layer, nullptr);
    EXPECT_FALSE(l.ok);
    const std::vector<std::string> lines = capture_.TakeTexts();
    // Exactly one line: Load has to stop at the first rule that is broken and report it once.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[ERR] [KPD ] "), std::string::npos) << lines[0];
    EXPECT_TRUE(test_support::HasLineEnding(lines, r.line + "\n")) << lines[0];
    // A refused layer runs nothing and a later good Load works.
    std::vector<int32_t> in(8, 1);
    void* rows[1] = {in.data()};
    l.layer->Forward(rows, rows, 1);
    // The pointer still leads to the caller's row, so the refused layer has not handed out a row
    // of its own.
    EXPECT_EQ(rows[0], in.data());
  }
}

// Limits that still load.
TEST_F(ElementwiseRefusals, BoundaryRecordsLoad) {
  // These sit right at the limits that the refusals cross by one step. 2^21 int16 outputs x 4
  // frames are exactly 16 MiB, the pooling record has exactly the 8 input values its blocks read,
  // and two int16 values end at 64 + 4 = 68.
  const std::vector<LayerRecordBuilder> records = {
      test_support::MakeShiftI16Record(1 << 21, 31),
      test_support::MakeBatchNormI16Record({1}, {1}, 31),
      test_support::MakeActivationI16Record(1, 2, 31, 0),
      test_support::MakeActivationI16Record(1, 0, 47, 23),
      test_support::MakeActivationI16Record(1, 1, 0, 0),
      test_support::MakeMaxPoolingI32Record(4, 8, 1, 3, 2),
      test_support::MakeMaxPoolingI32Record(0, 0, 0, 0, 1),
      test_support::MakeReNormI16Record(1, 1.0f, 30, 30),
      // A block that ends exactly at the size field.
      test_support::MakeAddShiftI16Record({1, 2}).SizeField(68),
  };
  capture_.TakeTexts();
  for (const LayerRecordBuilder& record : records) {
    LoadedLayer l(record);
    EXPECT_TRUE(l.ok) << l.layer->typeId;
  }
  // A successful Load must write no trace line at all, not just no error.
  EXPECT_TRUE(capture_.TakeTexts().empty());
}

// A second Load releases the first one's rows and made vectors.
TEST(ElementwiseLayers, ASecondLoadStartsOver) {
  // The first record has 40 outputs and no vector blocks, so the layer makes both vectors itself.
  LoadedLayer l(LayerRecordBuilder(601).Sizes(40, 40).AbsentBlock(24).AbsentBlock(28));
  ASSERT_TRUE(l.ok);
  ExactBlob second(test_support::MakeBatchNormI16Record({5, 5}, {2, 2}, 1).Bytes());
  ASSERT_TRUE(l.layer->Load(second.data(), 2, true));
  // 10 x 2 + 5 = 25 is halved to 12, and -20 + 5 = -15 gives -7.5, floored to -8. Had the zero
  // vectors of the first Load remained in use, both results would be 0.
  EXPECT_EQ(RunOne<int16_t>(*l.layer, std::vector<int16_t>{10, -10}),
            (std::vector<int16_t>{12, -8}));
}

}  // namespace
