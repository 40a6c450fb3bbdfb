// AVX2 kernels, bit for bit the scalar references: the SSE2 schemes (see
// kernels_sse2.cpp) on 256-bit vectors, and the lookups' table search as a
// branch-free binary search with gathers.
//
// Compiled for these functions only (target attribute); the entry points run
// them only after the CPU check.
#include "nn/kernel_isa.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "nn/kernel_rows.h"
#include "nn/kernel_util.h"

#define KWS_AVX2 __attribute__((target("avx2")))

using nnk::Load;
using nnk::Store;

namespace {

KWS_AVX2 inline __m256i LoadU(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

// Sixteen int8 weights sign-extended to int16.
KWS_AVX2 inline __m256i LoadI8x16(const int8_t* p) {
  return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// ---- Exact int16 dot products -------------------------------------------------

// Per row, two sums over eight lanes (see kernels_sse2.cpp): the wrapping sum
// of the pairs and the sum of their high halves. The pairs are biased by
// -2^16 only when a 0x80000000 lane can occur, that is when the activations
// hold -32768; otherwise every pair already lies within int32.
//
// Chunks of at most kChunkSteps additions keep each row's eight high sums
// (|h| <= 2^15 per addition) and eight low-half totals (< 2^16 each) within
// int32 even when the lanes are added together, so rows are reduced in
// vectors.
constexpr int32_t kChunkSteps = 1 << 11;

struct ExactSum {
  __m256i low;
  __m256i high;
};

template <bool kBias>
KWS_AVX2 inline void AddPairs(ExactSum& sum, __m256i pairs) {
  if (kBias) pairs = _mm256_sub_epi32(pairs, _mm256_set1_epi32(65536));
  sum.low = _mm256_add_epi32(sum.low, pairs);
  sum.high = _mm256_add_epi32(sum.high, _mm256_srai_epi32(pairs, 16));
}

// Lane sums of four vectors, one per 32-bit lane of the result.
KWS_AVX2 inline __m128i SumLanes4(__m256i v0, __m256i v1, __m256i v2, __m256i v3) {
  const __m256i s = _mm256_hadd_epi32(_mm256_hadd_epi32(v0, v1), _mm256_hadd_epi32(v2, v3));
  return _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
}

// Exact 64-bit totals of up to four rows' sums after `steps` additions.
template <int kRows, bool kBias>
KWS_AVX2 inline void AddTotals(const ExactSum* sums, int64_t steps, int64_t* total) {
  __m256i high[4], lowHalves[4];
  for (int r = 0; r < 4; ++r) {
    const ExactSum& sum = sums[r < kRows ? r : 0];
    high[r] = sum.high;
    lowHalves[r] = _mm256_sub_epi32(sum.low, _mm256_slli_epi32(sum.high, 16));
  }
  int32_t h[4], l[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), SumLanes4(high[0], high[1], high[2], high[3]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(l),
                   SumLanes4(lowHalves[0], lowHalves[1], lowHalves[2], lowHalves[3]));
  const int64_t bias = kBias ? 8 * steps * 65536 : 0;
  for (int r = 0; r < kRows; ++r) total[r] += int64_t{h[r]} * 65536 + int64_t{l[r]} + bias;
}

template <int kRows, bool kBias>
KWS_AVX2 void ExactDotRows(const int16_t* a, const int16_t* const* w, int32_t n, int64_t* total) {
  for (int r = 0; r < kRows; ++r) total[r] = 0;
  int32_t i = 0;
  while (i + 16 <= n) {
    const int32_t chunkEnd = n - i > 16 * kChunkSteps ? i + 16 * kChunkSteps : n;
    ExactSum sums[kRows];
    for (int r = 0; r < kRows; ++r) sums[r] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    int64_t steps = 0;
    for (; i + 16 <= chunkEnd; i += 16, ++steps) {
      const __m256i x = LoadU(a + i);
      for (int r = 0; r < kRows; ++r) {
        AddPairs<kBias>(sums[r], _mm256_madd_epi16(x, LoadU(w[r] + i)));
      }
    }
    AddTotals<kRows, kBias>(sums, steps, total);
  }
  for (; i < n; ++i) {
    const int32_t x = Load(a, i);
    for (int r = 0; r < kRows; ++r) total[r] += x * int32_t{Load(w[r], i)};
  }
}

// Whether a row holds -32768 (only then can a pair overflow int32).
KWS_AVX2 bool HoldsMinimum(const int16_t* a, int32_t n) {
  const __m256i minimum = _mm256_set1_epi16(INT16_MIN);
  __m256i found = _mm256_setzero_si256();
  int32_t i = 0;
  for (; i + 16 <= n; i += 16)
    found = _mm256_or_si256(found, _mm256_cmpeq_epi16(LoadU(a + i), minimum));
  bool any = !_mm256_testz_si256(found, found);
  for (; i < n; ++i) any = any || Load(a, i) == INT16_MIN;
  return any;
}

template <int kRows>
KWS_AVX2 void ExactDot(const int16_t* a, bool biased, const int16_t* const* w, int32_t n,
                       int64_t* total) {
  if (biased) {
    ExactDotRows<kRows, true>(a, w, n, total);
  } else {
    ExactDotRows<kRows, false>(a, w, n, total);
  }
}

KWS_AVX2 void DotProductI16Avx2(const int16_t* a, const int16_t* b, int32_t* out, int32_t n) {
  if (n < 1) return;
  int64_t total;
  ExactDot<1>(a, HoldsMinimum(a, n), &b, n, &total);
  nnk::AddSaturated(out, 0, total);
}

KWS_AVX2 void MatVecI16Avx2(const int16_t* const* inputs, const int16_t* W, int32_t* const* outputs,
                            int32_t C, int32_t R, int32_t frames) {
  nnk::MatVecI16ByRows<HoldsMinimum, ExactDot<1>, ExactDot<4>>(inputs, W, outputs, C, R, frames);
}

// ---- Wrapping int16 x int8 dot products --------------------------------------

template <int kRows>
KWS_AVX2 void WrapDotRowsI8(const int16_t* a, const int8_t* const* w, int32_t n, uint32_t* total) {
  __m256i sums[kRows];
  for (int r = 0; r < kRows; ++r) sums[r] = _mm256_setzero_si256();
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i x = LoadU(a + i);
    for (int r = 0; r < kRows; ++r) {
      sums[r] = _mm256_add_epi32(sums[r], _mm256_madd_epi16(x, LoadI8x16(w[r] + i)));
    }
  }
  for (int r = 0; r < kRows; ++r) {
    uint32_t lanes[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), sums[r]);
    uint32_t t = 0;
    for (uint32_t lane : lanes) t += lane;
    total[r] = t;
  }
  for (; i < n; ++i) {
    const int32_t x = Load(a, i);
    for (int r = 0; r < kRows; ++r) total[r] += static_cast<uint32_t>(x * int32_t{Load(w[r], i)});
  }
}

KWS_AVX2 void DotProductI16I8Avx2(const int16_t* a, const int8_t* w, int32_t* out, int32_t n) {
  if (n < 1) return;
  uint32_t total;
  WrapDotRowsI8<1>(a, &w, n, &total);
  nnk::AddWrapped(out, 0, total);
}

KWS_AVX2 void MatVecI8AccumulateAvx2(const int16_t* a, const int8_t* w, int64_t stride,
                                     int32_t columns, int32_t rows, int32_t* acc) {
  nnk::MatVecI8AccumulateByRows<WrapDotRowsI8<1>, WrapDotRowsI8<4>>(a, w, stride, columns, rows,
                                                                     acc);
}

// ---- Lookups ----------------------------------------------------------------------

// Eight inputs at 16 fraction bits, saturated to int32 (tanh: their
// magnitudes, -2^31 giving +2^31 - 1, which counts the same).
template <bool kTanh>
KWS_AVX2 inline __m256i ToQ16(__m256i x, int32_t inFrac) {
  if (kTanh) {
    x = _mm256_abs_epi32(x);  // -2^31 stays 0x80000000 (2^31 unsigned)
    if (inFrac > 16) return _mm256_srl_epi32(x, _mm_cvtsi32_si128(inFrac - 16));
    x = _mm256_min_epu32(x, _mm256_set1_epi32(INT32_MAX));
  } else if (inFrac > 16) {
    return _mm256_sra_epi32(x, _mm_cvtsi32_si128(inFrac - 16));
  }
  if (inFrac == 16) return x;
  const int32_t s = 16 - inFrac;
  x = _mm256_min_epi32(x, _mm256_set1_epi32(INT32_MAX >> s));
  x = _mm256_max_epi32(x,
                       _mm256_set1_epi32(FxShiftRightArith32(INT32_MIN, static_cast<uint32_t>(s))));
  return _mm256_sll_epi32(x, _mm_cvtsi32_si128(s));
}

// Entries at or below q (see nnk::CoarseThresholds), for kVectors
// independent vectors at once so that the gathers' latencies overlap.
template <int kVectors>
KWS_AVX2 inline void CountAtOrBelow(const int32_t* table, const nnk::CoarseThresholds& coarse,
                                    const __m256i* q, __m256i* k) {
  __m256i count[kVectors], last[kVectors];
  for (int v = 0; v < kVectors; ++v) count[v] = _mm256_setzero_si256();
  for (int j = 0; j < 16; ++j) {
    const __m256i threshold = _mm256_set1_epi32(coarse.minusOne[j]);
    for (int v = 0; v < kVectors; ++v) {
      last[v] = _mm256_cmpgt_epi32(q[v], threshold);
      count[v] = _mm256_sub_epi32(count[v], last[v]);
    }
  }
  for (int v = 0; v < kVectors; ++v)
    k[v] = _mm256_slli_epi32(_mm256_add_epi32(count[v], last[v]), 4);
  for (int32_t step = 8; step > 0; step >>= 1) {
    const __m256i offset = _mm256_set1_epi32(step - 1);
    const __m256i add = _mm256_set1_epi32(step);
    for (int v = 0; v < kVectors; ++v) {
      const __m256i entry = _mm256_i32gather_epi32(table, _mm256_add_epi32(k[v], offset), 4);
      k[v] = _mm256_add_epi32(k[v], _mm256_andnot_si256(_mm256_cmpgt_epi32(entry, q[v]), add));
    }
  }
  for (int v = 0; v < kVectors; ++v) k[v] = _mm256_sub_epi32(k[v], last[v]);
}

// kVectors x 8 lookups from in + i to out + i.
template <bool kTanh, int kVectors>
KWS_AVX2 inline void LookupBlock(const int32_t* table, const nnk::CoarseThresholds& coarse,
                                 const int32_t* in, int32_t inFrac, int16_t* out, int32_t outFrac) {
  __m256i x[kVectors], q[kVectors], k[kVectors];
  // All loads come before the stores: the narrowing may run in place.
  for (int v = 0; v < kVectors; ++v) {
    x[v] = LoadU(in + 8 * v);
    q[v] = ToQ16<kTanh>(x[v], inFrac);
  }
  CountAtOrBelow<kVectors>(table, coarse, q, k);
  const __m128i up = _mm_cvtsi32_si128(outFrac >= 8 ? outFrac - 8 : 0);
  const __m128i down = _mm_cvtsi32_si128(outFrac < 8 ? 8 - outFrac : 0);
  for (int v = 0; v < kVectors; ++v) {
    __m256i kv = k[v];
    if (kTanh) {  // negative where the input is 0 or below
      const __m256i positive = _mm256_cmpgt_epi32(x[v], _mm256_setzero_si256());
      kv = _mm256_blendv_epi8(_mm256_sub_epi32(_mm256_setzero_si256(), kv), kv, positive);
    }
    kv = _mm256_sra_epi32(_mm256_sll_epi32(kv, up), down);
    const __m128i packed =
        _mm_packs_epi32(_mm256_castsi256_si128(kv), _mm256_extracti128_si256(kv, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * v), packed);
  }
}

template <bool kTanh>
KWS_AVX2 void LookupAvx2(const int32_t* in, int32_t inFrac, int16_t* out, int32_t outFrac,
                         int32_t n) {
  if (!nnk::LookupShiftsInRange(inFrac, outFrac)) {
    (kTanh ? TanhLutI32ToI16Scalar : SigmoidLutI32ToI16Scalar)(in, inFrac, out, outFrac, n);
    return;
  }
  const int32_t* table = kTanh ? kTanhThresholdsQ16 : kSigmoidThresholdsQ16;
  const nnk::CoarseThresholds& coarse = nnk::CoarseThresholdsOf<kTanh>();
  int32_t i = 0;
  for (; i + 32 <= n; i += 32) {
    LookupBlock<kTanh, 4>(table, coarse, in + i, inFrac, out + i, outFrac);
  }
  for (; i + 8 <= n; i += 8) LookupBlock<kTanh, 1>(table, coarse, in + i, inFrac, out + i, outFrac);
  for (; i < n; ++i) {
    const int32_t x = Load(in, i);
    Store(out, i,
          kTanh ? nnk::TanhValue(x, inFrac, outFrac) : nnk::SigmoidValue(x, inFrac, outFrac));
  }
}

KWS_AVX2 void SigmoidAvx2(const int32_t* in, int32_t inFrac, int16_t* out, int32_t outFrac,
                          int32_t n) {
  LookupAvx2<false>(in, inFrac, out, outFrac, n);
}

KWS_AVX2 void TanhAvx2(const int32_t* in, int32_t inFrac, int16_t* out, int32_t outFrac,
                       int32_t n) {
  LookupAvx2<true>(in, inFrac, out, outFrac, n);
}

// ---- Float matrix-vector product -------------------------------------------------

// Rows j and j + 4 of a block of eight share a register; a 4 x 4 transpose in
// each half then gives, per column, the eight rows' weights in row order.
KWS_AVX2 inline __m256 LoadRowPair(const float* lowRow, const float* highRow) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lowRow)), _mm_loadu_ps(highRow),
                              1);
}

