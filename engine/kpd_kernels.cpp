/*
 * Provides the chain kernels as plain loops and as vector forms, and picks the set to run. With
 * SSE2 available, one include file is compiled twice, in namespaces sse2 and avx2; otherwise both
 * names are aliases of scalar wrappers. KPD_VECTOR_FORMS gives these namespaces their public
 * names, and KpdActiveChainKernels returns a table of functions matching the engine's active
 * instruction set. The kernels keep no state and change the caller's arrays in place, so the
 * passes that read element k - 1 must run downwards.
 */
#include "engine/kpd_kernels.h"

#include <type_traits>

#include "engine/dnn_dot_product.h"
#include "engine/fixed_point.h"
#include "engine/kpd.h"
#include "engine/kpd_score.h"
#include "engine/linear_model.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

inline int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

inline bool IsSet(uint32_t frame) { return frame != kKpdUnsetFrame; }

}  // namespace

// ---- Scalar references ------------------------------------------------------------------

void KpdGatherWeightedScalar(int32_t e[], const int32_t scores[], const int16_t states[],
                             uint32_t first, uint32_t last, int16_t weight, uint16_t shift) {
  // Output is indexed by k, not by k - first: e[first .. last] is written and the entries before
  // it keep their old values. A first above last gathers nothing.
  for (uint32_t k = first; k <= last; ++k) {
    e[k] = KpdWeightedScore(scores[LinearModelEntry(states, k)], weight, shift);
  }
}

void KpdChainAddScalar(int32_t c[], const int32_t e[], int32_t offset, uint32_t length) {
  // Because the arithmetic wraps, the grouping of the sum and the difference does not affect the
  // result, which a saturating version could not promise.
  for (uint32_t k = 0; k < length; ++k) c[k] = FxAddWrap32(c[k], FxSubWrap32(e[k], offset));
}

int32_t KpdChainAdvanceScalar(int32_t c[], uint32_t length, int32_t floor) {
  // Starting from floor means a length of 0 or 1 changes nothing and returns floor. The value in
  // c[0] never enters the returned maximum directly, only through c[1].
  int32_t running_max = floor;
  // Downwards, so that c[k - 1] is still the old value when c[k] reads it.
  for (uint32_t k = length; k-- > 1;) {
    // For c = {9, 2, 1} and floor 0 this gives {9, 9, 2}. Running upwards would give {9, 9, 9},
    // letting one path cross two states in a single frame.
    c[k] = Max(Max(c[k], c[k - 1]), floor);
    running_max = Max(running_max, c[k]);
  }
  return running_max;
}

int32_t KpdChainStepScalar(int32_t c[], const int32_t e[], int32_t offset, uint32_t length,
                           int32_t floor) {
  // The emissions go in first so that neighbours are compared on this frame's scores. This pass
  // also updates c[0], which the advance pass leaves alone.
  KpdChainAddScalar(c, e, offset, length);
  return KpdChainAdvanceScalar(c, length, floor);
}

int32_t KpdChainMaxScalar(const int32_t c[], uint32_t count) {
  int32_t best = INT32_MIN;
  for (uint32_t k = 0; k < count; ++k) best = Max(best, c[k]);
  return best;
}

void KpdEntryFollowScalar(uint32_t entry[], const int32_t c[], uint32_t first, uint32_t last) {
  // Running down keeps entry[j - 1] at its old value until it has been read. With entry = {4, 7,
  // unset}, c = {5, 5, 3} and the range 1 .. 2, the result is {4, 4, 7}: the tie at j = 1 copies
  // too.
  for (uint32_t j = last + 1; j-- > first;) {
    if (c[j] <= c[j - 1] && IsSet(entry[j - 1])) entry[j] = entry[j - 1];
  }
}

void KpdEntryReachScalar(uint32_t entry[], const int32_t c[], uint32_t first, uint32_t last) {
  for (uint32_t k = last + 1; k-- > first;) {
    // The comparison is the reverse of the follow pass: an entry survives only where the score
    // does not fall from k - 1 to k. An unset predecessor then leaves entry[k] unchanged, whereas
    // a falling score erases it.
    if (c[k] >= c[k - 1]) {
      if (IsSet(entry[k - 1])) entry[k] = entry[k - 1];
    } else {
      entry[k] = kKpdUnsetFrame;
    }
  }
}

