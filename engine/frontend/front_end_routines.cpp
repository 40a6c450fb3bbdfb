#include "engine/frontend/front_end_routines.h"

#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
// AVX2 code is compiled for its own functions only and runs after the CPU
// check behind the engine's kernel-set choice.
#define KWS_FRONT_END_AVX2 __attribute__((target("avx2")))
#endif

#include "engine/dnn_dot_product.h"
#include "engine/engine_status.h"
#include "engine/fixed_point.h"

namespace front_end {
namespace {

// Truncation toward zero that cannot convert out of range.
int32_t TruncateToInt32Sat(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// |v| as an unsigned value; 2^31 for INT32_MIN.
inline uint32_t Magnitude32(int32_t v) {
  return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

}  // namespace

int16_t PreEmphasisCoefficientQ15(float coefficient) {
  const float scaled = coefficient * 32768.0f;
  return FxSaturateToInt16(TruncateToInt32Sat(static_cast<double>(scaled)));
}

int32_t RateToQ13(float rate) {
  const float product = rate * 8192.0f;
  return TruncateToInt32Sat(static_cast<double>(product) + 0.5);
}

namespace {

// Two products in flight per filter; the split does not change a sum taken
// modulo 2^64.
void MelFilterSumsPortable(uint64_t sums[], uint32_t filter_count, const uint64_t power[],
                           const int32_t counts[], const int32_t starts[],
                           const uint64_t weights[]) {
  const uint64_t* weight = weights;
  for (uint32_t j = 0; j < filter_count; ++j) {
    const uint64_t* bins = power + starts[j];
    const int32_t count = counts[j];
    uint64_t acc0 = 0, acc1 = 0;
    int32_t k = 0;
    for (; k + 1 < count; k += 2) {
      acc0 += weight[k] * bins[k];
      acc1 += weight[k + 1] * bins[k + 1];
    }
    if (k < count) acc0 += weight[k] * bins[k];
    sums[j] = acc0 + acc1;
    weight += count > 0 ? count : 0;
  }
}

}  // namespace

#if defined(__x86_64__)

// SSE2 is part of baseline x86-64, so these need no run-time check. Eight
// int16 lanes at a time; each comment says why a lane gives the reference's
// bits.
namespace {

inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// The exact 32-bit products a x b of the low and high four int16 lanes.
inline void Products(__m128i a, __m128i b, __m128i* low, __m128i* high) {
  const __m128i lo = _mm_mullo_epi16(a, b);
  const __m128i hi = _mm_mulhi_epi16(a, b);
  *low = _mm_unpacklo_epi16(lo, hi);
  *high = _mm_unpackhi_epi16(lo, hi);
}

// Pre-emphasis differences d = x x 32768 - c x p of eight lanes as two
// int32 vectors (x x 32768: x in the high half of a 32-bit lane, shifted
// down once).
inline void EmphasisDifferences(__m128i x, __m128i p, __m128i c, __m128i* low, __m128i* high) {
  __m128i cp_low, cp_high;
  Products(p, c, &cp_low, &cp_high);
  const __m128i zero = _mm_setzero_si128();
  *low = _mm_sub_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(zero, x), 1), cp_low);
  *high = _mm_sub_epi32(_mm_srai_epi32(_mm_unpackhi_epi16(zero, x), 1), cp_high);
}

// The samples before lanes 0..7 of in: prev, then in[0..6].
inline __m128i FirstPrevious(const int16_t* in, int16_t prev) {
  return _mm_insert_epi16(_mm_slli_si128(Load(in), 2), prev, 0);
}

// Narrowing that keeps the low 16 bits of each 32-bit lane.
inline __m128i PackLow16(__m128i low, __m128i high) {
  return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(low, 16), 16),
                         _mm_srai_epi32(_mm_slli_epi32(high, 16), 16));
}

