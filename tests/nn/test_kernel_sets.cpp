// Every kernel set against the scalar reference, bit for bit: random data
// with the corners, lengths 0..70 and beyond, operands at odd addresses that
// end exactly at the end of their heap block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "nn/kernel_isa.h"
#include "tests/nn/kernel_test_data.h"

namespace {

using kerneltest::EdgeBuffer;
using kerneltest::Rng;

// Runs kernels twice on identical operands, once by the name that follows the active kernel set
// and once by its Scalar twin, and demands equal bits. Edge builds the operands; FrameRows adds
// four frames of input and two copies of the output rows that start alike, since the matrix
// kernels add to what the output already holds. Data is drawn in call order from a fixed seed, so
// adding or moving a draw changes what follows it in that test. The parameterised bodies run once
// per entry of the list at the end, while the choice test sets the active set itself.
class NnKernelSets : public kerneltest::ForcedKernelSetTest {};

template <typename T, typename Gen>
EdgeBuffer<T> Edge(size_t n, size_t misalign, Gen gen) {
  EdgeBuffer<T> b(n, misalign);
  for (size_t i = 0; i < n; ++i) b.Set(i, gen());
  return b;
}

// Four frames of input rows (misaligned by frame) and two copies of the
// output rows: one for the kernel under test, one for the reference.
template <typename In, typename Out>
struct FrameRows {
  template <typename InGen, typename OutGen>
  FrameRows(size_t inSize, size_t outSize, InGen inGen, OutGen outGen) {
    for (int f = 0; f < 4; ++f) {
      in.push_back(Edge<In>(inSize, f % 3, inGen));
      got.push_back(Edge<Out>(outSize, 1 + f % 2, outGen));
      want.push_back(EdgeBuffer<Out>(outSize, 0));
      // The reference row starts from the tested row's old contents: accumulating kernels need
      // equal starting values, and rows that should stay untouched then still compare equal.
      want.back().Fill(got.back().Values());
    }
    // Pointers are taken in a second loop because push_back can relocate the buffers while the
    // vectors still grow.
    for (int f = 0; f < 4; ++f) {
      inputs[f] = in[f].data();
      g[f] = got[f].data();
      w[f] = want[f].data();
    }
  }
  // Bit patterns, so that a differently rounded float cannot hide.
  bool Same(int f) const {
    // In memcmp -0.0 differs from 0.0 and equal NaN patterns match. The empty check comes first,
    // since data() of an empty row may be null and memcmp must not get a null pointer even for
    // size 0.
    const auto a = got[f].Values(), b = want[f].Values();
    return a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Out)) == 0;
  }
  std::vector<EdgeBuffer<In>> in;
  std::vector<EdgeBuffer<Out>> got, want;
  const In* inputs[4];
  Out* g[4];
  Out* w[4];
};

TEST(NnKernelSetChoice, ScalarIsAlwaysSupportedAndSetsCanBeForced) {
  EXPECT_TRUE(KernelSetSupported(KernelSet::kScalar));
  // Read before scalar is forced and put back at the end, so tests that run later in the process
  // do not stay on the scalar set.
  const KernelSet best = BestKernelSet();
  EXPECT_TRUE(UseKernelSet(KernelSet::kScalar));
  EXPECT_EQ(ActiveKernelSet(), KernelSet::kScalar);
  EXPECT_TRUE(UseKernelSet(best));
  EXPECT_EQ(ActiveKernelSet(), best);
}

TEST_P(NnKernelSets, DotProductsMatchTheReference) {
  Rng rng(31);
  std::vector<int32_t> lengths;
  for (int32_t n = 0; n <= 70; ++n) lengths.push_back(n);
  for (int32_t n : {127, 128, 129, 255, 256, 1000}) lengths.push_back(n);
  for (int32_t n : lengths) {
    for (int pattern = 0; pattern < 4; ++pattern) {
      // Pattern 1: every pair (-32768, -32768), the 0x80000000 lanes.
      // Pattern 3: -32767 and 32767 against -32768, the largest pairs of
      // activations without -32768.
      auto gen16 = [&] { return pattern == 1 ? int16_t{-32768} : rng.I16(); };
      // A pattern 3 pair sums to at most 2 * 32767 * 32768 = 2147418112, just under INT32_MAX,
      // while a pattern 1 pair is 2^31 and does not fit.
      auto genA = [&] {
        return pattern == 3 ? static_cast<int16_t>(rng.Uniform(0, 1) ? 32767 : -32767) : gen16();
      };
      const auto a = Edge<int16_t>(n, 1 + pattern % 3, genA);
      const auto b = Edge<int16_t>(n, 3 - pattern % 3,
                                   [&] { return pattern == 3 ? int16_t{-32768} : gen16(); });
      const auto w =
          Edge<int8_t>(n, pattern, [&] { return pattern == 1 ? int8_t{-128} : rng.I8(); });
      const int32_t start = rng.I32();
      int32_t got = start, want = start;
      DotProductI16(a.data(), b.data(), &got, n);
      DotProductI16Scalar(a.data(), b.data(), &want, n);
      ASSERT_EQ(got, want) << "n " << n << " pattern " << pattern;
      got = want = start;
      DotProductI16I8(a.data(), w.data(), &got, n);
      DotProductI16I8Scalar(a.data(), w.data(), &want, n);
      ASSERT_EQ(got, want) << "n " << n << " pattern " << pattern;
    }
  }
}

