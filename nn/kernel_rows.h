// Row drivers shared by the vector kernel sets: they walk a matrix four rows
// at a time and hand each block of rows to the set's own dot products, so
// every set sums exactly as its dot products do.
//
// Forced inline: inside a kernel compiled for a wider ISA the drivers take
// that ISA, and the set's dot products inline into them.
#pragma once

#include <cstdint>

#include "nn/kernel_isa.h"
#include "nn/kernel_util.h"

namespace nnk {

// The exact int16 dot products of kRows rows of w with a (biased: a holds
// -32768), and the check that says when the bias is needed.
using HoldsMinimumFn = bool (*)(const int16_t* a, int32_t n);
using ExactDotFn = void (*)(const int16_t* a, bool biased, const int16_t* const* w, int32_t n,
                            int64_t* total);
// The wrapping int16 x int8 dot products of kRows rows of w with a.
using WrapDotI8Fn = void (*)(const int16_t* a, const int8_t* const* w, int32_t n,
                             uint32_t* total);

template <HoldsMinimumFn kHoldsMinimum, ExactDotFn kExactDot1, ExactDotFn kExactDot4>
__attribute__((always_inline)) inline void MatVecI16ByRows(const int16_t* const* inputs,
                                                           const int16_t* W,
                                                           int32_t* const* outputs, int32_t C,
                                                           int32_t R, int32_t frames) {
  if (C < 1) return;
  const int32_t count = frames < 2 ? 1 : frames;
  if (count > 4) {  // not used by the layers
    MatVecI16Scalar(inputs, W, outputs, C, R, frames);
    return;
  }
  bool biased[4];
  for (int32_t f = 0; f < count; ++f) biased[f] = kHoldsMinimum(inputs[f], C);
  int32_t r = 0;
  for (; r + 4 <= R; r += 4) {
    const int16_t* rows[4];
    for (int j = 0; j < 4; ++j) rows[j] = W + RowOffset(r + j, C);
    for (int32_t f = 0; f < count; ++f) {
      int64_t total[4];
      kExactDot4(inputs[f], biased[f], rows, C, total);
      for (int j = 0; j < 4; ++j) AddSaturated(outputs[f], r + j, total[j]);
    }
  }
  for (; r < R; ++r) {
    const int16_t* row = W + RowOffset(r, C);
    for (int32_t f = 0; f < count; ++f) {
      int64_t total;
      kExactDot1(inputs[f], biased[f], &row, C, &total);
      AddSaturated(outputs[f], r, total);
    }
  }
}

template <WrapDotI8Fn kWrapDot1, WrapDotI8Fn kWrapDot4>
__attribute__((always_inline)) inline void MatVecI8AccumulateByRows(const int16_t* a,
                                                                    const int8_t* w,
                                                                    int64_t stride,
                                                                    int32_t columns, int32_t rows,
                                                                    int32_t* acc) {
  if (columns < 1) return;
  int32_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const int8_t* rowPtrs[4];
    for (int j = 0; j < 4; ++j) rowPtrs[j] = w + (r + j) * stride;
    uint32_t total[4];
    kWrapDot4(a, rowPtrs, columns, total);
    for (int j = 0; j < 4; ++j) AddWrapped(acc, r + j, total[j]);
  }
  for (; r < rows; ++r) {
    const int8_t* row = w + r * stride;
    uint32_t total;
    kWrapDot1(a, &row, columns, &total);
    AddWrapped(acc, r, total);
  }
}

}  // namespace nnk
