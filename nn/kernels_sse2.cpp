// SSE2 kernels, bit for bit the scalar references.
//
// Exact int16 sums: _mm_madd_epi16 adds two products into one int32 lane, and
// the pair lies in [-2^31 + 2^16, 2^31]; its only value outside int32 is
// (-32768)^2 twice, whose lane reads 0x80000000 but means +2^31. Subtracting
// 2^16 brings every pair into int32 exactly, and each lane keeps two 32-bit
// sums of those biased pairs: a wrapping sum and the sum of their high
// halves. With at most 2^15 additions the high sum cannot overflow and the
// low halves' total (below 2^31) is recovered from the wrapping sum, so the
// lane's exact value comes out in 64 bits.
//
// Float products are vectorised across rows, never inside one sum, so each
// row's sum keeps its order.
#include "nn/kernel_isa.h"

#if defined(__x86_64__) || defined(__i386__)

#include <emmintrin.h>

#include "nn/kernel_rows.h"
#include "nn/kernel_util.h"

using nnk::Load;
using nnk::Store;

namespace {

inline __m128i LoadU(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// Eight int8 weights sign-extended to int16.
inline __m128i LoadI8x8(const int8_t* p) {
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
}

// ---- Exact int16 dot products -------------------------------------------------

// The bias is needed only when a 0x80000000 lane can occur, that is when the
// activations hold -32768; otherwise every pair already lies within int32.
template <bool kBias>
struct ExactSum {
  __m128i low = _mm_setzero_si128();   // wrapping sum of the (biased) pairs
  __m128i high = _mm_setzero_si128();  // sum of their high halves
  void Add(__m128i pairs) {
    if (kBias) pairs = _mm_sub_epi32(pairs, _mm_set1_epi32(65536));
    low = _mm_add_epi32(low, pairs);
    high = _mm_add_epi32(high, _mm_srai_epi32(pairs, 16));
  }
  // Exact total of `steps` additions per lane.
  int64_t Total(int64_t steps) const {
    int32_t l[4], h[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(l), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), high);
    return nnk::ExactLaneTotal(l, h, 4, kBias ? steps : 0);
  }
};

// Exact sums of a[i] * w[i] for i < n over kRows rows of w.
template <int kRows, bool kBias>
void ExactDotRows(const int16_t* a, const int16_t* const* w, int32_t n, int64_t* total) {
  for (int r = 0; r < kRows; ++r) total[r] = 0;
  int32_t i = 0;
  while (i + 8 <= n) {
    const int32_t chunkEnd = n - i > 8 * nnk::kMaxExactSteps ? i + 8 * nnk::kMaxExactSteps : n;
    ExactSum<kBias> sums[kRows];
    int64_t steps = 0;
    for (; i + 8 <= chunkEnd; i += 8, ++steps) {
      const __m128i x = LoadU(a + i);
      for (int r = 0; r < kRows; ++r) sums[r].Add(_mm_madd_epi16(x, LoadU(w[r] + i)));
    }
    for (int r = 0; r < kRows; ++r) total[r] += sums[r].Total(steps);
  }
  for (; i < n; ++i) {
    const int32_t x = Load(a, i);
    for (int r = 0; r < kRows; ++r) total[r] += x * int32_t{Load(w[r], i)};
  }
}

// Whether a row holds -32768 (only then can a pair overflow int32).
bool HoldsMinimum(const int16_t* a, int32_t n) {
  const __m128i minimum = _mm_set1_epi16(INT16_MIN);
  __m128i found = _mm_setzero_si128();
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) found = _mm_or_si128(found, _mm_cmpeq_epi16(LoadU(a + i), minimum));
  bool any = _mm_movemask_epi8(found) != 0;
  for (; i < n; ++i) any = any || Load(a, i) == INT16_MIN;
  return any;
}

