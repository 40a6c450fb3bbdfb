// SSE2 and AVX2 dot products and the run-time choice between them.
//
// _mm_madd_epi16 multiplies eight int16 lanes and adds adjacent pairs into
// four int32 lanes: for a block of eight elements starting at a multiple of
// 8, lane p receives elements 2p and 2p + 1, which is exactly partial sum
// (k mod 8) div 2, and the lane additions wrap like the partials do. (The
// one pair that overflows, (-32768)^2 twice, wraps to -2^31 in the
// instruction as in the reference.) An AVX2 block of sixteen elements holds
// two such groups; its upper and lower halves are added lane by lane. The
// elements after the last whole block of eight go to their partials one by
// one, so every n gives the reference's result.
//
// The AVX2 code is compiled for its functions only (target attribute) and
// runs only after the CPU check.
#include <atomic>
#include <cstring>

#include "engine/dnn_dot_product.h"
#include "engine/dnn_inference.h"
#include "engine/fixed_point.h"

#if defined(__x86_64__) || defined(__i386__)
#define KWS_DNN_X86 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define KWS_DNN_X86 0
#endif

namespace {

template <typename W>
W LoadWeight(const void* w, int64_t k) {
  W value;
  std::memcpy(&value, static_cast<const uint8_t*>(w) + k * static_cast<int64_t>(sizeof(W)),
              sizeof value);
  return value;
}

// Adds the products of elements k0..n-1 (k0 a multiple of 8) to their
// partials, then sums the partials in 64 bits with saturation.
template <typename W>
int32_t FinishPartials(uint32_t partial[4], const int16_t* a, const void* w, int32_t k0,
                       int32_t n) {
  for (int32_t k = k0; k < n; ++k) {
    partial[(k % 8) / 2] += static_cast<uint32_t>(int32_t{a[k]} * int32_t{LoadWeight<W>(w, k)});
  }
  int64_t total = 0;
  for (int p = 0; p < 4; ++p) total += FxU32ToI32Wrap(partial[p]);
  return FxSaturateToInt32(total);
}

}  // namespace

#if KWS_DNN_X86

namespace {

inline __m128i LoadU128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

inline const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }

// Eight int8 weights sign-extended to int16 (SSE2 has no pmovsxbw).
inline __m128i LoadI8AsI16Sse2(const void* p) {
  const __m128i bytes = _mm_loadl_epi64(static_cast<const __m128i*>(p));
  return _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
}

template <typename W>
inline __m128i LoadWeights8Sse2(const void* w, int32_t k) {
  if (sizeof(W) == 2) return LoadU128(Bytes(w) + int64_t{k} * 2);
  return LoadI8AsI16Sse2(Bytes(w) + k);
}

template <typename W>
int32_t DotSse2(const int16_t* a, const void* w, int32_t n) {
  __m128i acc0 = _mm_setzero_si128();
  __m128i acc1 = _mm_setzero_si128();
  int32_t k = 0;
  for (; k + 16 <= n; k += 16) {
    acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(LoadU128(a + k), LoadWeights8Sse2<W>(w, k)));
    acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(LoadU128(a + k + 8), LoadWeights8Sse2<W>(w, k + 8)));
  }
  for (; k + 8 <= n; k += 8) {
    acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(LoadU128(a + k), LoadWeights8Sse2<W>(w, k)));
  }
  uint32_t partial[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(partial), _mm_add_epi32(acc0, acc1));
  return FinishPartials<W>(partial, a, w, k, n);
}

template <typename W>
void MatVecI16Sse2(const int16_t* a, const void* w, int32_t n, int32_t rows, int32_t* out) {
  const uint64_t stride = uint64_t{static_cast<uint32_t>(n)} * sizeof(W);
  for (int32_t r = 0; r < rows; ++r) out[r] = DotSse2<W>(a, Bytes(w) + r * stride, n);
}

void MatVecI8AccumulateSse2(const int16_t* a, const void* w, int32_t n, int32_t rows,
                            int32_t* out) {
  const uint64_t stride = uint64_t{static_cast<uint32_t>(n)};
  for (int32_t r = 0; r < rows; ++r) {
    out[r] = FxAddWrap32(out[r], DotSse2<int8_t>(a, Bytes(w) + r * stride, n));
  }
}