KWS_AVX2 void MatVecF32Avx2(const float* const* inputs, const float* W, float* const* outputs,
                            int32_t C, int32_t R, int32_t frames) {
  if (C < 1 || frames < 1) return;
  const int32_t count = frames > 4 ? 4 : frames;
  int32_t r = 0;
  for (; count == frames && r + 8 <= R; r += 8) {
    const float* w[8];
    for (int j = 0; j < 8; ++j) w[j] = W + nnk::RowOffset(r + j, C);
    __m256 sum[4];
    for (int f = 0; f < 4; ++f) sum[f] = _mm256_setzero_ps();
    int32_t i = 0;
    for (; i + 4 <= C; i += 4) {
      const __m256 p0 = LoadRowPair(w[0] + i, w[4] + i), p1 = LoadRowPair(w[1] + i, w[5] + i);
      const __m256 p2 = LoadRowPair(w[2] + i, w[6] + i), p3 = LoadRowPair(w[3] + i, w[7] + i);
      const __m256 t0 = _mm256_unpacklo_ps(p0, p1), t1 = _mm256_unpackhi_ps(p0, p1);
      const __m256 t2 = _mm256_unpacklo_ps(p2, p3), t3 = _mm256_unpackhi_ps(p2, p3);
      const __m256 c0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
      const __m256 c1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
      const __m256 c2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
      const __m256 c3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
      for (int32_t f = 0; f < count; ++f) {
        const float* x = inputs[f] + i;
        sum[f] = _mm256_add_ps(sum[f], _mm256_mul_ps(_mm256_set1_ps(Load(x, 0)), c0));
        sum[f] = _mm256_add_ps(sum[f], _mm256_mul_ps(_mm256_set1_ps(Load(x, 1)), c1));
        sum[f] = _mm256_add_ps(sum[f], _mm256_mul_ps(_mm256_set1_ps(Load(x, 2)), c2));
        sum[f] = _mm256_add_ps(sum[f], _mm256_mul_ps(_mm256_set1_ps(Load(x, 3)), c3));
      }
    }
    for (; i < C; ++i) {
      const __m256 column =
          _mm256_setr_ps(Load(w[0], i), Load(w[1], i), Load(w[2], i), Load(w[3], i), Load(w[4], i),
                         Load(w[5], i), Load(w[6], i), Load(w[7], i));
      for (int32_t f = 0; f < count; ++f) {
        sum[f] = _mm256_add_ps(sum[f], _mm256_mul_ps(_mm256_set1_ps(Load(inputs[f], i)), column));
      }
    }
    for (int32_t f = 0; f < count; ++f) {
      float* o = outputs[f] + r;
      _mm256_storeu_ps(o, _mm256_add_ps(sum[f], _mm256_loadu_ps(o)));
    }
  }
  if (r >= R) return;
  // The last rows (and more than four frames) go to the four-row form.
  float* rest[4];
  const int32_t restFrames = frames > 4 ? 4 : frames;
  for (int32_t done = 0; done < frames; done += restFrames) {
    const int32_t now = frames - done < restFrames ? frames - done : restFrames;
    for (int32_t f = 0; f < now; ++f) rest[f] = outputs[done + f] + r;
    KernelTableSse2().matVecF32(inputs + done, W + nnk::RowOffset(r, C), rest, C, R - r, now);
  }
}

}  // namespace

const KernelTable& KernelTableAvx2() {
  static const KernelTable table = {KernelSet::kAvx2, DotProductI16Avx2,      DotProductI16I8Avx2,
                                    MatVecI16Avx2,    MatVecI8AccumulateAvx2, SigmoidAvx2,
                                    TanhAvx2,         MatVecF32Avx2};
  return table;
}

#else  // not x86: the reference

const KernelTable& KernelTableAvx2() { return KernelTableScalar(); }

#endif
