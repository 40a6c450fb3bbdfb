// Built with -ffp-contract=off (engine/CMakeLists.txt): a fused multiply-add
// would skip a rounding step and move some mel weights by one.
#include "engine/frontend/front_end_tables.h"

#include <cmath>

namespace front_end {
namespace {

constexpr double kPi = 3.14159265358979323846;

// ---- Dither ------------------------------------------------------------------

struct DitherArray {
  // Wrapped in a struct because a constexpr function can return a struct but not a bare array.
  int16_t values[kDitherTableSize];
};

constexpr int16_t kDitherHead[12] = {-3, 0, -1, 1, 0, 1, 0, 1, -1, 0, 0, 2};
constexpr uint32_t kDitherHeadSize = 12;
// How often each value -3..3 occurs in the whole table.
constexpr uint32_t kDitherCounts[7] = {4, 26, 138, 711, 138, 21, 1};

// The head is already part of the totals in kDitherCounts, so its share is taken off before the
// rest is filled. Zero, for example, occurs 5 times in the head, which leaves 711 - 5 = 706 to
// place.
constexpr uint32_t CountInHead(int16_t value) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < kDitherHeadSize; ++i) n += kDitherHead[i] == value ? 1u : 0u;
  return n;
}

// The fixed head, then the remaining values in a fixed pseudo-random order
// (Fisher-Yates over a linear congruential sequence): the same on every run.
constexpr DitherArray MakeDitherTable() {
  DitherArray table{};
  uint32_t pos = 0;
  for (; pos < kDitherHeadSize; ++pos) table.values[pos] = kDitherHead[pos];
  for (int32_t v = -3; v <= 3; ++v) {
    const int16_t value = static_cast<int16_t>(v);
    // The seven remainders 3, 26, 136, 706, 135, 20 and 1 add up to 1027, which with the 12 head
    // values fills all 1039 places. Changing a count or the head without the other would break
    // this subtraction or the fill.
    const uint32_t remaining = kDitherCounts[v + 3] - CountInHead(value);
    for (uint32_t i = 0; i < remaining; ++i) table.values[pos++] = value;
  }
  uint32_t state = 0x2545F491u;
  for (uint32_t i = kDitherTableSize - 1; i > kDitherHeadSize; --i) {
    state = state * 1664525u + 1013904223u;
    // j falls in 12..i, so the head is never moved. The low 8 bits of the state are dropped
    // because the low bits of a sequence modulo 2^32 repeat after short periods.
    const uint32_t j = kDitherHeadSize + (state >> 8) % (i - kDitherHeadSize + 1);
    const int16_t t = table.values[i];
    table.values[i] = table.values[j];
    table.values[j] = t;
  }
  return table;
}

constexpr DitherArray kDither = MakeDitherTable();

constexpr uint32_t CountInTable(int16_t value) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < kDitherTableSize; ++i) n += kDither.values[i] == value ? 1u : 0u;
  return n;
}

static_assert(CountInTable(0) == 711 && CountInTable(1) == 138 && CountInTable(-1) == 138 &&
                  CountInTable(2) == 21 && CountInTable(-2) == 26 && CountInTable(3) == 1 &&
                  CountInTable(-3) == 4,
              "dither distribution");

// ---- Mel scale ---------------------------------------------------------------

float Mel(float f) {
  // Each operation is stored in its own float so that it is rounded on its own. Regrouping the
  // expression can shift a stored weight.
  const float ratio = f / 700.0f;
  const float shifted = 1.0f + ratio;
  const float ln = std::log(shifted);
  return 1127.0f * ln;
}

FrontEndTables BuildFrontEndTables() {
  FrontEndTables t{};
  BuildAnalysisWindow(t.window);
  BuildMfccDctTable(t.mfcc_dct);
  BuildMfccLifterTable(t.mfcc_lifter);
  BuildLog2FractionTable(t.log2_fraction);
  BuildLogAddTable(t.log_add);
  BuildMelFilterSet(20.0f, 8000.0f, kMfccFilterCount, &t.mfcc_20_8000);
  BuildMelFilterSet(130.0f, 6800.0f, kMfccFilterCount, &t.mfcc_130_6800);
  BuildMelFilterSet(20.0f, 8000.0f, kFilterBankCount, &t.fbank_20_8000);
  BuildMelFilterSet(130.0f, 6800.0f, kFilterBankCount, &t.fbank_130_6800);
  return t;
}

}  // namespace

void BuildAnalysisWindow(int16_t window[kWindowLength]) {
  for (uint32_t n = 0; n < kWindowLength; ++n) {
    const double c = std::cos(2.0 * kPi * static_cast<double>(n) / 399.0);
    const double hann = 0.5 - 0.5 * c;
    // The end points give 0 and the two middle samples give 16383, just under 1.0 in Q14. A
    // windowed sample therefore still fits int16: -32768 becomes -32766.
    window[n] = static_cast<int16_t>(std::floor(16383.0 * std::pow(hann, 0.85) + 0.5));
  }
}