// Bits 14..29 of the products w x x: the low 16 bits of (w x x) >> 14,
// which is what the conversion to int16 keeps.
inline __m128i WindowProducts(__m128i w, __m128i x, __m128i* hi, __m128i* lo) {
  *lo = _mm_mullo_epi16(w, x);
  *hi = _mm_mulhi_epi16(w, x);
  return _mm_or_si128(_mm_slli_epi16(*hi, 2), _mm_srli_epi16(*lo, 14));
}

void RemoveDcOffsetSse2(const int16_t in[kWindowLength], int16_t out[kWindowLength]) {
  // Pairwise sums of int16 lanes fit 32 bits; |sum| <= 400 x 32768.
  const __m128i ones = _mm_set1_epi16(1);
  __m128i acc = _mm_setzero_si128();
  for (uint32_t i = 0; i < kWindowLength; i += 8)
    acc = _mm_add_epi32(acc, _mm_madd_epi16(Load(in + i), ones));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
  const int32_t mean = _mm_cvtsi128_si32(acc) / static_cast<int32_t>(kWindowLength);
  // The mean lies in the int16 range, so the saturating subtraction is
  // exactly in - mean clamped to int16.
  const __m128i m = _mm_set1_epi16(static_cast<int16_t>(mean));
  for (uint32_t i = 0; i < kWindowLength; i += 8) Store(out + i, _mm_subs_epi16(Load(in + i), m));
}

// One block of eight pre-emphasised samples. d >> 16 lies in
// [-32768, 32766] (|d| <= 2^31), so the saturating pack never saturates.
inline __m128i HalfScaleBlock(__m128i x, __m128i p, __m128i c) {
  __m128i low, high;
  EmphasisDifferences(x, p, c, &low, &high);
  return _mm_packs_epi32(_mm_srai_epi32(low, 16), _mm_srai_epi32(high, 16));
}

// d >> 15 with -65536 mapped to -1: -65536 >> 15 is -2, and or-ing the
// equality mask makes it -1. Then the low 16 bits.
inline __m128i FullScaleBlock(__m128i x, __m128i p, __m128i c) {
  const __m128i special = _mm_set1_epi32(-65536);
  __m128i low, high;
  EmphasisDifferences(x, p, c, &low, &high);
  low = _mm_or_si128(_mm_srai_epi32(low, 15), _mm_cmpeq_epi32(low, special));
  high = _mm_or_si128(_mm_srai_epi32(high, 15), _mm_cmpeq_epi32(high, special));
  return PackLow16(low, high);
}

inline __m128i HalfWindowBlock(__m128i w, __m128i x) {
  __m128i hi, lo;
  return WindowProducts(w, x, &hi, &lo);
}

// A product v lies in (-16384, 0) exactly when its high half is -1 and its
// low half, unsigned, is above 0xC000; there the shifted -1 becomes 0.
inline __m128i TruncatingWindowBlock(__m128i w, __m128i x) {
  __m128i hi, lo;
  const __m128i shifted = WindowProducts(w, x, &hi, &lo);
  const __m128i small_negative = _mm_and_si128(
      _mm_cmpeq_epi16(hi, _mm_set1_epi16(-1)),
      _mm_cmpgt_epi16(_mm_xor_si128(lo, _mm_set1_epi16(INT16_MIN)), _mm_set1_epi16(0x4000)));
  return _mm_andnot_si128(small_negative, shifted);
}

// x x 65536: the int16 in the high half of a 32-bit lane.
inline void StoreTransformInput(kiss_fft_scalar* out, __m128i x) {
  const __m128i zero = _mm_setzero_si128();
  Store(out, _mm_unpacklo_epi16(zero, x));
  Store(out + 4, _mm_unpackhi_epi16(zero, x));
}

using Block = __m128i (*)(__m128i, __m128i, __m128i);
using WindowBlock = __m128i (*)(__m128i, __m128i);

template <Block kEmphasis>
void Emphasise(const int16_t* in, int16_t* out, int16_t prev, float coefficient) {
  const __m128i c = _mm_set1_epi16(PreEmphasisCoefficientQ15(coefficient));
  __m128i p = FirstPrevious(in, prev);
  for (uint32_t n = 0; n < kWindowLength; n += 8) {
    Store(out + n, kEmphasis(Load(in + n), p, c));
    if (n + 8 < kWindowLength) p = Load(in + n + 7);
  }
}