// More additions than one vector accumulator takes before it is flushed, on
// rows whose exact sums stay inside int32: a wrong lane value or a lost carry
// cannot hide behind saturation.
TEST_P(NnKernelSets, LongExactSumsStayExact) {
  // 25000 blocks of 24 that cancel, then one element more: i = 600000 gives i / 8 = 75000, a
  // multiple of 3, so b is -32768 there.
  const int32_t n = 24 * 25000 + 1;  // the last element adds 2^30
  std::vector<int16_t> a(n, -32768), b(n);
  for (int32_t i = 0; i < n; ++i) {
    // Per 24 elements: eight (-32768)^2 (each pair a 0x80000000 lane), eight
    // -32768 * 32767 and eight -32768 * 1: exactly zero.
    const int32_t block = (i / 8) % 3;
    // In element order the running sum climbs to 8 * 2^30 = 2^33 within a block before the other
    // sixteen elements bring it back to zero, so accumulating takes more than 32 bits although the
    // total does not.
    b[i] = block == 0 ? -32768 : (block == 1 ? 32767 : 1);
  }
  int32_t got = 5, want = 5;
  DotProductI16(a.data(), b.data(), &got, n);
  DotProductI16Scalar(a.data(), b.data(), &want, n);
  // Pins the reference itself to a hand-computed value, so an error shared by both kernels cannot
  // pass.
  EXPECT_EQ(want, 5 + (1 << 30));
  EXPECT_EQ(got, want);
  const int16_t* inputs[1] = {a.data()};
  int32_t rows[4] = {1, 2, 3, 4};
  int32_t* outputs[1] = {rows};
  std::vector<int16_t> W(4 * size_t(n));
  for (int r = 0; r < 4; ++r) std::copy(b.begin(), b.end(), W.begin() + r * size_t(n));
  MatVecI16(inputs, W.data(), outputs, n, 4, 1);
  for (int r = 0; r < 4; ++r) EXPECT_EQ(rows[r], r + 1 + (1 << 30));
}

TEST_P(NnKernelSets, MatVecI16MatchesTheReference) {
  Rng rng(32);
  for (int32_t C : {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 64, 70}) {
    for (int32_t R : {0, 1, 3, 4, 5, 8, 9}) {
      for (int32_t frames : {0, 1, 2, 4}) {
        const bool corners = (C + R) % 3 == 0;
        auto gen = [&] { return corners && rng.Uniform(0, 1) ? int16_t{-32768} : rng.I16(); };
        const auto W = Edge<int16_t>(size_t(C) * R, 1, gen);
        FrameRows<int16_t, int32_t> rows(C, R, gen, [&] { return rng.I32(); });
        MatVecI16(rows.inputs, W.data(), rows.g, C, R, frames);
        MatVecI16Scalar(rows.inputs, W.data(), rows.w, C, R, frames);
        // All four frames are compared though the call may compute fewer: a kernel that changes a
        // row past its frame count fails here.
        for (int f = 0; f < 4; ++f) {
          ASSERT_TRUE(rows.Same(f)) << C << "x" << R << " frames " << frames;
        }
      }
    }
  }
}

