/*
 * Turns one window of 16-bit samples into 13 cepstral features with 8 fraction bits. Init has to
 * succeed first: it picks the filter set for the configured frequency range and attaches the
 * shared tables. Process then takes the window through spectrum, mel logarithms, DCT, lifter and
 * mean normalisation, each step reading the member buffer the step before it filled. The previous
 * sample and the running mean carry over between frames, so one object serves one stream, fed in
 * order with a hop of 160 samples.
 */
#include "engine/frontend/classic_mfcc.h"

#include "engine/engine_status.h"
#include "engine/fixed_point.h"
#include "engine/frontend/front_end_routines.h"

namespace front_end {
namespace {

constexpr int32_t kLn2Q12 = 2839;           // 4096 ln 2
constexpr int32_t kCepstrumMax = 524287;    // clamp before dropping 4 fraction bits
constexpr int32_t kCepstrumMin = -524288;
constexpr uint32_t kLeadingZeroSpan = 16;

// 64-bit result of (a x b) >> shift kept to its low 32 bits.
int32_t MulShift64Low32(int64_t a, int64_t b, uint32_t shift) {
  // The product is formed in 64 bits, so a 32-bit cepstrum times an unsigned 32-bit lifter weight
  // cannot overflow before the shift.
  return FxU32ToI32Wrap(static_cast<uint32_t>(FxShiftRightArith64(a * b, shift)));
}

}  // namespace

// The highest set bit gives the whole part of log2 and the six bits after it select the fraction;
// the factor ln 2 then makes it a natural logarithm. For x = 3, leading is 30, n is 1 and f is 32,
// so log2_q12 is 4096 + log2_fraction[32].
int32_t FixedLn32(uint32_t x, const uint32_t log2_fraction[kLog2FractionTableSize]) {
  // Zero must leave here because __builtin_clz is undefined for it.
  if (x == 0) return kFixedLnOfZero;
  const uint32_t leading = static_cast<uint32_t>(__builtin_clz(x));
  const uint32_t n = 31 - leading;
  const uint32_t f = ((x << leading) >> 25) & 0x3Fu;  // the 6 bits below the highest
  const uint64_t log2_q12 = uint64_t{n} * 4096 + log2_fraction[f];
  return static_cast<int32_t>((log2_q12 * kLn2Q12) >> 12);
}

// The filter sums first (the vectorised sums), then the logarithms.
int32_t MelLogEnergies(int32_t out[kMfccFilterCount], const uint64_t power[],
                       const int32_t counts[], const int32_t starts[], const uint64_t weights[]) {
  if (out == nullptr || power == nullptr || counts == nullptr || starts == nullptr ||
      weights == nullptr) {
    return kEngineInvalidParameter;
  }
  uint64_t sums[kMfccFilterCount];
  MelFilterSums(sums, kMfccFilterCount, power, counts, starts, weights);

  const FrontEndTables& tables = GetFrontEndTables();
  for (uint32_t j = 0; j < kMfccFilterCount; ++j) {
    const uint64_t acc = sums[j];
    // The sum equals high * 2^32 + low, so the high half's logarithm needs ln 2^32 added before
    // the two can be compared.
    const int32_t a = FixedLn32(static_cast<uint32_t>(acc >> 32), tables.log2_fraction) +
                      kFixedLn2To32;
    const int32_t b = FixedLn32(static_cast<uint32_t>(acc & 0xFFFFFFFFu), tables.log2_fraction);
    // The distance drops from 12 to 8 fraction bits to index the log-add table; the entry is
    // multiplied by 16 to return to 12.
    const int32_t d = (a > b ? a - b : b - a) >> 4;
    int32_t m = a > b ? a : b;
    if (d < static_cast<int32_t>(kLogAddTableSize)) m += tables.log_add[d] * 16;
    // For an empty sum a is -2738564 and b is -2829416, so the floor decides and silence yields
    // 49125.
    out[j] = m > kMfccLogEnergyFloor ? m : kMfccLogEnergyFloor;
  }
  return kEngineSuccess;
}

// The halved energies are formed once instead of once per row; the rows'
// products and sums wrap modulo 2^32 in unsigned lanes.
int32_t MfccDct(int32_t out[kMfccCepstraCount], const int32_t in[kMfccFilterCount],
                const int32_t dct[], int32_t c0_scale, int32_t cepstral_scale) {
  if (out == nullptr || in == nullptr || dct == nullptr) return kEngineInvalidParameter;

  uint32_t half[kMfccFilterCount];
  uint32_t sum = 0;
  for (uint32_t j = 0; j < kMfccFilterCount; ++j) {
    sum += static_cast<uint32_t>(in[j]);
    half[j] = static_cast<uint32_t>(FxShiftRightArith32(in[j], 1));
  }
  // Halving here and shifting by 10 below together cancel the 2048 in c0_scale. With all 23 inputs
  // at 49125 the sum is 1129875, half_sum is 564937 and out[0] becomes 235574.
  const int32_t half_sum = FxShiftRightArith32(FxU32ToI32Wrap(sum), 1);
  out[0] = FxShiftRightArith32(FxMulWrap32(half_sum, c0_scale), 10);

  // Row 0 is replaced by the plain sum above, but the table is still indexed as if it were
  // present.
  for (uint32_t i = 1; i < kMfccCepstraCount; ++i) {
    const int32_t* row = dct + i * kMfccFilterCount;
    uint32_t acc = 0;
    for (uint32_t j = 0; j < kMfccFilterCount; ++j) acc += static_cast<uint32_t>(row[j]) * half[j];
    out[i] = FxShiftRightArith32(
        FxMulWrap32(FxShiftRightArith32(FxU32ToI32Wrap(acc), 11), cepstral_scale), 10);
  }
  return kEngineSuccess;
}

FrontEndClassicMfcc::FrontEndClassicMfcc(float rate, const AlgoConfigMfcc* algo_config)
    : FrontEndBase(rate, algo_config) {}

int32_t FrontEndClassicMfcc::Init() {
  FrontEndBase::Init();
  const FrontEndTables& tables = GetFrontEndTables();
  const MelFilterSet* set = nullptr;
  if (config.freq_range == kFreqRange20To8000Hz) {
    set = &tables.mfcc_20_8000;
  } else if (config.freq_range == kFreqRange130To6800Hz) {
    set = &tables.mfcc_130_6800;
  } else {
    // A range without a filter set fails before dct and lifter are assigned, so on a new object
    // they stay null and Process returns without writing features.
    return kEngineInvalidParameter;
  }
  mel_counts = set->counts;
  mel_starts = set->starts;
  mel_weights = set->weights;
  dct = tables.mfcc_dct;
  lifter = tables.mfcc_lifter;
  c0_scale = kMfccC0Scale;
  cepstral_scale = kMfccCepstralScale;
  cmn_mean = cmn_mean_storage;
  return kEngineSuccess;
}

int32_t FrontEndClassicMfcc::Reset() { return FrontEndBase::Reset(); }

uint32_t FrontEndClassicMfcc::GetFeatureVectorSize() const { return kMfccCepstraCount; }

void FrontEndClassicMfcc::ProcessFrame(const int16_t window_samples[kWindowLength],
                                       int16_t features[]) {
  Process(window_samples, features, false);
}

void FrontEndClassicMfcc::ProcessFrameScalar(const int16_t window_samples[kWindowLength],
                                             int16_t features[]) {
  Process(window_samples, features, true);
}

void FrontEndClassicMfcc::Process(const int16_t window_samples[kWindowLength], int16_t features[],
                                  bool scalar) {
  if (window_samples == nullptr || features == nullptr || !IsReady() || dct == nullptr ||
      lifter == nullptr) {
    return;
  }

  // Counted on the raw input, since removing the DC offset could turn zeros into other values.
  uint32_t leading_zeros = 0;
  while (leading_zeros < kLeadingZeroSpan && window_samples[leading_zeros] == 0) ++leading_zeros;

  // Both branches must leave the same dc_removed, cepstra and carried state, because everything
  // after them is shared. Running one frame through both on the same object would advance that
  // state twice.
  if (scalar) {
    RemoveDcOffsetScalar(window_samples, dc_removed);
    PreEmphasisScalar(dc_removed, emphasised, prev_sample, kPreEmphasisCoefficient);
    ApplyAnalysisWindowScalar(window, emphasised);
    ComputePowerScalar();
    MelLogEnergiesScalar(log_energies, power, mel_counts, mel_starts, mel_weights);
    MfccDctScalar(cepstra, log_energies, dct, c0_scale, cepstral_scale);
  } else {
    RemoveDcOffset(window_samples, dc_removed);
    EmphasiseAndWindow(dc_removed, prev_sample, kPreEmphasisCoefficient, window, emphasised,
                       fft_input);
    TransformAndPower();
    MelLogEnergies(log_energies, power, mel_counts, mel_starts, mel_weights);
    MfccDct(cepstra, log_energies, dct, c0_scale, cepstral_scale);
  }
  // Stored only after pre-emphasis has used the old value.
  prev_sample = dc_removed[159];  // the sample just before the next window (hop 160)

  for (uint32_t i = 0; i < kMfccCepstraCount; ++i) {
    // Lifter weights have 12 fraction bits: a weight of 8192 doubles a cepstrum.
    cepstra[i] = MulShift64Low32(cepstra[i], lifter[i], 12);
  }
  cepstra[0] = FxSubWrap32(cepstra[0], kMfccC0Offset);

  // A window opening with sixteen zero samples (stream start, padding) is
  // kept out of the running mean and is not normalised.
  if (cmn_rate_q13 > 0 && leading_zeros < kLeadingZeroSpan) {
    // A skipped window also leaves cmn_first_frame untouched, so the first window that gets here
    // is still treated as the first.
    CepstralMeanNormalize(cepstra, static_cast<int32_t>(kMfccCepstraCount), &cmn_first_frame,
                          cmn_mean, cmn_keep_q13, cmn_rate_q13);
  }

  for (uint32_t i = 0; i < kMfccCepstraCount; ++i) {
    // The limits are the int16 range times 16: 524287 >> 4 is 32767 and -524288 >> 4 is -32768, so
    // the cast below loses nothing. The stored cepstra stay unclamped.
    const int32_t c = cepstra[i] > kCepstrumMax ? kCepstrumMax
                      : cepstra[i] < kCepstrumMin ? kCepstrumMin
                                                  : cepstra[i];
    features[i] = static_cast<int16_t>(FxShiftRightArith32(c, 4));
  }
}

}  // namespace front_end
