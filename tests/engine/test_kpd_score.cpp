/*
 * Checks the decoder's integer score arithmetic: scaled differences, weighted scores,
 * normalization and the maximum over a list of states. Expected values are either worked out by
 * hand in case tables or recomputed in wider arithmetic (int64_t or double) for random inputs. The
 * scaled difference reads its scale from a decoder context, so its tests build one first; the
 * other functions get plain values. The generators have fixed seeds, so a failing input turns up
 * again on the next run.
 */
#include "engine/kpd_score.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// Zeroes the context and then resets its score scale. The factor of 2 expected of the scaled
// difference belongs to this mantissa and exponent, so changing either constant invalidates the
// expected values below.
KpdDecoderContext ScaledDecoder() {
  KpdDecoderContext decoder{};
  KpdDecoderResetScoreScale(&decoder);
  return decoder;
}

TEST(KpdScoreScaleTest, ResetGivesMantissa16384AndExponent13) {
  const KpdDecoderContext decoder = ScaledDecoder();
  EXPECT_EQ(decoder.score_scale_mantissa, kKpdScoreScaleMantissa);
  EXPECT_EQ(decoder.score_scale_exponent, kKpdScoreScaleExponent);
  EXPECT_EQ(decoder.score_scale_mantissa, 16384);
  EXPECT_EQ(decoder.score_scale_exponent, 13);
}

TEST(KpdScaledScoreDifferenceTest, Corners) {
  const KpdDecoderContext decoder = ScaledDecoder();
  struct Case {
    int32_t a, b, expected;
  };
  // The upper and lower limits are not symmetric: 2 x 2^30 is one past INT32_MAX and saturates,
  // while 2 x -2^30 is exactly INT32_MIN. The rows with opposite int32 limits show that the
  // subtraction itself must not wrap.
  const Case cases[] = {
      {0, 0, 0},
      {1, 0, 2},
      {-1, 0, -2},
      {(1 << 30) - 1, 0, INT32_MAX - 1},
      {1 << 30, 0, INT32_MAX},
      {-(1 << 30), 0, INT32_MIN},
      {INT32_MIN, INT32_MAX, INT32_MIN},
      {INT32_MAX, INT32_MIN, INT32_MAX},
      {-(1 << 28), 0, -(1 << 29)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KpdScaledScoreDifference(&decoder, c.a, c.b), c.expected) << c.a << " - " << c.b;
  }
}

// With the decoder's fixed scale the block-floating-point path is exactly
// 2 x (a - b) saturated to int32.
TEST(KpdScaledScoreDifferenceTest, EqualsTwiceTheDifferenceSaturated) {
  const KpdDecoderContext decoder = ScaledDecoder();
  std::mt19937 rng(7);
  // Odd rounds draw from the whole range, where many results saturate. Even rounds keep the
  // difference within 2^30 either way, so nearly all of them check the unsaturated value.
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  std::uniform_int_distribution<int32_t> near(-(1 << 29), 1 << 29);
  for (int i = 0; i < 20000; ++i) {
    const int32_t a = i % 2 ? any(rng) : near(rng);
    const int32_t b = i % 2 ? any(rng) : near(rng);
    // Widening a before the subtraction keeps both the difference and its double exact, so the
    // clamps below see the true value.
    int64_t expected = 2 * (int64_t{a} - b);
    if (expected > INT32_MAX) expected = INT32_MAX;
    if (expected < INT32_MIN) expected = INT32_MIN;
    ASSERT_EQ(KpdScaledScoreDifference(&decoder, a, b), expected) << a << " - " << b;
    ASSERT_EQ(KpdScaledScoreDifferenceReference(&decoder, a, b), expected) << a << " - " << b;
  }
  // The saturation edges of the difference.
  for (const int64_t d : {int64_t{1} << 30, (int64_t{1} << 30) - 1, -(int64_t{1} << 30),
                          -(int64_t{1} << 30) - 1, int64_t{INT32_MAX}, int64_t{INT32_MIN}}) {
    // Giving b the opposite sign of d pulls a towards 0 while a - b stays d. For d = INT32_MAX, b
    // is -1 and a is INT32_MAX - 1, which still fits.
    const int32_t b = d > 0 ? -1 : 1;
    const int64_t a64 = d + b;
    if (a64 < INT32_MIN || a64 > INT32_MAX) continue;
    const int32_t a = static_cast<int32_t>(a64);
    ASSERT_EQ(KpdScaledScoreDifference(&decoder, a, b),
              KpdScaledScoreDifferenceReference(&decoder, a, b))
        << a << " - " << b;
  }
}

TEST(KpdWeightedScoreTest, ShiftOfSixteenOrMoreNeedsNoClamp) {
  std::mt19937 rng(11);
  const int32_t scores[] = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX, INT32_MAX - 1};
  const int16_t weights[] = {INT16_MIN, -1, 0, 1, 204, INT16_MAX};
  for (uint32_t shift = 16; shift < 128; ++shift) {
    // Only the low six bits of the count matter here: 64 to 79 stand for 0 to 15 and are left out,
    // while 80 stands for 16. From 16 on the result always fits: the largest product, INT32_MIN x
    // INT16_MIN, is 2^46, and 2^46 >> 16 is 2^30.
    if ((shift & 63u) < 16) continue;
    const uint16_t s = static_cast<uint16_t>(shift);
    for (const int32_t score : scores) {
      for (const int16_t weight : weights) {
        ASSERT_EQ(KpdWeightedScoreShift16(score, weight, s), KpdWeightedScore(score, weight, s))
            << score << " x " << weight << " >> " << shift;
      }
    }
    for (int i = 0; i < 500; ++i) {
      const int32_t score = static_cast<int32_t>(rng());
      const int16_t weight = static_cast<int16_t>(rng());
      ASSERT_EQ(KpdWeightedScoreShift16(score, weight, s), KpdWeightedScore(score, weight, s))
          << score << " x " << weight << " >> " << shift;
    }
  }
}

