// Classic MFCC front end: 13 liftered, mean-normalised cepstra from 23 mel
// filters, Q8. Integer arithmetic throughout; logarithms are table lookups.
#ifndef KWS_ENGINE_FRONTEND_CLASSIC_MFCC_H_
#define KWS_ENGINE_FRONTEND_CLASSIC_MFCC_H_

#include <cstdint>

#include "engine/frontend/front_end.h"

namespace front_end {

constexpr int32_t kMfccC0Scale = 427;         // 2048 sqrt(1/23)
constexpr int32_t kMfccCepstralScale = 604;   // 2048 sqrt(2/23)
constexpr int32_t kMfccC0Offset = 190131;     // taken from c0 after the lifter
constexpr int32_t kMfccLogEnergyFloor = 49125;
constexpr int32_t kFixedLnOfZero = -2829416;  // ln of a zero 32-bit half
constexpr int32_t kFixedLn2To32 = 90852;      // 4096 ln 2^32

// The per-frame steps below each have a plain scalar reference (...Scalar)
// giving the same bits.

// Natural logarithm of a 32-bit value with 12 fraction bits from the
// highest set bit and a 64-entry fraction table; kFixedLnOfZero for 0.
int32_t FixedLn32(uint32_t x, const uint32_t log2_fraction[kLog2FractionTableSize]);
int32_t FixedLn32Scalar(uint32_t x, const uint32_t log2_fraction[kLog2FractionTableSize]);

// out[j] = max(4096 ln(sum of weight x power over filter j), 49125) for the
// 23 filters, the 64-bit sum taken as its two 32-bit halves joined by a
// log-add. Weights are read in sequence across all filters. 0, or -4 for a
// null pointer.
int32_t MelLogEnergies(int32_t out[kMfccFilterCount], const uint64_t power[],
                       const int32_t counts[], const int32_t starts[], const uint64_t weights[]);
int32_t MelLogEnergiesScalar(int32_t out[kMfccFilterCount], const uint64_t power[],
                             const int32_t counts[], const int32_t starts[],
                             const uint64_t weights[]);

// Orthonormal DCT-II of the 23 log energies (Q12 in, Q12 out), 32-bit
// arithmetic modulo 2^32. 0, or -4 for a null pointer.
int32_t MfccDct(int32_t out[kMfccCepstraCount], const int32_t in[kMfccFilterCount],
                const int32_t dct[], int32_t c0_scale, int32_t cepstral_scale);
int32_t MfccDctScalar(int32_t out[kMfccCepstraCount], const int32_t in[kMfccFilterCount],
                      const int32_t dct[], int32_t c0_scale, int32_t cepstral_scale);

class FrontEndClassicMfcc : public FrontEndBase {
 public:
  FrontEndClassicMfcc(float rate, const AlgoConfigMfcc* algo_config);

  int32_t Init() override;
  int32_t Reset() override;
  void ProcessFrame(const int16_t window[kWindowLength], int16_t features[]) override;
  // The same frame through the scalar reference of every step: the same
  // outputs and state, frame after frame (tests and benchmarks compare).
  void ProcessFrameScalar(const int16_t window[kWindowLength], int16_t features[]);
  uint32_t GetFeatureVectorSize() const override;

  const int32_t* dct = nullptr;
  const uint32_t* lifter = nullptr;
  int32_t c0_scale = 0;
  int32_t cepstral_scale = 0;
  int32_t log_energies[kMfccFilterCount] = {};
  int32_t cepstra[kMfccCepstraCount] = {};
  int32_t cmn_mean_storage[kMfccCepstraCount] = {};

 private:
  void Process(const int16_t window[kWindowLength], int16_t features[], bool scalar);
};

}  // namespace front_end

#endif  // KWS_ENGINE_FRONTEND_CLASSIC_MFCC_H_
