/*
 * Checks the fixed-point primitives of the engine against results worked out independently.
 * Hand-picked tables and single expectations pin the edge cases, and loops over random operands
 * then compare most primitives with a plain 128-bit formula or a bit-by-bit scan. FxDivide has no
 * exact reference: its results are held against a long double ratio, with the error measured in
 * quotient steps. The generators take fixed seeds, so a failing operand comes back on the next
 * run. FxNormShift is checked before FxDivide, whose error bounds are computed from it.
 */
#include "engine/fixed_point.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using i128 = __int128;

// Exact power of two in 64 bits. Callers keep n at 62 or below, so the result is positive and can
// be negated.
constexpr int64_t P2(int n) { return int64_t{1} << n; }

// Limits first and narrows last: by the time of the cast v lies between lo and hi, so no bits are
// lost.
int64_t Clamp128(i128 v, int64_t lo, int64_t hi) {
  if (v > hi) return hi;
  if (v < lo) return lo;
  return static_cast<int64_t>(v);
}

// Random accumulator value of random magnitude, inside the 56-bit range.
int64_t RandomAcc56(std::mt19937_64& rng) {
  // Drawing the width before the bits gives small values as good a chance as large ones. A plain
  // 64-bit draw would hardly ever produce the few-bit values where shifts and rounding change
  // behaviour.
  const int bits = static_cast<int>(rng() % 56);  // 0..55 magnitude bits
  // Zero bits needs its own branch, because shifting a 64-bit value by 64 is undefined.
  const uint64_t magnitude = bits == 0 ? 0 : rng() >> (64 - bits);
  const int64_t v = static_cast<int64_t>(magnitude);
  // Taking -v - 1 rather than -v maps 0 .. 2^55 - 1 onto -1 .. -2^55, so the negative limit itself
  // can be drawn.
  return (rng() & 1) ? -v - 1 : v;  // -2^55 .. 2^55 - 1
}

// Random 64-bit value of random magnitude, covering INT64_MIN..INT64_MAX.
int64_t RandomAnyInt64(std::mt19937_64& rng) {
  const int bits = static_cast<int>(rng() % 64);  // 0..63 magnitude bits
  const int64_t v = bits == 0 ? 0 : static_cast<int64_t>(rng() >> (64 - bits));
  // For v = INT64_MAX this gives INT64_MIN without overflowing on the way.
  return (rng() & 1) ? -v - 1 : v;
}

// ---------------------------------------------------------------------------
// Wrapping, shifting and saturating primitives.

