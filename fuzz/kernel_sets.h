// Kernel sets under the fuzzers: one input byte forces the sets a run uses,
// so that every set's kernels see fuzzed data, not only the set this CPU
// would pick. A set the CPU lacks falls back to the best one it has. The runs
// of each set are printed when the process ends, which shows that a fuzz run
// reached them all.
//
// Each family's sets are listed once here: a new set is one more line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/dnn_dot_product.h"
#include "nn/kernel_isa.h"

namespace fuzz_kernels {

// Dot products of the built-in DNN (engine/dnn_dot_product.h).
inline constexpr DnnDotProductIsa kDnnSets[] = {
    DnnDotProductIsa::kScalar,
    DnnDotProductIsa::kSse2,
    DnnDotProductIsa::kAvx2,
    DnnDotProductIsa::kAvx512,
};

// Kernels of the inference engine (nn/kernel_isa.h).
inline constexpr KernelSet kNnSets[] = {
    KernelSet::kScalar,
    KernelSet::kSse2,
    KernelSet::kAvx2,
};

inline constexpr size_t kDnnSetCount = sizeof kDnnSets / sizeof kDnnSets[0];
inline constexpr size_t kNnSetCount = sizeof kNnSets / sizeof kNnSets[0];

struct SetRuns {
  size_t dnn[kDnnSetCount] = {};
  size_t nn[kNnSetCount] = {};
};

template <typename Set, size_t N>
size_t IndexOf(const Set (&sets)[N], Set set) {
  for (size_t i = 0; i < N; ++i) {
    if (sets[i] == set) return i;
  }
  std::abort();  // every set an engine can pick is listed above
}

template <typename Set, size_t N>
void PrintRuns(const char* family, const Set (&sets)[N], const size_t (&runs)[N]) {
  size_t total = 0;
  for (size_t r : runs) total += r;
  if (total == 0) return;
  std::fprintf(stderr, "kernel sets (%s):", family);
  for (size_t i = 0; i < N; ++i) {
    std::fprintf(stderr, " %u=%zu", static_cast<unsigned>(sets[i]), runs[i]);
  }
  std::fprintf(stderr, "\n");
}

inline SetRuns& Runs() {
  static SetRuns runs;
  static const bool printed_at_exit = [] {
    std::atexit([] {
      PrintRuns("dnn", kDnnSets, Runs().dnn);
      PrintRuns("nn", kNnSets, Runs().nn);
    });
    return true;
  }();
  (void)printed_at_exit;
  return runs;
}

// Forces the set of a family that byte chooses, falling back to the best
// set when the CPU lacks it; the set in use.
template <typename Set, size_t N>
Set ForceSet(const Set (&sets)[N], size_t (&runs)[N], uint8_t byte, bool (*use)(Set),
             Set (*best)()) {
  Set set = sets[byte % N];
  if (!use(set)) {
    set = best();
    use(set);
  }
  ++runs[IndexOf(sets, set)];
  return set;
}

inline DnnDotProductIsa ForceDnnSet(uint8_t byte) {
  return ForceSet(kDnnSets, Runs().dnn, byte, DnnUseDotProductIsa, DnnBestDotProductIsa);
}

inline KernelSet ForceNnSet(uint8_t byte) {
  return ForceSet(kNnSets, Runs().nn, byte, UseKernelSet, BestKernelSet);
}

// Both families from one byte, every pair of sets reachable: the byte modulo
// the DNN set count picks the DNN set, the quotient the inference engine's.
inline void ForceKernelSets(uint8_t byte) {
  ForceDnnSet(static_cast<uint8_t>(byte % kDnnSetCount));
  ForceNnSet(static_cast<uint8_t>(byte / kDnnSetCount));
}

}  // namespace fuzz_kernels
