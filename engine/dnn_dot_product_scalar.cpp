// Scalar reference kernels: the arithmetic written out one product at a
// time, against which the SIMD kernels are checked bit for bit.
#include <cstring>

#include "engine/dnn_dot_product.h"
#include "engine/dnn_inference.h"
#include "engine/fixed_point.h"

namespace {

// The copy through memcpy lets an int16 weight start at an odd address, where dereferencing a cast
// pointer would be undefined. The offset is 64-bit, so scaling k by the weight size cannot
// overflow.
template <typename W>
W LoadWeight(const void* w, int64_t k) {
  W value;
  std::memcpy(&value, static_cast<const uint8_t*>(w) + k * static_cast<int64_t>(sizeof(W)),
              sizeof value);
  return value;
}

// A is deduced from the inputs: int16 samples, or unsigned bytes for levels, so a level of 255
// enters as 255 and not -1. An n of zero or less yields 0.
template <typename W, typename A = int16_t>
int32_t DotScalar(const A* a, const void* w, int32_t n) {
  uint32_t partial[4] = {0, 0, 0, 0};
  for (int32_t k = 0; k < n; ++k) {
    // |a * w| <= 2^30: the product itself fits; only the sums wrap.
    const int32_t product = int32_t{a[k]} * int32_t{LoadWeight<W>(w, k)};
    // Elements 0 and 1 go to partial 0, 6 and 7 to partial 3, and 8 starts again at partial 0. The
    // sums are unsigned because signed overflow would be undefined.
    partial[(k % 8) / 2] += static_cast<uint32_t>(product);
  }
  int64_t total = 0;
  // Each partial regains its sign before widening: 0xFFFFFFFF contributes -1, not 4294967295.
  for (uint32_t p : partial) total += FxU32ToI32Wrap(p);
  return FxSaturateToInt32(total);
}

int32_t LoadBias(const void* biases, int32_t r) {
  int32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(biases) + static_cast<uint64_t>(r) * 4u, sizeof v);
  return v;
}

// Arithmetic right shift of a 64-bit value; counts of 63 and more give the
// sign (the value's true quotient), not the count modulo 64.
int64_t ShiftRightClamped(int64_t v, uint64_t count) {
  return FxShiftRightArith64(v, static_cast<uint32_t>(count < 63u ? count : 63u));
}

}  // namespace

int32_t DnnDotProductI16I16Scalar(const int16_t a[], const int16_t w[], int32_t n) {
  return DotScalar<int16_t>(a, w, n);
}

int32_t DnnDotProductI8I16Scalar(const int16_t a[], const int8_t w[], int32_t n) {
  return DotScalar<int8_t>(a, w, n);
}

void DnnMatVecI16Scalar(const int16_t* a, const void* w, int32_t n, int32_t rows, int32_t* out) {
  const uint8_t* row = static_cast<const uint8_t*>(w);
  // A non-positive n gives stride 0, so the row pointer stays put and each output becomes 0.
  const uint64_t stride = n > 0 ? static_cast<uint64_t>(n) * 2u : 0u;
  for (int32_t r = 0; r < rows; ++r, row += stride) out[r] = DotScalar<int16_t>(a, row, n);
}

void DnnMatVecI8AccumulateScalar(const int16_t* a, const void* w, int32_t n, int32_t rows,
                                 int32_t* out) {
  const uint8_t* row = static_cast<const uint8_t*>(w);
  const uint64_t stride = n > 0 ? static_cast<uint64_t>(n) : 0u;
  for (int32_t r = 0; r < rows; ++r, row += stride) {
    // Adds to what out already holds, so the caller must have filled it first.
    out[r] = FxAddWrap32(out[r], DotScalar<int8_t>(a, row, n));
  }
}

void DnnMatVecLevelsAccumulateScalar(const uint8_t* levels, const void* w, int32_t n,
                                     int32_t rows, int32_t* out) {
  const uint8_t* row = static_cast<const uint8_t*>(w);
  const uint64_t stride = n > 0 ? static_cast<uint64_t>(n) : 0u;
  for (int32_t r = 0; r < rows; ++r, row += stride) {
    out[r] = FxAddWrap32(out[r], DotScalar<int8_t>(levels, row, n));
  }
}