TEST(FixedPointPrimitives, WrappingArithmeticIsModulo2To32) {
  EXPECT_EQ(FxU32ToI32Wrap(0u), 0);
  EXPECT_EQ(FxU32ToI32Wrap(0x7FFFFFFFu), INT32_MAX);
  EXPECT_EQ(FxU32ToI32Wrap(0x80000000u), INT32_MIN);
  EXPECT_EQ(FxU32ToI32Wrap(0xFFFFFFFFu), -1);
  EXPECT_EQ(FxU64ToI64Wrap(0x8000000000000000ull), INT64_MIN);
  EXPECT_EQ(FxU64ToI64Wrap(~0ull), -1);

  EXPECT_EQ(FxAddWrap32(INT32_MAX, 1), INT32_MIN);
  EXPECT_EQ(FxAddWrap32(INT32_MIN, -1), INT32_MAX);
  EXPECT_EQ(FxSubWrap32(INT32_MIN, 1), INT32_MAX);
  // The true difference is 2^31, one more than INT32_MAX, so it wraps back to INT32_MIN. The
  // product -1 * INT32_MIN below wraps the same way.
  EXPECT_EQ(FxSubWrap32(0, INT32_MIN), INT32_MIN);
  EXPECT_EQ(FxMulWrap32(65536, 65536), 0);
  EXPECT_EQ(FxMulWrap32(-1, INT32_MIN), INT32_MIN);
  EXPECT_EQ(FxMulWrap32(-3, 7), -21);
  EXPECT_EQ(FxMul32x32To64(INT32_MIN, INT32_MIN), P2(62));
  EXPECT_EQ(FxMul32x32To64(INT32_MIN, INT32_MAX), -P2(62) + P2(31));

  std::mt19937_64 rng(11);
  for (int i = 0; i < 10000; ++i) {
    const int32_t a = static_cast<int32_t>(rng());
    const int32_t b = static_cast<int32_t>(rng());
    const int64_t sum = static_cast<int64_t>(a) + b;
    // Wraps by arithmetic instead of a cast: move the range up to start at 0, keep 32 bits, move
    // back. A sum of 2^31 becomes 2^32, masks to 0 and ends as -2^31.
    const int64_t wrapped_sum = ((sum + P2(31)) & (P2(32) - 1)) - P2(31);
    ASSERT_EQ(FxAddWrap32(a, b), wrapped_sum) << a << " + " << b;
    const i128 product = static_cast<i128>(a) * b;
    // The mask leaves the low half as 0 .. 2^32 - 1; values from 2^31 up then stand for negatives.
    // A product of -21 masks to 2^32 - 21 and comes back as -21.
    const int64_t low = static_cast<int64_t>(product & 0xFFFFFFFF);
    ASSERT_EQ(FxMulWrap32(a, b), low >= P2(31) ? low - P2(32) : low);
  }
}

TEST(FixedPointPrimitives, ShiftsFloorAndTakeCountModulo) {
  // Rounds toward minus infinity: -2.5 becomes -3, where integer division would give -2.
  EXPECT_EQ(FxShiftRightArith64(-5, 1), -3);
  EXPECT_EQ(FxShiftRightArith64(5, 1), 2);
  EXPECT_EQ(FxShiftRightArith64(-1, 63), -1);
  EXPECT_EQ(FxShiftRightArith64(INT64_MIN, 63), -1);
  EXPECT_EQ(FxShiftRightArith64(-1000, 64), -1000);  // 64 mod 64 = 0
  EXPECT_EQ(FxShiftRightArith64(-1024, 70), -16);    // 70 mod 64 = 6
  EXPECT_EQ(FxShiftRightArith32(-5, 1), -3);
  EXPECT_EQ(FxShiftRightArith32(INT32_MIN, 31), -1);
  EXPECT_EQ(FxShiftRightArith32(-7, 32), -7);
  EXPECT_EQ(FxShiftLeftWrap64(-1, 63), INT64_MIN);
  EXPECT_EQ(FxShiftLeftWrap64(-3, 2), -12);
  EXPECT_EQ(FxShiftLeftWrap64(P2(62), 2), 0);
  EXPECT_EQ(FxShiftLeftWrap64(5, 64), 5);
}

// The limits are not symmetric: -2^55 is a valid 56-bit value while +2^55 is cut to 2^55 - 1. Each
// width is therefore tested on the limit and one past it.
TEST(FixedPointPrimitives, SaturationLimits) {
  EXPECT_EQ(FxSaturate56(P2(55)), P2(55) - 1);
  EXPECT_EQ(FxSaturate56(P2(55) - 1), P2(55) - 1);
  EXPECT_EQ(FxSaturate56(-P2(55)), -P2(55));
  EXPECT_EQ(FxSaturate56(-P2(55) - 1), -P2(55));
  EXPECT_EQ(FxSaturate56(INT64_MIN), -P2(55));
  EXPECT_EQ(FxSaturate48(P2(47)), P2(47) - 1);
  EXPECT_EQ(FxSaturate48(-P2(47) - 1), -P2(47));
  EXPECT_EQ(FxSaturate48(-P2(47)), -P2(47));
  EXPECT_EQ(FxSaturateToInt32(P2(31)), INT32_MAX);
  EXPECT_EQ(FxSaturateToInt32(-P2(31) - 1), INT32_MIN);
  EXPECT_EQ(FxSaturateToInt16(32768), 32767);
  EXPECT_EQ(FxSaturateToInt16(-32769), -32768);
  EXPECT_EQ(FxSaturateToInt16(-32768), -32768);
}