template <int kRows>
void ExactDot(const int16_t* a, bool biased, const int16_t* const* w, int32_t n, int64_t* total) {
  if (biased) {
    ExactDotRows<kRows, true>(a, w, n, total);
  } else {
    ExactDotRows<kRows, false>(a, w, n, total);
  }
}

void DotProductI16Sse2(const int16_t* a, const int16_t* b, int32_t* out, int32_t n) {
  if (n < 1) return;
  int64_t total;
  ExactDot<1>(a, HoldsMinimum(a, n), &b, n, &total);
  nnk::AddSaturated(out, 0, total);
}

void MatVecI16Sse2(const int16_t* const* inputs, const int16_t* W, int32_t* const* outputs,
                   int32_t C, int32_t R, int32_t frames) {
  nnk::MatVecI16ByRows<HoldsMinimum, ExactDot<1>, ExactDot<4>>(inputs, W, outputs, C, R, frames);
}

// ---- Wrapping int16 x int8 dot products --------------------------------------

template <int kRows>
void WrapDotRowsI8(const int16_t* a, const int8_t* const* w, int32_t n, uint32_t* total) {
  __m128i sums[kRows];
  for (int r = 0; r < kRows; ++r) sums[r] = _mm_setzero_si128();
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i x0 = LoadU(a + i);
    const __m128i x1 = LoadU(a + i + 8);
    for (int r = 0; r < kRows; ++r) {
      const __m128i bytes = LoadU(w[r] + i);
      const __m128i w0 = _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
      const __m128i w1 = _mm_srai_epi16(_mm_unpackhi_epi8(bytes, bytes), 8);
      sums[r] =
          _mm_add_epi32(sums[r], _mm_add_epi32(_mm_madd_epi16(x0, w0), _mm_madd_epi16(x1, w1)));
    }
  }
  for (; i + 8 <= n; i += 8) {
    const __m128i x = LoadU(a + i);
    for (int r = 0; r < kRows; ++r) {
      sums[r] = _mm_add_epi32(sums[r], _mm_madd_epi16(x, LoadI8x8(w[r] + i)));
    }
  }
  for (int r = 0; r < kRows; ++r) {
    uint32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sums[r]);
    total[r] = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  }
  for (; i < n; ++i) {
    const int32_t x = Load(a, i);
    for (int r = 0; r < kRows; ++r) total[r] += static_cast<uint32_t>(x * int32_t{Load(w[r], i)});
  }
}

void DotProductI16I8Sse2(const int16_t* a, const int8_t* w, int32_t* out, int32_t n) {
  if (n < 1) return;
  uint32_t total;
  WrapDotRowsI8<1>(a, &w, n, &total);
  nnk::AddWrapped(out, 0, total);
}

void MatVecI8AccumulateSse2(const int16_t* a, const int8_t* w, int64_t stride, int32_t columns,
                            int32_t rows, int32_t* acc) {
  nnk::MatVecI8AccumulateByRows<WrapDotRowsI8<1>, WrapDotRowsI8<4>>(a, w, stride, columns, rows,
                                                                     acc);
}

// ---- Lookups ----------------------------------------------------------------------

inline __m128i Select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// Four inputs at 16 fraction bits, saturated to int32 (tanh: their
// magnitudes, -2^31 giving +2^31 - 1, which counts the same).
template <bool kTanh>
inline __m128i ToQ16(__m128i x, int32_t inFrac) {
  if (kTanh) {
    const __m128i sign = _mm_srai_epi32(x, 31);
    x = _mm_sub_epi32(_mm_xor_si128(x, sign), sign);  // -2^31 stays 0x80000000 (2^31 unsigned)
    if (inFrac > 16) return _mm_srl_epi32(x, _mm_cvtsi32_si128(inFrac - 16));
    x = _mm_add_epi32(x, _mm_srai_epi32(x, 31));  // 2^31 -> 2^31 - 1
  } else if (inFrac > 16) {
    return _mm_sra_epi32(x, _mm_cvtsi32_si128(inFrac - 16));
  }
  if (inFrac == 16) return x;
  const int32_t s = 16 - inFrac;
  const __m128i hi = _mm_set1_epi32(INT32_MAX >> s);
  const __m128i lo = _mm_set1_epi32(FxShiftRightArith32(INT32_MIN, static_cast<uint32_t>(s)));
  x = Select(_mm_cmpgt_epi32(x, hi), hi, x);
  x = Select(_mm_cmplt_epi32(x, lo), lo, x);
  return _mm_sll_epi32(x, _mm_cvtsi32_si128(s));
}

