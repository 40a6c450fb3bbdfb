// Dispatching entry points: each optimised kernel runs the active set's form,
// the others their scalar reference (which the compiler vectorises where the
// element order allows).
#include "nn/kernels.h"

#include <atomic>

#include "engine/dnn_dot_product.h"
#include "nn/kernel_isa.h"

namespace {

// The active table pointer, which all dispatching entry points read and UseKernelSet replaces. As
// a function-local static it is set up on first use, thread-safely, so a kernel called from
// another file's static initialiser still finds a table. The first use picks the best supported
// set.
std::atomic<const KernelTable*>& Active() {
  static std::atomic<const KernelTable*> active{&KernelTableFor(BestKernelSet())};
  return active;
}

// The acquire load pairs with the release store in UseKernelSet. An entry point calls this once
// and keeps the reference, so a switch made meanwhile affects only later calls.
inline const KernelTable& Kernels() { return *Active().load(std::memory_order_acquire); }

// The CPU check of the DNN dot products covers the same sets.
DnnDotProductIsa AsDnnIsa(KernelSet set) {
  switch (set) {
    case KernelSet::kSse2:
      return DnnDotProductIsa::kSse2;
    case KernelSet::kAvx2:
      return DnnDotProductIsa::kAvx2;
    default:
      return DnnDotProductIsa::kScalar;
  }
}

}  // namespace

// There is no default case: a value outside the enum falls through to false instead of being
// mapped to scalar by AsDnnIsa.
bool KernelSetSupported(KernelSet set) {
  switch (set) {
    case KernelSet::kScalar:
    case KernelSet::kSse2:
    case KernelSet::kAvx2:
      return DnnDotProductIsaSupported(AsDnnIsa(set));
  }
  return false;
}

KernelSet BestKernelSet() {
  if (KernelSetSupported(KernelSet::kAvx2)) return KernelSet::kAvx2;
  if (KernelSetSupported(KernelSet::kSse2)) return KernelSet::kSse2;
  return KernelSet::kScalar;
}

// The fallback goes straight to scalar, not to the next best set: asking for AVX2 on a CPU with
// only SSE2 gives the scalar table.
const KernelTable& KernelTableFor(KernelSet set) {
  if (!KernelSetSupported(set)) return KernelTableScalar();
  switch (set) {
    case KernelSet::kAvx2:
      return KernelTableAvx2();
    case KernelSet::kSse2:
      return KernelTableSse2();
    default:
      return KernelTableScalar();
  }
}

KernelSet ActiveKernelSet() { return Kernels().set; }

// The check must come first, since KernelTableFor would quietly hand back the scalar table for an
// unsupported set. The switch is process-wide and affects every thread.
bool UseKernelSet(KernelSet set) {
  if (!KernelSetSupported(set)) return false;
  Active().store(&KernelTableFor(set), std::memory_order_release);
  return true;
}

const char* KernelSetName(KernelSet set) {
  switch (set) {
    case KernelSet::kSse2:
      return "sse2";
    case KernelSet::kAvx2:
      return "avx2";
    default:
      return "scalar";
  }
}

// ---- Entry points ------------------------------------------------------------

void DotProductI16(const int16_t* a, const int16_t* b, int32_t* out, int32_t n) {
  Kernels().dotProductI16(a, b, out, n);
}

void DotProductI16I8(const int16_t* a, const int8_t* w, int32_t* out, int32_t n) {
  Kernels().dotProductI16I8(a, w, out, n);
}

void MatVecI16(const int16_t* const* inputs, const int16_t* W, int32_t* const* outputs, int32_t C,
               int32_t R, int32_t frames) {
  Kernels().matVecI16(inputs, W, outputs, C, R, frames);
}

void MulAccI16(const int16_t* a, const int16_t* b, int32_t* out, int32_t n) {
  MulAccI16Scalar(a, b, out, n);
}

// Cannot overflow: the largest product, -32768 * -32768, is 2^30.
void MulI16(const int16_t* a, const int16_t* b, int32_t* out, int32_t n) {
  MulI16Scalar(a, b, out, n);
}

// The result is a count k of thresholds at or below the input, in 1/256 steps. At outFrac 15, k =
// 256 would be 32768 and is held at 32767.
void SigmoidLutI32ToI16(const int32_t* in, int32_t inFrac, int16_t* out, int32_t outFrac,
                        int32_t n) {
  Kernels().sigmoidLut(in, inFrac, out, outFrac, n);
}