TEST(FixedPointPrimitives, AddSat56MatchesWideSumForAnyOperands) {
  EXPECT_EQ(FxAddSat56(INT64_MAX, INT64_MAX), kFxMax56);
  EXPECT_EQ(FxAddSat56(INT64_MIN, INT64_MIN), kFxMin56);
  EXPECT_EQ(FxAddSat56(INT64_MAX, INT64_MIN), -1);
  EXPECT_EQ(FxAddSat56(kFxMax56, 1), kFxMax56);
  EXPECT_EQ(FxAddSat56(kFxMin56, -1), kFxMin56);
  // INT32_MIN squared is 2^62, so the sum lands exactly on kFxMax56 although the starting
  // accumulator is far outside 56 bits.
  EXPECT_EQ(FxMacSat56(kFxMax56 - P2(62), INT32_MIN, INT32_MIN), kFxMax56);
  EXPECT_EQ(FxMacSat56(0, -3, 5), -15);

  std::mt19937_64 rng(12);
  for (int i = 0; i < 20000; ++i) {
    const int64_t a = RandomAnyInt64(rng);
    const int64_t b = RandomAnyInt64(rng);
    // The sum of two 64-bit values can need 65 bits, so the reference adds in 128 and limits
    // afterwards.
    ASSERT_EQ(FxAddSat56(a, b),
              Clamp128(static_cast<i128>(a) + b, kFxMin56, kFxMax56))
        << a << " + " << b;
  }
}

TEST(FixedPointPrimitives, RoundAccToInt32) {
  struct Case {
    int64_t acc;
    int32_t expected;
  };
  // Rounds to the nearest multiple of 2^16 with halves going up: 32768 is one half and gives 1,
  // while -32768 is minus one half and gives 0.
  const Case cases[] = {
      {32767, 0},           {32768, 1},         {-32768, 0},
      {-32769, -1},         {P2(47), INT32_MAX}, {-P2(47) - P2(20), INT32_MIN},
      {INT64_MAX, INT32_MAX}, {INT64_MIN, INT32_MIN}, {FxInt32ToAcc(-7), -7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FxRoundAccToInt32(c.acc), c.expected) << c.acc;
  }
  std::mt19937_64 rng(13);
  for (int i = 0; i < 20000; ++i) {
    const int32_t v = static_cast<int32_t>(rng());
    ASSERT_EQ(FxRoundAccToInt32(FxInt32ToAcc(v)), v);
    const int64_t acc = RandomAnyInt64(rng);
    // The order matters: add the half, limit to 48 bits, then drop 16. For 2^47 the limit gives
    // 2^47 - 1, which shifts to INT32_MAX; without it the result would be 2^31 and not fit.
    const int64_t biased = Clamp128(static_cast<i128>(acc) + 32768, kFxMin48, kFxMax48);
    ASSERT_EQ(FxRoundAccToInt32(acc), static_cast<int32_t>(biased >> 16)) << acc;
  }
}

// ---------------------------------------------------------------------------
// FxShiftLeftSat

