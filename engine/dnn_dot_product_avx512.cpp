// AVX-512 kernels (F, BW, VL and VNNI), compiled for their functions only
// (target attribute) and run only after the CPU and OS check.
//
// vpdpwssd adds the two products of each pair of int16 lanes to an int32 lane
// modulo 2^32, exactly what vpmaddwd followed by vpaddd gives: lane j of a
// 32-element block receives elements 2j and 2j + 1, so lane j mod 4 is
// partial sum (k mod 8) div 2 and folding lanes with 32-bit additions keeps
// each partial's wrap. The four partials of a row are then added in 64 bits
// and saturated, as in the reference.
//
// The sigmoid levels come from a binary search over the thresholds held in
// registers, since gathers and narrowing stores are slow on some cores.
//
// The level kernel multiplies unsigned bytes by signed bytes, four per int32
// lane (vpdpbusd). Its domain (levels 0..255, at most kDnnMaxLevelCols
// columns) keeps every sum far inside int32, so the order of the additions
// does not matter there.
//
// Row tails use masked loads: nothing is read past a row's last weight, and
// in-place weights may sit at any address.
#include <cstring>

#include "engine/dnn_dot_product.h"
#include "engine/dnn_inference.h"

#if defined(__x86_64__) || defined(__i386__)
#if defined(__GNUC__) && !defined(__clang__)
// GCC's AVX-512 headers start some intrinsics from a self-initialised
// placeholder, which its own -Wmaybe-uninitialized then reports.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#define KWS_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))

namespace {

inline const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }

KWS_AVX512 inline __mmask32 Mask32(int32_t count) {
  return count >= 32 ? ~__mmask32{0} : static_cast<__mmask32>((uint32_t{1} << count) - 1u);
}

KWS_AVX512 inline __mmask64 Mask64(int32_t count) {
  return count >= 64 ? ~__mmask64{0} : static_cast<__mmask64>((uint64_t{1} << count) - 1u);
}

// 32 weights from element k as int16 lanes; lanes outside m are zero and
// their bytes are not read.
template <typename W>
KWS_AVX512 inline __m512i LoadWeights32(const uint8_t* w, int32_t k, __mmask32 m) {
  if (sizeof(W) == 2) return _mm512_maskz_loadu_epi16(m, w + int64_t{k} * 2);
  return _mm512_cvtepi8_epi16(_mm256_maskz_loadu_epi8(m, w + k));
}

// The results of four rows from their 16-lane accumulators: the lanes of
// each row folded onto its four partials (32-bit, wrapping), the partials
// added in 64 bits and saturated to int32. Lane r of the result is row r.
KWS_AVX512 inline __m128i FinishRows4(__m512i a0, __m512i a1, __m512i a2, __m512i a3) {
  // [a0 L0+L2, a0 L1+L3, a1 L0+L2, a1 L1+L3] and the same for rows 2, 3.
  const __m512i t01 = _mm512_add_epi32(_mm512_shuffle_i32x4(a0, a1, _MM_SHUFFLE(1, 0, 1, 0)),
                                       _mm512_shuffle_i32x4(a0, a1, _MM_SHUFFLE(3, 2, 3, 2)));
  const __m512i t23 = _mm512_add_epi32(_mm512_shuffle_i32x4(a2, a3, _MM_SHUFFLE(1, 0, 1, 0)),
                                       _mm512_shuffle_i32x4(a2, a3, _MM_SHUFFLE(3, 2, 3, 2)));
  // 128-bit lane r: the four partials of row r.
  const __m512i partials =
      _mm512_add_epi32(_mm512_shuffle_i32x4(t01, t23, _MM_SHUFFLE(2, 0, 2, 0)),
                       _mm512_shuffle_i32x4(t01, t23, _MM_SHUFFLE(3, 1, 3, 1)));
  const __m512i low = _mm512_srai_epi64(_mm512_slli_epi64(partials, 32), 32);
  const __m512i high = _mm512_srai_epi64(partials, 32);
  const __m512i pairs = _mm512_add_epi64(low, high);
  const __m512i totals = _mm512_add_epi64(pairs, _mm512_shuffle_epi32(pairs, _MM_PERM_BADC));
  const __m512i firsts = _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 4, 6, 0, 2, 4, 6), totals);
  return _mm256_castsi256_si128(_mm512_cvtsepi64_epi32(firsts));
}