TEST_P(NnKernelSets, Int8AndCompressedProductsMatchTheReference) {
  Rng rng(33);
  for (int32_t columns : {0, 1, 7, 8, 9, 16, 17, 33, 70}) {
    for (int32_t R : {1, 3, 4, 5, 9}) {
      // Weight rows lie padded elements apart but the call is given columns, so the 0 to 5 extra
      // weights per row are random data that must not count.
      const int32_t padded = columns + rng.Uniform(0, 5);
      const auto weights = Edge<int8_t>(size_t(padded) * R, 3, [&] { return rng.I8(); });
      const auto in = Edge<int16_t>(padded, 1, [&] { return rng.I16(); });
      EdgeBuffer<int32_t> accGot(R, 2), accWant(R, 0);
      EdgeBuffer<int16_t> outGot(R, 1), outWant(R, 0);
      Int8MatrixBlock B;
      B.rows = R;
      B.paddedColumns = padded;
      B.multiplier = rng.Uniform(0, 3) == 0 ? 1 : rng.I32();
      B.exponent = rng.Uniform(0, 12);
      B.weights = weights.data();
      const int inFrac = rng.Uniform(0, 15), outFrac = rng.Uniform(0, 15);
      B.accumulators = accGot.data();
      MatVecI8Requantize(B, in.data(), columns, inFrac, outGot.data(), outFrac);
      B.accumulators = accWant.data();
      MatVecI8RequantizeScalar(B, in.data(), columns, inFrac, outWant.data(), outFrac);
      ASSERT_EQ(accGot.Values(), accWant.Values()) << columns << "x" << R;
      ASSERT_EQ(outGot.Values(), outWant.Values()) << columns << "x" << R;

      // Without columns there is no index to draw: the range 0 to columns - 1 would be empty.
      if (columns == 0) continue;
      const int32_t N = rng.Uniform(0, 20);
      EdgeBuffer<int16_t> indices(N, 1);
      for (int32_t e = 0; e < N; ++e) {
        // A negative index moves to row -index and applies at its column 0; the others name a
        // column of the current row. Row 0 cannot be a jump target, because -0 reads as column 0,
        // hence the range 1 to R - 1 and the need for R > 1.
        const bool jump = rng.Uniform(0, 3) == 0 && R > 1;
        indices.Set(
            e, static_cast<int16_t>(jump ? -rng.Uniform(1, R - 1) : rng.Uniform(0, columns - 1)));
      }
      const auto values = Edge<int8_t>(N, 0, [&] { return rng.I8(); });
      CompressedMatrix M;
      M.rows = R;
      M.cols = columns;
      M.correctionCount = N;
      M.dense = weights.data();
      M.indices = indices.data();
      M.values = values.data();
      FrameRows<int16_t, int32_t> rows(
          columns, R, [&] { return rng.I16(); }, [&] { return rng.I32(); });
      const int32_t frames = rng.Uniform(1, 4);
      CompressedMatVecBatch(M, rows.inputs, rows.g, frames);
      CompressedMatVecBatchScalar(M, rows.inputs, rows.w, frames);
      // Frame 3 also goes through the single-frame kernel. When frames is 4 this adds a second
      // product on top of the batch result, on both sides alike, so one comparison covers both
      // kernels.
      CompressedMatVec(M, rows.inputs[3], rows.g[3]);
      CompressedMatVecScalar(M, rows.inputs[3], rows.w[3]);
      for (int f = 0; f < 4; ++f) ASSERT_TRUE(rows.Same(f)) << columns << "x" << R;
    }
  }
}

TEST_P(NnKernelSets, LookupsMatchTheReference) {
  Rng rng(34);
  // Going up to 47 crosses inFrac 16, where scaling to Q16 turns from a left into a right shift,
  // and ends at a right shift by 31.
  for (int inFrac = 0; inFrac <= 47; ++inFrac) {
    for (int outFrac : {0, 3, 7, 8, 9, 15, 16, 23}) {
      const int32_t n = rng.Uniform(0, 70);
      const auto in = Edge<int32_t>(n, rng.Uniform(0, 3), [&] { return rng.I32(); });
      for (bool tanh : {false, true}) {
        auto kernel = tanh ? TanhLutI32ToI16 : SigmoidLutI32ToI16;
        auto reference = tanh ? TanhLutI32ToI16Scalar : SigmoidLutI32ToI16Scalar;
        EdgeBuffer<int16_t> got(n, 1), want(n, 0);
        kernel(in.data(), inFrac, got.data(), outFrac, n);
        reference(in.data(), inFrac, want.data(), outFrac, n);
        ASSERT_EQ(got.Values(), want.Values())
            << "tanh " << tanh << " " << inFrac << " " << outFrac;
        // In place: the int16 results over the int32 inputs.
        EdgeBuffer<int32_t> row(n, 2);
        row.Fill(in.Values());
        // Result i starts at byte 2i and input i at byte 4i, so this works as long as inputs are
        // read before the results that cover them are stored.
        kernel(row.data(), inFrac, reinterpret_cast<int16_t*>(row.data()), outFrac, n);
        for (int32_t i = 0; i < n; ++i) {
          int16_t v;
          std::memcpy(&v, reinterpret_cast<const unsigned char*>(row.data()) + 2 * i, 2);
          ASSERT_EQ(v, want.Get(i)) << "in place, tanh " << tanh << " " << inFrac;
        }
      }
    }
  }
}