TEST(FxShiftLeftSat, GoldenValues) {
  struct Case {
    int64_t acc;
    int32_t n;
    int64_t expected;
  };
  // The sign of n selects the rule. Negative counts shift right by -n modulo 64 and floor;
  // positive counts are not reduced but saturate, except that 0 stays 0. The limits differ by
  // sign: 1 shifted by 55 is cut to 2^55 - 1, while -1 shifted by 55 is exactly -2^55 and fits.
  const Case cases[] = {
      {P2(54), 2, P2(55) - 1},
      {-P2(54), 2, -P2(55)},
      {P2(20) * 3, -70, (P2(20) * 3) >> 6},  // -70: shift right by 70 mod 64
      {-P2(20) * 3, -70, -(P2(14) * 3)},
      {-12345, 0, -12345},
      {-12345, -64, -12345},  // 64 mod 64 = 0
      {-1, -1, -1},
      {1, 54, P2(54)},
      {1, 55, P2(55) - 1},
      {-1, 55, -P2(55)},
      {-1, 54, -P2(54)},
      {3, 53, 3 * P2(53)},
      {3, 54, P2(55) - 1},  // overflows in the last, 6-bit step
      {0, 1000, 0},
      {5, INT32_MAX, kFxMax56},   // huge counts saturate without looping long
      {-5, INT32_MAX, kFxMin56},
      {-12345, INT32_MIN, -12345},  // -INT32_MIN mod 64 = 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FxShiftLeftSat(c.acc, c.n), c.expected) << c.acc << " shift " << c.n;
  }
}

TEST(FxShiftLeftSat, MatchesWideClampOfScaledValue) {
  std::mt19937_64 rng(21);
  for (int i = 0; i < 200000; ++i) {
    const int64_t acc = RandomAcc56(rng);
    const int32_t n = static_cast<int32_t>(rng() % 131) - 70;  // -70..60
    int64_t expected;
    if (n >= 0) {
      // The largest product is about 2^55 * 2^60 = 2^115, which still fits in 128 bits.
      expected = Clamp128(static_cast<i128>(acc) * (static_cast<i128>(1) << n), kFxMin56,
                          kFxMax56);
    } else {
      // floor(acc / 2^((-n) mod 64))
      const int s = (-n) % 64;
      const i128 d = static_cast<i128>(1) << s;
      i128 qt = static_cast<i128>(acc) / d;
      // C++ division truncates toward zero, so a negative value with a remainder is one too high.
      // For -5 / 2 it gives -2 and the step down makes it -3.
      if (static_cast<i128>(acc) % d != 0 && acc < 0) --qt;
      expected = static_cast<int64_t>(qt);
    }
    ASSERT_EQ(FxShiftLeftSat(acc, n), expected) << acc << " shift " << n;
  }
}

// The values on either side of the point where each count starts to
// saturate, and the limits themselves.
TEST(FxShiftLeftSat, SaturatesExactlyAtTheLimitsForEveryCount) {
  for (int32_t n = 1; n <= 60; ++n) {
    // Largest value that survives a shift by n. For n = 1 it is 2^54 - 1, which doubles to 2^55 -
    // 2, while 2^54 already saturates. From n = 55 on even 1 is too large, which leaves 0.
    const int64_t top = n < 55 ? kFxMax56 >> n : 0;
    // Shifting this by n reaches -2^55 exactly, so it fits and one less saturates. At n = 55 that
    // value is -1; for larger counts -1 saturates as well.
    const int64_t bottom = n < 55 ? -(P2(55 - n)) : -1;
    for (const int64_t acc : {top, top + 1, top - 1, bottom, bottom - 1, bottom + 1, kFxMax56,
                              kFxMin56, int64_t{1}, int64_t{-1}}) {
      const int64_t expected =
          Clamp128(static_cast<i128>(acc) * (static_cast<i128>(1) << n), kFxMin56, kFxMax56);
      ASSERT_EQ(FxShiftLeftSat(acc, n), expected) << acc << " shift " << n;
    }
  }
}

// ---------------------------------------------------------------------------
// FxRoundToInt16