// The same for sums that cannot wrap (the level kernel's domain): the lanes
// added in any order, in 32 bits.
KWS_AVX512 inline __m128i SumRows4(__m512i a0, __m512i a1, __m512i a2, __m512i a3) {
  const __m512i s01 = _mm512_add_epi32(_mm512_unpacklo_epi32(a0, a1), _mm512_unpackhi_epi32(a0, a1));
  const __m512i s23 = _mm512_add_epi32(_mm512_unpacklo_epi32(a2, a3), _mm512_unpackhi_epi32(a2, a3));
  // Each 128-bit lane: rows 0..3, each summed over that lane.
  const __m512i rows = _mm512_add_epi32(_mm512_unpacklo_epi64(s01, s23), _mm512_unpackhi_epi64(s01, s23));
  const __m256i half = _mm256_add_epi32(_mm512_castsi512_si256(rows), _mm512_extracti64x4_epi64(rows, 1));
  return _mm_add_epi32(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
}

// The two kinds of rows: int16 inputs with int16 or int8 weights (32
// elements a block, pairwise products), and levels with int8 weights (64
// elements a block, products by fours).
template <typename W>
struct Int16Inputs {
  using Input = int16_t;
  static constexpr int32_t kBlock = 32;
  KWS_AVX512 static __mmask32 Mask(int32_t count) { return Mask32(count); }
  KWS_AVX512 static __m512i Inputs(const int16_t* a, int32_t k, __mmask32 m) {
    return _mm512_maskz_loadu_epi16(m, a + k);
  }
  KWS_AVX512 static __m512i MultiplyAdd(__m512i acc, __m512i x, const uint8_t* w, int32_t k,
                                        __mmask32 m) {
    return _mm512_dpwssd_epi32(acc, x, LoadWeights32<W>(w, k, m));
  }
  KWS_AVX512 static __m128i Finish(__m512i a0, __m512i a1, __m512i a2, __m512i a3) {
    return FinishRows4(a0, a1, a2, a3);
  }
};

struct LevelInputs {
  using Input = uint8_t;
  static constexpr int32_t kBlock = 64;
  KWS_AVX512 static __mmask64 Mask(int32_t count) { return Mask64(count); }
  KWS_AVX512 static __m512i Inputs(const uint8_t* a, int32_t k, __mmask64 m) {
    return _mm512_maskz_loadu_epi8(m, a + k);
  }
  KWS_AVX512 static __m512i MultiplyAdd(__m512i acc, __m512i x, const uint8_t* w, int32_t k,
                                        __mmask64 m) {
    return _mm512_dpbusd_epi32(acc, x, _mm512_maskz_loadu_epi8(m, w + k));
  }
  // Within the domain no sum wraps or saturates: any order is exact.
  KWS_AVX512 static __m128i Finish(__m512i a0, __m512i a1, __m512i a2, __m512i a3) {
    return SumRows4(a0, a1, a2, a3);
  }
};

// Dot products of R (1..4) rows, stride bytes apart, with the same inputs.
template <typename Kind, int R>
KWS_AVX512 inline __m128i DotRows(const typename Kind::Input* a, const uint8_t* w,
                                  uint64_t stride, int32_t n) {
  __m512i acc[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                    _mm512_setzero_si512()};
  const auto whole = Kind::Mask(Kind::kBlock);
  int32_t k = 0;
  for (; k + Kind::kBlock <= n; k += Kind::kBlock) {
    const __m512i x = Kind::Inputs(a, k, whole);
    for (int r = 0; r < R; ++r) acc[r] = Kind::MultiplyAdd(acc[r], x, w + r * stride, k, whole);
  }
  if (k < n) {
    const auto m = Kind::Mask(n - k);
    const __m512i x = Kind::Inputs(a, k, m);
    for (int r = 0; r < R; ++r) acc[r] = Kind::MultiplyAdd(acc[r], x, w + r * stride, k, m);
  }
  return Kind::Finish(acc[0], acc[1], acc[2], acc[3]);
}

// Stores (or adds, wrapping) the first `count` lanes of four row results.
KWS_AVX512 inline void PutRows(int32_t* out, __m128i d, int32_t count, bool accumulate) {
  const __mmask8 m = static_cast<__mmask8>((1u << count) - 1u);
  if (accumulate) d = _mm_add_epi32(d, _mm_maskz_loadu_epi32(m, out));
  _mm_mask_storeu_epi32(out, m, d);
}

template <typename Kind, size_t kWeightBytes>
KWS_AVX512 void MatVec(const typename Kind::Input* a, const void* weights, int32_t n,
                       int32_t rows, int32_t* out, bool accumulate) {
  const uint8_t* w = Bytes(weights);
  const uint64_t stride = n > 0 ? uint64_t{static_cast<uint32_t>(n)} * kWeightBytes : 0u;
  int32_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    PutRows(out + r,
            DotRows<Kind, 4>(a, w + uint64_t{static_cast<uint32_t>(r)} * stride, stride, n), 4,
            accumulate);
  }
  for (; r < rows; ++r) {
    PutRows(out + r,
            DotRows<Kind, 1>(a, w + uint64_t{static_cast<uint32_t>(r)} * stride, stride, n), 1,
            accumulate);
  }
}

