// The kernels against an independent 64-bit reference and the documented
// edge cases (run under the active kernel set).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "nn/kernels.h"
#include "tests/nn/kernel_test_data.h"

namespace {

using kerneltest::Rng;

// ---- Independent reference (64-bit arithmetic, written from the rules) -------

int64_t Wrap32(int64_t v) {
  // Masking gives the value modulo 2^32, for negative v too; the upper half then moves down by
  // 2^32. So 2^31 becomes -2^31, and -1 comes back as -1.
  v &= 0xFFFFFFFFll;
  return v >= 0x80000000ll ? v - 0x100000000ll : v;
}
int64_t Wrap16(int64_t v) {
  v &= 0xFFFFll;
  return v >= 0x8000ll ? v - 0x10000ll : v;
}
int64_t Clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
// Integer division truncates toward zero, so the negative branch rounds the magnitude up: v = -5,
// s = 1 gives -((5 + 1) / 2) = -3. Needs s from 0 to 62.
int64_t Floor2(int64_t v, int s) {  // floor(v / 2^s)
  const int64_t d = int64_t{1} << s;
  return v >= 0 ? v / d : -((-v + d - 1) / d);
}

// Sums exactly in 64 bits, clamps once to int32, then lets the addition to out wrap. Clamping per
// term or after the addition would give other results.
int32_t RefDotI16(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int32_t out) {
  int64_t s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += int64_t{a[i]} * b[i];
  return static_cast<int32_t>(Wrap32(out + Clamp64(s, INT32_MIN, INT32_MAX)));
}

// Unlike RefDotI16 nothing saturates. Wrapping is arithmetic modulo 2^32, so per term or once at
// the end gives the same result, which leaves a kernel free to sum in any order.
int32_t RefDotI16I8(const std::vector<int16_t>& a, const int8_t* w, size_t n, int32_t out) {
  int64_t s = out;
  for (size_t i = 0; i < n; ++i) s = Wrap32(s + int64_t{a[i]} * w[i]);
  return static_cast<int32_t>(s);
}

// Width is 15 for int16 results and 31 for int32. The clamp comes before the shift and keeps what
// still fits after it: x = 5000, s = 4, width 15 leaves 11 bits, so the result is 2047 * 16 =
// 32752, not 32767. s must not exceed width, or bits turns negative.
int64_t RefRequantize(int32_t x, int32_t multiplier, int s, int width) {
  if (multiplier == 0) return 0;
  const int bits = width - s;
  // bits <= 63; the bounds of `bits` bits as 128-bit-safe 64-bit values.
  const int64_t hi = bits >= 63 ? INT64_MAX : (int64_t{1} << bits) - 1;
  const int64_t lo = bits >= 63 ? INT64_MIN : -(int64_t{1} << bits);
  int64_t v = multiplier == 1 ? x : int64_t{x} * multiplier;
  v = Clamp64(v, lo, hi);
  if (s > 0) v = v * (int64_t{1} << s);
  if (s < 0) v = Floor2(v, -s);
  return width == 15 ? Wrap16(v) : Wrap32(v);
}

// Count of entries at or below the input scaled to Q16 and saturated to int32.
int32_t RefLookupK(const int32_t* table, int64_t x, int inFrac) {
  // x is 64 bits wide because RefTanh passes magnitudes up to 2^31. At inFrac 12 an input of 63
  // scales to 1008 and 64 to 1024; at inFrac 0 the product can reach 2^47, so the clamp to int32
  // has to follow the scaling.
  int64_t q = inFrac >= 16 ? Floor2(x, inFrac - 16) : x * (int64_t{1} << (16 - inFrac));
  q = Clamp64(q, INT32_MIN, INT32_MAX);
  int32_t k = 0;
  for (int i = 0; i < 256; ++i) k += table[i] <= q ? 1 : 0;
  return k;
}
// k counts in units of 1/256, so outFrac 8 returns it unchanged. Above 8 it saturates: 256 at
// outFrac 15 would be 32768 and becomes 32767. Below 8 it is floored: at outFrac 7, 1 gives 0 but
// -1 gives -1.
int16_t RefScaleK(int32_t k, int outFrac) {
  if (outFrac >= 8)
    return static_cast<int16_t>(Clamp64(int64_t{k} * (int64_t{1} << (outFrac - 8)), -32768, 32767));
  return static_cast<int16_t>(Floor2(k, 8 - outFrac));
}
int16_t RefSigmoid(int32_t x, int inFrac, int outFrac) {
  return RefScaleK(RefLookupK(kSigmoidThresholdsQ16, x, inFrac), outFrac);
}
// The table is searched by magnitude and the sign put back before scaling, so flooring acts on the
// signed count. The magnitude is taken in 64 bits because that of INT32_MIN does not fit in int32.
int16_t RefTanh(int32_t x, int inFrac, int outFrac) {
  const int32_t k = RefLookupK(kTanhThresholdsQ16, std::llabs(int64_t{x}), inFrac);
  return RefScaleK(x > 0 ? k : -k, outFrac);
}

// ---- Integer products ----------------------------------------------------------

TEST(NnKernels, DotProductI16SaturatesTheExactSumThenWrapsTheAdd) {
  const std::vector<int16_t> a(3, -32768);
  int32_t out = 0;
  DotProductI16(a.data(), a.data(), &out, 3);
  EXPECT_EQ(out, INT32_MAX);  // 3 * 2^30 clamps
  out = 1;
  DotProductI16(a.data(), a.data(), &out, 3);
  EXPECT_EQ(out, INT32_MIN);  // the addition wraps
  out = 7;
  DotProductI16(a.data(), a.data(), &out, 0);
  EXPECT_EQ(out, 7);
  // Large partial sums that cancel: exact in 64 bits, no intermediate clamp.
  std::vector<int16_t> x = {-32768, -32768, -32768, -32768, 32767, 32767, 32767, 32767};
  // The first four products add up to 4 * 2^30 = 2^32, outside int32; the last four take off 4 *
  // 32767 * 32768 and leave 131072. A clamp on the way would lose this.
  std::vector<int16_t> y = {-32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768};
  out = 0;
  DotProductI16(x.data(), y.data(), &out, 8);
  EXPECT_EQ(out, RefDotI16(x, y, 0));
  EXPECT_EQ(out, 4 * 32768);
}

TEST(NnKernels, DotProductI16I8WrapsInsteadOfSaturating) {
  const int32_t n = 1 << 16;
  const std::vector<int16_t> a(n, 32767);
  const std::vector<int8_t> w(n, 127);
  int32_t out = 0;
  DotProductI16I8(a.data(), w.data(), &out, n);
  // The exact sum is 65536 * 4161409 = 272722100224; modulo 2^32 that leaves 32641 * 65536 =
  // 2139160576.
  EXPECT_EQ(out, static_cast<int32_t>(Wrap32(int64_t{n} * 32767 * 127)));
  EXPECT_EQ(out, RefDotI16I8(a, w.data(), n, 0));
}

TEST(NnKernels, IntegerProductsMatchTheReference) {
  Rng rng(11);
  for (int32_t n = 0; n <= 70; ++n) {
    const auto a = kerneltest::RandomVector<int16_t>(n, [&] { return rng.I16(); });
    const auto b = kerneltest::RandomVector<int16_t>(n, [&] { return rng.I16(); });
    const auto w = kerneltest::RandomVector<int8_t>(n, [&] { return rng.I8(); });
    const int32_t start = rng.I32();
    int32_t out = start;
    DotProductI16(a.data(), b.data(), &out, n);
    EXPECT_EQ(out, RefDotI16(a, b, start)) << n;
    out = start;
    DotProductI16I8(a.data(), w.data(), &out, n);
    EXPECT_EQ(out, RefDotI16I8(a, w.data(), n, start)) << n;

    std::vector<int32_t> acc(n), prod(n);
    for (auto& v : acc) v = rng.I32();
    const std::vector<int32_t> before = acc;
    MulAccI16(a.data(), b.data(), acc.data(), n);
    MulI16(a.data(), b.data(), prod.data(), n);
    for (int32_t i = 0; i < n; ++i) {
      EXPECT_EQ(acc[i], Wrap32(int64_t{before[i]} + int64_t{a[i]} * b[i]));
      // No wrap is needed here: the largest product, (-32768)^2 = 2^30, fits in int32.
      EXPECT_EQ(prod[i], int64_t{a[i]} * b[i]);
    }
  }
}

TEST(NnKernels, MatVecI16AccumulatesEveryFrameAndOnlyFrameZeroBelowTwo) {
  Rng rng(12);
  const int32_t C = 37, R = 9;
  const auto W = kerneltest::RandomVector<int16_t>(C * R, [&] { return rng.I16(); });
  std::vector<std::vector<int16_t>> in(4);
  std::vector<std::vector<int32_t>> out(4), bias(4);
  for (int f = 0; f < 4; ++f) {
    in[f] = kerneltest::RandomVector<int16_t>(C, [&] { return rng.I16(); });
    bias[f] = kerneltest::RandomVector<int32_t>(R, [&] { return rng.I32(); });
  }
  for (int32_t frames : {0, 1, 3, 4}) {
    const int16_t* inputs[4];
    int32_t* outputs[4];
    for (int f = 0; f < 4; ++f) {
      out[f] = bias[f];
      inputs[f] = in[f].data();
      outputs[f] = out[f].data();
    }
    MatVecI16(inputs, W.data(), outputs, C, R, frames);
    // Frame counts 0 and 1 both compute frame 0; the rows of later frames must keep their bias
    // unchanged.
    const int computed = frames < 2 ? 1 : frames;
    for (int f = 0; f < 4; ++f) {
      for (int32_t r = 0; r < R; ++r) {
        const std::vector<int16_t> row(W.begin() + r * C, W.begin() + (r + 1) * C);
        const int32_t expected = f < computed ? RefDotI16(in[f], row, bias[f][r]) : bias[f][r];
        EXPECT_EQ(out[f][r], expected) << frames << " " << f << " " << r;
      }
    }
  }
}

// ---- Lookups ---------------------------------------------------------------------

struct LookupCase {
  int32_t in;
  int inFrac, outFrac;
  int16_t expected;
};

// The cases pin both edges of a count: -512 to 1023 at inFrac 16 give 128, or 0.5, and 408707 is
// the first input to give 256, or 1.0. (1 << 27) + 1 at inFrac 12 scales to 2^31 + 16 and has to
// clamp, since a wrapped value would be negative and give 0. At inFrac 47 the shift leaves 0 or
// -1, both within the span of 128.
TEST(NnKernels, SigmoidLookupCases) {
  const LookupCase cases[] = {
      {0, 16, 8, 128},
      {-512, 16, 8, 128},
      {-513, 16, 8, 127},
      {1023, 16, 8, 128},
      {1024, 16, 8, 129},
      {408706, 16, 8, 255},
      {408707, 16, 8, 256},
      {-408707, 16, 8, 0},
      {-408706, 16, 8, 1},
      {1024 << 4, 20, 8, 129},
      {(1024 << 4) - 1, 20, 8, 128},  // shifted right by 4 first
      {64, 12, 8, 129},
      {63, 12, 8, 128},  // multiplied by 16
      // Saturating scale: beyond +-2^27 at inFrac 12 gives the table's ends.
      {(1 << 27) + 1, 12, 8, 256},
      {INT32_MAX, 12, 8, 256},
      {-(1 << 27) - 1, 12, 8, 0},
      {INT32_MIN, 12, 8, 0},
      {INT32_MIN, 0, 8, 0},
      {INT32_MAX, 0, 8, 256},
      // Output scaling saturates: 1.0 stays positive at outFrac 15.
      {408707, 16, 15, 32767},
      {408706, 16, 15, 32640},
      {-408706, 16, 4, 0},
      {408707, 16, 23, 32767},
      {408707, 16, 0, 1},
      {0, 16, 7, 64},
      {INT32_MAX, 47, 8, 128},
      {INT32_MIN, 47, 8, 128},
  };
  for (const auto& c : cases) {
    int16_t out = 0;
    SigmoidLutI32ToI16(&c.in, c.inFrac, &out, c.outFrac, 1);
    EXPECT_EQ(out, c.expected) << c.in << " inFrac " << c.inFrac << " outFrac " << c.outFrac;
    // The literals check the reference as well as the kernel, so the random test further down can
    // lean on RefSigmoid.
    EXPECT_EQ(out, RefSigmoid(c.in, c.inFrac, c.outFrac));
  }
}

// Magnitudes below 256 in Q16 give 0. INT32_MIN at inFrac 47 has magnitude 2^31, which shifts down
// to 1 and so gives 0. At outFrac 7 the results are not symmetric, 256 giving 0 and -256 giving
// -1, and at outFrac 15 the positive end clamps while -32768 fits.
TEST(NnKernels, TanhLookupCases) {
  const LookupCase cases[] = {
      {0, 16, 8, 0},
      {255, 16, 8, 0},
      {256, 16, 8, 1},
      {-256, 16, 8, -1},
      {1226504, 16, 8, 256},
      {1226503, 16, 8, 255},
      {INT32_MAX, 16, 8, 256},
      {-1226504, 16, 8, -256},
      // The magnitude of -2^31 is +2^31, so it mirrors +2^31.
      {INT32_MIN, 16, 8, -256},
      {INT32_MIN, 20, 8, -256},
      {INT32_MIN, 47, 8, 0},
      {INT32_MAX, 47, 8, 0},
      {INT32_MIN, 12, 8, -256},
      {256 << 4, 20, 8, 1},
      {16, 12, 8, 1},
      {-16, 12, 8, -1},
      {1226504, 16, 15, 32767},
      {-1226504, 16, 15, -32768},
      {-256, 16, 7, -1},
      {256, 16, 7, 0},
  };
  for (const auto& c : cases) {
    int16_t out = 0;
    TanhLutI32ToI16(&c.in, c.inFrac, &out, c.outFrac, 1);
    EXPECT_EQ(out, c.expected) << c.in << " inFrac " << c.inFrac << " outFrac " << c.outFrac;
    EXPECT_EQ(out, RefTanh(c.in, c.inFrac, c.outFrac));
  }
}

TEST(NnKernels, LookupsMatchTheReferenceOnRandomRows) {
  Rng rng(13);
  for (int inFrac : {0, 5, 12, 15, 16, 17, 20, 31, 47}) {
    for (int outFrac : {0, 4, 8, 12, 15, 16, 23}) {
      const int32_t n = rng.Uniform(0, 70);
      const auto in = kerneltest::RandomVector<int32_t>(n, [&] { return rng.I32(); });
      std::vector<int16_t> s(n), t(n);
      SigmoidLutI32ToI16(in.data(), inFrac, s.data(), outFrac, n);
      TanhLutI32ToI16(in.data(), inFrac, t.data(), outFrac, n);
      for (int32_t i = 0; i < n; ++i) {
        ASSERT_EQ(s[i], RefSigmoid(in[i], inFrac, outFrac))
            << in[i] << " " << inFrac << " " << outFrac;
        ASSERT_EQ(t[i], RefTanh(in[i], inFrac, outFrac))
            << in[i] << " " << inFrac << " " << outFrac;
      }
    }
  }
}

// ---- Clamps, shifts, sums, requantisation ----------------------------------------

TEST(NnKernels, ClampsShiftsAndSumsMatchTheReference) {
  Rng rng(14);
  for (int trial = 0; trial < 200; ++trial) {
    const int32_t n = rng.Uniform(0, 70);
    const auto a = kerneltest::RandomVector<int32_t>(n, [&] { return rng.I32(); });
    const auto b = kerneltest::RandomVector<int32_t>(n, [&] { return rng.I32(); });
    const auto h = kerneltest::RandomVector<int16_t>(n, [&] { return rng.I16(); });
    int32_t lo = rng.I32(), hi = rng.I32();
    // Odd trials keep lo above hi if drawn so. The lower bound is tested first: with lo = 10 and
    // hi = 5, 3 becomes 10 and 12 becomes 5.
    if (trial % 2 == 0 && lo > hi) std::swap(lo, hi);
    const int s = rng.Uniform(0, 31);
    const int sa = rng.Uniform(-31, 31);
    std::vector<int32_t> clamp(n), shr(n), shl(n), sum(n), acc = b;
    std::vector<int16_t> narrow(n);
    ClampI32(a.data(), clamp.data(), lo, hi, n);
    ClampShiftI32ToI16(a.data(), narrow.data(), lo, hi, s, n);
    ShiftRightI32(a.data(), shr.data(), s, n);
    SaturatingShiftLeftI32(a.data(), shl.data(), s, n);
    AddI32(a.data(), b.data(), sum.data(), n);
    AccumulateShiftedI16(h.data(), sa, acc.data(), n);
    for (int32_t i = 0; i < n; ++i) {
      const int64_t c = a[i] < lo ? lo : (a[i] > hi ? hi : a[i]);
      EXPECT_EQ(clamp[i], c);
      // Narrowing keeps the low 16 bits instead of saturating: a clamped and shifted value of
      // 40000 comes out as -25536.
      EXPECT_EQ(narrow[i], Wrap16(Floor2(c, s)));
      EXPECT_EQ(shr[i], Floor2(a[i], s));
      // The input is limited to what survives the shift: for s = 4 the bound is 2^27, so large
      // values give (2^27 - 1) * 16 = 2147483632, not INT32_MAX. At s = 31 just -1 and 0 remain.
      const int64_t bound = int64_t{1} << (31 - s);
      EXPECT_EQ(shl[i], Clamp64(a[i], -bound, bound - 1) * (int64_t{1} << s));
      EXPECT_EQ(sum[i], Wrap32(int64_t{a[i]} + b[i]));
      // A left shift wraps, so 3 shifted by 31 becomes INT32_MIN, while a right shift floors, so
      // -1 stays -1 at any count.
      const int64_t add = sa >= 0 ? Wrap32(int64_t{h[i]} * (int64_t{1} << sa)) : Floor2(h[i], -sa);
      EXPECT_EQ(acc[i], Wrap32(b[i] + add)) << sa;
    }
  }
}

TEST(NnKernels, RequantizeCases) {
  struct Case {
    int32_t in, multiplier, s;
    int16_t expected;
  };
  // At s = 15 the clamp range is -1 to 0, so -1 gives -32768 and 1 gives 0. At s = -48 nothing is
  // clamped: INT32_MIN squared is 2^62, and 2^62 / 2^48 = 16384.
  const Case cases[] = {
      {0x12345, 1, -8, 0x123},
      {1 << 30, 1, -8, 32767},
      {5000, 1, 4, 32752},
      {-3000, 1, 4, -32768},
      {INT32_MIN, 1, -48, -1},
      {INT32_MAX, INT32_MAX, -48, 16383},
      {INT32_MIN, INT32_MIN, -48, 16384},
      {-1, 1, 15, -32768},
      {1, 1, 15, 0},
      {70000, 1, 0, 32767},
      {-70000, 3, 0, -32768},
  };
  for (const auto& c : cases) {
    int16_t out = 99;
    RequantizeI32ToI16(&c.in, c.multiplier, c.s, &out, 1);
    EXPECT_EQ(out, c.expected) << c.in << " " << c.multiplier << " " << c.s;
  }
  int32_t big = 1 << 30, wide = 0;
  RequantizeI32(&big, 3, 0, &wide, 1);
  EXPECT_EQ(wide, INT32_MAX);
  // Multiplier 0 writes exactly n zeros.
  std::vector<int16_t> zeros(5, 7);
  const std::vector<int32_t> any(5, 123);
  RequantizeI32ToI16(any.data(), 0, 3, zeros.data(), 4);
  EXPECT_EQ(zeros, (std::vector<int16_t>{0, 0, 0, 0, 7}));
  std::vector<int32_t> zeros32(3, 7);
  RequantizeI32(any.data(), 0, 0, zeros32.data(), 2);
  EXPECT_EQ(zeros32, (std::vector<int32_t>{0, 0, 7}));
}

TEST(NnKernels, RequantizeMatchesTheReference) {
  Rng rng(15);
  for (int trial = 0; trial < 300; ++trial) {
    const int32_t n = rng.Uniform(0, 40);
    const auto in = kerneltest::RandomVector<int32_t>(n, [&] { return rng.I32(); });
    const int32_t multiplier = trial % 5 == 0 ? 1 : rng.I32();
    // These ranges keep width - s between 0 and 63 for both widths: 15 + 48 and 31 + 32 are both
    // 63, where RefRequantize stops clamping.
    const int s16 = rng.Uniform(-48, 15), s32 = rng.Uniform(-32, 31);
    std::vector<int16_t> o16(n);
    std::vector<int32_t> o32(n);
    RequantizeI32ToI16(in.data(), multiplier, s16, o16.data(), n);
    RequantizeI32(in.data(), multiplier, s32, o32.data(), n);
    for (int32_t i = 0; i < n; ++i) {
      EXPECT_EQ(o16[i], RefRequantize(in[i], multiplier, s16, 15)) << multiplier << " " << s16;
      EXPECT_EQ(o32[i], RefRequantize(in[i], multiplier, s32, 31)) << multiplier << " " << s32;
    }
  }
}

// In place: element i is written after it is read, the narrowing kernels too.
TEST(NnKernels, ElementWiseKernelsWorkInPlace) {
  Rng rng(16);
  const int32_t n = 37;
  const auto a = kerneltest::RandomVector<int32_t>(n, [&] { return rng.I32(); });
  const auto b = kerneltest::RandomVector<int32_t>(n, [&] { return rng.I32(); });

  std::vector<int16_t> expected16(n);
  std::vector<int32_t> buf = a;
  RequantizeI32ToI16(a.data(), 1, 0, expected16.data(), n);
  RequantizeI32ToI16(buf.data(), 1, 0, reinterpret_cast<int16_t*>(buf.data()), n);
  // The int16 results fill the first n * 2 bytes of buf; what lies behind them is not part of the
  // result and is left out.
  EXPECT_EQ(0, std::memcmp(buf.data(), expected16.data(), n * sizeof(int16_t)));

  buf = a;
  // The bounds are the int16 limits times 8, so after the shift by 3 the values fit and narrowing
  // does not wrap.
  ClampShiftI32ToI16(a.data(), expected16.data(), -32768 * 8, 32767 * 8, 3, n);
  ClampShiftI32ToI16(buf.data(), reinterpret_cast<int16_t*>(buf.data()), -32768 * 8, 32767 * 8, 3,
                     n);
  EXPECT_EQ(0, std::memcmp(buf.data(), expected16.data(), n * sizeof(int16_t)));

  buf = a;
  SigmoidLutI32ToI16(a.data(), 16, expected16.data(), 15, n);
  SigmoidLutI32ToI16(buf.data(), 16, reinterpret_cast<int16_t*>(buf.data()), 15, n);
  EXPECT_EQ(0, std::memcmp(buf.data(), expected16.data(), n * sizeof(int16_t)));

  buf = a;
  TanhLutI32ToI16(a.data(), 20, expected16.data(), 12, n);
  TanhLutI32ToI16(buf.data(), 20, reinterpret_cast<int16_t*>(buf.data()), 12, n);
  EXPECT_EQ(0, std::memcmp(buf.data(), expected16.data(), n * sizeof(int16_t)));

  std::vector<int32_t> expected(n);
  AddI32(a.data(), b.data(), expected.data(), n);
  buf = a;
  AddI32(buf.data(), b.data(), buf.data(), n);
  EXPECT_EQ(buf, expected);
  RequantizeI32(a.data(), 7, -3, expected.data(), n);
  buf = a;
  RequantizeI32(buf.data(), 7, -3, buf.data(), n);
  EXPECT_EQ(buf, expected);
  SaturatingShiftLeftI32(a.data(), expected.data(), 5, n);
  buf = a;
  SaturatingShiftLeftI32(buf.data(), buf.data(), 5, n);
  EXPECT_EQ(buf, expected);
}

// ---- Float -----------------------------------------------------------------------

TEST(NnKernels, FloatKernelsKeepTheirOrderAndNaN) {
  // Near 1e8 neighbouring floats are 8 apart, so 1e8 + 1 rounds back to 1e8 and adding the old
  // -1e8 gives 0. Starting from the old value would give (-1e8 + 1e8) + 1 = 1.
  const float a[] = {1e8f, 1.0f}, b[] = {1.0f, 1.0f};
  float acc = -1e8f;
  DotProductF32(a, b, &acc, 2);
  EXPECT_EQ(acc, 0.0f);  // products first, old value last
  // Adding an empty sum of +0.0 would turn -0.0 into +0.0, so the sign bit proves that length 0
  // leaves the accumulator alone.
  float untouched = -0.0f;
  DotProductF32(a, b, &untouched, 0);
  EXPECT_TRUE(std::signbit(untouched));

  // Ordered comparisons with NaN are false, so a clamp built from min and max can return a bound
  // instead; here NaN has to pass through.
  const float in[] = {std::numeric_limits<float>::quiet_NaN(), -1.5f, 1e6f, 7.25f};
  float out[4];
  ClampF32(in, out, 0.0f, 65535.0f, 4);
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(out[2], 65535.0f);
  EXPECT_EQ(out[3], 7.25f);
}

TEST(NnKernels, FloatKernelsMatchDoubleWithinRounding) {
  Rng rng(17);
  for (int32_t n = 0; n <= 70; ++n) {
    const auto a = kerneltest::RandomVector<float>(n, [&] { return rng.F32(); });
    const auto b = kerneltest::RandomVector<float>(n, [&] { return rng.F32(); });
    std::vector<float> mac = b, mul(n), add(n);
    MulAccF32(a.data(), b.data(), mac.data(), n);
    MulF32(a.data(), b.data(), mul.data(), n);
    AddF32(a.data(), b.data(), add.data(), n);
    double exact = 0.0, magnitude = 0.0;
    for (int32_t i = 0; i < n; ++i) {
      // One rounding of a product and one of a sum: exactly the float ops.
      EXPECT_EQ(mul[i], static_cast<float>(double{a[i]} * b[i]));
      // The double sum may itself round, but its 53 bits are at least 2 * 24 + 2, enough for the
      // second rounding to float to give the same result as a single one.
      EXPECT_EQ(add[i], static_cast<float>(double{a[i]} + b[i]));
      // mul[i] is already rounded to float, so this asks for two roundings; a fused multiply-add,
      // which rounds once, could differ.
      EXPECT_EQ(mac[i], static_cast<float>(double{mul[i]} + b[i]));
      exact += double{a[i]} * b[i];
      // The tolerance follows the sum of magnitudes, not the result: when terms cancel, the result
      // gets small but the rounding errors do not.
      magnitude += std::fabs(double{a[i]} * b[i]);
    }
    float acc = 0.5f;
    DotProductF32(a.data(), b.data(), &acc, n);
    if (n > 0) {
      EXPECT_NEAR(acc, exact + 0.5, 1e-6 * (magnitude + 1.0) * n) << n;
    }
  }
}

TEST(NnKernels, MatVecF32EqualsRowByRowDotProducts) {
  Rng rng(18);
  const int32_t C = 29, R = 13;
  const auto W = kerneltest::RandomVector<float>(C * R, [&] { return rng.F32(); });
  std::vector<std::vector<float>> in(3), out(3), expected(3);
  const float* inputs[3];
  float* outputs[3];
  for (int f = 0; f < 3; ++f) {
    in[f] = kerneltest::RandomVector<float>(C, [&] { return rng.F32(); });
    out[f] = kerneltest::RandomVector<float>(R, [&] { return rng.F32(); });
    expected[f] = out[f];
    for (int32_t r = 0; r < R; ++r) {
      float s = 0.0f;
      // Columns are added from left to right and the old output comes last. As the comparison
      // below is exact, a kernel may work on several rows at once but not reorder the terms within
      // a row.
      for (int32_t i = 0; i < C; ++i) s = s + in[f][i] * W[r * C + i];
      expected[f][r] = s + expected[f][r];
    }
    inputs[f] = in[f].data();
    outputs[f] = out[f].data();
  }
  MatVecF32(inputs, W.data(), outputs, C, R, 3);
  for (int f = 0; f < 3; ++f) EXPECT_EQ(out[f], expected[f]);
}

// ---- Compressed and int8-block products -----------------------------------------

TEST(NnKernels, CorrectionWalkFollowsTheCurrentRow) {
  // With a zero dense part just the corrections count. Index 3 adds in[3] * 1 * 128 = 1024 to row
  // 0; index -2 moves to row 2 and adds in[0] * 2 * 128 = 1280 there. Row 1 keeps its 2.
  const int8_t dense[3 * 4] = {};
  const int16_t indices[] = {3, -2};
  const int8_t values[] = {1, 2};
  CompressedMatrix M;
  M.rows = 3;
  M.cols = 4;
  M.correctionCount = 2;
  M.dense = dense;
  M.indices = indices;
  M.values = values;
  const int16_t in[4] = {5, 6, 7, 8};
  int32_t out[3] = {1, 2, 3};
  CompressedMatVec(M, in, out);
  EXPECT_EQ(out[0], 1 + 8 * 128);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(out[2], 3 + 5 * 256);
}

// Dense product plus corrections equals the expanded matrix times the input.
TEST(NnKernels, CompressedProductsMatchTheExpandedMatrix) {
  Rng rng(19);
  const int32_t R = 7, C = 45, N = 30;
  const auto dense = kerneltest::RandomVector<int8_t>(R * C, [&] { return rng.I8(); });
  std::vector<int16_t> indices(N);
  const auto values = kerneltest::RandomVector<int8_t>(N, [&] { return rng.I8(); });
  // Wider than int8, since one correction can reach -128 * 128 = -16384 and several may hit the
  // same cell and add up.
  std::vector<int64_t> expanded(dense.begin(), dense.end());
  // The current row carries over from entry to entry, so plain indices after a jump fall in the
  // new row. Jumps may also go back to an earlier row.
  int32_t row = 0;
  for (int32_t e = 0; e < N; ++e) {
    if (rng.Uniform(0, 3) == 0) {
      row = rng.Uniform(1, R - 1);
      indices[e] = static_cast<int16_t>(-row);
      expanded[row * C] += values[e] * 128;
    } else {
      indices[e] = static_cast<int16_t>(rng.Uniform(0, C - 1));
      expanded[row * C + indices[e]] += values[e] * 128;
    }
  }
  CompressedMatrix M;
  M.rows = R;
  M.cols = C;
  M.correctionCount = N;
  M.dense = dense.data();
  M.indices = indices.data();
  M.values = values.data();
  std::vector<std::vector<int16_t>> in(4);
  std::vector<std::vector<int32_t>> out(4), start(4);
  const int16_t* inputs[4];
  int32_t* outputs[4];
  for (int f = 0; f < 4; ++f) {
    in[f] = kerneltest::RandomVector<int16_t>(C, [&] { return rng.I16(); });
    start[f] = kerneltest::RandomVector<int32_t>(R, [&] { return rng.I32(); });
  }
  auto expect = [&](int f, int32_t r) {
    int64_t s = start[f][r];
    for (int32_t c = 0; c < C; ++c) s = Wrap32(s + expanded[r * C + c] * in[f][c]);
    return static_cast<int32_t>(s);
  };
  for (int32_t frames : {0, 1, 4}) {
    for (int f = 0; f < 4; ++f) {
      out[f] = start[f];
      inputs[f] = in[f].data();
      outputs[f] = out[f].data();
    }
    CompressedMatVecBatch(M, inputs, outputs, frames);
    const int computed = frames < 2 ? 1 : frames;
    for (int f = 0; f < 4; ++f) {
      for (int32_t r = 0; r < R; ++r) {
        EXPECT_EQ(out[f][r], f < computed ? expect(f, r) : start[f][r]) << frames << " " << f;
      }
    }
  }
  // The batch left its sums in out[0], so it is reset before the single-frame kernel adds to it.
  out[0] = start[0];
  CompressedMatVec(M, in[0].data(), out[0].data());
  for (int32_t r = 0; r < R; ++r) EXPECT_EQ(out[0][r], expect(0, r));
}

TEST(NnKernels, MatVecI8RequantizeReadsOnlyTheGivenColumns) {
  Rng rng(20);
  const int32_t R = 6, columns = 19, padded = 24;
  std::vector<int8_t> weights(R * padded);
  for (auto& w : weights) w = rng.I8();  // padding holds garbage: it must not count
  const auto in = kerneltest::RandomVector<int16_t>(columns, [&] { return rng.I16(); });
  // 12345 must vanish: the kernel overwrites the accumulators with the dot products instead of
  // adding to them.
  std::vector<int32_t> acc(R, 12345);
  for (int32_t multiplier : {0, 1, 3, 1 << 20}) {
    Int8MatrixBlock B;
    B.rows = R;
    B.paddedColumns = padded;
    B.multiplier = multiplier;
    B.exponent = 7;
    B.accumulators = acc.data();
    B.weights = weights.data();
    std::vector<int16_t> out(R, 5);
    const int inFrac = 10, outFrac = 8;  // shift 8 - 7 - 10 = -9
    MatVecI8Requantize(B, in.data(), columns, inFrac, out.data(), outFrac);
    for (int32_t r = 0; r < R; ++r) {
      // Rows start padded elements apart but contribute just columns products. 19 of them stay
      // below 2^27 in size, so the dot product does not wrap here.
      const int32_t dot = RefDotI16I8(in, weights.data() + r * padded, columns, 0);
      EXPECT_EQ(acc[r], dot);
      EXPECT_EQ(out[r], RefRequantize(dot, multiplier, -9, 15)) << multiplier;
    }
  }
}

}  // namespace
