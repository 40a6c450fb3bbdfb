// Element access and per-value steps shared by the kernel sets.
//
// Operands may lie at any address, so every element goes through memcpy; the
// compiler turns these into plain (unaligned) moves.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/fixed_point.h"
#include "nn/kernels.h"

namespace nnk {

template <typename T>
inline T Load(const T* p, int64_t i) {
  T v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(p) + i * int64_t{sizeof(T)}, sizeof v);
  return v;
}

template <typename T>
inline void Store(T* p, int64_t i, T v) {
  std::memcpy(reinterpret_cast<unsigned char*>(p) + i * int64_t{sizeof(T)}, &v, sizeof v);
}

// Low 16 bits of v as a signed value.
inline int16_t LowI16(int64_t v) {
  const uint16_t u = static_cast<uint16_t>(static_cast<uint64_t>(v) & 0xFFFFu);
  return static_cast<int16_t>(u <= 0x7FFFu ? int32_t{u} : int32_t{u} - 65536);
}

inline int32_t LowI32(int64_t v) {
  return FxU32ToI32Wrap(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

inline int32_t ClampI32Value(int32_t x, int32_t lo, int32_t hi) {
  return x < lo ? lo : (x > hi ? hi : x);
}

// Element r's offset in a row-major matrix of C columns.
inline int64_t RowOffset(int32_t r, int32_t C) { return int64_t{r} * int64_t{C}; }

// ---- Lookup steps ------------------------------------------------------------

// The lookup input brought to 16 fraction bits in 64 bits: shifted right
// (arithmetic) above inFrac 16, multiplied below it. |x| <= 2^31 keeps the
// product below 2^48, and compared with the int32 thresholds it gives the
// same count as the value saturated to int32.
inline int64_t LookupToQ16(int64_t x, int32_t inFrac) {
  const int64_t shift = int64_t{inFrac} - 16;  // 64-bit: any inFrac stays defined
  if (shift > 0) return FxShiftRightArith64(x, static_cast<uint32_t>(shift > 63 ? 63 : shift));
  return x * (int64_t{1} << (shift < -16 ? 16 : -shift));  // beyond 16 only saturates more
}

// Number of entries of the 256-entry threshold table at or below x.
inline int32_t CountAtOrBelow(const int32_t* table, int64_t x) {
  int32_t k = 0;
  for (int32_t step = 128; step > 0; step >>= 1) {
    if (table[k + step - 1] <= x) k += step;
  }
  if (table[k] <= x) ++k;  // k <= 255 here
  return k;
}

// k (8 fraction bits, -256..256) at outFrac, saturated to int16.
inline int16_t LookupFromQ8(int32_t k, int32_t outFrac) {
  const int64_t shift = int64_t{outFrac} - 8;
  if (shift >= 0) return FxSaturateToInt16(int64_t{k} * (int64_t{1} << (shift > 16 ? 16 : shift)));
  const uint32_t down = static_cast<uint32_t>(shift < -31 ? 31 : -shift);
  return static_cast<int16_t>(FxShiftRightArith32(k, down));
}

inline int16_t SigmoidValue(int32_t x, int32_t inFrac, int32_t outFrac) {
  return LookupFromQ8(CountAtOrBelow(kSigmoidThresholdsQ16, LookupToQ16(x, inFrac)), outFrac);
}

// The magnitude is taken in 64 bits: -2^31 mirrors +2^31.
inline int16_t TanhValue(int32_t x, int32_t inFrac, int32_t outFrac) {
  const int64_t magnitude = x < 0 ? -int64_t{x} : int64_t{x};
  const int32_t k = CountAtOrBelow(kTanhThresholdsQ16, LookupToQ16(magnitude, inFrac));
  return LookupFromQ8(x > 0 ? k : -k, outFrac);
}

// ---- Vector kernels' helpers -------------------------------------------------

// The exact sums of the vector int16 products add biased pairs (pair - 2^16,
// always within int32) into two 32-bit lanes: a wrapping sum and the sum of
// the high halves (each in -2^15..2^15 - 1). Up to kMaxExactSteps additions
// neither overflows and the low halves' total stays below 2^31.
constexpr int32_t kMaxExactSteps = 1 << 15;

// Exact 64-bit total of `lanes` such lane pairs after `steps` additions each.
inline int64_t ExactLaneTotal(const int32_t* low, const int32_t* high, int lanes, int64_t steps) {
  int64_t total = 0;
  for (int j = 0; j < lanes; ++j) {
    const uint32_t lowHalves =
        static_cast<uint32_t>(low[j]) - (static_cast<uint32_t>(high[j]) << 16);
    total += int64_t{high[j]} * 65536 + int64_t{lowHalves};
  }
  return total + int64_t{lanes} * steps * 65536;  // the bias
}

// out[i] += sat32(total), the addition wrapping (the int16 dot product).
inline void AddSaturated(int32_t* out, int64_t i, int64_t total) {
  Store(out, i, FxAddWrap32(Load(out, i), FxSaturateToInt32(total)));
}

// out[i] += total modulo 2^32.
inline void AddWrapped(int32_t* out, int64_t i, uint32_t total) {
  Store(out, i, FxAddWrap32(Load(out, i), FxU32ToI32Wrap(total)));
}

// The vector lookups' search: a coarse count c of the entries 16j + 15 at or
// below x (compared in all lanes against broadcast thresholds, kept minus one
// so that a signed greater-than answers "at or below"), then a binary search
// of the entries 16 min(c, 15) .. + 14, and one more when c = 16 (x at or above
// the last entry).
struct CoarseThresholds {
  int32_t minusOne[16];  // entry 16j + 15, minus one
};
inline CoarseThresholds MakeCoarseThresholds(const int32_t* table) {
  CoarseThresholds c{};
  for (int j = 0; j < 16; ++j) c.minusOne[j] = table[16 * j + 15] - 1;
  return c;
}

template <bool kTanh>
inline const CoarseThresholds& CoarseThresholdsOf() {
  static const CoarseThresholds coarse =
      MakeCoarseThresholds(kTanh ? kTanhThresholdsQ16 : kSigmoidThresholdsQ16);
  return coarse;
}

// The lookup shifts the vector forms handle; others take the reference.
inline bool LookupShiftsInRange(int32_t inFrac, int32_t outFrac) {
  return inFrac >= 0 && inFrac <= 47 && outFrac >= 0 && outFrac <= 23;
}

}  // namespace nnk
