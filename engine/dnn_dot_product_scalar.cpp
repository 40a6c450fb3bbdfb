// Scalar reference kernels: the arithmetic written out one product at a
// time, against which the SIMD kernels are checked bit for bit.
#include <cstring>

#include "engine/dnn_dot_product.h"
#include "engine/fixed_point.h"

namespace {

template <typename W>
W LoadWeight(const void* w, int64_t k) {
  W value;
  std::memcpy(&value, static_cast<const uint8_t*>(w) + k * static_cast<int64_t>(sizeof(W)),
              sizeof value);
  return value;
}

template <typename W>
int32_t DotScalar(const int16_t* a, const void* w, int32_t n) {
  uint32_t partial[4] = {0, 0, 0, 0};
  for (int32_t k = 0; k < n; ++k) {
    // |a * w| <= 2^30: the product itself fits; only the sums wrap.
    const int32_t product = int32_t{a[k]} * int32_t{LoadWeight<W>(w, k)};
    partial[(k % 8) / 2] += static_cast<uint32_t>(product);
  }
  int64_t total = 0;
  for (uint32_t p : partial) total += FxU32ToI32Wrap(p);
  return FxSaturateToInt32(total);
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
  const uint64_t stride = n > 0 ? static_cast<uint64_t>(n) * 2u : 0u;
  for (int32_t r = 0; r < rows; ++r, row += stride) out[r] = DotScalar<int16_t>(a, row, n);
}

void DnnMatVecI8AccumulateScalar(const int16_t* a, const void* w, int32_t n, int32_t rows,
                                 int32_t* out) {
  const uint8_t* row = static_cast<const uint8_t*>(w);
  const uint64_t stride = n > 0 ? static_cast<uint64_t>(n) : 0u;
  for (int32_t r = 0; r < rows; ++r, row += stride) {
    out[r] = FxAddWrap32(out[r], DotScalar<int8_t>(a, row, n));
  }
}
