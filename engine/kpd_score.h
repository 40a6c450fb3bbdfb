// Score arithmetic of the key-phrase decoder, in block floating point on
// 64-bit values: the raw key-phrase score (a scaled chain-score
// difference), its normalisation into the threshold's unit (value x 256),
// and the maximum over a list of acoustic outputs.
#pragma once

#include <cstdint>

#include "engine/fixed_point.h"
#include "engine/kpd_decoder.h"

// No score this frame.
constexpr int32_t kKpdNoScore = INT32_MIN;  // 0x80000000
// Scores below this are passed through normalisation unchanged.
constexpr int32_t kKpdNormalizeFloor = -(1 << 28);

// score x weight >> shift in 64 bits, arithmetic: the decoder's rejection
// weighting of acoustic scores. With the decoder's weights the result lies
// well inside the int32 range.
inline int32_t KpdWeightedScore(int32_t score, int16_t weight, uint16_t shift) {
  return FxSaturateToInt32(FxShiftRightArith64(FxMul32x32To64(score, weight), shift));
}

// KpdWeightedScore for shift counts (modulo 64) of 16 or more: |score x
// weight| < 2^46, so the shifted product lies within +-2^30 and the clamp
// never acts.
inline int32_t KpdWeightedScoreShift16(int32_t score, int16_t weight, uint16_t shift) {
  return static_cast<int32_t>(FxShiftRightArith64(FxMul32x32To64(score, weight), shift));
}

// The score scale KpdDecoderResetScoreScale sets (0x200000080 in block
// floating point).
constexpr int16_t kKpdScoreScaleMantissa = 16384;
constexpr int32_t kKpdScoreScaleExponent = 13;

// (a - b) times the decoder's score scale; with the scale that
// KpdDecoderResetScoreScale sets this is 2 x (a - b) saturated to int32,
// which is what is computed then. The reference is the block-floating-point
// arithmetic for any scale.
int32_t KpdScaledScoreDifference(const KpdDecoderContext* decoder, int32_t a, int32_t b);
int32_t KpdScaledScoreDifferenceReference(const KpdDecoderContext* decoder, int32_t a, int32_t b);

// (score - offset) x scale / 2^24 rounded through 16-bit mantissas; 0 for
// scale 0, the score itself below -2^28. The rounding of the difference's
// mantissa is part of the result.
int32_t KpdNormalizeScore(int32_t offset, int32_t scale, int32_t score);

// The signed maximum of scores[states[i]] for i < count (states may sit at
// any address); kKpdNoScore for an empty list.
int32_t KpdMaxScoreOverStates(const int32_t scores[], const int16_t states[], uint32_t count);
