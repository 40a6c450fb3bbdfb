#include "engine/frontend/front_end_routines.h"

#include <cmath>

#include "engine/engine_status.h"
#include "engine/fixed_point.h"

namespace front_end {
namespace {

// Truncation toward zero that cannot convert out of range.
int32_t TruncateToInt32Sat(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// The low 16 bits as a two's-complement value, formed by offsetting into
// the unsigned range so the vectoriser sees a plain truncation.
inline int16_t Low16(int32_t v) {
  return static_cast<int16_t>(
      static_cast<int32_t>((static_cast<uint32_t>(v) + 0x8000u) & 0xFFFFu) - 0x8000);
}

// A 32-bit value clamped to int16, in 32-bit lanes.
inline int16_t ClampToInt16(int32_t v) {
  return static_cast<int16_t>(v > INT16_MAX ? INT16_MAX : (v < INT16_MIN ? INT16_MIN : v));
}

// |v| as an unsigned value; 2^31 for INT32_MIN.
inline uint32_t Magnitude32(int32_t v) {
  return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

}  // namespace

int16_t PreEmphasisCoefficientQ15(float coefficient) {
  const float scaled = coefficient * 32768.0f;
  return FxSaturateToInt16(TruncateToInt32Sat(static_cast<double>(scaled)));
}

int32_t RateToQ13(float rate) {
  const float product = rate * 8192.0f;
  return TruncateToInt32Sat(static_cast<double>(product) + 0.5);
}

// The loops below keep every step in 32-bit lanes without loop-carried
// state so that they vectorise; the bounds in each comment show why nothing
// overflows.

void RemoveDcOffset(const int16_t in[kWindowLength], int16_t out[kWindowLength]) {
  int32_t sum = 0;  // |sum| <= 400 x 32768
  for (uint32_t i = 0; i < kWindowLength; ++i) sum += in[i];
  const int32_t mean = sum / static_cast<int32_t>(kWindowLength);
  for (uint32_t i = 0; i < kWindowLength; ++i) out[i] = ClampToInt16(in[i] - mean);
}

// |in x 32768| <= 2^30 and |c x in| <= 2^30, so d always fits 32 bits.
void PreEmphasis(const int16_t in[kWindowLength], int16_t out[kWindowLength], int16_t prev,
                 float coefficient) {
  const int32_t c = PreEmphasisCoefficientQ15(coefficient);
  out[0] = static_cast<int16_t>(FxShiftRightArith32(in[0] * 32768 - c * prev, 16));
  for (uint32_t n = 1; n < kWindowLength; ++n) {
    out[n] = static_cast<int16_t>(FxShiftRightArith32(in[n] * 32768 - c * in[n - 1], 16));
  }
}

namespace {

// d >> 15 kept to its low 16 bits, with -65536 mapped to -1.
inline int16_t FullScaleEmphasis(int32_t d) {
  const int32_t shifted = d == -65536 ? -1 : FxShiftRightArith32(d, 15);
  return Low16(shifted);
}

}  // namespace

void PreEmphasisFullScale(const int16_t in[kWindowLength], int16_t out[kWindowLength],
                          int16_t prev, float coefficient) {
  const int32_t c = PreEmphasisCoefficientQ15(coefficient);
  out[0] = FullScaleEmphasis(in[0] * 32768 - c * prev);
  for (uint32_t n = 1; n < kWindowLength; ++n) {
    out[n] = FullScaleEmphasis(in[n] * 32768 - c * in[n - 1]);
  }
}

// |w x data| < 2^29: the shifted product fits int16.
void ApplyAnalysisWindow(const int16_t window[kWindowLength], int16_t data[kFftLength]) {
  for (uint32_t i = 0; i < kWindowLength; ++i) {
    data[i] = static_cast<int16_t>(FxShiftRightArith32(window[i] * data[i], kWindowFractionBits));
  }
  for (uint32_t i = kWindowLength; i < kFftLength; ++i) data[i] = 0;
}

void ApplyAnalysisWindowTruncating(const int16_t window[kWindowLength], int16_t data[kFftLength]) {
  for (uint32_t i = 0; i < kWindowLength; ++i) {
    const int32_t v = window[i] * data[i];
    // Only v in (-16384, 0) shifts to -1 and becomes 0 instead.
    const int32_t small_negative = (v < 0 && v > -16384) ? 1 : 0;
    data[i] = static_cast<int16_t>(FxShiftRightArith32(v, kWindowFractionBits) + small_negative);
  }
  for (uint32_t i = kWindowLength; i < kFftLength; ++i) data[i] = 0;
}

// re^2 = |re|^2 with |re| <= 2^31 taken as an unsigned 32-bit value, so each
// square is an unsigned 32 x 32 -> 64-bit product and their sum <= 2^63.
void ComputePowerSpectrum(const kiss_fft_cpx spectrum[kFftBins], uint64_t power[kPowerBins]) {
  for (uint32_t k = 1; k < kPowerBins; ++k) {
    const uint64_t re = Magnitude32(spectrum[k].r);
    const uint64_t im = Magnitude32(spectrum[k].i);
    power[k] = (re * re + im * im) >> 10;
  }
}

// The table is walked in runs up to its end instead of a modulo per sample.
void ApplyDither(const int16_t in[kWindowLength], int16_t out[kWindowLength], uint64_t* index) {
  const int16_t* dither = DitherTable();
  uint32_t position = static_cast<uint32_t>(*index);
  uint32_t n = 0;
  while (n < kWindowLength) {
    const uint32_t left = kWindowLength - n;
    const uint32_t run = kDitherTableSize - position < left ? kDitherTableSize - position : left;
    const int16_t* d = dither + position;
    for (uint32_t k = 0; k < run; ++k) out[n + k] = ClampToInt16(in[n + k] + d[k]);
    n += run;
    position += run;
    if (position == kDitherTableSize) position = 0;
  }
  *index = position;
}

void ScaleToTransformInput(const int16_t data[kFftLength], kiss_fft_scalar fft_input[kFftLength]) {
  for (uint32_t n = 0; n < kFftLength; ++n) fft_input[n] = data[n] * 65536;  // within int32
}

int32_t CepstralMeanNormalize(int32_t values[], int32_t count, uint32_t* firstFrame,
                              int32_t mean[], int32_t keepQ13, int32_t rateQ13) {
  if (values == nullptr || firstFrame == nullptr || mean == nullptr) {
    return kEngineInvalidParameter;
  }
  if (*firstFrame == 0) {
    for (int32_t i = 0; i < count; ++i) {
      const int32_t update = FxMulWrap32(FxShiftRightArith32(values[i], 2), rateQ13);
      const int32_t kept = FxMulWrap32(FxShiftRightArith32(mean[i], 2), keepQ13);
      mean[i] = FxShiftRightArith32(FxAddWrap32(update, kept), 11);
    }
  } else {
    for (int32_t i = 0; i < count; ++i) mean[i] = values[i];
  }
  for (int32_t i = 0; i < count; ++i) values[i] = FxSubWrap32(values[i], mean[i]);
  *firstFrame = 0;
  return kEngineSuccess;
}

}  // namespace front_end
