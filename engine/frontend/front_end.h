// Feature front end: turns each 400-sample analysis window (hop 160) into one
// feature vector of int16 values with 8 fraction bits. Two implementations
// share the framework below: the classic MFCC (13 values, classic_mfcc.h) and
// the 40 log filter-bank energies (filter_bank_40.h). Which one is chosen by
// FrontEndCreate from the algorithm configuration. The front end never logs
// and never allocates after creation.
#ifndef KWS_ENGINE_FRONTEND_FRONT_END_H_
#define KWS_ENGINE_FRONTEND_FRONT_END_H_

#include <kiss_fftr.h>

#include <cstdint>

#include "engine/algo_config.h"
#include "engine/frontend/front_end_tables.h"

namespace front_end {

// kiss_fftr_alloc's need for a 512-point real transform in the int32 build.
constexpr uint32_t kFftMemorySize = 5408;

class FrontEndInterface {
 public:
  // 0, or -4 for a frequency range other than 0 and 2. Throws
  // std::runtime_error if the transform cannot be set up (it always fits).
  virtual int32_t Init() = 0;
  // Restarts the running mean and the pre-emphasis history; 0.
  virtual int32_t Reset() = 0;
  // Writes GetFeatureVectorSize() values. Does nothing for null buffers or an
  // object whose Init has not succeeded.
  virtual void ProcessFrame(const int16_t window[kWindowLength], int16_t features[]) = 0;
  virtual uint32_t GetFeatureVectorSize() const = 0;
  virtual uint32_t GetFeatureFractionBits() const = 0;
  virtual ~FrontEndInterface() = default;
};

// State shared by both front ends. The kissfft state lives in fft_memory,
// so the object must not be copied (fft points into it).
class FrontEndBase : public FrontEndInterface {
 public:
  FrontEndBase(const FrontEndBase&) = delete;
  FrontEndBase& operator=(const FrontEndBase&) = delete;

  // The common part: window table, transform set-up, the Q13 mean rates,
  // then Reset through the object's own slot.
  int32_t Init() override;
  int32_t Reset() override;
  uint32_t GetFeatureFractionBits() const final;

  float cmn_rate = 0.0f;
  // A copy: the caller's record need not outlive the object. Null at
  // construction selects the engine default {0, 0}.
  AlgoConfigMfcc config = kDefaultAlgoConfig.mfcc;
  uint32_t window_length = 0;
  uint32_t window_fraction_bits = 0;
  const int16_t* window = nullptr;
  int16_t prev_sample = 0;
  alignas(16) unsigned char fft_memory[kFftMemorySize] = {};
  kiss_fftr_cfg fft = nullptr;
  kiss_fft_scalar fft_input[kFftLength] = {};
  kiss_fft_cpx fft_output[kFftBins] = {};
  int16_t dc_removed[kWindowLength] = {};
  int16_t emphasised[kFftLength] = {};  // entries 400..511 stay zero
  uint64_t power[kPowerBins] = {};      // entry 0 stays zero
  int32_t cmn_rate_q13 = 0;
  int32_t cmn_keep_q13 = 0;
  int32_t* cmn_mean = nullptr;
  uint32_t cmn_first_frame = 0;
  const int32_t* mel_counts = nullptr;
  const int32_t* mel_starts = nullptr;
  const uint64_t* mel_weights = nullptr;

 protected:
  FrontEndBase(float rate, const AlgoConfigMfcc* algo_config);

  // emphasised -> fft_input (x 65536) -> kiss_fftr -> power.
  void ComputePower();
  // fft_input -> kiss_fftr -> power, for frames whose windowing step has
  // already written fft_input.
  void TransformAndPower();
  // ComputePower through the scalar reference steps.
  void ComputePowerScalar();
  // Init has run and selected filter tables.
  bool IsReady() const;
};

// Creates the front end that config selects (null or mel_filters 0: classic
// MFCC, 1: 40 filter-bank energies) and returns its Init result. -4 for a
// null out or another mel_filters value (*out = null, nothing created); -18
// when out is not 4-byte aligned. The caller owns *out, also when Init
// failed, and deletes it through the virtual destructor.
int32_t FrontEndCreate(FrontEndInterface** out, float cmn_rate, const AlgoConfigMfcc* config);

}  // namespace front_end

#endif  // KWS_ENGINE_FRONTEND_FRONT_END_H_
