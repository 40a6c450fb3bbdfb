// Constant tables of the feature front ends: the analysis window, the MFCC
// DCT and lifter, the two logarithm lookups, the dither sequence and the mel
// filter sets. Everything but the dither is built once, on first use, from
// the rules below; the generators are exposed so tests can check them.
#ifndef KWS_ENGINE_FRONTEND_FRONT_END_TABLES_H_
#define KWS_ENGINE_FRONTEND_FRONT_END_TABLES_H_

#include <cstdint>

namespace front_end {

constexpr uint32_t kWindowLength = 400;     // 25 ms at 16 kHz
constexpr uint32_t kWindowFractionBits = 14;
constexpr uint32_t kFftLength = 512;
constexpr uint32_t kFftBins = kFftLength / 2 + 1;  // 257 complex outputs
constexpr uint32_t kPowerBins = kFftLength / 2;    // 256; bin 0 is never filled
constexpr uint32_t kFeatureFractionBits = 8;

constexpr uint32_t kMfccFilterCount = 23;
constexpr uint32_t kMfccCepstraCount = 13;
constexpr uint32_t kFilterBankCount = 40;
constexpr uint32_t kMaxMelFilters = 40;
// Each power bin lies in at most two neighbouring triangles.
constexpr uint32_t kMaxMelWeights = 2 * kPowerBins;

constexpr uint32_t kLog2FractionTableSize = 64;
constexpr uint32_t kLogAddTableSize = 1598;
constexpr uint32_t kDitherTableSize = 1039;

struct MelFilterSet {
  uint32_t filter_count;
  uint32_t weight_count;            // sum of counts
  int32_t starts[kMaxMelFilters];   // first power bin of each filter
  int32_t counts[kMaxMelFilters];   // bins per filter
  uint64_t weights[kMaxMelWeights]; // filter after filter, x 4096
};

// w[n] = floor(16383 (0.5 - 0.5 cos(2 pi n / 399))^0.85 + 0.5), Q14.
void BuildAnalysisWindow(int16_t window[kWindowLength]);
// d[i][j] = round(2048 cos(pi i (j + 0.5) / 23)), row-major 13 x 23.
void BuildMfccDctTable(int32_t dct[kMfccCepstraCount * kMfccFilterCount]);
// l[n] = round(4096 (1 + 11 sin(pi n / 22))).
void BuildMfccLifterTable(uint32_t lifter[kMfccCepstraCount]);
// t[i] = floor(4096 log2(1 + i / 64)).
void BuildLog2FractionTable(uint32_t table[kLog2FractionTableSize]);
// a[d] = round(256 ln(1 + e^(-d / 256))).
void BuildLogAddTable(uint8_t table[kLogAddTableSize]);
// Triangular filters equally spaced on mel(f) = 1127 ln(1 + f / 700) from
// f_lo to f_hi over the power bins 1..255 (31.25 Hz apart). The arithmetic is
// single precision with every operation rounded: the stored weights depend on
// it. False (set untouched) for a filter count outside 1..40.
bool BuildMelFilterSet(float f_lo, float f_hi, uint32_t filter_count, MelFilterSet* set);

struct FrontEndTables {
  int16_t window[kWindowLength];
  int32_t mfcc_dct[kMfccCepstraCount * kMfccFilterCount];
  uint32_t mfcc_lifter[kMfccCepstraCount];
  uint32_t log2_fraction[kLog2FractionTableSize];
  uint8_t log_add[kLogAddTableSize];
  MelFilterSet mfcc_20_8000;     // 23 filters, freq_range 0
  MelFilterSet mfcc_130_6800;    // 23 filters, freq_range 2
  MelFilterSet fbank_20_8000;    // 40 filters, freq_range 0
  MelFilterSet fbank_130_6800;   // 40 filters, freq_range 2
};

// Built on the first call (thread-safe), read-only afterwards.
const FrontEndTables& GetFrontEndTables();

// 1039 values in -3..3 used cyclically by the filter bank: 711 zeros, 138 of
// each of +-1, 26 of -2, 21 of 2, 4 of -3 and 1 of 3, starting
// -3, 0, -1, 1, 0, 1, 0, 1, -1, 0, 0, 2.
const int16_t* DitherTable();

}  // namespace front_end

#endif  // KWS_ENGINE_FRONTEND_FRONT_END_TABLES_H_
