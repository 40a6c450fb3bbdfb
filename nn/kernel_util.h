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
  if (inFrac > 16) {
    const int32_t s = inFrac - 16 > 63 ? 63 : inFrac - 16;
    return FxShiftRightArith64(x, static_cast<uint32_t>(s));
  }
  const int32_t s = 16 - inFrac > 16 ? 16 : 16 - inFrac;  // beyond 16 only saturates more
  return x * (int64_t{1} << s);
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
  if (outFrac >= 8) {
    const int32_t s = outFrac - 8 > 16 ? 16 : outFrac - 8;
    return FxSaturateToInt16(int64_t{k} * (int64_t{1} << s));
  }
  const int32_t s = 8 - outFrac > 31 ? 31 : 8 - outFrac;
  return static_cast<int16_t>(FxShiftRightArith32(k, static_cast<uint32_t>(s)));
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

}  // namespace nnk