template <WindowBlock kWindow>
void Window(const int16_t* window, int16_t* data) {
  for (uint32_t i = 0; i < kWindowLength; i += 8) {
    Store(data + i, kWindow(Load(window + i), Load(data + i)));
  }
  for (uint32_t i = kWindowLength; i < kFftLength; i += 8) Store(data + i, _mm_setzero_si128());
}

template <Block kEmphasis, WindowBlock kWindow>
void EmphasiseWindowAndScale(const int16_t* in, int16_t prev, float coefficient,
                             const int16_t* window, int16_t* emphasised,
                             kiss_fft_scalar* fft_input) {
  const __m128i c = _mm_set1_epi16(PreEmphasisCoefficientQ15(coefficient));
  __m128i p = FirstPrevious(in, prev);
  for (uint32_t n = 0; n < kWindowLength; n += 8) {
    const __m128i y = kWindow(Load(window + n), kEmphasis(Load(in + n), p, c));
    Store(emphasised + n, y);
    StoreTransformInput(fft_input + n, y);
    if (n + 8 < kWindowLength) p = Load(in + n + 7);
  }
  for (uint32_t n = kWindowLength; n < kFftLength; n += 8) {
    Store(emphasised + n, _mm_setzero_si128());
    StoreTransformInput(fft_input + n, _mm_setzero_si128());
  }
}

}  // namespace

void PreEmphasis(const int16_t in[kWindowLength], int16_t out[kWindowLength], int16_t prev,
                 float coefficient) {
  Emphasise<HalfScaleBlock>(in, out, prev, coefficient);
}

void PreEmphasisFullScale(const int16_t in[kWindowLength], int16_t out[kWindowLength], int16_t prev,
                          float coefficient) {
  Emphasise<FullScaleBlock>(in, out, prev, coefficient);
}

void ApplyAnalysisWindow(const int16_t window[kWindowLength], int16_t data[kFftLength]) {
  Window<HalfWindowBlock>(window, data);
}

void ApplyAnalysisWindowTruncating(const int16_t window[kWindowLength], int16_t data[kFftLength]) {
  Window<TruncatingWindowBlock>(window, data);
}

namespace {

void EmphasiseAndWindowSse2(const int16_t in[kWindowLength], int16_t prev, float coefficient,
                            const int16_t window[kWindowLength], int16_t emphasised[kFftLength],
                            kiss_fft_scalar fft_input[kFftLength]) {
  EmphasiseWindowAndScale<HalfScaleBlock, HalfWindowBlock>(in, prev, coefficient, window,
                                                           emphasised, fft_input);
}

void EmphasiseAndWindowFullScaleSse2(const int16_t in[kWindowLength], int16_t prev, float coefficient,
                                 const int16_t window[kWindowLength],
                                 int16_t emphasised[kFftLength],
                                 kiss_fft_scalar fft_input[kFftLength]) {
  EmphasiseWindowAndScale<FullScaleBlock, TruncatingWindowBlock>(in, prev, coefficient, window,
                                                                 emphasised, fft_input);
}

// Bins from..255 one at a time.
inline void PowerSpectrumTail(const kiss_fft_cpx spectrum[kFftBins], uint64_t power[kPowerBins],
                              uint32_t from) {
  for (uint32_t k = from; k < kPowerBins; ++k) {
    const uint64_t re = Magnitude32(spectrum[k].r);
    const uint64_t im = Magnitude32(spectrum[k].i);
    power[k] = (re * re + im * im) >> 10;
  }
}

// Two bins at a time: |re| and |im| as unsigned 32-bit values (2^31 for
// INT32_MIN), squared by the unsigned 32 x 32 -> 64-bit multiply; the sum of
// the squares is at most 2^63.
void ComputePowerSpectrumSse2(const kiss_fft_cpx spectrum[kFftBins], uint64_t power[kPowerBins]) {
  uint32_t k = 1;
  for (; k + 1 < kPowerBins; k += 2) {
    const __m128i v = Load(spectrum + k);  // re_k, im_k, re_k+1, im_k+1
    const __m128i s = _mm_srai_epi32(v, 31);
    const __m128i a = _mm_sub_epi32(_mm_xor_si128(v, s), s);
    const __m128i im = _mm_srli_epi64(a, 32);
    const __m128i sum = _mm_add_epi64(_mm_mul_epu32(a, a), _mm_mul_epu32(im, im));
    Store(power + k, _mm_srli_epi64(sum, 10));
  }
  PowerSpectrumTail(spectrum, power, k);
}

// The same four bins at a time.
KWS_FRONT_END_AVX2 void ComputePowerSpectrumAvx2(const kiss_fft_cpx spectrum[kFftBins],
                                                 uint64_t power[kPowerBins]) {
  uint32_t k = 1;
  for (; k + 3 < kPowerBins; k += 4) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(spectrum + k));
    const __m256i a = _mm256_abs_epi32(v);  // INT32_MIN stays 0x80000000, 2^31 unsigned
    const __m256i im = _mm256_srli_epi64(a, 32);
    const __m256i sum = _mm256_add_epi64(_mm256_mul_epu32(a, a), _mm256_mul_epu32(im, im));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(power + k), _mm256_srli_epi64(sum, 10));
  }
  PowerSpectrumTail(spectrum, power, k);
}