KWS_AVX512 void MatVecI16Avx512(const int16_t* a, const void* w, int32_t n, int32_t rows,
                                int32_t* out) {
  MatVec<Int16Inputs<int16_t>, 2>(a, w, n, rows, out, false);
}

KWS_AVX512 void MatVecI8AccumulateAvx512(const int16_t* a, const void* w, int32_t n,
                                         int32_t rows, int32_t* out) {
  MatVec<Int16Inputs<int8_t>, 1>(a, w, n, rows, out, true);
}

KWS_AVX512 void MatVecLevelsAccumulateAvx512(const uint8_t* levels, const void* w, int32_t n,
                                             int32_t rows, int32_t* out) {
  if (n > kDnnMaxLevelCols) {
    DnnMatVecLevelsAccumulateScalar(levels, w, n, rows, out);
    return;
  }
  MatVec<LevelInputs, 1>(levels, w, n, rows, out, true);
}

// The sigmoid as a branch-free binary search over thresholds 0..254, which
// counts those at or below x (at most 255, as the coarse lookup does): step
// s (128, 64, ..., 1) compares x with T[pos + s - 1], where pos is a
// multiple of 2s, and adds s when it is reached. The candidates of each
// step are few enough to come from registers (permutes), not memory.
struct SearchTables {
  alignas(64) int32_t step1[128];  // T[2c]
  alignas(64) int32_t step2[64];   // T[4c + 1]
  alignas(64) int32_t step4[32];   // T[8c + 3]
  alignas(64) int32_t step8[16];   // T[16c + 7]
  alignas(64) int32_t step16[16];  // T[32c + 15], 8 used
  alignas(64) int32_t step32[16];  // T[64c + 31], 4 used
  alignas(64) int32_t step64[16];  // T[128c + 63], 2 used
  int32_t step128;                 // T[127]
};

const SearchTables& GetSearchTables() {
  static const SearchTables tables = [] {
    const int32_t* t = DnnSigmoidThresholds();
    SearchTables s{};
    for (int c = 0; c < 128; ++c) s.step1[c] = t[2 * c];
    for (int c = 0; c < 64; ++c) s.step2[c] = t[4 * c + 1];
    for (int c = 0; c < 32; ++c) s.step4[c] = t[8 * c + 3];
    for (int c = 0; c < 16; ++c) s.step8[c] = t[16 * c + 7];
    for (int c = 0; c < 8; ++c) s.step16[c] = t[32 * c + 15];
    for (int c = 0; c < 4; ++c) s.step32[c] = t[64 * c + 31];
    for (int c = 0; c < 2; ++c) s.step64[c] = t[128 * c + 63];
    s.step128 = t[127];
    return s;
  }();
  return tables;
}