TEST(FxRoundToInt16, GoldenValues) {
  struct Case {
    int64_t acc;
    int16_t expected;
  };
  // The accumulator has 32 fraction bits here and halves round up: 3 * 2^31 is 1.5 and gives 2, -3
  // * 2^31 is -1.5 and gives -1.
  const Case cases[] = {
      {P2(31), 1},          {P2(31) - 1, 0},       {-P2(31), 0},
      {-P2(31) - 1, -1},    {P2(48), 32767},       {-P2(48), -32768},
      {3 * P2(31), 2},      {-3 * P2(31), -1},     {32767 * P2(32), 32767},
      {-32768 * P2(32) - P2(31), -32768},          {INT64_MAX, 32767},
      {INT64_MIN, -32768},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FxRoundToInt16(c.acc), c.expected) << c.acc;
  }
}

TEST(FxRoundToInt16, MatchesHalfUpRoundingFormula) {
  std::mt19937_64 rng(31);
  for (int i = 0; i < 200000; ++i) {
    const int64_t acc = RandomAnyInt64(rng);
    // Adding the half in 128 bits keeps INT64_MAX from overflowing before the shift.
    const i128 shifted = (static_cast<i128>(acc) + (static_cast<i128>(1) << 31)) >> 32;
    ASSERT_EQ(FxRoundToInt16(acc), Clamp128(shifted, -32768, 32767)) << acc;
  }
}

// ---------------------------------------------------------------------------
// FxNormShift

// Literal reference: count left shifts until bit 54 differs from the sign,
// minus 8; 0 and -1 never get there.
int32_t NormShiftByScan(int64_t acc) {
  // The early return is needed for 0, which has no set bit that could end the loop.
  if (acc == 0 || acc == -1) return 47;
  const uint64_t sign = acc < 0 ? 1 : 0;
  // Unsigned, so shifting a negative input left is well defined.
  uint64_t v = static_cast<uint64_t>(acc);
  int32_t shifts = 0;
  while (((v >> 54) & 1) == sign) {
    v <<= 1;
    ++shifts;
  }
  // The 8 puts the leading bit at 46 instead of 54: 1 takes 54 shifts and gives 46, 2^46 takes 8
  // and gives 0, 2^54 takes none and gives -8.
  return shifts - 8;
}

TEST(FxNormShift, GoldenValues) {
  struct Case {
    int64_t acc;
    int32_t expected;
  };
  const Case cases[] = {
      {P2(46), 0},       {P2(47) - 1, 0}, {1, 46},          {P2(54), -8},
      {P2(55) - 1, -8},  {0, 47},         {-1, 47},         {-2, 46},
      {-P2(46), 1},      {-P2(46) - 1, 0}, {-P2(55), -8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FxNormShift(c.acc), c.expected) << c.acc;
  }
}

TEST(FxNormShift, MatchesBitScanAndNormalisesToBit46) {
  std::mt19937_64 rng(41);
  for (int i = 0; i < 200000; ++i) {
    const int64_t acc = RandomAcc56(rng);
    const int32_t shift = FxNormShift(acc);
    ASSERT_EQ(shift, NormShiftByScan(acc)) << acc;
    // Both return 47, above the limit of 46 asserted below.
    if (acc == 0 || acc == -1) continue;
    ASSERT_GE(shift, -8);
    ASSERT_LE(shift, 46);
    const int64_t normalised = FxShiftLeftSat(acc, shift);
    if (acc > 0) {
      ASSERT_GE(normalised, P2(46)) << acc;
      ASSERT_LT(normalised, P2(47)) << acc;
    } else {
      // The negative range is closed at the other end: -2^46 has shift 1 and normalises to -2^47,
      // so -2^46 itself is never a result.
      ASSERT_LT(normalised, -P2(46)) << acc;
      ASSERT_GE(normalised, -P2(47)) << acc;
    }
  }
}

// ---------------------------------------------------------------------------
// FxDivide

