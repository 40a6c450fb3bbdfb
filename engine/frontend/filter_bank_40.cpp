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
  const double e = std::log(static_cast<double>(acc) * (1.0 / 4096.0));
  // acc in 1..2^64 keeps this within about -34070..147640.
  return static_cast<int32_t>(std::round(e * 4096.0));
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
  cmn_mean = cmn_mean_storage;
  dither_index = 0;
  return kEngineSuccess;
}

int32_t FrontEnd40FilterBank::Reset() {
  dither_index = 0;
  return FrontEndBase::Reset();
}

uint32_t FrontEnd40FilterBank::GetFeatureVectorSize() const { return kFilterBankCount; }

void FrontEnd40FilterBank::ProcessFrame(const int16_t window_samples[kWindowLength],
                                        int16_t features[]) {
  if (window_samples == nullptr || features == nullptr || !IsReady()) return;

  // The dithered window goes through emphasised, which is rewritten below.
  const int16_t* dither = DitherTable();
  int16_t* dithered = emphasised;
  for (uint32_t i = 0; i < kWindowLength; ++i) {
    dithered[i] = FxSaturateToInt16(static_cast<int32_t>(window_samples[i]) + dither[dither_index]);
    dither_index = (dither_index + 1) % kDitherTableSize;
  }
  RemoveDcOffset(dithered, dc_removed);
  PreEmphasisFullScale(dc_removed, emphasised, prev_sample, kPreEmphasisCoefficient);
  prev_sample = dc_removed[159];  // the sample just before the next window (hop 160)
  ApplyAnalysisWindowTruncating(window, emphasised);
  ComputePower();

  const uint64_t* weight = mel_weights;
  for (uint32_t j = 0; j < kFilterBankCount; ++j) {
    uint64_t acc = 0;
    for (int32_t k = 0; k < mel_counts[j]; ++k) acc += *weight++ * power[mel_starts[j] + k];
    log_energies[j] = FilterBankLogEnergy(acc);
  }

  if (cmn_rate_q13 > 0) {
    CepstralMeanNormalize(log_energies, static_cast<int32_t>(kFilterBankCount), &cmn_first_frame,
                          cmn_mean, cmn_keep_q13, cmn_rate_q13);
  }

  for (uint32_t j = 0; j < kFilterBankCount; ++j) {
    features[j] = FxSaturateToInt16(FxShiftRightArith32(log_energies[j], 4));
  }
}

}  // namespace front_end