// k (-256..256) at outFrac, saturated to int16: eight values from two vectors.
inline __m128i FromQ8(__m128i k0, __m128i k1, int32_t outFrac) {
  if (outFrac >= 8) {
    const __m128i s = _mm_cvtsi32_si128(outFrac - 8);
    return _mm_packs_epi32(_mm_sll_epi32(k0, s), _mm_sll_epi32(k1, s));
  }
  const __m128i s = _mm_cvtsi32_si128(8 - outFrac);
  return _mm_packs_epi32(_mm_sra_epi32(k0, s), _mm_sra_epi32(k1, s));
}

inline __m128i Gather4(const int32_t* table, __m128i index) {
  alignas(16) int32_t i[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(i), index);
  return _mm_setr_epi32(table[i[0]], table[i[1]], table[i[2]], table[i[3]]);
}

// Lookup counts of four inputs (see nnk::CoarseThresholds), signed for tanh.
template <bool kTanh>
inline __m128i Count4(const int32_t* table, const nnk::CoarseThresholds& coarse, __m128i x,
                      int32_t inFrac) {
  const __m128i q = ToQ16<kTanh>(x, inFrac);
  __m128i count = _mm_setzero_si128(), last = _mm_setzero_si128();
  for (int j = 0; j < 16; ++j) {
    last = _mm_cmpgt_epi32(q, _mm_set1_epi32(coarse.minusOne[j]));
    count = _mm_sub_epi32(count, last);
  }
  __m128i k = _mm_slli_epi32(_mm_add_epi32(count, last), 4);
  for (int32_t step = 8; step > 0; step >>= 1) {
    const __m128i entry = Gather4(table, _mm_add_epi32(k, _mm_set1_epi32(step - 1)));
    k = _mm_add_epi32(k, _mm_andnot_si128(_mm_cmpgt_epi32(entry, q), _mm_set1_epi32(step)));
  }
  k = _mm_sub_epi32(k, last);
  if (kTanh) {  // negative where the input is 0 or below
    const __m128i positive = _mm_cmpgt_epi32(x, _mm_setzero_si128());
    k = Select(positive, k, _mm_sub_epi32(_mm_setzero_si128(), k));
  }
  return k;
}

template <bool kTanh>
void LookupSse2(const int32_t* in, int32_t inFrac, int16_t* out, int32_t outFrac, int32_t n) {
  if (!nnk::LookupShiftsInRange(inFrac, outFrac)) {
    (kTanh ? TanhLutI32ToI16Scalar : SigmoidLutI32ToI16Scalar)(in, inFrac, out, outFrac, n);
    return;
  }
  const int32_t* table = kTanh ? kTanhThresholdsQ16 : kSigmoidThresholdsQ16;
  const nnk::CoarseThresholds& coarse = nnk::CoarseThresholdsOf<kTanh>();
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Both loads come before the store: the narrowing may run in place.
    const __m128i x0 = LoadU(in + i);
    const __m128i x1 = LoadU(in + i + 4);
    const __m128i k0 = Count4<kTanh>(table, coarse, x0, inFrac);
    const __m128i k1 = Count4<kTanh>(table, coarse, x1, inFrac);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), FromQ8(k0, k1, outFrac));
  }
  for (; i < n; ++i) {
    const int32_t x = Load(in, i);
    Store(out, i,
          kTanh ? nnk::TanhValue(x, inFrac, outFrac) : nnk::SigmoidValue(x, inFrac, outFrac));
  }
}

