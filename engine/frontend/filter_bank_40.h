// 40 log mel filter-bank energies, mean-normalised, Q8. Differs from the
// classic MFCC in a deterministic dither, full-scale pre-emphasis, a window
// that truncates small negative products to zero, 40 filters and one
// floating-point logarithm per filter.
#ifndef KWS_ENGINE_FRONTEND_FILTER_BANK_40_H_
#define KWS_ENGINE_FRONTEND_FILTER_BANK_40_H_

#include <cstdint>

#include "engine/frontend/front_end.h"

namespace front_end {

// round(4096 ln(acc / 4096)), halves away from zero; INT32_MIN for acc 0.
int32_t FilterBankLogEnergy(uint64_t acc);
int32_t FilterBankLogEnergyScalar(uint64_t acc);

// out[j] = FilterBankLogEnergy(sum of weight x power over filter j) for the
// 40 filters, the sums modulo 2^64 and the weights read in sequence across
// all filters. The scalar reference gives the same bits.
void FilterBankLogEnergies(int32_t out[kFilterBankCount], const uint64_t power[],
                           const int32_t counts[], const int32_t starts[],
                           const uint64_t weights[]);
void FilterBankLogEnergiesScalar(int32_t out[kFilterBankCount], const uint64_t power[],
                                 const int32_t counts[], const int32_t starts[],
                                 const uint64_t weights[]);

class FrontEnd40FilterBank : public FrontEndBase {
 public:
  FrontEnd40FilterBank(float rate, const AlgoConfigMfcc* algo_config);

  int32_t Init() override;
  // Also restarts the dither sequence.
  int32_t Reset() override;
  void ProcessFrame(const int16_t window[kWindowLength], int16_t features[]) override;
  // The same frame through the scalar reference of every step: the same
  // outputs and state, frame after frame (tests and benchmarks compare).
  void ProcessFrameScalar(const int16_t window[kWindowLength], int16_t features[]);
  uint32_t GetFeatureVectorSize() const override;

  int32_t log_energies[kFilterBankCount] = {};
  int32_t cmn_mean_storage[kFilterBankCount] = {};
  uint64_t dither_index = 0;  // 0..1038, runs on across frames until Reset

 private:
  void Process(const int16_t window[kWindowLength], int16_t features[], bool scalar);
};

}  // namespace front_end

#endif  // KWS_ENGINE_FRONTEND_FILTER_BANK_40_H_