TEST(FxDivide, GoldenValues) {
  struct Case {
    int64_t num;
    int64_t den;
    int32_t q;
    int64_t expected;
  };
  const int64_t third = 10922 * P2(16);  // 15-bit quotient of 1/3 before scaling
  // A zero numerator gives 0 even over a zero denominator; any other numerator over zero gives the
  // saturated value 0x7FFF00000000. For 1/3 with q = 0, s is 0 + 2 + 45 - 46 = 1, so the result is
  // third shifted left once, 21844 * 2^16.
  const Case cases[] = {
      {0, 0, 0, 0},
      {0, 0, 8, 0},
      {0, 12345, 3, 0},
      {5, 0, 0, 0x7FFF00000000},
      {5, 0, -30, 0x7FFF00000000},
      {5 * P2(32), 2 * P2(32), 8, 5 * P2(39)},  // 2.5 * 2^40
      {1, 3, 0, 21844 * P2(16)},
      {300 * P2(16), 3 * P2(16), -16, 100 * P2(16)},  // mean with 16 fraction bits
      // s <= 0: right shift with the count taken modulo 64.
      {1, 3, -16, third >> 15},
      {1, 3, -64, 0},       // s = -63
      {1, 3, -65, third},   // s = -64: shift by 0
      // s > FxNormShift(r) saturates; s == FxNormShift(r) still fits.
      {1, 3, 16, third << 17},
      {1, 3, 17, 0x7FFF00000000},
      {1, 3, INT32_MAX, 0x7FFF00000000},
      // num saturated to 48 bits first.
      {INT64_MAX, 1, -32, 32766 * P2(32)},
      // Negative operands: bit fields read unsigned, so the sign is lost.
      {-1, 1, 0, 32767 * P2(17)},
      {1, -1, 0, P2(32)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FxDivide(c.num, c.den, c.q), c.expected)
        << c.num << " / " << c.den << " q " << c.q;
  }
  EXPECT_EQ(FxDivide(INT64_MAX, 1, -32), FxDivide(P2(47) - 1, 1, -32));
  // The numerator is limited to 48 bits at the negative end too, so INT64_MIN divides like -2^47.
  EXPECT_EQ(FxDivide(INT64_MIN, 7, 0), FxDivide(-P2(47), 7, 0));
}

struct DivideCheck {
  int64_t result;
  long double truth;  // num / den * 2^(32 + q)
  long double lsb;    // one quotient step in result units
};

// Requires a nonzero den and a result that did not saturate. For 1/3 with q = 0, s is 1 and one
// step is 2^17 = 131072; the result falls about 87381 short of the ratio, or 0.67 of a step.
DivideCheck CheckDivide(int64_t num, int64_t den, int32_t q) {
  const int32_t s = q + 2 + FxNormShift(den) - FxNormShift(num);
  return {FxDivide(num, den, q),
          static_cast<long double>(num) / static_cast<long double>(den) *
              std::ldexp(1.0L, 32 + q),
          std::ldexp(1.0L, 16 + s)};
}

// q kept such that no result saturates or loses bits to a right shift.
int32_t QuietQ(int64_t num, int64_t den, std::mt19937_64& rng) {
  // This base makes s in CheckDivide equal 0, and the random part raises it to at most 15. No
  // right shift happens then, and a 15-bit quotient scaled by 2^16 has a FxNormShift of at least
  // 16, so it cannot saturate either.
  const int32_t base = FxNormShift(num) - FxNormShift(den) - 2;
  return base + static_cast<int32_t>(rng() % 16);
}

TEST(FxDivide, ExactFieldsGiveTruncatedQuotient) {
  // Operands with at most 14 (num) and 15 (den) significant bits survive the
  // 16-bit fields exactly, so only the final truncation is left.
  std::mt19937_64 rng(51);
  for (int i = 0; i < 100000; ++i) {
    // Starts at 1, as does den: zero operands take the special results and have no ratio to
    // compare.
    const int64_t num = 1 + static_cast<int64_t>(rng() % (P2(14) - 1));
    const int64_t den = 1 + static_cast<int64_t>(rng() % (P2(15) - 1));
    const int32_t q = QuietQ(num, den, rng);
    const DivideCheck c = CheckDivide(num, den, q);
    // Truncation errs in one direction, so the result may equal the ratio but not exceed it, and
    // it falls short by less than one step.
    ASSERT_LE(static_cast<long double>(c.result), c.truth) << num << "/" << den << " q " << q;
    ASSERT_LT(c.truth - static_cast<long double>(c.result), c.lsb)
        << num << "/" << den << " q " << q;
  }
}

