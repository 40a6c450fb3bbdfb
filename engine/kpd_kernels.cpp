#include "engine/kpd_kernels.h"

#include "engine/fixed_point.h"
#include "engine/kpd.h"
#include "engine/kpd_score.h"
#include "engine/linear_model.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

inline int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

inline bool IsSet(uint32_t frame) { return frame != kKpdUnsetFrame; }

}  // namespace

// ---- Scalar references ------------------------------------------------------------------

void KpdGatherWeightedScalar(int32_t e[], const int32_t scores[], const int16_t states[],
                             uint32_t first, uint32_t last, int16_t weight, uint16_t shift) {
  for (uint32_t k = first; k <= last; ++k) {
    e[k] = KpdWeightedScore(scores[LinearModelEntry(states, k)], weight, shift);
  }
}

void KpdChainAddScalar(int32_t c[], const int32_t e[], int32_t offset, uint32_t length) {
  for (uint32_t k = 0; k < length; ++k) c[k] = FxAddWrap32(c[k], FxSubWrap32(e[k], offset));
}

int32_t KpdChainAdvanceScalar(int32_t c[], uint32_t length, int32_t floor) {
  int32_t running_max = floor;
  // Downwards, so that c[k - 1] is still the old value when c[k] reads it.
  for (uint32_t k = length; k-- > 1;) {
    c[k] = Max(Max(c[k], c[k - 1]), floor);
    running_max = Max(running_max, c[k]);
  }
  return running_max;
}

int32_t KpdChainStepScalar(int32_t c[], const int32_t e[], int32_t offset, uint32_t length,
                           int32_t floor) {
  KpdChainAddScalar(c, e, offset, length);
  return KpdChainAdvanceScalar(c, length, floor);
}

int32_t KpdChainMaxScalar(const int32_t c[], uint32_t count) {
  int32_t best = INT32_MIN;
  for (uint32_t k = 0; k < count; ++k) best = Max(best, c[k]);
  return best;
}

void KpdEntryFollowScalar(uint32_t entry[], const int32_t c[], uint32_t first, uint32_t last) {
  for (uint32_t j = last + 1; j-- > first;) {
    if (c[j] <= c[j - 1] && IsSet(entry[j - 1])) entry[j] = entry[j - 1];
  }
}

void KpdEntryReachScalar(uint32_t entry[], const int32_t c[], uint32_t first, uint32_t last) {
  for (uint32_t k = last + 1; k-- > first;) {
    if (c[k] >= c[k - 1]) {
      if (IsSet(entry[k - 1])) entry[k] = entry[k - 1];
    } else {
      entry[k] = kKpdUnsetFrame;
    }
  }
}

// ---- SSE2 -------------------------------------------------------------------------------
//
// Four lanes at a time, from the bottom up. The in-place passes need element
// k - 1 as it was: the block below hands its top lane over in a register
// (the carry), so no load ever reads back what the pass has just stored and
// each element is loaded once. The few elements above the last whole block
// go one by one with the same carry.

#if defined(__SSE2__)