KWS_AVX512 inline __m512i Load512(const int32_t* p) { return _mm512_load_si512(p); }

// pos + s where x has reached the candidate. x is clamped to +-2^27, beyond
// every threshold, so x - candidate cannot wrap and its sign decides.
KWS_AVX512 inline __m512i SearchStep(__m512i pos, __m512i x, __m512i candidate, int32_t s) {
  const __m512i below = _mm512_srai_epi32(_mm512_sub_epi32(x, candidate), 31);
  return _mm512_add_epi32(pos, _mm512_andnot_si512(below, _mm512_set1_epi32(s)));
}

// Candidate c of a 64-entry table (bit 5 picks the pair of registers); read
// from memory at each use, which keeps the registers for the searches.
KWS_AVX512 inline __m512i Pick64(const int32_t* t, __m512i c) {
  const __mmask16 upper = _mm512_test_epi32_mask(c, _mm512_set1_epi32(32));
  return _mm512_mask_blend_epi32(
      upper, _mm512_permutex2var_epi32(Load512(t), c, Load512(t + 16)),
      _mm512_permutex2var_epi32(Load512(t + 32), c, Load512(t + 48)));
}

// Sixteen levels 0..255 in int32 lanes as sixteen bytes (packing within
// 128-bit lanes, then one permute; cheaper than a narrowing move on some
// cores).
KWS_AVX512 inline __m128i LevelBytes(__m512i levels) {
  const __m512i words = _mm512_packus_epi32(levels, levels);
  const __m512i bytes = _mm512_packus_epi16(words, words);
  return _mm512_castsi512_si128(_mm512_permutexvar_epi32(
      _mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), bytes));
}

KWS_AVX512 void SigmoidLevelsAvx512(const int32_t* in, uint8_t* out, int32_t n) {
  const SearchTables& st = GetSearchTables();
  const int32_t* t1 = st.step1;
  const int32_t* t2 = st.step2;
  const __m512i t4lo = Load512(st.step4);
  const __m512i t4hi = Load512(st.step4 + 16);
  const __m512i t8 = Load512(st.step8);
  const __m512i t16 = Load512(st.step16);
  const __m512i t32 = Load512(st.step32);
  const __m512i t64 = Load512(st.step64);
  const __m512i t128 = _mm512_set1_epi32(st.step128);
  // Four vectors at a time, step by step: the searches are chains of
  // dependent steps, and interleaving four keeps the core busy.
  constexpr int kVectors = 4;
  for (int32_t k = 0; k < n; k += 16 * kVectors) {
    __mmask16 m[kVectors];
    __m512i x[kVectors], pos[kVectors];
    for (int v = 0; v < kVectors; ++v) {
      const int32_t left = n - k - 16 * v;
      m[v] = static_cast<__mmask16>(left >= 16 ? 0xFFFFu : left <= 0 ? 0u : (1u << left) - 1u);
      x[v] = _mm512_min_epi32(_mm512_max_epi32(_mm512_maskz_loadu_epi32(m[v], in + k + 16 * v),
                                               _mm512_set1_epi32(-(1 << 27))),
                              _mm512_set1_epi32(1 << 27));
      pos[v] = SearchStep(_mm512_setzero_si512(), x[v], t128, 128);
    }
    for (int v = 0; v < kVectors; ++v) {
      pos[v] = SearchStep(pos[v], x[v], _mm512_permutexvar_epi32(_mm512_srli_epi32(pos[v], 7), t64), 64);
    }
    for (int v = 0; v < kVectors; ++v) {
      pos[v] = SearchStep(pos[v], x[v], _mm512_permutexvar_epi32(_mm512_srli_epi32(pos[v], 6), t32), 32);
    }
    for (int v = 0; v < kVectors; ++v) {
      pos[v] = SearchStep(pos[v], x[v], _mm512_permutexvar_epi32(_mm512_srli_epi32(pos[v], 5), t16), 16);
    }
    for (int v = 0; v < kVectors; ++v) {
      pos[v] = SearchStep(pos[v], x[v], _mm512_permutexvar_epi32(_mm512_srli_epi32(pos[v], 4), t8), 8);
    }
    for (int v = 0; v < kVectors; ++v) {
      pos[v] = SearchStep(pos[v], x[v],
                          _mm512_permutex2var_epi32(t4lo, _mm512_srli_epi32(pos[v], 3), t4hi), 4);
    }
    for (int v = 0; v < kVectors; ++v) {
      pos[v] = SearchStep(pos[v], x[v], Pick64(t2, _mm512_srli_epi32(pos[v], 2)), 2);
    }
    for (int v = 0; v < kVectors; ++v) {
      const __m512i c = _mm512_srli_epi32(pos[v], 1);
      const __mmask16 upper = _mm512_test_epi32_mask(c, _mm512_set1_epi32(64));
      pos[v] = SearchStep(pos[v], x[v],
                          _mm512_mask_blend_epi32(upper, Pick64(t1, c), Pick64(t1 + 64, c)), 1);
    }
    for (int v = 0; v < kVectors; ++v) {
      const __m128i bytes = LevelBytes(pos[v]);
      if (m[v] == 0xFFFFu) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 16 * v), bytes);
      } else if (m[v] != 0) {
        _mm_mask_storeu_epi8(out + k + 16 * v, m[v], bytes);
      }
    }
  }
}