TEST(KpdNormalizeScoreTest, Corners) {
  constexpr int32_t kOne = 1 << 24;
  struct Case {
    int32_t offset, scale, score, expected;
  };
  // The order of the rules shows in the INT32_MIN rows: scale 0 wins over the pass-through and
  // gives 0, but any offset with scale 7 returns the score itself. A scale of 2^24 means 1.0, so 3
  // << 22 is 0.75 and 14 becomes 10.5, rounded to 11.
  const Case cases[] = {
      // Scale 0 gives 0 whatever the score.
      {0, 0, 12345, 0},
      {0, 0, INT32_MIN, 0},
      // Scale 1.0 returns small scores.
      {0, kOne, 0, 0},
      {0, kOne, 256, 256},
      {0, kOne, -256, -256},
      {0, kOne, 32767, 32767},
      // Below -2^28 the score passes unchanged; -2^28 itself is computed.
      {0, kOne, -(1 << 28) - 1, -(1 << 28) - 1},
      {5, 7, INT32_MIN, INT32_MIN},
      {0, kOne, -(1 << 28), -(1 << 28)},
      // The difference is rounded to a 16-bit mantissa first.
      {0, kOne, 100001, 100000},
      // Offset, and halves rounded upwards.
      {10, kOne / 2, 14, 2},
      {0, 3 << 22, 14, 11},
      {0, 3 << 22, -4, -3},
      {-100, kOne, 510, 610},
      // Negative scale.
      {0, -kOne, 256, -256},
      // Saturation in both directions.
      {0, INT32_MAX, INT32_MAX, INT32_MAX},
      {0, INT32_MAX, -(1 << 28), INT32_MIN},
      {INT32_MIN, INT32_MAX, INT32_MAX, INT32_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KpdNormalizeScore(c.offset, c.scale, c.score), c.expected)
        << "offset " << c.offset << " scale " << c.scale << " score " << c.score;
  }
}

TEST(KpdNormalizeScoreTest, StaysWithinOneMantissaStepOfTheExactProduct) {
  std::mt19937 rng(11);
  // The lower bound is the last score that is still computed; anything below it would be returned
  // unchanged and miss the product.
  std::uniform_int_distribution<int32_t> score(-(1 << 28), 1 << 28);
  std::uniform_int_distribution<int32_t> scale(-(1 << 26), 1 << 26);
  std::uniform_int_distribution<int32_t> offset(-(1 << 20), 1 << 20);
  for (int i = 0; i < 20000; ++i) {
    const int32_t o = offset(rng), g = scale(rng), s = score(rng);
    if (g == 0) continue;
    // Converting s first keeps the difference from being formed in int32, and dividing by 2^24
    // undoes the fixed-point scale.
    const double exact = (double(s) - o) * g / double(1 << 24);
    if (exact > INT32_MAX || exact < INT32_MIN) continue;
    const int32_t got = KpdNormalizeScore(o, g, s);
    // Two 16-bit mantissas: a relative error near 2^-14, plus rounding.
    ASSERT_NEAR(got, exact, std::abs(exact) / 8192.0 + 1.0) << o << " " << g << " " << s;
  }
}

TEST(KpdMaxScoreOverStatesTest, SignedMaximumOverTheListedOutputs) {
  // The lists hold indexes into this array. The single INT32_MIN entry shows that the running
  // maximum must not start from 0 or another higher value.
  const int32_t scores[] = {-7, 3, INT32_MIN, 9, -1};
  const int16_t one[] = {2};
  const int16_t several[] = {0, 4, 2};
  const int16_t with_max[] = {2, 3, 1, 3};
  EXPECT_EQ(KpdMaxScoreOverStates(scores, one, 1), INT32_MIN);
  EXPECT_EQ(KpdMaxScoreOverStates(scores, several, 3), -1);
  EXPECT_EQ(KpdMaxScoreOverStates(scores, with_max, 4), 9);
  // States read from an odd address (record payloads sit anywhere).
  alignas(4) uint8_t bytes[1 + 2 * 2] = {0, 4, 0, 1, 0};
  // Read as little-endian 16-bit values from bytes + 1, the list is {4, 1}, so the maximum is
  // taken over -1 and 3.
  EXPECT_EQ(KpdMaxScoreOverStates(scores, reinterpret_cast<const int16_t*>(bytes + 1), 2), 3);
}

TEST(KpdWeightedScoreTest, ArithmeticShiftOfTheFullProduct) {
  // 2^28 x 204 does not fit in 32 bits, so this holds only if the product is formed in 64 bits
  // before the shift.
  EXPECT_EQ(KpdWeightedScore(1 << 28, 204, 28), 204);
  EXPECT_EQ(KpdWeightedScore(1, 204, 28), 0);
  EXPECT_EQ(KpdWeightedScore(-1, 204, 28), -1);  // floor, not truncation
  // INT32_MIN is -8 x 2^28, giving exactly -8 x 204. INT32_MAX is one short of 8 x 2^28, so the
  // floor drops the next result to 1631.
  EXPECT_EQ(KpdWeightedScore(INT32_MIN, 204, 28), -1632);
  EXPECT_EQ(KpdWeightedScore(INT32_MAX, 204, 28), 1631);
  EXPECT_EQ(KpdWeightedScore(-3 * 65536, 1, 16), -3);
  EXPECT_EQ(KpdWeightedScore((3 << 16) - 1, 1, 16), 2);
}

}  // namespace
