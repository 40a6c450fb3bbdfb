// Chain kernels of the key-phrase decoder's per-frame work: the update and
// advance passes of the Viterbi step, the maximum the final-state rule
// needs, and the two entry-frame passes of the segmentation. Each pass reads
// only the chain as it was before the pass, so its elements are independent
// and a vector form can run them side by side.
//
// Every kernel has a plain scalar reference (…Scalar); the SSE2 forms
// (x86-64 baseline) and the AVX2 forms (the same code with the SSE4.1
// maximum and blend, VEX-encoded; call them only when
// DnnDotProductIsaSupported(DnnDotProductIsa::kAvx2)) match it bit for bit.
// The decoder calls the forms of the engine's active kernel set
// (KpdActiveChainKernels), AVX2 for any set from AVX2 up.
#pragma once

#include <cstdint>

// e[k] = KpdWeightedScore(scores[states[k]], weight, shift) for first <= k
// <= last: the emissions of the phrase states (states read with
// LinearModelEntry, so at any address). The vector form weights four
// scores at once in 32-bit lanes when the shift count (modulo 64) lies in
// 16 .. 47, and goes element by element otherwise.
void KpdGatherWeightedScalar(int32_t e[], const int32_t scores[], const int16_t states[],
                             uint32_t first, uint32_t last, int16_t weight, uint16_t shift);
void KpdGatherWeightedSse2(int32_t e[], const int32_t scores[], const int16_t states[],
                           uint32_t first, uint32_t last, int16_t weight, uint16_t shift);
void KpdGatherWeightedAvx2(int32_t e[], const int32_t scores[], const int16_t states[],
                           uint32_t first, uint32_t last, int16_t weight, uint16_t shift);

// c[k] = c[k] + (e[k] - offset) for k < length, 32-bit wrapping.
void KpdChainAddScalar(int32_t c[], const int32_t e[], int32_t offset, uint32_t length);
void KpdChainAddSse2(int32_t c[], const int32_t e[], int32_t offset, uint32_t length);
void KpdChainAddAvx2(int32_t c[], const int32_t e[], int32_t offset, uint32_t length);

// c[k] = max(c[k], c[k - 1], floor) for 1 <= k < length, every operand
// taken from the chain as it was: a path advances at most one state per
// frame. Returns the maximum of floor and the new c[1 .. length - 1];
// c[0] is left alone.
int32_t KpdChainAdvanceScalar(int32_t c[], uint32_t length, int32_t floor);
int32_t KpdChainAdvanceSse2(int32_t c[], uint32_t length, int32_t floor);
int32_t KpdChainAdvanceAvx2(int32_t c[], uint32_t length, int32_t floor);

// Both passes above in one: KpdChainAdd, then KpdChainAdvance on the
// result. The vector form computes each sum where it is needed instead of
// reading back what it has just stored.
int32_t KpdChainStepScalar(int32_t c[], const int32_t e[], int32_t offset, uint32_t length,
                           int32_t floor);
int32_t KpdChainStepSse2(int32_t c[], const int32_t e[], int32_t offset, uint32_t length,
                         int32_t floor);
int32_t KpdChainStepAvx2(int32_t c[], const int32_t e[], int32_t offset, uint32_t length,
                         int32_t floor);

// The maximum of c[0 .. count - 1]; INT32_MIN for count 0.
int32_t KpdChainMaxScalar(const int32_t c[], uint32_t count);
int32_t KpdChainMaxSse2(const int32_t c[], uint32_t count);
int32_t KpdChainMaxAvx2(const int32_t c[], uint32_t count);

// For first <= j <= last (first >= 1), from the table as it was: entry[j]
// takes entry[j - 1] when c[j] <= c[j - 1] and entry[j - 1] is set (not
// kKpdUnsetFrame). Nothing happens for last < first.
void KpdEntryFollowScalar(uint32_t entry[], const int32_t c[], uint32_t first, uint32_t last);
void KpdEntryFollowSse2(uint32_t entry[], const int32_t c[], uint32_t first, uint32_t last);
void KpdEntryFollowAvx2(uint32_t entry[], const int32_t c[], uint32_t first, uint32_t last);

// For first <= k <= last (first >= 1), from the table as it was: entry[k]
// becomes kKpdUnsetFrame when c[k] < c[k - 1], else takes entry[k - 1] when
// that is set and stays as it is otherwise.
void KpdEntryReachScalar(uint32_t entry[], const int32_t c[], uint32_t first, uint32_t last);
void KpdEntryReachSse2(uint32_t entry[], const int32_t c[], uint32_t first, uint32_t last);
void KpdEntryReachAvx2(uint32_t entry[], const int32_t c[], uint32_t first, uint32_t last);

// Frame skipping's score estimates over n scores: previous[i] = current[i]
// + (current[i] - previous[i]) / 3 (the estimate after a scored frame), and
// previous[i] = 2 previous[i] - current[i] (two frames on), all 32-bit
// wrapping, the division truncating. The AVX2 forms are the same code built
// for AVX2.
void KpdExtrapolateEstimateScalar(int32_t previous[], const int32_t current[], uint32_t n);
void KpdExtrapolateEstimateAvx2(int32_t previous[], const int32_t current[], uint32_t n);
void KpdExtrapolateSecondScalar(int32_t previous[], const int32_t current[], uint32_t n);
void KpdExtrapolateSecondAvx2(int32_t previous[], const int32_t current[], uint32_t n);

// One instruction set's forms of the kernels above.
struct KpdChainKernels {
  decltype(&KpdGatherWeightedScalar) gather;
  decltype(&KpdChainAddScalar) add;
  decltype(&KpdChainAdvanceScalar) advance;
  decltype(&KpdChainStepScalar) step;
  decltype(&KpdChainMaxScalar) max;
  decltype(&KpdEntryFollowScalar) follow;
  decltype(&KpdEntryReachScalar) reach;
  decltype(&KpdExtrapolateEstimateScalar) extrapolate_estimate;
  decltype(&KpdExtrapolateSecondScalar) extrapolate_second;
};

// The forms of the engine's active kernel set (DnnActiveDotProductKernels),
// so that forcing a set (tests, benchmarks, fuzzers) runs its forms here
// too. The decoder fetches them once per model step.
const KpdChainKernels& KpdActiveChainKernels();