// Four products at a time: with w = wh 2^32 + wl and p = ph 2^32 + pl,
// w x p modulo 2^64 is wl pl + ((wl ph + wh pl) << 32), each term an
// unsigned 32 x 32 -> 64-bit multiply; the lanes' sums wrap like the scalar
// sum does, and addition modulo 2^64 does not depend on the order.
KWS_FRONT_END_AVX2 void MelFilterSumsAvx2(uint64_t sums[], uint32_t filter_count,
                                          const uint64_t power[], const int32_t counts[],
                                          const int32_t starts[], const uint64_t weights[]) {
  const uint64_t* weight = weights;
  for (uint32_t j = 0; j < filter_count; ++j) {
    const uint64_t* bins = power + starts[j];
    const int32_t count = counts[j];
    __m256i acc = _mm256_setzero_si256();
    int32_t k = 0;
    for (; k + 4 <= count; k += 4) {
      const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weight + k));
      const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bins + k));
      const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(w, _mm256_srli_epi64(p, 32)),
                                             _mm256_mul_epu32(_mm256_srli_epi64(w, 32), p));
      acc = _mm256_add_epi64(
          acc, _mm256_add_epi64(_mm256_mul_epu32(w, p), _mm256_slli_epi64(cross, 32)));
    }
    const __m128i half =
        _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    uint64_t sum = static_cast<uint64_t>(_mm_cvtsi128_si64(half)) +
                   static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half)));
    for (; k < count; ++k) sum += weight[k] * bins[k];
    sums[j] = sum;
    weight += count > 0 ? count : 0;
  }
}

// ---- AVX2 forms of the steps above: sixteen int16 lanes, the same lane
// arithmetic. The unpack and pack instructions work within each 128-bit
// half, so unpacking and packing again keeps the sample order.

KWS_FRONT_END_AVX2 inline __m256i Load256(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}
KWS_FRONT_END_AVX2 inline void Store256(void* p, __m256i v) {
  _mm256_storeu_si256(static_cast<__m256i*>(p), v);
}

KWS_FRONT_END_AVX2 void RemoveDcOffsetAvx2(const int16_t in[kWindowLength],
                                           int16_t out[kWindowLength]) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i acc = _mm256_setzero_si256();
  for (uint32_t i = 0; i < kWindowLength; i += 16) {
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(Load256(in + i), ones));
  }
  __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  const int32_t mean = _mm_cvtsi128_si32(sum) / static_cast<int32_t>(kWindowLength);
  const __m256i m = _mm256_set1_epi16(static_cast<int16_t>(mean));
  for (uint32_t i = 0; i < kWindowLength; i += 16) {
    Store256(out + i, _mm256_subs_epi16(Load256(in + i), m));
  }
}

