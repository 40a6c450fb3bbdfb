// Scalar reference kernels: the arithmetic written out one element at a time.
// The SSE2 and AVX2 kernels are tested against these bit for bit.
//
// Elements are read and written through memcpy (any address), element i is
// written after element i is read, in increasing i, so the in-place uses of
// the element-wise kernels (the narrowing ones included) hold.
#include <cstdint>

#include "engine/fixed_point.h"
#include "nn/kernel_isa.h"
#include "nn/kernel_util.h"

using nnk::Load;
using nnk::Store;

namespace {

// Frames a matrix kernel computes: only frame 0 below 2.
inline int32_t FrameCount(int32_t frames) { return frames < 2 ? 1 : frames; }

// Bounds of a signed value of `bits` bits (0..63), as 64-bit values.
inline int64_t SignedMax(int64_t bits) { return bits >= 63 ? INT64_MAX : (int64_t{1} << bits) - 1; }
// The 63-bit case stands apart because shifting 1 by 63 would overflow int64_t. At 15 bits the
// bounds are -32768 here and 32767 in SignedMax.
inline int64_t SignedMin(int64_t bits) { return bits >= 63 ? INT64_MIN : -(int64_t{1} << bits); }

// Requantisation of one value: scale, saturate to 15 - s (or 31 - s) bits,
// shift by s. Shift counts beyond the stated ranges stay defined.
inline int64_t RequantizeValue(int32_t x, int32_t multiplier, int32_t s, int32_t width) {
  // The clamp happens before the shift, so the range is narrowed by a left shift and widened by a
  // right one. With width 15, s = 3 clamps to 12 bits (-4096..4095) and shifts to at most 32760; s
  // = -2 clamps to 17 bits (-131072..131071), which shifts down to -32768..32767. The subtraction
  // is 64-bit so that an extreme s cannot overflow.
  int64_t bits = int64_t{width} - s;
  // When s exceeds the width, zero bits remain and the bounds become -1 and 0; a negative count
  // would make the shifts in the bound helpers undefined.
  if (bits < 0) bits = 0;
  int64_t v = multiplier == 1 ? int64_t{x} : FxMul32x32To64(x, multiplier);
  const int64_t lo = SignedMin(bits);
  const int64_t hi = SignedMax(bits);
  v = v < lo ? lo : (v > hi ? hi : v);
  if (s > 0) return FxShiftLeftWrap64(v, static_cast<uint32_t>(s > 63 ? 63 : s));
  if (s < 0) return FxShiftRightArith64(v, static_cast<uint32_t>(s < -63 ? 63 : -int64_t{s}));
  return v;
}

// The width passed in must match Out: 15 for int16_t, 31 for int32_t. A zero multiplier writes
// zeros without reading the input.
template <typename Out>
void RequantizeRow(const int32_t* in, int32_t multiplier, int32_t s, Out* out, int32_t n,
                   int32_t width) {
  for (int32_t i = 0; i < n; ++i) {
    if (multiplier == 0) {
      Store(out, i, Out{0});
      continue;
    }
    const int64_t v = RequantizeValue(Load(in, i), multiplier, s, width);
    Store(out, i, static_cast<Out>(sizeof(Out) == 2 ? nnk::LowI16(v) : nnk::LowI32(v)));
  }
}

// rows rows of `columns` int8 weights: acc[r] += row r . a, wrapping.
void MatVecI8AccumulateScalar(const int16_t* a, const int8_t* w, int64_t stride, int32_t columns,
                              int32_t rows, int32_t* acc) {
  // The offset r * stride is computed in 64 bits because stride is int64_t, so a large matrix does
  // not overflow it.
  for (int32_t r = 0; r < rows; ++r) DotProductI16I8Scalar(a, w + r * stride, acc + r, columns);
}

}  // namespace

// ---- Integer products ----------------------------------------------------------

void DotProductI16Scalar(const int16_t* a, const int16_t* b, int32_t* out, int32_t n) {
  if (n < 1) return;
  int64_t sum = 0;  // |sum| <= n * 2^30 < 2^61
  // Each product fits int32, the largest being (-32768)^2 = 2^30; only the running sum needs 64
  // bits.
  for (int32_t i = 0; i < n; ++i) sum += int32_t{Load(a, i)} * int32_t{Load(b, i)};
  // Two overflow rules meet here: the sum saturates, then its addition to out wraps. Two products
  // of 2^30 sum to 2^31 and saturate to 2147483647; if out held 1, the result is -2147483648.
  Store(out, 0, FxAddWrap32(Load(out, 0), FxSaturateToInt32(sum)));
}