void SigmoidSse2(const int32_t* in, int32_t inFrac, int16_t* out, int32_t outFrac, int32_t n) {
  LookupSse2<false>(in, inFrac, out, outFrac, n);
}

void TanhSse2(const int32_t* in, int32_t inFrac, int16_t* out, int32_t outFrac, int32_t n) {
  LookupSse2<true>(in, inFrac, out, outFrac, n);
}

// ---- Float matrix-vector product -------------------------------------------------

// Four rows at a time: a 4 x 4 block of weights is transposed so that lane j
// holds row j, and each column's products are added to the lanes in column
// order, exactly as each row's scalar sum does.
void MatVecF32Sse2(const float* const* inputs, const float* W, float* const* outputs, int32_t C,
                   int32_t R, int32_t frames) {
  if (C < 1 || frames < 1) return;
  const int32_t count = frames > 4 ? 4 : frames;
  int32_t r = 0;
  for (; r + 4 <= R; r += 4) {
    const float* w0 = W + nnk::RowOffset(r, C);
    const float* w1 = w0 + C;
    const float* w2 = w1 + C;
    const float* w3 = w2 + C;
    __m128 sum[4];
    for (int f = 0; f < 4; ++f) sum[f] = _mm_setzero_ps();
    int32_t i = 0;
    for (; i + 4 <= C; i += 4) {
      __m128 c0 = _mm_loadu_ps(w0 + i), c1 = _mm_loadu_ps(w1 + i);
      __m128 c2 = _mm_loadu_ps(w2 + i), c3 = _mm_loadu_ps(w3 + i);
      _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
      for (int32_t f = 0; f < count; ++f) {
        const float* x = inputs[f] + i;
        sum[f] = _mm_add_ps(sum[f], _mm_mul_ps(_mm_set1_ps(Load(x, 0)), c0));
        sum[f] = _mm_add_ps(sum[f], _mm_mul_ps(_mm_set1_ps(Load(x, 1)), c1));
        sum[f] = _mm_add_ps(sum[f], _mm_mul_ps(_mm_set1_ps(Load(x, 2)), c2));
        sum[f] = _mm_add_ps(sum[f], _mm_mul_ps(_mm_set1_ps(Load(x, 3)), c3));
      }
    }
    for (; i < C; ++i) {
      const __m128 column = _mm_setr_ps(Load(w0, i), Load(w1, i), Load(w2, i), Load(w3, i));
      for (int32_t f = 0; f < count; ++f) {
        sum[f] = _mm_add_ps(sum[f], _mm_mul_ps(_mm_set1_ps(Load(inputs[f], i)), column));
      }
    }
    for (int32_t f = 0; f < count; ++f) {
      float* o = outputs[f] + r;
      _mm_storeu_ps(o, _mm_add_ps(sum[f], _mm_loadu_ps(o)));
    }
    // Frames beyond four (not used by the layers) take the reference.
    for (int32_t f = count; f < frames; ++f) {
      for (int j = 0; j < 4; ++j)
        DotProductF32Scalar(inputs[f], W + nnk::RowOffset(r + j, C), outputs[f] + r + j, C);
    }
  }
  for (; r < R; ++r) {
    for (int32_t f = 0; f < frames; ++f) {
      DotProductF32Scalar(inputs[f], W + nnk::RowOffset(r, C), outputs[f] + r, C);
    }
  }
}

}  // namespace

const KernelTable& KernelTableSse2() {
  static const KernelTable table = {KernelSet::kSse2, DotProductI16Sse2,      DotProductI16I8Sse2,
                                    MatVecI16Sse2,    MatVecI8AccumulateSse2, SigmoidSse2,
                                    TanhSse2,         MatVecF32Sse2};
  return table;
}

#else  // not x86: the reference

const KernelTable& KernelTableSse2() { return KernelTableScalar(); }

#endif