// ---- AVX2 ---------------------------------------------------------------------

#define KWS_AVX2 __attribute__((target("avx2")))

KWS_AVX2 inline __m256i LoadU256(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

template <typename W>
KWS_AVX2 inline __m256i LoadWeights16Avx2(const uint8_t* w, int32_t k) {
  if (sizeof(W) == 2) return LoadU256(w + int64_t{k} * 2);
  return _mm256_cvtepi8_epi16(LoadU128(w + k));
}

template <typename W>
KWS_AVX2 inline __m128i LoadWeights8Avx2(const uint8_t* w, int32_t k) {
  if (sizeof(W) == 2) return LoadU128(w + int64_t{k} * 2);
  return _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + k)));
}

// Sum of four int32 partials in 64 bits, saturated to int32.
KWS_AVX2 inline int32_t SumPartialsAvx2(__m128i partials) {
  const __m256i wide = _mm256_cvtepi32_epi64(partials);
  const __m128i pair =
      _mm_add_epi64(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
  const int64_t total = _mm_cvtsi128_si64(_mm_add_epi64(pair, _mm_unpackhi_epi64(pair, pair)));
  return FxSaturateToInt32(total);
}

// Folds a 256-bit accumulator onto the four partials and finishes the row
// from element k (a multiple of 8).
template <typename W>
KWS_AVX2 inline int32_t FinishAvx2(__m256i acc, const int16_t* a, const uint8_t* w, int32_t k,
                                   int32_t n) {
  __m128i acc4 = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  if (k + 8 <= n) {
    acc4 = _mm_add_epi32(acc4, _mm_madd_epi16(LoadU128(a + k), LoadWeights8Avx2<W>(w, k)));
    k += 8;
  }
  if (k >= n) return SumPartialsAvx2(acc4);
  uint32_t partial[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(partial), acc4);
  return FinishPartials<W>(partial, a, w, k, n);
}

template <typename W>
KWS_AVX2 int32_t DotAvx2(const int16_t* a, const void* weights, int32_t n) {
  const uint8_t* w = Bytes(weights);
  __m256i acc0 = _mm256_setzero_si256();
  __m256i acc1 = _mm256_setzero_si256();
  int32_t k = 0;
  for (; k + 32 <= n; k += 32) {
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(LoadU256(a + k), LoadWeights16Avx2<W>(w, k)));
    acc1 = _mm256_add_epi32(
        acc1, _mm256_madd_epi16(LoadU256(a + k + 16), LoadWeights16Avx2<W>(w, k + 16)));
  }
  for (; k + 16 <= n; k += 16) {
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(LoadU256(a + k), LoadWeights16Avx2<W>(w, k)));
  }
  return FinishAvx2<W>(_mm256_add_epi32(acc0, acc1), a, w, k, n);
}

// Activations copied into a zero-padded row so that weight rows can be read
// in whole 16-element blocks: the products of the padding are zero, and the
// weights read past a row's end belong to the next row of the same layer.
constexpr int32_t kMaxPaddedCols = 7008;