namespace {

inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// mask ? a : b, the mask lanes all ones or all zeros.
inline __m128i Select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

inline __m128i Max32(__m128i a, __m128i b) { return Select(_mm_cmpgt_epi32(a, b), a, b); }

inline int32_t HorizontalMax(__m128i v) {
  v = Max32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = Max32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

// The lanes k - 1 .. k + 2 of a block k .. k + 3 whose element k - 1 sits in
// lane 0 of carry.
inline __m128i Lower(__m128i here, __m128i carry) {
  return _mm_or_si128(_mm_slli_si128(here, 4), carry);
}
inline __m128i TopLane(__m128i here) { return _mm_srli_si128(here, 12); }

// The advance over x = c, or over x = c + (e - offset) when kAdd: c[0] =
// x[0], c[k] = max(x[k], x[k - 1], floor) above it.
template <bool kAdd>
int32_t ChainPassSse2(int32_t c[], const int32_t e[], int32_t offset, uint32_t length,
                      int32_t floor) {
  if (length == 0) return floor;
  const __m128i off = _mm_set1_epi32(offset);
  const __m128i fl = _mm_set1_epi32(floor);
  const auto value = [&](uint32_t k) {
    return kAdd ? FxAddWrap32(c[k], FxSubWrap32(e[k], offset)) : c[k];
  };
  const auto values = [&](uint32_t k) {
    const __m128i v = Load(c + k);
    return kAdd ? _mm_add_epi32(v, _mm_sub_epi32(Load(e + k), off)) : v;
  };
  const int32_t first = value(0);
  c[0] = first;
  __m128i carry = _mm_cvtsi32_si128(first);
  __m128i best = fl;
  uint32_t k = 1;
  for (; k + 4 <= length; k += 4) {
    const __m128i here = values(k);
    const __m128i advanced = Max32(Max32(here, Lower(here, carry)), fl);
    carry = TopLane(here);
    Store(c + k, advanced);
    best = Max32(best, advanced);
  }
  int32_t running_max = HorizontalMax(best);
  int32_t below = _mm_cvtsi128_si32(carry);
  for (; k < length; ++k) {
    const int32_t here = value(k);
    c[k] = Max(Max(here, below), floor);
    running_max = Max(running_max, c[k]);
    below = here;
  }
  return running_max;
}

// Rule::Vector(c[k], c[k - 1], entry[k], entry[k - 1]) and Rule::Scalar give
// the new entry[k], for first <= k <= last.
template <typename Rule>
void EntryPassSse2(uint32_t entry[], const int32_t c[], uint32_t first, uint32_t last) {
  if (last < first) return;
  __m128i carry = _mm_cvtsi32_si128(static_cast<int32_t>(entry[first - 1]));
  uint32_t k = first;
  for (; k + 3 <= last; k += 4) {
    const __m128i here = Load(entry + k);
    Store(entry + k, Rule::Vector(Load(c + k), Load(c + k - 1), here, Lower(here, carry)));
    carry = TopLane(here);
  }
  uint32_t below = static_cast<uint32_t>(_mm_cvtsi128_si32(carry));
  for (; k <= last; ++k) {
    const uint32_t here = entry[k];
    entry[k] = Rule::Scalar(c[k], c[k - 1], here, below);
    below = here;
  }
}

inline __m128i IsUnset(__m128i entry) { return _mm_cmpeq_epi32(entry, _mm_set1_epi32(-1)); }

struct FollowRule {
  static __m128i Vector(__m128i c, __m128i c_below, __m128i entry, __m128i entry_below) {
    const __m128i keep = _mm_or_si128(_mm_cmpgt_epi32(c, c_below), IsUnset(entry_below));
    return Select(keep, entry, entry_below);
  }
  static uint32_t Scalar(int32_t c, int32_t c_below, uint32_t entry, uint32_t entry_below) {
    return c <= c_below && IsSet(entry_below) ? entry_below : entry;
  }
};

struct ReachRule {
  static __m128i Vector(__m128i c, __m128i c_below, __m128i entry, __m128i entry_below) {
    const __m128i falling = _mm_cmpgt_epi32(c_below, c);
    return _mm_or_si128(falling, Select(IsUnset(entry_below), entry, entry_below));
  }
  static uint32_t Scalar(int32_t c, int32_t c_below, uint32_t entry, uint32_t entry_below) {
    if (c < c_below) return kKpdUnsetFrame;
    return IsSet(entry_below) ? entry_below : entry;
  }
};

}  // namespace

void KpdGatherWeightedSse2(int32_t e[], const int32_t scores[], const int16_t states[],
                           uint32_t first, uint32_t last, int16_t weight, uint16_t shift) {
  const uint32_t count = shift & 63u;
  if (count < 16 || count > 47 || last < first) {
    KpdGatherWeightedScalar(e, scores, states, first, last, weight, shift);
    return;
  }
  // With s = hi 2^16 + lo (hi = s >> 16, lo = s AND 0xFFFF unsigned):
  // floor(s w / 2^count) = (hi w + floor(lo w / 2^16)) >> (count - 16), and
  // floor(lo w / 2^16) = mulhi(lo as int16, w) + (w when bit 15 of lo is
  // set). Every term fits 32 bits: |hi w| <= 2^30.
  const __m128i w_low = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(weight)));
  const __m128i w_all = _mm_set1_epi32(weight);
  const __m128i rest = _mm_cvtsi32_si128(static_cast<int32_t>(count - 16));
  const auto score = [&](uint32_t k) { return scores[LinearModelEntry(states, k)]; };
  uint32_t k = first;
  for (; k + 3 <= last; k += 4) {
    const __m128i s = _mm_set_epi32(score(k + 3), score(k + 2), score(k + 1), score(k));
    const __m128i high = _mm_madd_epi16(_mm_srai_epi32(s, 16), w_low);
    const __m128i low_high_half = _mm_srai_epi32(_mm_slli_epi32(_mm_mulhi_epi16(s, w_low), 16), 16);
    const __m128i bit15 = _mm_and_si128(_mm_srai_epi32(_mm_slli_epi32(s, 16), 31), w_all);
    const __m128i sum = _mm_add_epi32(high, _mm_add_epi32(low_high_half, bit15));
    Store(e + k, _mm_sra_epi32(sum, rest));
  }
  for (; k <= last; ++k) e[k] = KpdWeightedScoreShift16(score(k), weight, shift);
}