// Unlike the int16 product, this sum wraps modulo 2^32 and never saturates. That makes the order
// of additions irrelevant, so the vector kernels can split it over lanes and still agree.
void DotProductI16I8Scalar(const int16_t* a, const int8_t* w, int32_t* out, int32_t n) {
  if (n < 1) return;
  uint32_t sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    sum += static_cast<uint32_t>(int32_t{Load(a, i)} * int32_t{Load(w, i)});
  }
  Store(out, 0, FxAddWrap32(Load(out, 0), FxU32ToI32Wrap(sum)));
}

// Results are added to what outputs already hold, so the caller sets the starting values. Frame 0
// is computed even when frames is 0, so inputs[0] and outputs[0] must be valid whenever R is
// positive.
void MatVecI16Scalar(const int16_t* const* inputs, const int16_t* W, int32_t* const* outputs,
                     int32_t C, int32_t R, int32_t frames) {
  const int32_t count = FrameCount(frames);
  for (int32_t r = 0; r < R; ++r) {
    for (int32_t f = 0; f < count; ++f) {
      DotProductI16Scalar(inputs[f], W + nnk::RowOffset(r, C), outputs[f] + r, C);
    }
  }
}

void MulAccI16Scalar(const int16_t* a, const int16_t* b, int32_t* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    Store(out, i, FxAddWrap32(Load(out, i), int32_t{Load(a, i)} * int32_t{Load(b, i)}));
  }
}

void MulI16Scalar(const int16_t* a, const int16_t* b, int32_t* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) Store(out, i, int32_t{Load(a, i)} * int32_t{Load(b, i)});
}

// ---- Lookup activations ---------------------------------------------------------

void SigmoidLutI32ToI16Scalar(const int32_t* in, int32_t inFrac, int16_t* out, int32_t outFrac,
                              int32_t n) {
  // The vector lookups hand over to this function when their shift counts are out of range, and
  // use SigmoidValue for their last few elements. A change to SigmoidValue must therefore be
  // mirrored in their vector paths.
  for (int32_t i = 0; i < n; ++i) Store(out, i, nnk::SigmoidValue(Load(in, i), inFrac, outFrac));
}

void TanhLutI32ToI16Scalar(const int32_t* in, int32_t inFrac, int16_t* out, int32_t outFrac,
                           int32_t n) {
  for (int32_t i = 0; i < n; ++i) Store(out, i, nnk::TanhValue(Load(in, i), inFrac, outFrac));
}

// ---- Clamps, shifts, sums ---------------------------------------------------------

void ClampI32Scalar(const int32_t* in, int32_t* out, int32_t lo, int32_t hi, int32_t n) {
  for (int32_t i = 0; i < n; ++i) Store(out, i, nnk::ClampI32Value(Load(in, i), lo, hi));
}

// Nothing saturates after the shift, so lo and hi must already bring the shifted value into int16.
// With s = 4, bounds of -524288 and 524287 give -32768 and 32767.
void ClampShiftI32ToI16Scalar(const int32_t* in, int16_t* out, int32_t lo, int32_t hi, int32_t s,
                              int32_t n) {
  const uint32_t shift = static_cast<uint32_t>(s) & 31u;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t v = FxShiftRightArith32(nnk::ClampI32Value(Load(in, i), lo, hi), shift);
    Store(out, i, nnk::LowI16(v));
  }
}

void ShiftRightI32Scalar(const int32_t* in, int32_t* out, int32_t s, int32_t n) {
  // Only the low five bits of s count: 32 shifts by 0 and -1 shifts by 31.
  const uint32_t shift = static_cast<uint32_t>(s) & 31u;
  for (int32_t i = 0; i < n; ++i) Store(out, i, FxShiftRightArith32(Load(in, i), shift));
}

