// Numeric kernels of the inference engine: every layer's arithmetic.
//
// Fixed point: an integer v with F fraction bits stands for v / 2^F. Right
// shifts of signed values are arithmetic (toward minus infinity); nothing
// rounds to nearest; each kernel says whether it wraps (two's complement,
// modulo 2^32 or 2^16 where a 16-bit value is stored) or saturates.
//
// Rows are plain arrays of n elements; a length below 1 does nothing. Operands
// may lie at any address (record data used in place) and are read with
// unaligned loads; no kernel touches element n or beyond. Matrix kernels take
// arrays of per-frame row pointers, as Layer::Forward does.
//
// In place: an element-wise kernel may write over its own input (also
// ClampShiftI32ToI16, which narrows in place); the widening kernels (MulAccI16,
// MulI16, AccumulateShiftedI16) and the matrix kernels need distinct outputs.
//
// These entry points run the active kernel set (see nn/kernel_isa.h); each has
// a plain scalar reference there that every optimised set matches bit for bit.
#pragma once

#include <cstdint>

// Q16 threshold tables of the lookup activations (256 strictly increasing
// entries each).
extern const int32_t kSigmoidThresholdsQ16[256];
extern const int32_t kTanhThresholdsQ16[256];

// Compressed matrix: a dense int8 part plus a list of sparse corrections, each
// an int16 index and an int8 value in units of 128. The list is walked in order
// with a current row starting at 0: index i >= 0 corrects column i of the
// current row; i < 0 makes row -i current and corrects its column 0. Exactly
// correctionCount entries are walked.
struct CompressedMatrix {
  int32_t rows = 0;
  int32_t cols = 0;
  int32_t correctionCount = 0;
  const int8_t* dense = nullptr;     // rows x cols, row-major
  const int16_t* indices = nullptr;  // correctionCount entries (any address)
  const int8_t* values = nullptr;    // correctionCount entries
};

// Int8 matrix block: rows of paddedColumns int8 weights (the stride; padding
// columns hold zero), the requantisation multiplier and the weights' fraction
// bits (exponent), and rows int32 accumulators held with the block.
struct Int8MatrixBlock {
  int32_t rows = 0;
  int32_t paddedColumns = 0;
  int32_t multiplier = 0;
  int32_t exponent = 0;
  int32_t* accumulators = nullptr;  // rows entries, written by MatVecI8Requantize
  const int8_t* weights = nullptr;  // rows x paddedColumns
};

// ---- Integer products ------------------------------------------------------
// *out += sat32(exact 64-bit sum of a[i] * b[i]); the addition wraps.
void DotProductI16(const int16_t* a, const int16_t* b, int32_t* out, int32_t n);
// *out += sum of a[i] * w[i], all in 32 bits wrapping.
void DotProductI16I8(const int16_t* a, const int8_t* w, int32_t* out, int32_t n);
// outputs[f][r] += DotProductI16(inputs[f], row r of W (C columns)) for r < R;
// only frame 0 when frames < 2. Outputs hold the bias beforehand.
void MatVecI16(const int16_t* const* inputs, const int16_t* W, int32_t* const* outputs,
               int32_t C, int32_t R, int32_t frames);
// out[i] += a[i] * b[i], wrapping.
void MulAccI16(const int16_t* a, const int16_t* b, int32_t* out, int32_t n);
// out[i] = a[i] * b[i].
void MulI16(const int16_t* a, const int16_t* b, int32_t* out, int32_t n);

// ---- Lookup activations (inFrac 0..47, outFrac 0..23) ----------------------
void SigmoidLutI32ToI16(const int32_t* in, int32_t inFrac, int16_t* out, int32_t outFrac,
                        int32_t n);
void TanhLutI32ToI16(const int32_t* in, int32_t inFrac, int16_t* out, int32_t outFrac,
                     int32_t n);

// ---- Clamps, shifts, sums --------------------------------------------------
void ClampI32(const int32_t* in, int32_t* out, int32_t lo, int32_t hi, int32_t n);
// out[i] = low 16 bits of (clamp(in[i], lo, hi) >> s), s 0..31.
void ClampShiftI32ToI16(const int32_t* in, int16_t* out, int32_t lo, int32_t hi, int32_t s,
                        int32_t n);
// out[i] = in[i] >> s, arithmetic, s 0..31.
void ShiftRightI32(const int32_t* in, int32_t* out, int32_t s, int32_t n);
// out[i] = clamp(in[i], -2^(31-s), 2^(31-s) - 1) * 2^s, s 0..31.
void SaturatingShiftLeftI32(const int32_t* in, int32_t* out, int32_t s, int32_t n);
// out[i] = a[i] + b[i], wrapping.
void AddI32(const int32_t* a, const int32_t* b, int32_t* out, int32_t n);
// Scale by multiplier (0: zeros; 1: no product), saturate to 15 - s bits,
// shift by s (left for s > 0), store the low 16 bits; s -48..15.
void RequantizeI32ToI16(const int32_t* in, int32_t multiplier, int32_t s, int16_t* out,
                        int32_t n);
// The same with 31 in place of 15 and int32 outputs; s -32..31.
void RequantizeI32(const int32_t* in, int32_t multiplier, int32_t s, int32_t* out, int32_t n);
// out[i] += in[i] * 2^s (s > 0, wrapping) or in[i] >> -s (s < 0); s -31..31.
void AccumulateShiftedI16(const int16_t* in, int32_t s, int32_t* out, int32_t n);

// ---- Float (IEEE single, no fused multiply-add) ----------------------------
// *acc = (s = 0; s += a[i] * b[i] for i = 0..n-1 in order) + *acc.
void DotProductF32(const float* a, const float* b, float* acc, int32_t n);
// outputs[f][r] via DotProductF32 for every row r < R and frame f < frames.
void MatVecF32(const float* const* inputs, const float* W, float* const* outputs, int32_t C,
               int32_t R, int32_t frames);
void MulAccF32(const float* a, const float* b, float* out, int32_t n);
void MulF32(const float* a, const float* b, float* out, int32_t n);
void AddF32(const float* a, const float* b, float* out, int32_t n);
// lo when in < lo, else hi when in > hi, else in (NaN passes through).
void ClampF32(const float* in, float* out, float lo, float hi, int32_t n);

// ---- Compressed and int8-block products ------------------------------------
// out[r] += row r of M times in (dense part, then the correction walk).
void CompressedMatVec(const CompressedMatrix& M, const int16_t* in, int32_t* out);
// The same for each frame (only frame 0 when frames < 2).
void CompressedMatVecBatch(const CompressedMatrix& M, const int16_t* const* inputs,
                           int32_t* const* outputs, int32_t frames);
// Accumulators = B (first `columns` columns of each row, stride paddedColumns)
// times in; out = RequantizeI32ToI16(accumulators, multiplier,
// outFrac - exponent - inFrac).
void MatVecI8Requantize(const Int8MatrixBlock& B, const int16_t* in, int32_t columns,
                        int32_t inFrac, int16_t* out, int32_t outFrac);