// d = x x 32768 - c x p in two int32 vectors, as EmphasisDifferences.
KWS_FRONT_END_AVX2 inline void EmphasisDifferencesAvx2(__m256i x, __m256i p, __m256i c,
                                                       __m256i* low, __m256i* high) {
  const __m256i lo = _mm256_mullo_epi16(p, c);
  const __m256i hi = _mm256_mulhi_epi16(p, c);
  const __m256i zero = _mm256_setzero_si256();
  *low = _mm256_sub_epi32(_mm256_srai_epi32(_mm256_unpacklo_epi16(zero, x), 1),
                          _mm256_unpacklo_epi16(lo, hi));
  *high = _mm256_sub_epi32(_mm256_srai_epi32(_mm256_unpackhi_epi16(zero, x), 1),
                           _mm256_unpackhi_epi16(lo, hi));
}

struct HalfScaleAvx2 {
  KWS_FRONT_END_AVX2 static __m256i Emphasis(__m256i x, __m256i p, __m256i c) {
    __m256i low, high;
    EmphasisDifferencesAvx2(x, p, c, &low, &high);
    return _mm256_packs_epi32(_mm256_srai_epi32(low, 16), _mm256_srai_epi32(high, 16));
  }
  KWS_FRONT_END_AVX2 static __m256i Window(__m256i w, __m256i x) {
    return _mm256_or_si256(_mm256_slli_epi16(_mm256_mulhi_epi16(w, x), 2),
                           _mm256_srli_epi16(_mm256_mullo_epi16(w, x), 14));
  }
};

struct FullScaleAvx2 {
  KWS_FRONT_END_AVX2 static __m256i Emphasis(__m256i x, __m256i p, __m256i c) {
    const __m256i special = _mm256_set1_epi32(-65536);
    __m256i low, high;
    EmphasisDifferencesAvx2(x, p, c, &low, &high);
    low = _mm256_or_si256(_mm256_srai_epi32(low, 15), _mm256_cmpeq_epi32(low, special));
    high = _mm256_or_si256(_mm256_srai_epi32(high, 15), _mm256_cmpeq_epi32(high, special));
    return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_slli_epi32(low, 16), 16),
                              _mm256_srai_epi32(_mm256_slli_epi32(high, 16), 16));
  }
  KWS_FRONT_END_AVX2 static __m256i Window(__m256i w, __m256i x) {
    const __m256i lo = _mm256_mullo_epi16(w, x);
    const __m256i hi = _mm256_mulhi_epi16(w, x);
    const __m256i shifted = _mm256_or_si256(_mm256_slli_epi16(hi, 2), _mm256_srli_epi16(lo, 14));
    const __m256i small_negative = _mm256_and_si256(
        _mm256_cmpeq_epi16(hi, _mm256_set1_epi16(-1)),
        _mm256_cmpgt_epi16(_mm256_xor_si256(lo, _mm256_set1_epi16(INT16_MIN)),
                           _mm256_set1_epi16(0x4000)));
    return _mm256_andnot_si256(small_negative, shifted);
  }
};

// x x 65536 for sixteen samples: sign-extended, then shifted into the high
// half (no overflow: the low 16 bits of the result are zero).
KWS_FRONT_END_AVX2 inline void StoreTransformInputAvx2(kiss_fft_scalar* out, __m256i x) {
  Store256(out, _mm256_slli_epi32(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(x)), 16));
  Store256(out + 8, _mm256_slli_epi32(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(x, 1)), 16));
}

