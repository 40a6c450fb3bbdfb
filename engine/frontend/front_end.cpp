/*
 * Builds the chosen front end and holds the set-up and transform steps both kinds share.
 * FrontEndCreate picks the class and runs its Init, which must succeed before frames are
 * processed. Each frame then goes from emphasised samples through fft_input and fft_output to
 * power.
 */
#include "engine/frontend/front_end.h"

#include <cstddef>
#include <stdexcept>

#include "engine/engine_status.h"
#include "engine/fixed_point.h"
#include "engine/frontend/classic_mfcc.h"
#include "engine/frontend/filter_bank_40.h"
#include "engine/frontend/front_end_routines.h"
#include "engine/memory_pool.h"

namespace front_end {

FrontEndBase::FrontEndBase(float rate, const AlgoConfigMfcc* algo_config)
    : cmn_rate(rate), config(algo_config != nullptr ? *algo_config : kDefaultAlgoConfig.mfcc) {}

int32_t FrontEndBase::Init() {
  window = GetFrontEndTables().window;
  prev_sample = 0;
  window_length = kWindowLength;
  window_fraction_bits = kWindowFractionBits;

  // Given a buffer, kiss_fftr_alloc places its state there and returns null if length is too
  // small, so fft is never freed separately.
  size_t length = sizeof fft_memory;
  fft = kiss_fftr_alloc(static_cast<int>(kFftLength), 0, fft_memory, &length);
  if (fft == nullptr) throw std::runtime_error("kiss_fftr_alloc failed");

  // A rate of 0.25 gives 2048 here and 6144 for the kept share.
  cmn_rate_q13 = RateToQ13(cmn_rate);
  cmn_keep_q13 = RateToQ13(1.0f - cmn_rate);
  return Reset();
}

int32_t FrontEndBase::Reset() {
  // Nonzero makes the next frame replace the running mean instead of blending with old values.
  cmn_first_frame = 1;
  prev_sample = 0;
  return kEngineSuccess;
}

uint32_t FrontEndBase::GetFeatureFractionBits() const { return kFeatureFractionBits; }

void FrontEndBase::ComputePower() {
  ScaleToTransformInput(emphasised, fft_input);
  TransformAndPower();
}

void FrontEndBase::ComputePowerScalar() {
  // Fits int32 even at the extreme: -32768 * 65536 is exactly -2^31.
  for (uint32_t n = 0; n < kFftLength; ++n) fft_input[n] = emphasised[n] * 65536;
  kiss_fftr(fft, fft_input, fft_output);
  ComputePowerSpectrumScalar(fft_output, power);
}

void FrontEndBase::TransformAndPower() {
  kiss_fftr(fft, fft_input, fft_output);
  ComputePowerSpectrum(fft_output, power);
}

bool FrontEndBase::IsReady() const {
  // The base Init sets only window and fft; the other four pointers must come from the derived
  // class.
  return window != nullptr && fft != nullptr && cmn_mean != nullptr && mel_counts != nullptr &&
         mel_starts != nullptr && mel_weights != nullptr;
}

int32_t FrontEndCreate(FrontEndInterface** out, float cmn_rate, const AlgoConfigMfcc* config) {
  if (out == nullptr) return kEngineInvalidParameter;
  if (!VerifyMemoryAlignment(out, 4)) return kEngineAlignment;

  FrontEndInterface* created = nullptr;
  if (config == nullptr || config->mel_filters == kMelFiltersClassicMfcc) {
    created = new FrontEndClassicMfcc(cmn_rate, config);
  } else if (config->mel_filters == kMelFilters40FilterBank) {
    created = new FrontEnd40FilterBank(cmn_rate, config);
  } else {
    *out = nullptr;
    return kEngineInvalidParameter;
  }
  *out = created;
  // *out is stored first, so the caller can still delete the object if Init fails or throws.
  return created->Init();
}

}  // namespace front_end