namespace {

// Plain loops the compiler vectorises for whichever set the caller is built for.
__attribute__((always_inline)) inline void EstimateLoop(int32_t previous[],
                                                        const int32_t current[], uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    // Division truncates towards zero, so rises and falls are treated alike: from 2 to 10 the step
    // is 2 and the estimate 12, from 10 to 2 the step is -2 and the estimate 0.
    const int32_t step = FxSubWrap32(current[i], previous[i]) / 3;
    previous[i] = FxAddWrap32(current[i], step);
  }
}

__attribute__((always_inline)) inline void SecondLoop(int32_t previous[], const int32_t current[],
                                                      uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    // Expects previous to hold the first estimate already. With current 10 and estimate 12 it
    // gives 14, the same step of 2 applied once more.
    previous[i] = FxSubWrap32(FxMulWrap32(previous[i], 2), current[i]);
  }
}

}  // namespace

void KpdExtrapolateEstimateScalar(int32_t previous[], const int32_t current[], uint32_t n) {
  EstimateLoop(previous, current, n);
}

void KpdExtrapolateSecondScalar(int32_t previous[], const int32_t current[], uint32_t n) {
  SecondLoop(previous, current, n);
}

#if defined(__x86_64__) || defined(__i386__)
// Allows AVX2 code in a file built for a lower baseline. Such functions may be called only on a
// processor that has AVX2; on other architectures the macro is empty and they are ordinary loops.
#define KPD_AVX2_TARGET __attribute__((target("avx2")))
#else
#define KPD_AVX2_TARGET
#endif

// The loop body has no target of its own; being inlined here is what gets it compiled with AVX2.
KPD_AVX2_TARGET void KpdExtrapolateEstimateAvx2(int32_t previous[], const int32_t current[],
                                                uint32_t n) {
  EstimateLoop(previous, current, n);
}

KPD_AVX2_TARGET void KpdExtrapolateSecondAvx2(int32_t previous[], const int32_t current[],
                                              uint32_t n) {
  SecondLoop(previous, current, n);
}

// ---- Vector forms ------------------------------------------------------------------------

#if defined(__SSE2__)

namespace {

namespace sse2 {
#define KPD_TARGET
// Both macros must be defined before the include and undefined after it, since the second
// inclusion defines them differently. The namespaces keep the two sets of equal names apart.
#define KPD_AVX2 0
#include "engine/kpd_kernels_simd.inc"
#undef KPD_AVX2
#undef KPD_TARGET
}  // namespace sse2

// The same bodies with the AVX2 set's VEX encoding, SSE4.1 maximum and blend,
// and eight-lane loops in front of the four-lane ones; only reached after
// the run-time check.
namespace avx2 {
#define KPD_TARGET __attribute__((target("avx2")))
#define KPD_AVX2 1
#include "engine/kpd_kernels_simd.inc"
#undef KPD_AVX2
#undef KPD_TARGET
}  // namespace avx2

}  // namespace

#else  // no SSE2: the references stand in for the vector forms

namespace {

namespace scalar_forms {
// The names and template parameters in this namespace have to match what KPD_VECTOR_FORMS calls,
// because the aliases below put it in place of both vector namespaces.
void GatherWeighted(int32_t e[], const int32_t scores[], const int16_t states[], uint32_t first,
                    uint32_t last, int16_t weight, uint16_t shift) {
  KpdGatherWeightedScalar(e, scores, states, first, last, weight, shift);
}
void ChainAdd(int32_t c[], const int32_t e[], int32_t offset, uint32_t length) {
  KpdChainAddScalar(c, e, offset, length);
}
// With kAdd false, e and offset are not used, so the advance form can pass nullptr and 0 for them.
template <bool kAdd>
int32_t ChainPass(int32_t c[], const int32_t e[], int32_t offset, uint32_t length,
                  int32_t floor) {
  return kAdd ? KpdChainStepScalar(c, e, offset, length, floor)
              : KpdChainAdvanceScalar(c, length, floor);
}
int32_t ChainMax(const int32_t c[], uint32_t count) { return KpdChainMaxScalar(c, count); }
// Empty tag types that only select which entry pass the template runs.
struct FollowRule {};
struct ReachRule {};
template <typename Rule>
void EntryPass(uint32_t entry[], const int32_t c[], uint32_t first, uint32_t last) {
  if (std::is_same<Rule, FollowRule>::value) {
    KpdEntryFollowScalar(entry, c, first, last);
  } else {
    KpdEntryReachScalar(entry, c, first, last);
  }
}
}  // namespace scalar_forms

namespace sse2 = scalar_forms;
namespace avx2 = scalar_forms;

}  // namespace

