// Dot products of the DNN forward pass.
//
// Every kernel computes sum(a[k] * w[k]) for k < n in four 32-bit partial
// sums that wrap on overflow, element k going to partial sum (k mod 8) div 2;
// the four partials are then added in 64 bits and the total saturated to
// int32. Stored models depend on this exact arithmetic, so the SIMD kernels
// reproduce it bit for bit: a pairwise multiply-add over eight int16 lanes
// lands each product in exactly that partial. The scalar kernels are the
// reference the others are tested against.
//
// Weights are read with unaligned loads: in-place models point into a blob
// at any address.
#pragma once

#include <cstdint>

// ---- Single dot products ------------------------------------------------------

// Dispatching entry points: the best kernel set of this CPU (or the one
// chosen with DnnUseDotProductIsa).
int32_t DnnDotProductI16I16(const int16_t a[], const int16_t w[], int32_t n);
int32_t DnnDotProductI8I16(const int16_t a[], const int8_t w[], int32_t n);

// Plain scalar reference.
int32_t DnnDotProductI16I16Scalar(const int16_t a[], const int16_t w[], int32_t n);
int32_t DnnDotProductI8I16Scalar(const int16_t a[], const int8_t w[], int32_t n);

// SSE2 and AVX2 kernels; call only when DnnDotProductIsaSupported says so.
int32_t DnnDotProductI16I16Sse2(const int16_t a[], const int16_t w[], int32_t n);
int32_t DnnDotProductI8I16Sse2(const int16_t a[], const int8_t w[], int32_t n);
int32_t DnnDotProductI16I16Avx2(const int16_t a[], const int16_t w[], int32_t n);
int32_t DnnDotProductI8I16Avx2(const int16_t a[], const int8_t w[], int32_t n);

// Matrix-vector forms used by the layers: rows rows of n weights each,
// stored one after the other from w (any address).
//   I16: out[r] = dot(a, row r)
//   I8:  out[r] = out[r] + dot(a, row r), a 32-bit wrapping addition
using DnnMatVecI16Fn = void (*)(const int16_t* a, const void* w, int32_t n, int32_t rows,
                                int32_t* out);
using DnnMatVecI8AccumulateFn = void (*)(const int16_t* a, const void* w, int32_t n,
                                         int32_t rows, int32_t* out);

enum class DnnDotProductIsa : uint8_t { kScalar = 0, kSse2 = 1, kAvx2 = 2 };

struct DnnDotProductKernels {
  DnnDotProductIsa isa;
  int32_t (*i16i16)(const int16_t a[], const int16_t w[], int32_t n);
  int32_t (*i8i16)(const int16_t a[], const int8_t w[], int32_t n);
  DnnMatVecI16Fn matvec_i16;
  DnnMatVecI8AccumulateFn matvec_i8_accumulate;
};

// Whether this CPU (and this build) can run the kernel set.
bool DnnDotProductIsaSupported(DnnDotProductIsa isa);
// The kernel set of an ISA; the scalar set when the ISA is not supported.
const DnnDotProductKernels& DnnDotProductKernelsFor(DnnDotProductIsa isa);
// The set the layers use: the best supported one unless changed below.
const DnnDotProductKernels& DnnActiveDotProductKernels();
// Makes the layers use another kernel set (benchmarks and tests compare
// them); false, and no change, when the CPU lacks it.
bool DnnUseDotProductIsa(DnnDotProductIsa isa);
DnnDotProductIsa DnnBestDotProductIsa();

// Scalar matrix-vector reference forms.
void DnnMatVecI16Scalar(const int16_t* a, const void* w, int32_t n, int32_t rows, int32_t* out);
void DnnMatVecI8AccumulateScalar(const int16_t* a, const void* w, int32_t n, int32_t rows,
                                 int32_t* out);