void SaturatingShiftLeftI32Scalar(const int32_t* in, int32_t* out, int32_t s, int32_t n) {
  const uint32_t shift = static_cast<uint32_t>(s) & 31u;
  // These are the largest values that survive the shift. With s = 4 they are -134217728 and
  // 134217727, so results saturate at -2147483648 and 2147483632, not at INT32_MAX. The 64-bit
  // constant keeps the case s = 0 defined, where it is 2^31.
  const int32_t lo = static_cast<int32_t>(-(int64_t{1} << (31 - shift)));
  const int32_t hi = static_cast<int32_t>((int64_t{1} << (31 - shift)) - 1);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t v = nnk::ClampI32Value(Load(in, i), lo, hi);
    Store(out, i, FxU32ToI32Wrap(static_cast<uint32_t>(v) << shift));
  }
}

void AddI32Scalar(const int32_t* a, const int32_t* b, int32_t* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) Store(out, i, FxAddWrap32(Load(a, i), Load(b, i)));
}

void RequantizeI32ToI16Scalar(const int32_t* in, int32_t multiplier, int32_t s, int16_t* out,
                              int32_t n) {
  RequantizeRow(in, multiplier, s, out, n, 15);
}

void RequantizeI32Scalar(const int32_t* in, int32_t multiplier, int32_t s, int32_t* out,
                         int32_t n) {
  RequantizeRow(in, multiplier, s, out, n, 31);
}

void AccumulateShiftedI16Scalar(const int16_t* in, int32_t s, int32_t* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const int32_t x = Load(in, i);
    int32_t add = x;
    if (s > 0) {
      // Left counts are masked but right counts are capped: s = 33 shifts left by 1, while s = -33
      // shifts right by 31. The cap also means -s is never taken of INT32_MIN.
      add = FxU32ToI32Wrap(static_cast<uint32_t>(x) << (static_cast<uint32_t>(s) & 31u));
    } else if (s < 0) {
      add = FxShiftRightArith32(x, s < -31 ? 31u : static_cast<uint32_t>(-s));
    }
    Store(out, i, FxAddWrap32(Load(out, i), add));
  }
}

// ---- Float -----------------------------------------------------------------------

void DotProductF32Scalar(const float* a, const float* b, float* acc, int32_t n) {
  if (n < 1) return;
  // The sum starts at zero and the old accumulator is added last. Float addition rounds at each
  // step, so starting from acc could change the result and break the match with the vector
  // kernels, which use the same order.
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) sum = sum + Load(a, i) * Load(b, i);
  Store(acc, 0, sum + Load(acc, 0));
}

void MatVecF32Scalar(const float* const* inputs, const float* W, float* const* outputs, int32_t C,
                     int32_t R, int32_t frames) {
  // Unlike the integer version, zero frames compute nothing here.
  for (int32_t r = 0; r < R; ++r) {
    for (int32_t f = 0; f < frames; ++f) {
      DotProductF32Scalar(inputs[f], W + nnk::RowOffset(r, C), outputs[f] + r, C);
    }
  }
}

void MulAccF32Scalar(const float* a, const float* b, float* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const float product = Load(a, i) * Load(b, i);
    Store(out, i, product + Load(out, i));
  }
}

void MulF32Scalar(const float* a, const float* b, float* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) Store(out, i, Load(a, i) * Load(b, i));
}

void AddF32Scalar(const float* a, const float* b, float* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) Store(out, i, Load(a, i) + Load(b, i));
}

void ClampF32Scalar(const float* in, float* out, float lo, float hi, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const float x = Load(in, i);
    // A NaN input fails both comparisons and passes through unchanged.
    Store(out, i, x < lo ? lo : (x > hi ? hi : x));
  }
}

// ---- Compressed and int8-block products ------------------------------------------