// Looks up the magnitude and puts the sign back, so at outFrac 15 the extremes are -32768 and
// 32767.
void TanhLutI32ToI16(const int32_t* in, int32_t inFrac, int16_t* out, int32_t outFrac, int32_t n) {
  Kernels().tanhLut(in, inFrac, out, outFrac, n);
}

void ClampI32(const int32_t* in, int32_t* out, int32_t lo, int32_t hi, int32_t n) {
  ClampI32Scalar(in, out, lo, hi, n);
}

// The bounds must make the shifted value fit 16 bits: with s = 4, 524287 gives 32767 but 524288
// would be stored as -32768.
void ClampShiftI32ToI16(const int32_t* in, int16_t* out, int32_t lo, int32_t hi, int32_t s,
                        int32_t n) {
  ClampShiftI32ToI16Scalar(in, out, lo, hi, s, n);
}

void ShiftRightI32(const int32_t* in, int32_t* out, int32_t s, int32_t n) {
  ShiftRightI32Scalar(in, out, s, n);
}

// With s = 4, an input of 2^28 is clamped to 2^27 - 1 and gives 2147483632.
void SaturatingShiftLeftI32(const int32_t* in, int32_t* out, int32_t s, int32_t n) {
  SaturatingShiftLeftI32Scalar(in, out, s, n);
}

void AddI32(const int32_t* a, const int32_t* b, int32_t* out, int32_t n) {
  AddI32Scalar(a, b, out, n);
}

// Saturating before the shift makes the result fit: with s = -2 the bound is 2^17 - 1 = 131071,
// and 131071 >> 2 = 32767.
void RequantizeI32ToI16(const int32_t* in, int32_t multiplier, int32_t s, int16_t* out, int32_t n) {
  RequantizeI32ToI16Scalar(in, multiplier, s, out, n);
}

void RequantizeI32(const int32_t* in, int32_t multiplier, int32_t s, int32_t* out, int32_t n) {
  RequantizeI32Scalar(in, multiplier, s, out, n);
}

// A negative s rounds toward minus infinity, so -3 with s = -1 adds -2.
void AccumulateShiftedI16(const int16_t* in, int32_t s, int32_t* out, int32_t n) {
  AccumulateShiftedI16Scalar(in, s, out, n);
}

void DotProductF32(const float* a, const float* b, float* acc, int32_t n) {
  DotProductF32Scalar(a, b, acc, n);
}

// Float addition is not associative, so a set's form must add each row's products in column order
// to match the reference bit for bit.
void MatVecF32(const float* const* inputs, const float* W, float* const* outputs, int32_t C,
               int32_t R, int32_t frames) {
  Kernels().matVecF32(inputs, W, outputs, C, R, frames);
}

void MulAccF32(const float* a, const float* b, float* out, int32_t n) {
  MulAccF32Scalar(a, b, out, n);
}

void MulF32(const float* a, const float* b, float* out, int32_t n) { MulF32Scalar(a, b, out, n); }

void AddF32(const float* a, const float* b, float* out, int32_t n) { AddF32Scalar(a, b, out, n); }

void ClampF32(const float* in, float* out, float lo, float hi, int32_t n) {
  ClampF32Scalar(in, out, lo, hi, n);
}

// A batch of one: the addresses of the two parameters serve as one-element pointer arrays.
void CompressedMatVec(const CompressedMatrix& M, const int16_t* in, int32_t* out) {
  CompressedMatVecWith(Kernels(), M, &in, &out, 1);
}

void CompressedMatVecBatch(const CompressedMatrix& M, const int16_t* const* inputs,
                           int32_t* const* outputs, int32_t frames) {
  CompressedMatVecWith(Kernels(), M, inputs, outputs, frames);
}

// B is const, but the accumulators it points to are overwritten, so calls sharing a block must not
// overlap. With exponent 7, inFrac 12 and outFrac 12 the requantising shift is -7.
void MatVecI8Requantize(const Int8MatrixBlock& B, const int16_t* in, int32_t columns,
                        int32_t inFrac, int16_t* out, int32_t outFrac) {
  MatVecI8RequantizeWith(Kernels(), B, in, columns, inFrac, out, outFrac);
}