// Eight int32 results; a masked narrowing store only for the last few
// (narrowing stores to memory are slow on some cores).
KWS_AVX512 inline void StoreRows8(int32_t* out, __mmask8 m, __m256i v) {
  if (m == 0xFFu) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  } else {
    _mm256_mask_storeu_epi32(out, m, v);
  }
}

// Eight rows at a time in 64-bit lanes, then saturated back to int32.
KWS_AVX512 void FinishLayer0Avx512(int32_t* out, const void* biases, int32_t rows, int32_t shift,
                                   uint32_t bf) {
  const __m128i left = _mm_cvtsi32_si128(shift > 0 ? shift : 0);
  const __m128i right = _mm_cvtsi32_si128(shift < 0 ? -shift : 0);  // 32 and more: the sign
  const __m128i bias_left = _mm_cvtsi32_si128(bf < 24 ? static_cast<int32_t>(24 - bf) : 0);
  const __m128i bias_right =
      _mm_cvtsi32_si128(bf > 24 ? static_cast<int32_t>(bf - 24 > 63 ? 63 : bf - 24) : 0);
  const int32_t* b = static_cast<const int32_t*>(biases);
  for (int32_t r = 0; r < rows; r += 8) {
    const __mmask8 m = static_cast<__mmask8>(rows - r >= 8 ? 0xFFu : (1u << (rows - r)) - 1u);
    __m256i v = _mm256_maskz_loadu_epi32(m, out + r);
    v = _mm256_sra_epi32(_mm256_sll_epi32(v, left), right);
    const __m256i bias = _mm256_maskz_loadu_epi32(m, b + r);
    if (bf == 24) {
      StoreRows8(out + r, m, _mm256_add_epi32(v, bias));
      continue;
    }
    const __m512i aligned =
        _mm512_sra_epi64(_mm512_sll_epi64(_mm512_cvtepi32_epi64(bias), bias_left), bias_right);
    const __m512i sum = _mm512_add_epi64(_mm512_cvtepi32_epi64(v), aligned);
    StoreRows8(out + r, m, _mm512_cvtsepi64_epi32(sum));
  }
}