void KpdChainAddSse2(int32_t c[], const int32_t e[], int32_t offset, uint32_t length) {
  const __m128i off = _mm_set1_epi32(offset);
  uint32_t k = 0;
  for (; k + 4 <= length; k += 4) {
    Store(c + k, _mm_add_epi32(Load(c + k), _mm_sub_epi32(Load(e + k), off)));
  }
  KpdChainAddScalar(c + k, e + k, offset, length - k);
}

int32_t KpdChainAdvanceSse2(int32_t c[], uint32_t length, int32_t floor) {
  return ChainPassSse2<false>(c, nullptr, 0, length, floor);
}

int32_t KpdChainStepSse2(int32_t c[], const int32_t e[], int32_t offset, uint32_t length,
                         int32_t floor) {
  return ChainPassSse2<true>(c, e, offset, length, floor);
}

int32_t KpdChainMaxSse2(const int32_t c[], uint32_t count) {
  __m128i best = _mm_set1_epi32(INT32_MIN);
  uint32_t k = 0;
  for (; k + 4 <= count; k += 4) best = Max32(best, Load(c + k));
  return Max(HorizontalMax(best), KpdChainMaxScalar(c + k, count - k));
}

void KpdEntryFollowSse2(uint32_t entry[], const int32_t c[], uint32_t first, uint32_t last) {
  EntryPassSse2<FollowRule>(entry, c, first, last);
}

void KpdEntryReachSse2(uint32_t entry[], const int32_t c[], uint32_t first, uint32_t last) {
  EntryPassSse2<ReachRule>(entry, c, first, last);
}

#else  // no SSE2: the references stand in for the vector forms

void KpdChainAddSse2(int32_t c[], const int32_t e[], int32_t offset, uint32_t length) {
  KpdChainAddScalar(c, e, offset, length);
}
int32_t KpdChainAdvanceSse2(int32_t c[], uint32_t length, int32_t floor) {
  return KpdChainAdvanceScalar(c, length, floor);
}
int32_t KpdChainStepSse2(int32_t c[], const int32_t e[], int32_t offset, uint32_t length,
                         int32_t floor) {
  return KpdChainStepScalar(c, e, offset, length, floor);
}
int32_t KpdChainMaxSse2(const int32_t c[], uint32_t count) { return KpdChainMaxScalar(c, count); }
void KpdGatherWeightedSse2(int32_t e[], const int32_t scores[], const int16_t states[],
                           uint32_t first, uint32_t last, int16_t weight, uint16_t shift) {
  KpdGatherWeightedScalar(e, scores, states, first, last, weight, shift);
}
void KpdEntryFollowSse2(uint32_t entry[], const int32_t c[], uint32_t first, uint32_t last) {
  KpdEntryFollowScalar(entry, c, first, last);
}
void KpdEntryReachSse2(uint32_t entry[], const int32_t c[], uint32_t first, uint32_t last) {
  KpdEntryReachScalar(entry, c, first, last);
}

#endif

#if defined(__SSE2__)
#define KPD_BEST(name) name##Sse2
#else
#define KPD_BEST(name) name##Scalar
#endif

void KpdGatherWeighted(int32_t e[], const int32_t scores[], const int16_t states[],
                       uint32_t first, uint32_t last, int16_t weight, uint16_t shift) {
  KPD_BEST(KpdGatherWeighted)(e, scores, states, first, last, weight, shift);
}
void KpdChainAdd(int32_t c[], const int32_t e[], int32_t offset, uint32_t length) {
  KPD_BEST(KpdChainAdd)(c, e, offset, length);
}
int32_t KpdChainAdvance(int32_t c[], uint32_t length, int32_t floor) {
  return KPD_BEST(KpdChainAdvance)(c, length, floor);
}
int32_t KpdChainStep(int32_t c[], const int32_t e[], int32_t offset, uint32_t length,
                     int32_t floor) {
  return KPD_BEST(KpdChainStep)(c, e, offset, length, floor);
}
int32_t KpdChainMax(const int32_t c[], uint32_t count) { return KPD_BEST(KpdChainMax)(c, count); }
void KpdEntryFollow(uint32_t entry[], const int32_t c[], uint32_t first, uint32_t last) {
  KPD_BEST(KpdEntryFollow)(entry, c, first, last);
}
void KpdEntryReach(uint32_t entry[], const int32_t c[], uint32_t first, uint32_t last) {
  KPD_BEST(KpdEntryReach)(entry, c, first, last);
}
