#include "engine/kpd_score.h"

#include "engine/fixed_point.h"
#include "engine/linear_model.h"

namespace {

struct Normalised {
  int64_t value;
  int32_t exponent;
};

// Brings x towards bit 46. Values outside the 56-bit range are clamped and
// count as exponent -8; values already at bit 46 or above keep their
// magnitude, and their exponent (0 or negative) still enters the arithmetic.
Normalised Normalise(int64_t x) {
  if (x > kFxMax56 || x < kFxMin56) return {FxSaturate56(x), -8};
  const int32_t e = FxNormShift(x);
  return {e >= 1 ? FxShiftLeftSat(x, e) : x, e};
}

// (x + 2^15) >> 16 with the sum clamped to 48 bits.
int64_t RoundTo32BitMantissa(int64_t x) {
  return FxShiftRightArith64(FxSaturate48(FxAddSat56(x, 1 << 15)), 16);
}

// The final rounding of both score functions: p + 2^15 clamped to 48 bits,
// shifted right by 16, which lands inside the int32 range.
int32_t RoundProduct(int64_t p) {
  return static_cast<int32_t>(RoundTo32BitMantissa(p));
}

}  // namespace

int32_t KpdScaledScoreDifference(const KpdDecoderContext* decoder, int32_t a, int32_t b) {
  if (decoder == nullptr) return 0;
  if (decoder->score_scale_mantissa == kKpdScoreScaleMantissa &&
      decoder->score_scale_exponent == kKpdScoreScaleExponent) {
    return FxSaturateToInt32(2 * (int64_t{a} - int64_t{b}));
  }
  return KpdScaledScoreDifferenceReference(decoder, a, b);
}

int32_t KpdScaledScoreDifferenceReference(const KpdDecoderContext* decoder, int32_t a,
                                          int32_t b) {
  if (decoder == nullptr) return 0;
  const Normalised x = Normalise((int64_t{a} - int64_t{b}) * 65536);
  const int64_t m = RoundTo32BitMantissa(x.value);
  const int64_t k = 15 - int64_t{decoder->score_scale_exponent} - x.exponent;
  if (k <= -56) return 0;
  const int64_t product = m * decoder->score_scale_mantissa * 2;
  return RoundProduct(FxShiftLeftSat(FxSaturate56(product), static_cast<int32_t>(k)));
}

int32_t KpdNormalizeScore(int32_t offset, int32_t scale, int32_t score) {
  if (scale == 0) return 0;
  if (score < kKpdNormalizeFloor) return score;
  const Normalised d = Normalise(int64_t{score} * 65536 - int64_t{offset} * 65536);
  const int64_t m1 = FxRoundToInt16(d.value);
  const Normalised g = Normalise(int64_t{scale} * 65536);
  const int64_t m2 = RoundTo32BitMantissa(g.value);
  const int32_t k = 7 - g.exponent - d.exponent;
  if (k <= -56) return 0;
  const int64_t p = FxShiftLeftSat(m2 * m1 * 2, k);
  if (p > kFxMax48 - (1 << 15)) return INT32_MAX;
  if (p + (1 << 15) < kFxMin48) return INT32_MIN;
  return RoundProduct(p);
}

int32_t KpdMaxScoreOverStates(const int32_t scores[], const int16_t states[], uint32_t count) {
  if (scores == nullptr || states == nullptr || count == 0) return kKpdNoScore;
  int32_t best = scores[LinearModelEntry(states, 0)];
  for (uint32_t i = 1; i < count; ++i) {
    const int32_t score = scores[LinearModelEntry(states, i)];
    if (score > best) best = score;
  }
  return best;
}