KWS_AVX512 void FinishHiddenAvx512(int32_t* out, const void* biases, int32_t rows, uint32_t bf) {
  const __m128i left = _mm_cvtsi32_si128(bf < 24 ? static_cast<int32_t>(24 - bf) : 0);
  const __m128i right =
      _mm_cvtsi32_si128(bf > 24 ? static_cast<int32_t>(bf - 24 > 63 ? 63 : bf - 24) : 0);
  const int32_t* b = static_cast<const int32_t*>(biases);
  for (int32_t r = 0; r < rows; r += 8) {
    const __mmask8 m = static_cast<__mmask8>(rows - r >= 8 ? 0xFFu : (1u << (rows - r)) - 1u);
    const __m512i v = _mm512_add_epi64(_mm512_cvtepi32_epi64(_mm256_maskz_loadu_epi32(m, out + r)),
                                       _mm512_cvtepi32_epi64(_mm256_maskz_loadu_epi32(m, b + r)));
    StoreRows8(out + r, m, _mm512_cvtsepi64_epi32(_mm512_sra_epi64(_mm512_sll_epi64(v, left), right)));
  }
}

// Sixteen features at a time in 32-bit lanes (shift 0, whose products can
// leave int32, takes the reference).
KWS_AVX512 void NormalizeRunAvx512(const int16_t* src, const int16_t* pairs, int32_t begin,
                                   int32_t end, uint32_t shift, int16_t* out) {
  if (shift == 0) {
    DnnNormalizeRunScalar(src, pairs, begin, end, shift, out);
    return;
  }
  const __m128i count = _mm_cvtsi32_si128(static_cast<int32_t>(shift));
  for (int32_t i = begin; i < end; i += 16) {
    const __mmask16 m = static_cast<__mmask16>(end - i >= 16 ? 0xFFFFu : (1u << (end - i)) - 1u);
    const __m512i f = _mm512_cvtepi16_epi32(_mm256_maskz_loadu_epi16(m, src + (i - begin)));
    const __m512i pair = _mm512_maskz_loadu_epi32(m, pairs + 2 * int64_t{i});
    const __m512i offset = _mm512_srai_epi32(_mm512_slli_epi32(pair, 16), 16);
    const __m512i scale = _mm512_srai_epi32(pair, 16);
    const __m512i sum = _mm512_add_epi32(f, _mm512_sra_epi32(offset, count));
    const __m512i y = _mm512_srai_epi32(_mm512_mullo_epi32(sum, scale), 15);
    _mm256_mask_storeu_epi16(out + i, m, _mm512_cvtsepi32_epi16(y));
  }
}

}  // namespace

KWS_AVX512 int32_t DnnDotProductI16I16Avx512(const int16_t a[], const int16_t w[], int32_t n) {
  return _mm_cvtsi128_si32(DotRows<Int16Inputs<int16_t>, 1>(a, Bytes(w), 0, n));
}

KWS_AVX512 int32_t DnnDotProductI8I16Avx512(const int16_t a[], const int8_t w[], int32_t n) {
  return _mm_cvtsi128_si32(DotRows<Int16Inputs<int8_t>, 1>(a, Bytes(w), 0, n));
}

const DnnDotProductKernels& DnnAvx512Kernels() {
  static const DnnDotProductKernels kernels = {
      DnnDotProductIsa::kAvx512, DnnDotProductI16I16Avx512, DnnDotProductI8I16Avx512,
      MatVecI16Avx512,           MatVecI8AccumulateAvx512,  MatVecLevelsAccumulateAvx512,
      SigmoidLevelsAvx512,       FinishLayer0Avx512,        FinishHiddenAvx512,
      NormalizeRunAvx512};
  return kernels;
}

#else  // not x86: the entry points fall back to the reference.

int32_t DnnDotProductI16I16Avx512(const int16_t a[], const int16_t w[], int32_t n) {
  return DnnDotProductI16I16Scalar(a, w, n);
}
int32_t DnnDotProductI8I16Avx512(const int16_t a[], const int8_t w[], int32_t n) {
  return DnnDotProductI8I16Scalar(a, w, n);
}

#endif