template <typename Kind>
KWS_FRONT_END_AVX2 void EmphasiseWindowAndScaleAvx2(const int16_t* in, int16_t prev,
                                                    float coefficient, const int16_t* window,
                                                    int16_t* emphasised,
                                                    kiss_fft_scalar* fft_input) {
  const __m256i c = _mm256_set1_epi16(PreEmphasisCoefficientQ15(coefficient));
  // The first block's previous samples: prev, then in[0..14].
  int16_t first[16];
  first[0] = prev;
  for (uint32_t n = 1; n < 16; ++n) first[n] = in[n - 1];
  __m256i p = Load256(first);
  for (uint32_t n = 0; n < kWindowLength; n += 16) {
    const __m256i y = Kind::Window(Load256(window + n), Kind::Emphasis(Load256(in + n), p, c));
    Store256(emphasised + n, y);
    StoreTransformInputAvx2(fft_input + n, y);
    if (n + 16 < kWindowLength) p = Load256(in + n + 15);
  }
  for (uint32_t n = kWindowLength; n < kFftLength; n += 16) {
    Store256(emphasised + n, _mm256_setzero_si256());
    StoreTransformInputAvx2(fft_input + n, _mm256_setzero_si256());
  }
}

bool UseAvx2() {
  return static_cast<uint8_t>(DnnActiveDotProductKernels().isa) >=
         static_cast<uint8_t>(DnnDotProductIsa::kAvx2);
}

}  // namespace

void RemoveDcOffset(const int16_t in[kWindowLength], int16_t out[kWindowLength]) {
  if (UseAvx2()) {
    RemoveDcOffsetAvx2(in, out);
  } else {
    RemoveDcOffsetSse2(in, out);
  }
}

void EmphasiseAndWindow(const int16_t in[kWindowLength], int16_t prev, float coefficient,
                        const int16_t window[kWindowLength], int16_t emphasised[kFftLength],
                        kiss_fft_scalar fft_input[kFftLength]) {
  if (UseAvx2()) {
    EmphasiseWindowAndScaleAvx2<HalfScaleAvx2>(in, prev, coefficient, window, emphasised,
                                               fft_input);
  } else {
    EmphasiseAndWindowSse2(in, prev, coefficient, window, emphasised, fft_input);
  }
}

void EmphasiseAndWindowFullScale(const int16_t in[kWindowLength], int16_t prev, float coefficient,
                                 const int16_t window[kWindowLength],
                                 int16_t emphasised[kFftLength],
                                 kiss_fft_scalar fft_input[kFftLength]) {
  if (UseAvx2()) {
    EmphasiseWindowAndScaleAvx2<FullScaleAvx2>(in, prev, coefficient, window, emphasised,
                                               fft_input);
  } else {
    EmphasiseAndWindowFullScaleSse2(in, prev, coefficient, window, emphasised, fft_input);
  }
}

void ComputePowerSpectrum(const kiss_fft_cpx spectrum[kFftBins], uint64_t power[kPowerBins]) {
  if (UseAvx2()) {
    ComputePowerSpectrumAvx2(spectrum, power);
  } else {
    ComputePowerSpectrumSse2(spectrum, power);
  }
}

void MelFilterSums(uint64_t sums[], uint32_t filter_count, const uint64_t power[],
                   const int32_t counts[], const int32_t starts[], const uint64_t weights[]) {
  if (UseAvx2()) {
    MelFilterSumsAvx2(sums, filter_count, power, counts, starts, weights);
  } else {
    MelFilterSumsPortable(sums, filter_count, power, counts, starts, weights);
  }
}

// The saturating addition is exactly in + dither clamped to int16.
void ApplyDither(const int16_t in[kWindowLength], int16_t out[kWindowLength], uint64_t* index) {
  const int16_t* dither = DitherTable();
  uint32_t position = static_cast<uint32_t>(*index);
  uint32_t n = 0;
  while (n < kWindowLength) {
    const uint32_t left = kWindowLength - n;
    const uint32_t run = kDitherTableSize - position < left ? kDitherTableSize - position : left;
    const int16_t* d = dither + position;
    uint32_t k = 0;
    for (; k + 8 <= run; k += 8) Store(out + n + k, _mm_adds_epi16(Load(in + n + k), Load(d + k)));
    for (; k < run; ++k) out[n + k] = FxSaturateToInt16(int32_t{in[n + k]} + d[k]);
    n += run;
    position += run;
    if (position == kDitherTableSize) position = 0;
  }
  *index = position;
}