#endif

// Adding a kernel here means supplying it under the same name in the include file and in
// scalar_forms, or one of the two builds fails.
#define KPD_VECTOR_FORMS(Suffix, ns)                                                          \
  void KpdGatherWeighted##Suffix(int32_t e[], const int32_t scores[], const int16_t states[],  \
                                 uint32_t first, uint32_t last, int16_t weight,              \
                                 uint16_t shift) {                                           \
    ns::GatherWeighted(e, scores, states, first, last, weight, shift);                        \
  }                                                                                           \
  void KpdChainAdd##Suffix(int32_t c[], const int32_t e[], int32_t offset, uint32_t length) { \
    ns::ChainAdd(c, e, offset, length);                                                       \
  }                                                                                           \
  int32_t KpdChainAdvance##Suffix(int32_t c[], uint32_t length, int32_t floor) {              \
    return ns::ChainPass<false>(c, nullptr, 0, length, floor);                                \
  }                                                                                           \
  int32_t KpdChainStep##Suffix(int32_t c[], const int32_t e[], int32_t offset,                \
                               uint32_t length, int32_t floor) {                              \
    return ns::ChainPass<true>(c, e, offset, length, floor);                                  \
  }                                                                                           \
  int32_t KpdChainMax##Suffix(const int32_t c[], uint32_t count) {                            \
    return ns::ChainMax(c, count);                                                            \
  }                                                                                           \
  void KpdEntryFollow##Suffix(uint32_t entry[], const int32_t c[], uint32_t first,            \
                              uint32_t last) {                                                \
    ns::EntryPass<ns::FollowRule>(entry, c, first, last);                                     \
  }                                                                                           \
  void KpdEntryReach##Suffix(uint32_t entry[], const int32_t c[], uint32_t first,             \
                             uint32_t last) {                                                 \
    ns::EntryPass<ns::ReachRule>(entry, c, first, last);                                      \
  }

// Both suffixes are defined on every platform, so the tables below need no conditional code.
KPD_VECTOR_FORMS(Sse2, sse2)
KPD_VECTOR_FORMS(Avx2, avx2)

// ---- The forms the decoder runs ---------------------------------------------------------

// The extrapolation's SSE2 form is its reference as the compiler builds it.
#define KPD_FORMS(Suffix, Extrapolation)                                                     \
  KpdChainKernels {                                                                          \
    KpdGatherWeighted##Suffix, KpdChainAdd##Suffix, KpdChainAdvance##Suffix,                 \
        KpdChainStep##Suffix, KpdChainMax##Suffix, KpdEntryFollow##Suffix,                   \
        KpdEntryReach##Suffix, KpdExtrapolateEstimate##Extrapolation,                        \
        KpdExtrapolateSecond##Extrapolation                                                  \
  }

const KpdChainKernels& KpdActiveChainKernels() {
  // Static tables, built on first use, so the returned reference stays valid. Entries are matched
  // to the fields of KpdChainKernels by position; follow and reach have the same type, as do the
  // two extrapolations, so swapping either pair would still compile.
  static const KpdChainKernels kScalar = KPD_FORMS(Scalar, Scalar);
  static const KpdChainKernels kSse2 = KPD_FORMS(Sse2, Scalar);
  static const KpdChainKernels kAvx2 = KPD_FORMS(Avx2, Avx2);
  const DnnDotProductIsa isa = DnnActiveDotProductKernels().isa;
  // Relies on the order of the enumeration: any set above AVX2 also gets the AVX2 forms. A lower
  // set other than SSE2 falls back to the scalar ones.
  if (isa >= DnnDotProductIsa::kAvx2) return kAvx2;
  return isa == DnnDotProductIsa::kSse2 ? kSse2 : kScalar;
}