// Every threshold, one below and one above, in both signs and at two scales:
// the boundaries of the coarse and the fine search.
TEST_P(NnKernelSets, LookupsMatchTheReferenceAtEveryThreshold) {
  std::vector<int32_t> in;
  for (const int32_t* table : {kSigmoidThresholdsQ16, kTanhThresholdsQ16}) {
    for (int j = 0; j < 256; ++j) {
      for (int32_t d = -1; d <= 1; ++d) {
        in.push_back(table[j] + d);
        in.push_back(-(table[j] + d));
        in.push_back((table[j] + d) * 16);
      }
    }
  }
  const int32_t n = static_cast<int32_t>(in.size());
  // At inFrac 16 the plain entries meet the table unscaled; at 20 inputs are shifted right by 4,
  // so (table[j] + d) * 16 comes back to table[j] + d exactly.
  for (int inFrac : {16, 20}) {
    for (bool tanh : {false, true}) {
      std::vector<int16_t> got(n), want(n);
      (tanh ? TanhLutI32ToI16 : SigmoidLutI32ToI16)(in.data(), inFrac, got.data(), 8, n);
      (tanh ? TanhLutI32ToI16Scalar : SigmoidLutI32ToI16Scalar)(in.data(), inFrac, want.data(), 8,
                                                                n);
      ASSERT_EQ(got, want) << "tanh " << tanh << " inFrac " << inFrac;
    }
  }
}

// Shift counts outside the stated ranges have no defined result, but they
// stay free of undefined behaviour and every set gives the reference's.
TEST_P(NnKernelSets, ShiftsOutsideTheirRangesStayDefined) {
  Rng rng(36);
  const auto in = Edge<int32_t>(40, 1, [&] { return rng.I32(); });
  const auto h = Edge<int16_t>(40, 1, [&] { return rng.I16(); });
  // -49, -33, 24, 32 and 48 lie one past the limits -48, -32, 23, 31 and 47 tested elsewhere;
  // INT32_MIN is there because its negation does not fit in int32.
  const int32_t wild[] = {INT32_MIN, -1000, -49, -33, -1, 24, 32, 48, 64, 1000, INT32_MAX};
  for (int32_t s : wild) {
    for (bool tanh : {false, true}) {
      auto kernel = tanh ? TanhLutI32ToI16 : SigmoidLutI32ToI16;
      auto reference = tanh ? TanhLutI32ToI16Scalar : SigmoidLutI32ToI16Scalar;
      std::vector<int16_t> got(40), want(40);
      kernel(in.data(), s, got.data(), 8, 40);
      reference(in.data(), s, want.data(), 8, 40);
      EXPECT_EQ(got, want) << s;
      kernel(in.data(), 16, got.data(), s, 40);
      reference(in.data(), 16, want.data(), s, 40);
      EXPECT_EQ(got, want) << s;
    }
    std::vector<int16_t> o16(40);
    std::vector<int32_t> o32(40), acc(40, 0);
    RequantizeI32ToI16(in.data(), 3, s, o16.data(), 40);
    RequantizeI32(in.data(), 3, s, o32.data(), 40);
    ClampShiftI32ToI16(in.data(), o16.data(), INT32_MIN, INT32_MAX, s, 40);
    ShiftRightI32(in.data(), o32.data(), s, 40);
    SaturatingShiftLeftI32(in.data(), o32.data(), s, 40);
    AccumulateShiftedI16(h.data(), s, acc.data(), 40);
    Int8MatrixBlock B;
    const int8_t weights[4] = {1, -2, 3, -4};
    // Left uninitialised because the call below stores the dot product here instead of adding to
    // it.
    int32_t accumulators[1];
    B.rows = 1;
    B.paddedColumns = 4;
    B.multiplier = 5;
    B.exponent = s;
    B.accumulators = accumulators;
    B.weights = weights;
    MatVecI8Requantize(B, h.data(), 4, s, o16.data(), s);
  }
}

// Rounding of a float sum depends on the order of its additions, so bit equality means a kernel
// may not regroup the terms of a row differently from the reference.
TEST_P(NnKernelSets, MatVecF32MatchesTheReference) {
  Rng rng(35);
  for (int32_t C : {0, 1, 3, 4, 5, 8, 9, 17, 33, 70}) {
    for (int32_t R : {0, 1, 3, 4, 5, 8, 9, 13, 17}) {
      for (int32_t frames : {0, 1, 2, 4}) {
        const auto W = Edge<float>(size_t(C) * R, 1, [&] { return rng.F32(); });
        FrameRows<float, float> rows(
            C, R, [&] { return rng.F32(); }, [&] { return rng.F32(); });
        MatVecF32(rows.inputs, W.data(), rows.g, C, R, frames);
        MatVecF32Scalar(rows.inputs, W.data(), rows.w, C, R, frames);
        for (int f = 0; f < 4; ++f) {
          ASSERT_TRUE(rows.Same(f)) << C << "x" << R << " frames " << frames;
        }
      }
    }
  }
}

// The TEST_P bodies run only through this instantiation, so a set missing from KWS_ALL_KERNEL_SETS
// goes untested here.
INSTANTIATE_TEST_SUITE_P(AllSets, NnKernelSets, KWS_ALL_KERNEL_SETS,
                         kerneltest::KernelSetParamName);

}  // namespace