void DnnSigmoidLevelsScalar(const int32_t* in, uint8_t* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(DnnSigmoidLevel(in[i]));
}

void DnnFinishLayer0Scalar(int32_t* out, const void* biases, int32_t rows, int32_t shift,
                           uint32_t bf) {
  for (int32_t r = 0; r < rows; ++r) {
    int32_t v = out[r];
    if (shift > 0) {
      v = FxU32ToI32Wrap(static_cast<uint32_t>(v) << shift);
    } else if (shift < 0) {
      // Widening before the negation keeps the most negative shift from overflowing.
      v = static_cast<int32_t>(ShiftRightClamped(v, static_cast<uint64_t>(-int64_t{shift})));
    }
    const int32_t bias = LoadBias(biases, r);
    if (bf == 24) {
      // Only this case wraps: 2147483647 + 1 becomes -2147483648 here, while the other two cases
      // saturate.
      v = FxAddWrap32(v, bias);
    } else if (bf < 24) {
      // Multiplying avoids left-shifting a negative bias; with bf 20, a bias of -3 becomes -48.
      v = FxSaturateToInt32(int64_t{v} + int64_t{bias} * (int64_t{1} << (24 - bf)));
    } else {
      v = FxSaturateToInt32(int64_t{v} + ShiftRightClamped(bias, uint64_t{bf} - 24u));
    }
    out[r] = v;
  }
}

void DnnFinishHiddenScalar(int32_t* out, const void* biases, int32_t rows, uint32_t bf) {
  for (int32_t r = 0; r < rows; ++r) {
    // The bias joins before alignment, unlike in layer 0, and the order affects rounding: with bf
    // 26, 3 + 1 = 4 gives 1, whereas shifting each first would give 0.
    const int64_t v = int64_t{out[r]} + LoadBias(biases, r);
    if (bf == 24) {
      out[r] = FxSaturateToInt32(v);
    } else if (bf < 24) {
      // The sum's magnitude is at most 2^32 and the factor at most 2^24, so the product fits in 64
      // bits.
      out[r] = FxSaturateToInt32(v * (int64_t{1} << (24 - bf)));
    } else {
      out[r] = FxSaturateToInt32(ShiftRightClamped(v, uint64_t{bf} - 24u));
    }
  }
}

// x = (f + (offset >> shift)) * 256, then (x * scale) >> 23 saturated to
// int16. The factor 256 and 8 of the 23 bits cancel, so this is
// ((f + offset') * scale) >> 15, which fits int32 whenever shift >= 1
// (|f + offset'| <= 49152); shift 0 keeps the 64-bit product.
int16_t DnnNormalizeFeature(int16_t f, const int16_t* pairs, int32_t i, uint32_t shift) {
  int16_t pair[2];
  std::memcpy(pair, reinterpret_cast<const uint8_t*>(pairs) + static_cast<uint64_t>(i) * 4u,
              sizeof pair);
  // With f 100, offset -40, shift 2 and scale 16384, the sum is 90 and the result 45.
  const int32_t sum = int32_t{f} + FxShiftRightArith32(pair[0], shift);
  // Here the sum can reach -65536, which times a scale of -32768 is 2^31, one past int32.
  if (shift == 0) return FxSaturateToInt16(FxShiftRightArith64(FxMul32x32To64(sum, pair[1]), 15));
  return FxSaturateToInt16(FxShiftRightArith32(sum * pair[1], 15));
}

void DnnNormalizeRunScalar(const int16_t* src, const int16_t* pairs, int32_t begin, int32_t end,
                           uint32_t shift, int16_t* out) {
  // src counts from the run's start, but pairs and out use the absolute index: with begin 10,
  // out[10] combines src[0] with pair 10.
  for (int32_t i = begin; i < end; ++i) out[i] = DnnNormalizeFeature(src[i - begin], pairs, i, shift);
}
