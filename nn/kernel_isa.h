// Kernel sets of the inference engine and their run-time choice.
//
// Every optimised kernel has a plain scalar reference here (the `...Scalar`
// functions) that it matches bit for bit; the public entry points of
// nn/kernels.h run the active set. Kernels without an SSE2 or AVX2 form run
// their scalar reference in every set.
//
// The SSE2 and AVX2 forms are declared for the tests and benchmarks; call them
// only when KernelSetSupported says so (they fall back to the reference on
// other CPUs and builds).
#pragma once

#include <cstdint>

#include "nn/kernels.h"

enum class KernelSet : uint8_t { kScalar = 0, kSse2 = 1, kAvx2 = 2 };

// Whether this CPU (and this build) can run the set.
bool KernelSetSupported(KernelSet set);
// The best supported set.
KernelSet BestKernelSet();
// The set the entry points run: the best one unless changed below.
KernelSet ActiveKernelSet();
// Makes the entry points run another set (tests and benchmarks compare them);
// false, and no change, when the CPU lacks it.
bool UseKernelSet(KernelSet set);
const char* KernelSetName(KernelSet set);

// ---- Scalar references -----------------------------------------------------
void DotProductI16Scalar(const int16_t* a, const int16_t* b, int32_t* out, int32_t n);
void DotProductI16I8Scalar(const int16_t* a, const int8_t* w, int32_t* out, int32_t n);
void MatVecI16Scalar(const int16_t* const* inputs, const int16_t* W, int32_t* const* outputs,
                     int32_t C, int32_t R, int32_t frames);
void MulAccI16Scalar(const int16_t* a, const int16_t* b, int32_t* out, int32_t n);
void MulI16Scalar(const int16_t* a, const int16_t* b, int32_t* out, int32_t n);
void SigmoidLutI32ToI16Scalar(const int32_t* in, int32_t inFrac, int16_t* out, int32_t outFrac,
                              int32_t n);
void TanhLutI32ToI16Scalar(const int32_t* in, int32_t inFrac, int16_t* out, int32_t outFrac,
                           int32_t n);
void ClampI32Scalar(const int32_t* in, int32_t* out, int32_t lo, int32_t hi, int32_t n);
void ClampShiftI32ToI16Scalar(const int32_t* in, int16_t* out, int32_t lo, int32_t hi, int32_t s,
                              int32_t n);
void ShiftRightI32Scalar(const int32_t* in, int32_t* out, int32_t s, int32_t n);
void SaturatingShiftLeftI32Scalar(const int32_t* in, int32_t* out, int32_t s, int32_t n);
void AddI32Scalar(const int32_t* a, const int32_t* b, int32_t* out, int32_t n);
void RequantizeI32ToI16Scalar(const int32_t* in, int32_t multiplier, int32_t s, int16_t* out,
                              int32_t n);
void RequantizeI32Scalar(const int32_t* in, int32_t multiplier, int32_t s, int32_t* out, int32_t n);
void AccumulateShiftedI16Scalar(const int16_t* in, int32_t s, int32_t* out, int32_t n);
void DotProductF32Scalar(const float* a, const float* b, float* acc, int32_t n);
void MatVecF32Scalar(const float* const* inputs, const float* W, float* const* outputs, int32_t C,
                     int32_t R, int32_t frames);
void MulAccF32Scalar(const float* a, const float* b, float* out, int32_t n);
void MulF32Scalar(const float* a, const float* b, float* out, int32_t n);
void AddF32Scalar(const float* a, const float* b, float* out, int32_t n);
void ClampF32Scalar(const float* in, float* out, float lo, float hi, int32_t n);
void CompressedMatVecScalar(const CompressedMatrix& M, const int16_t* in, int32_t* out);
void CompressedMatVecBatchScalar(const CompressedMatrix& M, const int16_t* const* inputs,
                                 int32_t* const* outputs, int32_t frames);
void MatVecI8RequantizeScalar(const Int8MatrixBlock& B, const int16_t* in, int32_t columns,
                              int32_t inFrac, int16_t* out, int32_t outFrac);

// ---- Optimised forms -------------------------------------------------------
// Each set provides these; the compressed products run the set's int8 dot
// product on their dense part.
struct KernelTable {
  KernelSet set;
  void (*dotProductI16)(const int16_t*, const int16_t*, int32_t*, int32_t);
  void (*dotProductI16I8)(const int16_t*, const int8_t*, int32_t*, int32_t);
  void (*matVecI16)(const int16_t* const*, const int16_t*, int32_t* const*, int32_t, int32_t,
                    int32_t);
  // rows rows of `columns` int8 weights, stride `stride`: acc[r] += row r . a,
  // 32-bit wrapping.
  void (*matVecI8Accumulate)(const int16_t* a, const int8_t* w, int64_t stride, int32_t columns,
                             int32_t rows, int32_t* acc);
  void (*sigmoidLut)(const int32_t*, int32_t, int16_t*, int32_t, int32_t);
  void (*tanhLut)(const int32_t*, int32_t, int16_t*, int32_t, int32_t);
  void (*matVecF32)(const float* const*, const float*, float* const*, int32_t, int32_t, int32_t);
};

const KernelTable& KernelTableScalar();
// The SSE2 and AVX2 tables; the scalar table when the build is not x86.
const KernelTable& KernelTableSse2();
const KernelTable& KernelTableAvx2();
// The table of a set: the scalar one when the set is not supported.
const KernelTable& KernelTableFor(KernelSet set);

// The compressed and int8-block products over a set's int8 product.
void CompressedMatVecWith(const KernelTable& kernels, const CompressedMatrix& M,
                          const int16_t* const* inputs, int32_t* const* outputs, int32_t frames);
void MatVecI8RequantizeWith(const KernelTable& kernels, const Int8MatrixBlock& B, const int16_t* in,
                            int32_t columns, int32_t inFrac, int16_t* out, int32_t outFrac);
