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

// The low 16 bits as a two's-complement value.
int16_t Low16(int32_t v) {
  const uint32_t bits = static_cast<uint32_t>(v) & 0xFFFFu;
  return static_cast<int16_t>(bits >= 0x8000u ? static_cast<int32_t>(bits) - 65536
                                              : static_cast<int32_t>(bits));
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

void RemoveDcOffset(const int16_t in[kWindowLength], int16_t out[kWindowLength]) {
  int32_t sum = 0;  // |sum| <= 400 x 32768, well inside 32 bits
  for (uint32_t i = 0; i < kWindowLength; ++i) sum += in[i];
  const int32_t mean = sum / static_cast<int32_t>(kWindowLength);  // truncates toward zero
  for (uint32_t i = 0; i < kWindowLength; ++i) {
    out[i] = FxSaturateToInt16(static_cast<int64_t>(in[i]) - mean);
  }
}

// With |in|, |c| <= 32768 both products stay within 2^30, so the difference
// always fits 32 bits; it is formed in 64 bits only to say so plainly.
void PreEmphasis(const int16_t in[kWindowLength], int16_t out[kWindowLength], int16_t prev,
                 float coefficient) {
  const int64_t c = PreEmphasisCoefficientQ15(coefficient);
  int64_t previous = prev;
  for (uint32_t n = 0; n < kWindowLength; ++n) {
    const int64_t d = static_cast<int64_t>(in[n]) * 32768 - c * previous;
    out[n] = static_cast<int16_t>(FxShiftRightArith64(d, 16));  // |d >> 16| <= 32768
    previous = in[n];
  }
}

void PreEmphasisFullScale(const int16_t in[kWindowLength], int16_t out[kWindowLength],
                          int16_t prev, float coefficient) {
  const int64_t c = PreEmphasisCoefficientQ15(coefficient);
  int64_t previous = prev;
  for (uint32_t n = 0; n < kWindowLength; ++n) {
    const int64_t d = static_cast<int64_t>(in[n]) * 32768 - c * previous;
    // d >> 15 spans about +-2^16: only its low 16 bits are kept. -65536 is
    // the one value that maps to -1 rather than -2.
    const int32_t shifted = d == -65536 ? -1 : static_cast<int32_t>(FxShiftRightArith64(d, 15));
    out[n] = Low16(shifted);
    previous = in[n];
  }
}

void ApplyAnalysisWindow(const int16_t window[kWindowLength], int16_t data[kFftLength]) {
  for (uint32_t i = 0; i < kWindowLength; ++i) {
    const int32_t v = static_cast<int32_t>(window[i]) * data[i];
    data[i] = static_cast<int16_t>(FxShiftRightArith32(v, kWindowFractionBits));
  }
  for (uint32_t i = kWindowLength; i < kFftLength; ++i) data[i] = 0;
}

void ApplyAnalysisWindowTruncating(const int16_t window[kWindowLength], int16_t data[kFftLength]) {
  for (uint32_t i = 0; i < kWindowLength; ++i) {
    const int32_t v = static_cast<int32_t>(window[i]) * data[i];
    data[i] = (v < 0 && v > -16384)
                  ? int16_t{0}
                  : static_cast<int16_t>(FxShiftRightArith32(v, kWindowFractionBits));
  }
  for (uint32_t i = kWindowLength; i < kFftLength; ++i) data[i] = 0;
}

void ComputePowerSpectrum(const kiss_fft_cpx spectrum[kFftBins], uint64_t power[kPowerBins]) {
  for (uint32_t k = 1; k < kPowerBins; ++k) {
    const int64_t re = spectrum[k].r;
    const int64_t im = spectrum[k].i;
    const uint64_t sum = static_cast<uint64_t>(re * re) + static_cast<uint64_t>(im * im);
    power[k] = sum >> 10;
  }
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