// Four rows at a time: each activation block is loaded once for four rows,
// and the four accumulators keep the multiply-adds independent.
template <typename W>
KWS_AVX2 void MatVecAvx2(const int16_t* a, const void* weights, int32_t n, int32_t rows,
                         int32_t* out, bool accumulate) {
  if (n <= 0 || rows <= 0) {
    for (int32_t r = 0; r < rows; ++r) out[r] = accumulate ? out[r] : 0;
    return;
  }
  const uint8_t* w = Bytes(weights);
  const uint64_t stride = uint64_t{static_cast<uint32_t>(n)} * sizeof(W);
  const int32_t tail = n % 16;
  alignas(32) int16_t padded_row[kMaxPaddedCols + 16];
  int32_t whole = n - tail;  // blocks every row can read
  int64_t whole_rows_end = rows;  // rows before this read only their own weights
  int32_t padded = whole;
  if (tail != 0 && n <= kMaxPaddedCols) {
    std::memcpy(padded_row, a, static_cast<size_t>(n) * sizeof(int16_t));
    std::memset(padded_row + n, 0, static_cast<size_t>(16 - tail) * sizeof(int16_t));
    a = padded_row;
    padded = n - tail + 16;
    // Row r may read (16 - tail) elements past its end while that stays
    // inside the layer: (r + 1) * n + 16 - tail <= rows * n.
    const int64_t over = 16 - tail;
    whole_rows_end = (int64_t{rows} * n - over) / n;
  }
  int32_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const bool padded_reads = r + 3 < whole_rows_end && padded != whole;
    const int32_t blocks_end = padded_reads ? padded : whole;
    const uint8_t* w0 = w + uint64_t{static_cast<uint32_t>(r)} * stride;
    const uint8_t* w1 = w0 + stride;
    const uint8_t* w2 = w1 + stride;
    const uint8_t* w3 = w2 + stride;
    __m256i acc0 = _mm256_setzero_si256();
    __m256i acc1 = _mm256_setzero_si256();
    __m256i acc2 = _mm256_setzero_si256();
    __m256i acc3 = _mm256_setzero_si256();
    for (int32_t k = 0; k < blocks_end; k += 16) {
      const __m256i x = LoadU256(a + k);
      acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(x, LoadWeights16Avx2<W>(w0, k)));
      acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(x, LoadWeights16Avx2<W>(w1, k)));
      acc2 = _mm256_add_epi32(acc2, _mm256_madd_epi16(x, LoadWeights16Avx2<W>(w2, k)));
      acc3 = _mm256_add_epi32(acc3, _mm256_madd_epi16(x, LoadWeights16Avx2<W>(w3, k)));
    }
    const int32_t end = padded_reads ? blocks_end : n;
    const int32_t d0 = FinishAvx2<W>(acc0, a, w0, blocks_end, end);
    const int32_t d1 = FinishAvx2<W>(acc1, a, w1, blocks_end, end);
    const int32_t d2 = FinishAvx2<W>(acc2, a, w2, blocks_end, end);
    const int32_t d3 = FinishAvx2<W>(acc3, a, w3, blocks_end, end);
    if (accumulate) {
      out[r] = FxAddWrap32(out[r], d0);
      out[r + 1] = FxAddWrap32(out[r + 1], d1);
      out[r + 2] = FxAddWrap32(out[r + 2], d2);
      out[r + 3] = FxAddWrap32(out[r + 3], d3);
    } else {
      out[r] = d0;
      out[r + 1] = d1;
      out[r + 2] = d2;
      out[r + 3] = d3;
    }
  }
  for (; r < rows; ++r) {
    const int32_t d = DotAvx2<W>(a, w + uint64_t{static_cast<uint32_t>(r)} * stride, n);
    out[r] = accumulate ? FxAddWrap32(out[r], d) : d;
  }
}

KWS_AVX2 void MatVecI16Avx2(const int16_t* a, const void* w, int32_t n, int32_t rows,
                            int32_t* out) {
  MatVecAvx2<int16_t>(a, w, n, rows, out, false);
}

KWS_AVX2 void MatVecI8AccumulateAvx2(const int16_t* a, const void* w, int32_t n, int32_t rows,
                                     int32_t* out) {
  MatVecAvx2<int8_t>(a, w, n, rows, out, true);
}

// The level kernels of the 16-bit sets: the levels widened to int16 (zero
// padded to a whole 16-element block), then the int8 kernel of the set. A
// column count outside the levels' domain takes the reference.
template <DnnMatVecI8AccumulateFn kAccumulate>
void MatVecLevelsByWidening(const uint8_t* levels, const void* w, int32_t n, int32_t rows,
                            int32_t* out) {
  if (n > kDnnMaxLevelCols) {
    DnnMatVecLevelsAccumulateScalar(levels, w, n, rows, out);
    return;
  }
  alignas(32) int16_t wide[kDnnMaxLevelCols + 16];
  int32_t k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m128i bytes = LoadU128(levels + k);
    _mm_store_si128(reinterpret_cast<__m128i*>(wide + k), _mm_unpacklo_epi8(bytes, _mm_setzero_si128()));
    _mm_store_si128(reinterpret_cast<__m128i*>(wide + k + 8),
                    _mm_unpackhi_epi8(bytes, _mm_setzero_si128()));
  }
  for (; k < n; ++k) wide[k] = levels[k];
  kAccumulate(wide, w, n, rows, out);
}

