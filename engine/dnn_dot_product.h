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
// at any address; nothing is read outside a layer's weights.
//
// The table below also holds the per-row work around the products (the
// activation levels, the bias alignment, the input normalisation), each
// with a scalar reference, so that one kernel set runs a whole pass.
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

// SSE2, AVX2 and AVX-512 kernels; call only when DnnDotProductIsaSupported
// says so.
int32_t DnnDotProductI16I16Sse2(const int16_t a[], const int16_t w[], int32_t n);
int32_t DnnDotProductI8I16Sse2(const int16_t a[], const int8_t w[], int32_t n);
int32_t DnnDotProductI16I16Avx2(const int16_t a[], const int16_t w[], int32_t n);
int32_t DnnDotProductI8I16Avx2(const int16_t a[], const int8_t w[], int32_t n);
int32_t DnnDotProductI16I16Avx512(const int16_t a[], const int16_t w[], int32_t n);
int32_t DnnDotProductI8I16Avx512(const int16_t a[], const int8_t w[], int32_t n);

// Matrix-vector forms used by the layers: rows rows of n weights each,
// stored one after the other from w (any address).
//   I16: out[r] = dot(a, row r)
//   I8:  out[r] = out[r] + dot(a, row r), a 32-bit wrapping addition
using DnnMatVecI16Fn = void (*)(const int16_t* a, const void* w, int32_t n, int32_t rows,
                                int32_t* out);
using DnnMatVecI8AccumulateFn = void (*)(const int16_t* a, const void* w, int32_t n,
                                         int32_t rows, int32_t* out);

// Activation levels times int8 weights, accumulated like the I8 form:
//   out[r] = out[r] + dot(levels, row r), a 32-bit wrapping addition.
// Input domain: levels are 0..255 (unsigned bytes) and n <= kDnnMaxLevelCols.
// Over that domain no partial sum and no total can leave int32
// (n * 255 * 128 < 2^31), so the reference's wrap and saturation never
// happen and the products may be summed in any order, four bytes at a time.
// A larger n (only a model built by hand has one) takes the reference in
// every set.
constexpr int32_t kDnnMaxLevelCols = 7000;
static_assert(int64_t{kDnnMaxLevelCols} * 255 * 128 < (int64_t{1} << 31),
              "level products cannot wrap a 32-bit sum");
using DnnMatVecLevelsAccumulateFn = void (*)(const uint8_t* levels, const void* w, int32_t n,
                                             int32_t rows, int32_t* out);

// Sigmoid levels of n 24-fraction-bit values as bytes: out[i] =
// DnnSigmoidLevel(in[i]).
using DnnSigmoidLevelsFn = void (*)(const int32_t* in, uint8_t* out, int32_t n);

// The per-row work after the products (see dnn_inference.h), bit for bit:
//   layer 0: v = out[r] shifted left by shift (wrapping; right by -shift when
//            negative), then the bias aligned to 24 fraction bits from bf;
//   later:   v = out[r] + bias in 64 bits, aligned from bf, saturated.
using DnnFinishLayer0Fn = void (*)(int32_t* out, const void* biases, int32_t rows, int32_t shift,
                                   uint32_t bf);
using DnnFinishHiddenFn = void (*)(int32_t* out, const void* biases, int32_t rows, uint32_t bf);

// Input normalisation of features i = begin..end-1 read from src[i - begin]
// (a straight run of the ring) with their int16 scaling pairs {offset, scale}:
// out[i] = saturate16(((src[i - begin] + (offset >> shift)) * scale) >> 15), as
// DnnNormalizeInputFeatures states it.
using DnnNormalizeRunFn = void (*)(const int16_t* src, const int16_t* pairs, int32_t begin,
                                   int32_t end, uint32_t shift, int16_t* out);

enum class DnnDotProductIsa : uint8_t { kScalar = 0, kSse2 = 1, kAvx2 = 2, kAvx512 = 3 };

struct DnnDotProductKernels {
  DnnDotProductIsa isa;
  int32_t (*i16i16)(const int16_t a[], const int16_t w[], int32_t n);
  int32_t (*i8i16)(const int16_t a[], const int8_t w[], int32_t n);
  DnnMatVecI16Fn matvec_i16;
  DnnMatVecI8AccumulateFn matvec_i8_accumulate;
  DnnMatVecLevelsAccumulateFn matvec_levels_accumulate;
  DnnSigmoidLevelsFn sigmoid_levels;
  DnnFinishLayer0Fn finish_layer0;
  DnnFinishHiddenFn finish_hidden;
  DnnNormalizeRunFn normalize_run;
};

// The AVX-512 set's table, defined beside its kernels (x86 builds only).
const DnnDotProductKernels& DnnAvx512Kernels();

// The name of a kernel set ("scalar", "sse2", "avx2", "avx512").
const char* DnnDotProductIsaName(DnnDotProductIsa isa);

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

// Scalar reference forms of the table's entries.
void DnnMatVecI16Scalar(const int16_t* a, const void* w, int32_t n, int32_t rows, int32_t* out);
void DnnMatVecI8AccumulateScalar(const int16_t* a, const void* w, int32_t n, int32_t rows,
                                 int32_t* out);
void DnnMatVecLevelsAccumulateScalar(const uint8_t* levels, const void* w, int32_t n,
                                     int32_t rows, int32_t* out);
void DnnSigmoidLevelsScalar(const int32_t* in, uint8_t* out, int32_t n);
void DnnFinishLayer0Scalar(int32_t* out, const void* biases, int32_t rows, int32_t shift,
                           uint32_t bf);
void DnnFinishHiddenScalar(int32_t* out, const void* biases, int32_t rows, uint32_t bf);
// One feature of such a run: feature i, f, with its pair.
int16_t DnnNormalizeFeature(int16_t f, const int16_t* pairs, int32_t i, uint32_t shift);
void DnnNormalizeRunScalar(const int16_t* src, const int16_t* pairs, int32_t begin, int32_t end,
                           uint32_t shift, int16_t* out);
