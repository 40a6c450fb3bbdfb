/*
 * Turns one window of 16-bit samples into 40 log filter-bank features with 8 fraction bits. Init
 * selects the filter tables for the configured frequency range and must succeed before frames are
 * processed. Process dithers the window, derives its power spectrum, takes one logarithm per
 * filter and subtracts a running mean when that is enabled. The dither position, previous sample
 * and mean persist between frames, so each stream needs its own object and its windows in order.
 */
#include "engine/frontend/filter_bank_40.h"

#include <cmath>

#include "engine/engine_status.h"
#include "engine/fixed_point.h"
#include "engine/frontend/front_end_routines.h"

namespace front_end {

int32_t FilterBankLogEnergy(uint64_t acc) {
  // The logarithm of zero is taken as the most negative int32; written out
  // because converting -inf to an integer is undefined.
  if (acc == 0) return INT32_MIN;
  // Dividing by 4096 is exact in a double, being a power of two. The smallest input, 1, gives x of
  // about -34069.57, so t is -34069 and the result -34070; an input of 4096 gives 0.
  const double e = std::log(static_cast<double>(acc) * (1.0 / 4096.0));
  // Rounding half away from zero without a library call: |x| < 2^18, so the
  // truncated part t is exact and so is the fraction x - t.
  const double x = e * 4096.0;
  const int32_t t = static_cast<int32_t>(x);
  const double fraction = x - static_cast<double>(t);
  return t + (fraction >= 0.5 ? 1 : 0) - (fraction <= -0.5 ? 1 : 0);
}

void FilterBankLogEnergies(int32_t out[kFilterBankCount], const uint64_t power[],
                           const int32_t counts[], const int32_t starts[],
                           const uint64_t weights[]) {
  uint64_t sums[kFilterBankCount];
  // All sums are formed in one call because the weights are one continuous run, with no per-filter
  // offset to start from.
  MelFilterSums(sums, kFilterBankCount, power, counts, starts, weights);
  for (uint32_t j = 0; j < kFilterBankCount; ++j) out[j] = FilterBankLogEnergy(sums[j]);
}

FrontEnd40FilterBank::FrontEnd40FilterBank(float rate, const AlgoConfigMfcc* algo_config)
    : FrontEndBase(rate, algo_config) {}

int32_t FrontEnd40FilterBank::Init() {
  FrontEndBase::Init();
  const FrontEndTables& tables = GetFrontEndTables();
  const MelFilterSet* set = nullptr;
  if (config.freq_range == kFreqRange20To8000Hz) {
    set = &tables.fbank_20_8000;
  } else if (config.freq_range == kFreqRange130To6800Hz) {
    set = &tables.fbank_130_6800;
  } else {
    return kEngineInvalidParameter;
  }
  mel_counts = set->counts;
  mel_starts = set->starts;
  mel_weights = set->weights;
  // The base class reaches the mean through this pointer; the storage has one entry per filter,
  // matching the count passed to CepstralMeanNormalize.
  cmn_mean = cmn_mean_storage;
  dither_index = 0;
  return kEngineSuccess;
}

int32_t FrontEnd40FilterBank::Reset() {
  // Restarting the sequence makes the same audio after a Reset receive the same dither again.
  dither_index = 0;
  return FrontEndBase::Reset();
}

uint32_t FrontEnd40FilterBank::GetFeatureVectorSize() const { return kFilterBankCount; }

void FrontEnd40FilterBank::ProcessFrame(const int16_t window_samples[kWindowLength],
                                        int16_t features[]) {
  Process(window_samples, features, false);
}

void FrontEnd40FilterBank::ProcessFrameScalar(const int16_t window_samples[kWindowLength],
                                              int16_t features[]) {
  Process(window_samples, features, true);
}

void FrontEnd40FilterBank::Process(const int16_t window_samples[kWindowLength], int16_t features[],
                                   bool scalar) {
  if (window_samples == nullptr || features == nullptr || !IsReady()) return;

  // The dithered window goes through emphasised, which is rewritten below.
  if (scalar) {
    // Dither goes into a member buffer because the caller's window is const, and it comes before
    // DC removal so that its own offset is removed too.
    ApplyDitherScalar(window_samples, emphasised, &dither_index);
    RemoveDcOffsetScalar(emphasised, dc_removed);
    PreEmphasisFullScaleScalar(dc_removed, emphasised, prev_sample, kPreEmphasisCoefficient);
    ApplyAnalysisWindowTruncatingScalar(window, emphasised);
    ComputePowerScalar();
    FilterBankLogEnergiesScalar(log_energies, power, mel_counts, mel_starts, mel_weights);
  } else {
    ApplyDither(window_samples, emphasised, &dither_index);
    RemoveDcOffset(emphasised, dc_removed);
    EmphasiseAndWindowFullScale(dc_removed, prev_sample, kPreEmphasisCoefficient, window,
                                emphasised, fft_input);
    TransformAndPower();
    FilterBankLogEnergies(log_energies, power, mel_counts, mel_starts, mel_weights);
  }
  prev_sample = dc_removed[159];  // the sample just before the next window (hop 160)

  // There is no exception for windows that open with zeros: with a positive rate, every processed
  // window goes through the normalisation.
  if (cmn_rate_q13 > 0) {
    CepstralMeanNormalize(log_energies, static_cast<int32_t>(kFilterBankCount), &cmn_first_frame,
                          cmn_mean, cmn_keep_q13, cmn_rate_q13);
  }

  for (uint32_t j = 0; j < kFilterBankCount; ++j) {
    // Dropping 4 of 12 fraction bits rounds down, so -34070 becomes -2130. Saturation matters for
    // an empty filter: without mean normalisation its INT32_MIN shifts to -134217728 and is stored
    // as -32768.
    features[j] = FxSaturateToInt16(FxShiftRightArith32(log_energies[j], 4));
  }
}

}  // namespace front_end
