// Fixed-point vocabulary of the detection engine.
//
// Q-formats used throughout the engine:
//   features         int16, Q8 (8 fraction bits)
//   acoustic scores  int32 with 24 fraction bits
//   energies         Q15
//   accumulator      int64 kept inside the 56-bit range [-2^55, 2^55 - 1];
//                    a 32-bit value v is placed in it as v << 16 and read back
//                    with FxRoundAccToInt32.
//
// Naming: the width is in the name (32, 48, 56, 64), "Sat" saturates, "Wrap"
// wraps modulo 2^width, "Round" rounds to nearest with halves upwards, "Arith"
// shifts right arithmetically (floor). Nothing here relies on signed overflow
// or on left shifts of negative values: those go through uint64_t/uint32_t.
#ifndef KWS_ENGINE_FIXED_POINT_H_
#define KWS_ENGINE_FIXED_POINT_H_

#include <cstdint>

constexpr int64_t kFxMax56 = (int64_t{1} << 55) - 1;
constexpr int64_t kFxMin56 = -(int64_t{1} << 55);
constexpr int64_t kFxMax48 = (int64_t{1} << 47) - 1;
constexpr int64_t kFxMin48 = -(int64_t{1} << 47);
// 32767 << 32: the saturated quotient FxDivide returns on division by zero
// and on overflow.
constexpr int64_t kFxDivideMax = int64_t{0x7FFF} << 32;

// ---- Conversions between unsigned bit patterns and signed values ----------

// Two's-complement reinterpretation without implementation-defined casts.
inline int32_t FxU32ToI32Wrap(uint32_t u) {
  return u <= 0x7FFFFFFFu ? static_cast<int32_t>(u)
                          : static_cast<int32_t>(u - 0x80000000u) + INT32_MIN;
}

inline int64_t FxU64ToI64Wrap(uint64_t u) {
  return u <= 0x7FFFFFFFFFFFFFFFull
             ? static_cast<int64_t>(u)
             : static_cast<int64_t>(u - 0x8000000000000000ull) + INT64_MIN;
}

// ---- Wrapping 32-bit arithmetic --------------------------------------------