namespace {

// The correction walk, applied to `frames` frames. The current row's sum is
// kept in a register and added to the row when the walk leaves it (the
// additions wrap, so their order does not matter).
void ApplyCorrections(const CompressedMatrix& M, const int16_t* const* inputs,
                      int32_t* const* outputs, int32_t frames) {
  const int32_t count = M.correctionCount;
  const int16_t* indices = M.indices;
  const int8_t* values = M.values;
  for (int32_t f = 0; f < frames; ++f) {
    const int16_t* in = inputs[f];
    int32_t* out = outputs[f];
    // Each frame replays the whole list from row 0. An index of 0 or more is a column in the
    // current row; a negative one moves to row -index and applies its weight to column 0. Indices
    // 3, -2, 5 thus correct (row 0, column 3), (row 2, column 0) and (row 2, column 5).
    int32_t row = 0;
    uint32_t sum = 0;
    for (int32_t e = 0; e < count; ++e) {
      const int32_t index = Load(indices, e);
      // One correction step equals 128 dense steps, so a dense weight of 100 with a correction of
      // 2 acts as 356. The product with an int16 input stays within 2^29.
      const int32_t weight = int32_t{Load(values, e)} * 128;
      int32_t column = index;
      if (index < 0) {
        nnk::AddWrapped(out, row, sum);
        row = -index;
        column = 0;
        sum = 0;
      }
      sum += static_cast<uint32_t>(int32_t{Load(in, column)} * weight);
    }
    // The last row has no following row change to flush it. With no entries, out is not touched at
    // all.
    if (count > 0) nnk::AddWrapped(out, row, sum);
  }
}

}  // namespace

// Shared by every set: the dense part runs the set's int8 product.
void CompressedMatVecWith(const KernelTable& kernels, const CompressedMatrix& M,
                          const int16_t* const* inputs, int32_t* const* outputs, int32_t frames) {
  const int32_t count = FrameCount(frames);
  if (M.rows > 0 && M.cols > 0) {
    for (int32_t f = 0; f < count; ++f) {
      // Dense rows are packed, so the column count is also the stride. The products add to the
      // existing outputs, which are not cleared here.
      kernels.matVecI8Accumulate(inputs[f], M.dense, M.cols, M.cols, M.rows, outputs[f]);
    }
  }
  ApplyCorrections(M, inputs, outputs, count);
}

void MatVecI8RequantizeWith(const KernelTable& kernels, const Int8MatrixBlock& B, const int16_t* in,
                            int32_t columns, int32_t inFrac, int16_t* out, int32_t outFrac) {
  if (B.rows < 1) return;
  // The accumulators are scratch memory owned outside this call and must be cleared because the
  // product adds to them. Calls sharing a block must not overlap in time.
  for (int32_t r = 0; r < B.rows; ++r) Store(B.accumulators, r, int32_t{0});
  kernels.matVecI8Accumulate(in, B.weights, B.paddedColumns, columns, B.rows, B.accumulators);
  // The accumulators carry inFrac + exponent fraction bits. With inFrac 12, exponent 7 and outFrac
  // 8, the shift is -11, a right shift by 11. Limiting it to 63 either way changes no result,
  // since RequantizeValue caps its counts there too.
  const int64_t shift = int64_t{outFrac} - B.exponent - inFrac;
  const int32_t s = static_cast<int32_t>(shift < -63 ? -63 : (shift > 63 ? 63 : shift));
  RequantizeI32ToI16Scalar(B.accumulators, B.multiplier, s, out, B.rows);
}

void CompressedMatVecScalar(const CompressedMatrix& M, const int16_t* in, int32_t* out) {
  CompressedMatVecWith(KernelTableScalar(), M, &in, &out, 1);
}

void CompressedMatVecBatchScalar(const CompressedMatrix& M, const int16_t* const* inputs,
                                 int32_t* const* outputs, int32_t frames) {
  CompressedMatVecWith(KernelTableScalar(), M, inputs, outputs, frames);
}

void MatVecI8RequantizeScalar(const Int8MatrixBlock& B, const int16_t* in, int32_t columns,
                              int32_t inFrac, int16_t* out, int32_t outFrac) {
  MatVecI8RequantizeWith(KernelTableScalar(), B, in, columns, inFrac, out, outFrac);
}

// The initialisers are positional and must follow the field order of KernelTable. The SSE2 and
// AVX2 getters return this same table when not built for x86.
const KernelTable& KernelTableScalar() {
  static const KernelTable table = {
      KernelSet::kScalar,       DotProductI16Scalar,      DotProductI16I8Scalar, MatVecI16Scalar,
      MatVecI8AccumulateScalar, SigmoidLutI32ToI16Scalar, TanhLutI32ToI16Scalar, MatVecF32Scalar};
  return table;
}