void ScaleToTransformInput(const int16_t data[kFftLength], kiss_fft_scalar fft_input[kFftLength]) {
  for (uint32_t n = 0; n < kFftLength; n += 8) StoreTransformInput(fft_input + n, Load(data + n));
}

#else  // not x86-64: the scalar references

void RemoveDcOffset(const int16_t in[kWindowLength], int16_t out[kWindowLength]) {
  RemoveDcOffsetScalar(in, out);
}
void PreEmphasis(const int16_t in[kWindowLength], int16_t out[kWindowLength], int16_t prev,
                 float coefficient) {
  PreEmphasisScalar(in, out, prev, coefficient);
}
void PreEmphasisFullScale(const int16_t in[kWindowLength], int16_t out[kWindowLength], int16_t prev,
                          float coefficient) {
  PreEmphasisFullScaleScalar(in, out, prev, coefficient);
}
void ApplyAnalysisWindow(const int16_t window[kWindowLength], int16_t data[kFftLength]) {
  ApplyAnalysisWindowScalar(window, data);
}
void ApplyAnalysisWindowTruncating(const int16_t window[kWindowLength], int16_t data[kFftLength]) {
  ApplyAnalysisWindowTruncatingScalar(window, data);
}
void ComputePowerSpectrum(const kiss_fft_cpx spectrum[kFftBins], uint64_t power[kPowerBins]) {
  ComputePowerSpectrumScalar(spectrum, power);
}
void MelFilterSums(uint64_t sums[], uint32_t filter_count, const uint64_t power[],
                   const int32_t counts[], const int32_t starts[], const uint64_t weights[]) {
  MelFilterSumsPortable(sums, filter_count, power, counts, starts, weights);
}
void ApplyDither(const int16_t in[kWindowLength], int16_t out[kWindowLength], uint64_t* index) {
  ApplyDitherScalar(in, out, index);
}
void ScaleToTransformInput(const int16_t data[kFftLength], kiss_fft_scalar fft_input[kFftLength]) {
  for (uint32_t n = 0; n < kFftLength; ++n) fft_input[n] = data[n] * 65536;  // within int32
}
void EmphasiseAndWindow(const int16_t in[kWindowLength], int16_t prev, float coefficient,
                        const int16_t window[kWindowLength], int16_t emphasised[kFftLength],
                        kiss_fft_scalar fft_input[kFftLength]) {
  PreEmphasisScalar(in, emphasised, prev, coefficient);
  ApplyAnalysisWindowScalar(window, emphasised);
  ScaleToTransformInput(emphasised, fft_input);
}
void EmphasiseAndWindowFullScale(const int16_t in[kWindowLength], int16_t prev, float coefficient,
                                 const int16_t window[kWindowLength],
                                 int16_t emphasised[kFftLength],
                                 kiss_fft_scalar fft_input[kFftLength]) {
  PreEmphasisFullScaleScalar(in, emphasised, prev, coefficient);
  ApplyAnalysisWindowTruncatingScalar(window, emphasised);
  ScaleToTransformInput(emphasised, fft_input);
}

#endif

int32_t CepstralMeanNormalize(int32_t values[], int32_t count, uint32_t* firstFrame, int32_t mean[],
                              int32_t keepQ13, int32_t rateQ13) {
  if (values == nullptr || firstFrame == nullptr || mean == nullptr) {
    return kEngineInvalidParameter;
  }
  if (*firstFrame == 0) {
    for (int32_t i = 0; i < count; ++i) {
      const int32_t update = FxMulWrap32(FxShiftRightArith32(values[i], 2), rateQ13);
      const int32_t kept = FxMulWrap32(FxShiftRightArith32(mean[i], 2), keepQ13);
      mean[i] = FxShiftRightArith32(FxAddWrap32(update, kept), 11);
    }
  } else {
    for (int32_t i = 0; i < count; ++i) mean[i] = values[i];
  }
  for (int32_t i = 0; i < count; ++i) values[i] = FxSubWrap32(values[i], mean[i]);
  *firstFrame = 0;
  return kEngineSuccess;
}

}  // namespace front_end