void BuildMfccDctTable(int32_t dct[kMfccCepstraCount * kMfccFilterCount]) {
  for (uint32_t i = 0; i < kMfccCepstraCount; ++i) {
    for (uint32_t j = 0; j < kMfccFilterCount; ++j) {
      const double angle = kPi * static_cast<double>(i) * (static_cast<double>(j) + 0.5) / 23.0;
      // Row 0 is 2048 throughout, but MfccDctScalar starts at row 1 and forms the first output
      // from the plain sum.
      dct[i * kMfccFilterCount + j] = static_cast<int32_t>(std::lround(2048.0 * std::cos(angle)));
    }
  }
}

void BuildMfccLifterTable(uint32_t lifter[kMfccCepstraCount]) {
  for (uint32_t n = 0; n < kMfccCepstraCount; ++n) {
    const double s = std::sin(kPi * static_cast<double>(n) / 22.0);
    // The gain is 1 (4096) at n = 0 and peaks at 12 (49152) at n = 11. The sine is not negative
    // for n up to 12, so the unsigned cast loses nothing.
    lifter[n] = static_cast<uint32_t>(std::lround(4096.0 * (1.0 + 11.0 * s)));
  }
}

void BuildLog2FractionTable(uint32_t table[kLog2FractionTableSize]) {
  for (uint32_t i = 0; i < kLog2FractionTableSize; ++i) {
    const double v = 4096.0 * std::log2(1.0 + static_cast<double>(i) / 64.0);
    // Rounded down, not to nearest: i = 32 gives 4096 log2(1.5) = 2396.006, stored as 2396.
    table[i] = static_cast<uint32_t>(std::floor(v));
  }
}

void BuildLogAddTable(uint8_t table[kLogAddTableSize]) {
  for (uint32_t d = 0; d < kLogAddTableSize; ++d) {
    const double v = 256.0 * std::log(1.0 + std::exp(-static_cast<double>(d) / 256.0));
    // The values run from 177 at d = 0 down to 0 at d = 1597, so they fit a byte. A lookup past
    // the end may add nothing, as MelLogEnergiesScalar does.
    table[d] = static_cast<uint8_t>(std::lround(v));
  }
}

bool BuildMelFilterSet(float f_lo, float f_hi, uint32_t filter_count, MelFilterSet* set) {
  if (set == nullptr || filter_count == 0 || filter_count > kMaxMelFilters) return false;

  // Points 0..N+1: filter j rises from point j to its peak at j + 1 and falls
  // to zero at j + 2. The step form (lo + i * step) is the one that gives the
  // stored weights.
  float points[kMaxMelFilters + 2];
  const float mel_lo = Mel(f_lo);
  const float mel_hi = Mel(f_hi);
  const float step = (mel_hi - mel_lo) / static_cast<float>(filter_count + 1);
  for (uint32_t i = 0; i < filter_count + 2; ++i) {
    const float offset = static_cast<float>(i) * step;
    points[i] = mel_lo + offset;
  }

  float bin_mel[kPowerBins] = {};
  // Bin 0 keeps its 0 and takes no part below, since the power spectrum never fills it.
  for (uint32_t k = 1; k < kPowerBins; ++k) bin_mel[k] = Mel(31.25f * static_cast<float>(k));

  // Built in a local copy so that a failure further down leaves the caller's set as it was.
  MelFilterSet out{};
  out.filter_count = filter_count;
  uint32_t used = 0;
  for (uint32_t j = 0; j < filter_count; ++j) {
    const float left = points[j];
    const float peak = points[j + 1];
    const float right = points[j + 2];
    int32_t start = 0;
    int32_t count = 0;
    for (uint32_t k = 1; k < kPowerBins; ++k) {
      const float m = bin_mel[k];
      // Both bounds are strict: a bin exactly on an outer point would have weight zero. A filter
      // that no bin falls into keeps start 0 and count 0, and the filter sums then take no weight
      // for it.
      if (!(m > left && m < right)) continue;
      float rel;
      if (m <= peak) {
        const float num = m - left;
        const float den = peak - left;
        rel = num / den;
      } else {
        const float num = right - m;
        const float den = right - peak;
        rel = num / den;
      }
      const float scaled = rel * 4096.0f;
      if (used == kMaxMelWeights) return false;  // only for a non-monotonic mel axis
      // The mel axis rises with k, so the bins of one filter are adjacent and the first bin plus
      // the count describes them fully.
      if (count == 0) start = static_cast<int32_t>(k);
      ++count;
      // A bin on the peak gives 4096. A bin very near an edge may round to 0 but is still stored
      // and counted, which keeps the weights in step with the counts.
      out.weights[used++] = static_cast<uint64_t>(std::lround(scaled));
    }
    out.starts[j] = start;
    out.counts[j] = count;
  }
  out.weight_count = used;
  *set = out;
  return true;
}

const FrontEndTables& GetFrontEndTables() {
  // The first caller pays for the whole build, and other threads calling meanwhile wait for it.
  static const FrontEndTables tables = BuildFrontEndTables();
  return tables;
}

const int16_t* DitherTable() { return kDither.values; }

}  // namespace front_end