// SSE2 has no gather: one bucket entry per value, read one at a time.
void SigmoidLevelsSse2(const int32_t* in, uint8_t* out, int32_t n) {
  const DnnSigmoidBuckets table = DnnSigmoidBucketTable();
  for (int32_t k = 0; k < n; ++k) out[k] = DnnSigmoidLevelByBucket(table, in[k]);
}

// Eight levels at a time: one gathered bucket entry per value.
KWS_AVX2 void SigmoidLevelsAvx2(const int32_t* in, uint8_t* out, int32_t n) {
  const DnnSigmoidBuckets table = DnnSigmoidBucketTable();
  const __m256i first = _mm256_set1_epi32(table.first);
  const __m256i last = _mm256_set1_epi32(table.count - 1);
  const __m256i low_mask = _mm256_set1_epi32(kDnnSigmoidBucketMask);
  const __m256i byte_mask = _mm256_set1_epi32(255);
  const __m256i all_ones = _mm256_set1_epi32(-1);
  const int* entries = reinterpret_cast<const int*>(table.entries);
  int32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256i x = LoadU256(in + k);
    __m256i index = _mm256_sub_epi32(_mm256_srai_epi32(x, kDnnSigmoidBucketShift), first);
    index = _mm256_min_epi32(_mm256_max_epi32(index, _mm256_setzero_si256()), last);
    const __m256i entry = _mm256_i32gather_epi32(entries, index, 4);
    // low >= offset, both below 2^31: not (offset > low).
    const __m256i below = _mm256_cmpgt_epi32(_mm256_srli_epi32(entry, 8), _mm256_and_si256(x, low_mask));
    const __m256i level = _mm256_sub_epi32(_mm256_and_si256(entry, byte_mask),
                                           _mm256_xor_si256(below, all_ones));
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(level),
                                          _mm256_extracti128_si256(level, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(words, words));
  }
  for (; k < n; ++k) out[k] = DnnSigmoidLevelByBucket(table, in[k]);
}

// ---- AVX2 bias loops: four rows at a time in 64-bit lanes ----------------------

// Arithmetic right shift of 64-bit lanes by count (0..63): AVX2 shifts only
// logically, so negative lanes are complemented around the shift.
KWS_AVX2 inline __m256i ShiftRightArith64(__m256i v, __m128i count) {
  const __m256i sign = _mm256_cmpgt_epi64(_mm256_setzero_si256(), v);
  return _mm256_xor_si256(_mm256_srl_epi64(_mm256_xor_si256(v, sign), count), sign);
}

// Four 64-bit lanes saturated to int32, stored as four int32 values.
KWS_AVX2 inline void StoreSaturated4(int32_t* out, __m256i v) {
  const __m256i max = _mm256_set1_epi64x(INT32_MAX);
  const __m256i min = _mm256_set1_epi64x(INT32_MIN);
  v = _mm256_blendv_epi8(v, max, _mm256_cmpgt_epi64(v, max));
  v = _mm256_blendv_epi8(v, min, _mm256_cmpgt_epi64(min, v));
  const __m256i low = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(low));
}

KWS_AVX2 inline __m256i Load4AsI64(const void* p) {
  return _mm256_cvtepi32_epi64(LoadU128(p));
}

// Shift counts of the bias alignment from bf fraction bits to 24.
struct Alignment {
  __m128i left;
  __m128i right;
};

inline Alignment AlignmentFrom(uint32_t bf) {
  return {_mm_cvtsi32_si128(bf < 24 ? static_cast<int32_t>(24 - bf) : 0),
          _mm_cvtsi32_si128(bf > 24 ? static_cast<int32_t>(bf - 24 > 63 ? 63 : bf - 24) : 0)};
}

