#include "engine/kpd_kernels.h"

#include "engine/fixed_point.h"
#include "engine/kpd.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

inline int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

inline bool IsSet(uint32_t frame) { return frame != kKpdUnsetFrame; }

}  // namespace

// ---- Scalar references ------------------------------------------------------------------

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
// Four lanes at a time. The in-place passes that read element k - 1 go from
// the top down in blocks of four, so a block only ever reads elements below
// it that no block has written yet; the lowest elements, fewer than four, go
// through the scalar reference last.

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

}  // namespace

void KpdChainAddSse2(int32_t c[], const int32_t e[], int32_t offset, uint32_t length) {
  const __m128i off = _mm_set1_epi32(offset);
  uint32_t k = 0;
  for (; k + 4 <= length; k += 4) {
    Store(c + k, _mm_add_epi32(Load(c + k), _mm_sub_epi32(Load(e + k), off)));
  }
  KpdChainAddScalar(c + k, e + k, offset, length - k);
}

int32_t KpdChainAdvanceSse2(int32_t c[], uint32_t length, int32_t floor) {
  if (length < 2) return floor;
  const __m128i fl = _mm_set1_epi32(floor);
  __m128i best = fl;
  // top is one past the highest element still to do; a block is top-4 .. top-1.
  uint32_t top = length;
  for (; top >= 5; top -= 4) {
    const __m128i here = Load(c + top - 4);
    const __m128i below = Load(c + top - 5);
    const __m128i advanced = Max32(Max32(here, below), fl);
    Store(c + top - 4, advanced);
    best = Max32(best, advanced);
  }
  return Max(HorizontalMax(best), KpdChainAdvanceScalar(c, top, floor));
}

int32_t KpdChainStepSse2(int32_t c[], const int32_t e[], int32_t offset, uint32_t length,
                         int32_t floor) {
  if (length < 2) {
    KpdChainAddScalar(c, e, offset, length);
    return floor;
  }
  const __m128i off = _mm_set1_epi32(offset);
  const __m128i fl = _mm_set1_epi32(floor);
  __m128i best = fl;
  uint32_t top = length;
  for (; top >= 5; top -= 4) {
    const __m128i here = _mm_add_epi32(Load(c + top - 4), _mm_sub_epi32(Load(e + top - 4), off));
    const __m128i below = _mm_add_epi32(Load(c + top - 5), _mm_sub_epi32(Load(e + top - 5), off));
    const __m128i advanced = Max32(Max32(here, below), fl);
    Store(c + top - 4, advanced);
    best = Max32(best, advanced);
  }
  return Max(HorizontalMax(best), KpdChainStepScalar(c, e, offset, top, floor));
}

int32_t KpdChainMaxSse2(const int32_t c[], uint32_t count) {
  __m128i best = _mm_set1_epi32(INT32_MIN);
  uint32_t k = 0;
  for (; k + 4 <= count; k += 4) best = Max32(best, Load(c + k));
  return Max(HorizontalMax(best), KpdChainMaxScalar(c + k, count - k));
}

namespace {

// One entry pass over first .. last from the top down: blend(c[k], c[k - 1],
// entry[k], entry[k - 1]) gives the new entry[k]; the lowest elements go
// through the reference.
template <typename Blend, typename Reference>
void EntryPassSse2(uint32_t entry[], const int32_t c[], uint32_t first, uint32_t last,
                   Blend blend, Reference reference) {
  if (last < first) return;
  // The block top-4 .. top-1 stays inside first .. last while top >= first + 4.
  uint32_t top = last + 1;
  for (; top >= first + 4; top -= 4) {
    Store(entry + top - 4, blend(Load(c + top - 4), Load(c + top - 5), Load(entry + top - 4),
                                 Load(entry + top - 5)));
  }
  if (top > first) reference(entry, c, first, top - 1);
}

}  // namespace

void KpdEntryFollowSse2(uint32_t entry[], const int32_t c[], uint32_t first, uint32_t last) {
  const __m128i unset = _mm_set1_epi32(-1);
  EntryPassSse2(
      entry, c, first, last,
      [unset](__m128i here, __m128i below, __m128i entry_here, __m128i entry_below) {
        const __m128i keep =
            _mm_or_si128(_mm_cmpgt_epi32(here, below), _mm_cmpeq_epi32(entry_below, unset));
        return Select(keep, entry_here, entry_below);
      },
      KpdEntryFollowScalar);
}

void KpdEntryReachSse2(uint32_t entry[], const int32_t c[], uint32_t first, uint32_t last) {
  const __m128i unset = _mm_set1_epi32(-1);
  EntryPassSse2(
      entry, c, first, last,
      [unset](__m128i here, __m128i below, __m128i entry_here, __m128i entry_below) {
        const __m128i falling = _mm_cmpgt_epi32(below, here);
        const __m128i kept =
            Select(_mm_cmpeq_epi32(entry_below, unset), entry_here, entry_below);
        return _mm_or_si128(falling, kept);
      },
      KpdEntryReachScalar);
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