TEST(FxDivide, PositiveOperandsStayNearTrueRatio) {
  // Wide operands lose their low bits to the 16-bit fields of step 4: the
  // quotient is then within (-2, +3) steps of the true ratio.
  std::mt19937_64 rng(52);
  for (int i = 0; i < 100000; ++i) {
    // Setting the low bit rules out zero. Staying below 2^47 keeps the 48-bit limit on the
    // numerator from changing the value being compared.
    const int64_t num = static_cast<int64_t>((rng() >> (17 + rng() % 47)) | 1);  // < 2^47
    const int64_t den = static_cast<int64_t>((rng() >> (10 + rng() % 54)) | 1);  // < 2^54
    const int32_t q = QuietQ(num, den, rng);
    const DivideCheck c = CheckDivide(num, den, q);
    // Positive when the result lies below the ratio. Dividing by lsb lets one pair of bounds serve
    // operands of every size.
    const long double error = (c.truth - static_cast<long double>(c.result)) / c.lsb;
    ASSERT_GT(error, -2.0L) << num << "/" << den << " q " << q;
    ASSERT_LT(error, 3.0L) << num << "/" << den << " q " << q;
  }
}

TEST(FxDivide, AnyOperandsAreDefined) {
  // Run under the sanitizers: extreme and negative operands must not fault.
  const int64_t extremes[] = {INT64_MIN, INT64_MIN + 1, -P2(55), -P2(47) - 1, -1,
                              1,         P2(47),        P2(55) - 1, INT64_MAX};
  // Counts at both ends of the int32 range and around the modulo-64 boundary; with nine values in
  // each list the loops cover 729 combinations.
  const int32_t qs[] = {INT32_MIN, -100, -64, -1, 0, 1, 47, 100, INT32_MAX};
  for (int64_t num : extremes) {
    for (int64_t den : extremes) {
      for (int32_t q : qs) {
        const int64_t r = FxDivide(num, den, q);
        EXPECT_LE(r, kFxMax56);
        EXPECT_GE(r, 0);  // the quotient fields are unsigned
      }
    }
  }
  std::mt19937_64 rng(53);
  for (int i = 0; i < 100000; ++i) {
    // The order in which the arguments draw from rng is up to the compiler. The checks hold for
    // any operands, so they do not depend on it.
    const int64_t r = FxDivide(RandomAnyInt64(rng), RandomAnyInt64(rng),
                               static_cast<int32_t>(rng()));
    ASSERT_LE(r, kFxMax56);
    ASSERT_GE(r, 0);
  }
}

// ---------------------------------------------------------------------------
// Log2OfPowerOfTwo

TEST(Log2OfPowerOfTwo, SingleBitIndexOrMinusOne) {
  EXPECT_EQ(Log2OfPowerOfTwo(0), -1);
  // 6 is binary 110: more than one set bit gives -1, as does no bit at all.
  EXPECT_EQ(Log2OfPowerOfTwo(6), -1);
  EXPECT_EQ(Log2OfPowerOfTwo(3), -1);
  EXPECT_EQ(Log2OfPowerOfTwo(0xFFFFFFFFu), -1);
  EXPECT_EQ(Log2OfPowerOfTwo(0x80000001u), -1);
  EXPECT_EQ(Log2OfPowerOfTwo(256), 8);
  for (int i = 0; i < 32; ++i) {
    // The unsigned 1 lets i = 31 reach 0x80000000 without touching a sign bit.
    EXPECT_EQ(Log2OfPowerOfTwo(uint32_t{1} << i), i);
  }
}

}  // namespace