inline int32_t FxAddWrap32(int32_t a, int32_t b) {
  return FxU32ToI32Wrap(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

inline int32_t FxSubWrap32(int32_t a, int32_t b) {
  return FxU32ToI32Wrap(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

inline int32_t FxMulWrap32(int32_t a, int32_t b) {
  return FxU32ToI32Wrap(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// Full 64-bit product of two 32-bit values (never overflows).
inline int64_t FxMul32x32To64(int32_t a, int32_t b) {
  return static_cast<int64_t>(a) * static_cast<int64_t>(b);
}

// ---- Shifts ----------------------------------------------------------------

// Arithmetic (flooring) right shift; the count is taken modulo 64. Written
// through the complement so it does not depend on how the compiler shifts
// negative values.
inline int64_t FxShiftRightArith64(int64_t v, uint32_t count) {
  const uint32_t s = count & 63u;
  return v < 0 ? ~(~v >> s) : (v >> s);
}

inline int32_t FxShiftRightArith32(int32_t v, uint32_t count) {
  const uint32_t s = count & 31u;
  return v < 0 ? ~(~v >> s) : (v >> s);
}

// Left shift modulo 2^64; the count is taken modulo 64.
inline int64_t FxShiftLeftWrap64(int64_t v, uint32_t count) {
  return FxU64ToI64Wrap(static_cast<uint64_t>(v) << (count & 63u));
}

// ---- Saturation ------------------------------------------------------------

inline int64_t FxSaturate56(int64_t v) {
  return v > kFxMax56 ? kFxMax56 : (v < kFxMin56 ? kFxMin56 : v);
}

inline int64_t FxSaturate48(int64_t v) {
  return v > kFxMax48 ? kFxMax48 : (v < kFxMin48 ? kFxMin48 : v);
}

inline int32_t FxSaturateToInt32(int64_t v) {
  return v > INT32_MAX ? INT32_MAX
                       : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

inline int16_t FxSaturateToInt16(int64_t v) {
  return v > INT16_MAX ? INT16_MAX
                       : (v < INT16_MIN ? INT16_MIN : static_cast<int16_t>(v));
}

// ---- 56-bit accumulator ----------------------------------------------------

// A 32-bit value placed in the accumulator (v << 16).
inline int64_t FxInt32ToAcc(int32_t v) { return static_cast<int64_t>(v) * 65536; }

// acc + x saturated to 56 bits, exact for any pair of 64-bit operands (the
// sum is clamped as if computed without overflow).
inline int64_t FxAddSat56(int64_t acc, int64_t x) {
  if (x > 0 && acc > INT64_MAX - x) return kFxMax56;
  if (x < 0 && acc < INT64_MIN - x) return kFxMin56;
  return FxSaturate56(acc + x);
}

// acc + a * b with the full 64-bit product, saturated to 56 bits.
inline int64_t FxMacSat56(int64_t acc, int32_t a, int32_t b) {
  return FxAddSat56(acc, FxMul32x32To64(a, b));
}

// Reads a 32-bit value back: saturate (acc + 32768) to 48 bits, then shift
// right arithmetically by 16.
inline int32_t FxRoundAccToInt32(int64_t acc) {
  const int64_t biased = acc > INT64_MAX - 32768 ? INT64_MAX : acc + 32768;
  return static_cast<int32_t>(FxShiftRightArith64(FxSaturate48(biased), 16));
}

// acc * 2^n saturated to 56 bits for n > 0 (acc must lie in the 56-bit
// range); an arithmetic right shift by -n (count modulo 64) for n < 0.
// Inside the range the product is compared with the limits shifted down,
// so it is never formed beyond them. A value outside the range goes left in
// steps of at most 8 bits with saturation after each step, as it always has.
inline int64_t FxShiftLeftSat(int64_t acc, int32_t n) {
  if (n < 0) return FxShiftRightArith64(acc, 0u - static_cast<uint32_t>(n));
  if (acc >= kFxMin56 && acc <= kFxMax56) {
    if (acc == 0 || n == 0) return acc;
    // Every non-zero value reaches a limit from 55 shifts on.
    if (n >= 55) return acc > 0 ? kFxMax56 : kFxMin56;
    if (acc > (kFxMax56 >> n)) return kFxMax56;
    if (acc < -(int64_t{1} << (55 - n))) return kFxMin56;
    return FxShiftLeftWrap64(acc, static_cast<uint32_t>(n));
  }
  uint32_t remaining = static_cast<uint32_t>(n);
  while (remaining > 0) {
    // 0 and both limits are fixed points of the remaining steps; stopping
    // here also keeps huge counts from spinning.
    if (acc == 0 || acc == kFxMax56 || acc == kFxMin56) break;
    const uint32_t step = remaining < 8u ? remaining : 8u;
    acc = FxSaturate56(FxShiftLeftWrap64(acc, step));
    remaining -= step;
  }
  return acc;
}

// Nearest integer to acc / 2^32, halves upwards, saturated to int16.
// floor(acc / 2^32) plus bit 31 equals (acc + 2^31) >> 32 without the
// addition that could overflow.
inline int16_t FxRoundToInt16(int64_t acc) {
  const int64_t rounded =
      FxShiftRightArith64(acc, 32) + (FxShiftRightArith64(acc, 31) & 1);
  return FxSaturateToInt16(rounded);
}

// Number of left shifts that bring the most significant bit differing from
// the sign bit to bit 46: -8..46 over the 56-bit range, 47 for 0 and -1.
// Wider values give counts below -8, so they still normalise to bit 46.
inline int32_t FxNormShift(int64_t acc) {
  const uint64_t magnitude = static_cast<uint64_t>(acc < 0 ? ~acc : acc);
  if (magnitude == 0) return 47;
  // 63 - clz is the index of the top set bit: one instruction instead of a
  // scan, on the per-frame paths of the VAD and the decoder's scores.
  return 46 - (63 - __builtin_clzll(magnitude));
}

// num / den * 2^(32 + q) as an accumulator value, from a 15-bit quotient of
// the normalised operands. num is saturated to 48 bits first; den must lie
// below 2^55. The quotient bit fields are read unsigned, so negative
// operands give a value without arithmetic meaning (but never fault).
inline int64_t FxDivide(int64_t num, int64_t den, int32_t q) {
  num = FxSaturate48(num);
  if (num == 0) return 0;  // before the den test: 0 / 0 gives 0
  if (den == 0) return kFxDivideMax;

  const int32_t ed = FxNormShift(den);
  const int64_t dn = FxShiftLeftSat(den, ed);
  const int32_t en = FxNormShift(num);
  const int64_t nn = FxShiftLeftSat(num, en);

  // dn is normalised to bit 46, so its bits 32..47 are never all zero
  // (>= 0x4000 when positive, >= 0x8000 when negative).
  const uint32_t a = static_cast<uint32_t>((static_cast<uint64_t>(nn) >> 33) & 0xFFFFu);
  const uint32_t b = static_cast<uint32_t>((static_cast<uint64_t>(dn) >> 32) & 0xFFFFu);
  uint32_t quotient = (a * 32768u) / b;
  if (quotient > 32767u) quotient = 32767u;
  const int64_t r = static_cast<int64_t>(quotient) * 65536;

  // 64-bit so that q near the int32 limits cannot overflow.
  const int64_t s = static_cast<int64_t>(q) + 2 + ed - en;
  if (s <= 0) {
    return FxShiftRightArith64(r, static_cast<uint32_t>(static_cast<uint64_t>(-s) & 63u));
  }
  if (s > FxNormShift(r)) return kFxDivideMax;
  return FxShiftLeftSat(r, static_cast<int32_t>(s));
}

// Index of the single set bit of v; -1 when v is 0 or not a power of two.
inline int32_t Log2OfPowerOfTwo(uint32_t v) {
  if (v == 0 || (v & (v - 1u)) != 0) return -1;
  int32_t index = 0;
  while (v >>= 1) ++index;
  return index;
}

#endif  // KWS_ENGINE_FIXED_POINT_H_
