// Plain scalar references of the per-frame steps: one sample, one bin, one
// filter at a time, exactly as the arithmetic is stated. The forms the front
// ends call must give the same bits; the tests compare the two.
#include <cmath>

#include "engine/engine_status.h"
#include "engine/fixed_point.h"
#include "engine/frontend/classic_mfcc.h"
#include "engine/frontend/filter_bank_40.h"
#include "engine/frontend/front_end_routines.h"

namespace front_end {
namespace {

// The low 16 bits as a two's-complement value.
int16_t Low16(int32_t v) {
  const uint32_t bits = static_cast<uint32_t>(v) & 0xFFFFu;
  return static_cast<int16_t>(bits >= 0x8000u ? static_cast<int32_t>(bits) - 65536
                                              : static_cast<int32_t>(bits));
}

constexpr int32_t kLn2Q12 = 2839;  // 4096 ln 2

}  // namespace

void RemoveDcOffsetScalar(const int16_t in[kWindowLength], int16_t out[kWindowLength]) {
  int32_t sum = 0;  // |sum| <= 400 x 32768, well inside 32 bits
  for (uint32_t i = 0; i < kWindowLength; ++i) sum += in[i];
  const int32_t mean = sum / static_cast<int32_t>(kWindowLength);  // truncates toward zero
  for (uint32_t i = 0; i < kWindowLength; ++i) {
    out[i] = FxSaturateToInt16(static_cast<int64_t>(in[i]) - mean);
  }
}

// With |in|, |c| <= 32768 both products stay within 2^30, so the difference
// always fits 32 bits; it is formed in 64 bits only to say so plainly.
void PreEmphasisScalar(const int16_t in[kWindowLength], int16_t out[kWindowLength], int16_t prev,
                       float coefficient) {
  const int64_t c = PreEmphasisCoefficientQ15(coefficient);
  int64_t previous = prev;
  for (uint32_t n = 0; n < kWindowLength; ++n) {
    const int64_t d = static_cast<int64_t>(in[n]) * 32768 - c * previous;
    out[n] = static_cast<int16_t>(FxShiftRightArith64(d, 16));  // |d >> 16| <= 32768
    previous = in[n];
  }
}

void PreEmphasisFullScaleScalar(const int16_t in[kWindowLength], int16_t out[kWindowLength],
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

void ApplyAnalysisWindowScalar(const int16_t window[kWindowLength], int16_t data[kFftLength]) {
  for (uint32_t i = 0; i < kWindowLength; ++i) {
    const int32_t v = static_cast<int32_t>(window[i]) * data[i];
    data[i] = static_cast<int16_t>(FxShiftRightArith32(v, kWindowFractionBits));
  }
  for (uint32_t i = kWindowLength; i < kFftLength; ++i) data[i] = 0;
}

void ApplyAnalysisWindowTruncatingScalar(const int16_t window[kWindowLength],
                                         int16_t data[kFftLength]) {
  for (uint32_t i = 0; i < kWindowLength; ++i) {
    const int32_t v = static_cast<int32_t>(window[i]) * data[i];
    data[i] = (v < 0 && v > -16384)
                  ? int16_t{0}
                  : static_cast<int16_t>(FxShiftRightArith32(v, kWindowFractionBits));
  }
  for (uint32_t i = kWindowLength; i < kFftLength; ++i) data[i] = 0;
}

void ComputePowerSpectrumScalar(const kiss_fft_cpx spectrum[kFftBins], uint64_t power[kPowerBins]) {
  for (uint32_t k = 1; k < kPowerBins; ++k) {
    const int64_t re = spectrum[k].r;
    const int64_t im = spectrum[k].i;
    const uint64_t sum = static_cast<uint64_t>(re * re) + static_cast<uint64_t>(im * im);
    power[k] = sum >> 10;
  }
}

void MelFilterSumsScalar(uint64_t sums[], uint32_t filter_count, const uint64_t power[],
                         const int32_t counts[], const int32_t starts[], const uint64_t weights[]) {
  const uint64_t* weight = weights;
  for (uint32_t j = 0; j < filter_count; ++j) {
    uint64_t acc = 0;
    for (int32_t k = 0; k < counts[j]; ++k) acc += *weight++ * power[starts[j] + k];
    sums[j] = acc;
  }
}

void ApplyDitherScalar(const int16_t in[kWindowLength], int16_t out[kWindowLength],
                       uint64_t* index) {
  const int16_t* dither = DitherTable();
  for (uint32_t i = 0; i < kWindowLength; ++i) {
    out[i] = FxSaturateToInt16(static_cast<int32_t>(in[i]) + dither[*index]);
    *index = (*index + 1) % kDitherTableSize;
  }
}

int32_t FixedLn32Scalar(uint32_t x, const uint32_t log2_fraction[kLog2FractionTableSize]) {
  if (x == 0) return kFixedLnOfZero;
  uint32_t n = 31;
  while ((x >> n) == 0) --n;
  const uint32_t normalised = x << (31 - n);  // highest set bit at bit 31
  const uint32_t f = (normalised >> 25) & 0x3Fu;
  const int64_t log2_q12 = static_cast<int64_t>(n) * 4096 + log2_fraction[f];
  return static_cast<int32_t>((log2_q12 * kLn2Q12) >> 12);  // <= 90815, non-negative
}

int32_t MelLogEnergiesScalar(int32_t out[kMfccFilterCount], const uint64_t power[],
                             const int32_t counts[], const int32_t starts[],
                             const uint64_t weights[]) {
  if (out == nullptr || power == nullptr || counts == nullptr || starts == nullptr ||
      weights == nullptr) {
    return kEngineInvalidParameter;
  }
  const FrontEndTables& tables = GetFrontEndTables();
  const uint64_t* weight = weights;
  for (uint32_t j = 0; j < kMfccFilterCount; ++j) {
    uint64_t acc = 0;  // modulo 2^64; Parseval keeps real spectra far below
    for (int32_t k = 0; k < counts[j]; ++k) acc += *weight++ * power[starts[j] + k];

    const int32_t a =
        FixedLn32Scalar(static_cast<uint32_t>(acc >> 32), tables.log2_fraction) + kFixedLn2To32;
    const int32_t b =
        FixedLn32Scalar(static_cast<uint32_t>(acc & 0xFFFFFFFFu), tables.log2_fraction);
    const int32_t diff = a > b ? a - b : b - a;
    const int32_t d = diff >> 4;
    int32_t m = a > b ? a : b;
    if (d < static_cast<int32_t>(kLogAddTableSize)) m += tables.log_add[d] * 16;
    out[j] = m > kMfccLogEnergyFloor ? m : kMfccLogEnergyFloor;
  }
  return kEngineSuccess;
}

int32_t MfccDctScalar(int32_t out[kMfccCepstraCount], const int32_t in[kMfccFilterCount],
                      const int32_t dct[], int32_t c0_scale, int32_t cepstral_scale) {
  if (out == nullptr || in == nullptr || dct == nullptr) return kEngineInvalidParameter;

  int32_t sum = 0;
  for (uint32_t j = 0; j < kMfccFilterCount; ++j) sum = FxAddWrap32(sum, in[j]);
  out[0] = FxShiftRightArith32(FxMulWrap32(FxShiftRightArith32(sum, 1), c0_scale), 10);

  for (uint32_t i = 1; i < kMfccCepstraCount; ++i) {
    const int32_t* row = dct + i * kMfccFilterCount;
    int32_t acc = 0;
    for (uint32_t j = 0; j < kMfccFilterCount; ++j) {
      acc = FxAddWrap32(acc, FxMulWrap32(row[j], FxShiftRightArith32(in[j], 1)));
    }
    out[i] = FxShiftRightArith32(FxMulWrap32(FxShiftRightArith32(acc, 11), cepstral_scale), 10);
  }
  return kEngineSuccess;
}

int32_t FilterBankLogEnergyScalar(uint64_t acc) {
  // The logarithm of zero is taken as the most negative int32; written out
  // because converting -inf to an integer is undefined.
  if (acc == 0) return INT32_MIN;
  const double e = std::log(static_cast<double>(acc) * (1.0 / 4096.0));
  // acc in 1..2^64 keeps this within about -34070..147640.
  return static_cast<int32_t>(std::round(e * 4096.0));
}

void FilterBankLogEnergiesScalar(int32_t out[kFilterBankCount], const uint64_t power[],
                                 const int32_t counts[], const int32_t starts[],
                                 const uint64_t weights[]) {
  uint64_t sums[kFilterBankCount];
  MelFilterSumsScalar(sums, kFilterBankCount, power, counts, starts, weights);
  for (uint32_t j = 0; j < kFilterBankCount; ++j) out[j] = FilterBankLogEnergyScalar(sums[j]);
}

}  // namespace front_end