KWS_AVX2 void FinishLayer0Avx2(int32_t* out, const void* biases, int32_t rows, int32_t shift,
                               uint32_t bf) {
  const __m128i left = _mm_cvtsi32_si128(shift > 0 ? shift : 0);
  const __m128i right = _mm_cvtsi32_si128(shift < 0 ? -shift : 0);  // 32 and more: the sign
  const Alignment align = AlignmentFrom(bf);
  const uint8_t* b = Bytes(biases);
  int32_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const __m128i v = _mm_sra_epi32(_mm_sll_epi32(LoadU128(out + r), left), right);
    if (bf == 24) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r), _mm_add_epi32(v, LoadU128(b + 4 * r)));
      continue;
    }
    const __m256i bias =
        ShiftRightArith64(_mm256_sll_epi64(Load4AsI64(b + 4 * r), align.left), align.right);
    StoreSaturated4(out + r, _mm256_add_epi64(_mm256_cvtepi32_epi64(v), bias));
  }
  DnnFinishLayer0Scalar(out + r, b + 4 * r, rows - r, shift, bf);
}

KWS_AVX2 void FinishHiddenAvx2(int32_t* out, const void* biases, int32_t rows, uint32_t bf) {
  const Alignment align = AlignmentFrom(bf);
  const uint8_t* b = Bytes(biases);
  int32_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const __m256i v = _mm256_add_epi64(Load4AsI64(out + r), Load4AsI64(b + 4 * r));
    StoreSaturated4(out + r, ShiftRightArith64(_mm256_sll_epi64(v, align.left), align.right));
  }
  DnnFinishHiddenScalar(out + r, b + 4 * r, rows - r, bf);
}

bool CpuHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

// CPUID says the CPU has AVX-512 F, BW, VL and VNNI, and XCR0 says the OS
// saves the mask, upper-ymm and upper-zmm state (and the SSE and AVX state).
bool CpuHasAvx512() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & (1u << 27)) == 0) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const unsigned f = 1u << 16, bw = 1u << 30, vl = 1u << 31, vnni = 1u << 11;
  if ((ebx & (f | bw | vl)) != (f | bw | vl) || (ecx & vnni) == 0) return false;
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  return (xcr0_low & 0xE6u) == 0xE6u;
}

}  // namespace

int32_t DnnDotProductI16I16Sse2(const int16_t a[], const int16_t w[], int32_t n) {
  return DotSse2<int16_t>(a, w, n);
}

int32_t DnnDotProductI8I16Sse2(const int16_t a[], const int8_t w[], int32_t n) {
  return DotSse2<int8_t>(a, w, n);
}

KWS_AVX2 int32_t DnnDotProductI16I16Avx2(const int16_t a[], const int16_t w[], int32_t n) {
  return DotAvx2<int16_t>(a, w, n);
}

KWS_AVX2 int32_t DnnDotProductI8I16Avx2(const int16_t a[], const int8_t w[], int32_t n) {
  return DotAvx2<int8_t>(a, w, n);
}

#else  // not x86: the SIMD entry points fall back to the reference.

int32_t DnnDotProductI16I16Sse2(const int16_t a[], const int16_t w[], int32_t n) {
  return DnnDotProductI16I16Scalar(a, w, n);
}
int32_t DnnDotProductI8I16Sse2(const int16_t a[], const int8_t w[], int32_t n) {
  return DnnDotProductI8I16Scalar(a, w, n);
}
int32_t DnnDotProductI16I16Avx2(const int16_t a[], const int16_t w[], int32_t n) {
  return DnnDotProductI16I16Scalar(a, w, n);
}
int32_t DnnDotProductI8I16Avx2(const int16_t a[], const int8_t w[], int32_t n) {
  return DnnDotProductI8I16Scalar(a, w, n);
}

#endif

// ---- Run-time choice ----------------------------------------------------------

namespace {

const DnnDotProductKernels kScalarKernels = {
    DnnDotProductIsa::kScalar,   DnnDotProductI16I16Scalar,       DnnDotProductI8I16Scalar,
    DnnMatVecI16Scalar,          DnnMatVecI8AccumulateScalar,     DnnMatVecLevelsAccumulateScalar,
    DnnSigmoidLevelsScalar,      DnnFinishLayer0Scalar,           DnnFinishHiddenScalar,
    DnnNormalizeRunScalar};

#if KWS_DNN_X86
const DnnDotProductKernels kSse2Kernels = {
    DnnDotProductIsa::kSse2,
    DnnDotProductI16I16Sse2,
    DnnDotProductI8I16Sse2,
    MatVecI16Sse2<int16_t>,
    MatVecI8AccumulateSse2,
    MatVecLevelsByWidening<MatVecI8AccumulateSse2>,
    SigmoidLevelsSse2,
    DnnFinishLayer0Scalar,
    DnnFinishHiddenScalar,
    DnnNormalizeRunScalar};
const DnnDotProductKernels kAvx2Kernels = {
    DnnDotProductIsa::kAvx2,
    DnnDotProductI16I16Avx2,
    DnnDotProductI8I16Avx2,
    MatVecI16Avx2,
    MatVecI8AccumulateAvx2,
    MatVecLevelsByWidening<MatVecI8AccumulateAvx2>,
    SigmoidLevelsAvx2,
    FinishLayer0Avx2,
    FinishHiddenAvx2,
    DnnNormalizeRunScalar};
#endif

std::atomic<const DnnDotProductKernels*>& ActiveKernels() {
  static std::atomic<const DnnDotProductKernels*> active{
      &DnnDotProductKernelsFor(DnnBestDotProductIsa())};
  return active;
}

}  // namespace

bool DnnDotProductIsaSupported(DnnDotProductIsa isa) {
  switch (isa) {
    case DnnDotProductIsa::kScalar:
      return true;
#if KWS_DNN_X86
    case DnnDotProductIsa::kSse2:
      return true;  // part of every x86-64 CPU
    case DnnDotProductIsa::kAvx2: {
      static const bool has_avx2 = CpuHasAvx2();
      return has_avx2;
    }
    case DnnDotProductIsa::kAvx512: {
      static const bool has_avx512 = CpuHasAvx512();
      return has_avx512;
    }
#endif
    default:
      return false;
  }
}

const DnnDotProductKernels& DnnDotProductKernelsFor(DnnDotProductIsa isa) {
  if (!DnnDotProductIsaSupported(isa)) return kScalarKernels;
#if KWS_DNN_X86
  if (isa == DnnDotProductIsa::kAvx512) return DnnAvx512Kernels();
  if (isa == DnnDotProductIsa::kAvx2) return kAvx2Kernels;
  if (isa == DnnDotProductIsa::kSse2) return kSse2Kernels;
#endif
  return kScalarKernels;
}

DnnDotProductIsa DnnBestDotProductIsa() {
  if (DnnDotProductIsaSupported(DnnDotProductIsa::kAvx512)) return DnnDotProductIsa::kAvx512;
  if (DnnDotProductIsaSupported(DnnDotProductIsa::kAvx2)) return DnnDotProductIsa::kAvx2;
  if (DnnDotProductIsaSupported(DnnDotProductIsa::kSse2)) return DnnDotProductIsa::kSse2;
  return DnnDotProductIsa::kScalar;
}

const char* DnnDotProductIsaName(DnnDotProductIsa isa) {
  switch (isa) {
    case DnnDotProductIsa::kScalar:
      return "scalar";
    case DnnDotProductIsa::kSse2:
      return "sse2";
    case DnnDotProductIsa::kAvx2:
      return "avx2";
    case DnnDotProductIsa::kAvx512:
      return "avx512";
  }
  return "?";
}

const DnnDotProductKernels& DnnActiveDotProductKernels() {
  return *ActiveKernels().load(std::memory_order_acquire);
}

bool DnnUseDotProductIsa(DnnDotProductIsa isa) {
  if (!DnnDotProductIsaSupported(isa)) return false;
  ActiveKernels().store(&DnnDotProductKernelsFor(isa), std::memory_order_release);
  return true;
}

int32_t DnnDotProductI16I16(const int16_t a[], const int16_t w[], int32_t n) {
  return DnnActiveDotProductKernels().i16i16(a, w, n);
}

int32_t DnnDotProductI8I16(const int16_t a[], const int8_t w[], int32_t n) {
  return DnnActiveDotProductKernels().i8i16(a, w, n);
}
