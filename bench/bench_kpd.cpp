// Per-frame cost of the key-phrase decoder: one KpdScoreModels call (ring
// push, the Viterbi step of every model, scores, detection, segmentation and
// end-point tracking) with 1, 10 and 100 phrase models of 30 states. The
// acoustic scores come from a scripted external scorer that copies a fixed
// row, so the figure is the decoder's own cost.
//
// The chain kernels alone, scalar reference beside the vector form, on a
// chain of 30 states: the Viterbi step (update and advance) and the
// segmentation's entry pass.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/dnn_dot_product.h"
#include "engine/engine_status.h"
#include "engine/kpd.h"
#include "engine/kpd_kernels.h"
#include "tests/support/kp_model_builder.h"
#include "tests/support/kpd_tables.h"

namespace {

constexpr uint16_t kOutputs = 64;
constexpr int16_t kStatesCount = 30;

// A row of varied scores, so that the maxima change from state to state.
std::vector<int32_t> ScoreRow(int32_t seed) {
  std::vector<int32_t> row(kOutputs);
  uint32_t x = 0x9E3779B9u * static_cast<uint32_t>(seed + 1);
  for (int32_t& v : row) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<int32_t>(x >> 6) - (1 << 25);  // about -2 .. 2 with 24 fraction bits
  }
  return row;
}

// N = 29 phrase states over outputs 2.., an optional silence and a jump back.
KpModelBuilder PhraseModel(int model) {
  std::vector<int16_t> outputs;
  for (int16_t k = 1; k < kStatesCount; ++k) {
    outputs.push_back(static_cast<int16_t>(2 + (k * 7 + model) % (kOutputs - 2)));
  }
  return KpModelBuilder().Phrase(outputs).OptSilences({1, 15}).JumpsTo0({10, 20}).Version(6);
}

void RunScoreModels(benchmark::State& state, int models) {
  test_support::KpdTestContext::Options options;
  options.outputs = kOutputs;
  options.rejection = {1, 40, 41};
  options.silence = {0};
  std::vector<std::vector<int32_t>> rows;
  for (int32_t r = 0; r < 16; ++r) rows.push_back(ScoreRow(r));
  test_support::KpdTestContext kpd(options, rows);
  kpd.scorer().WithoutRecording();
  if (kpd.Init() != kEngineSuccess) {
    state.SkipWithError("KpdInit failed");
    return;
  }
  for (int i = 0; i < models; ++i) {
    if (kpd.AddModel(PhraseModel(i)) != kEngineSuccess) {
      state.SkipWithError("KpdAddModel failed");
      return;
    }
    KpdInitDetectionThreshold(kpd.context(), static_cast<uint16_t>(i), 1000.0f);
  }
  const std::vector<int16_t> features(13, 256);
  uint32_t position = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(KpdScoreModels(kpd.context(), features.data(), position++, 0));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["ns_per_model"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * models,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_KpdScoreModels(benchmark::State& state) {
  RunScoreModels(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_KpdScoreModels)->Arg(1)->Arg(10)->Arg(100);

constexpr uint32_t kChainLength = kStatesCount;

// Scores near 0 with ties, as the chain holds them after the subtraction of
// the frame maximum.
std::vector<int32_t> ChainRow(uint32_t seed) {
  std::vector<int32_t> row(kChainLength);
  uint32_t x = seed * 2654435761u + 1;
  for (int32_t& v : row) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<int32_t>(x >> 28) - 8;
  }
  return row;
}

// The AVX2 forms run only where the CPU has them.
bool SkipWithoutAvx2(benchmark::State& state, bool avx2) {
  if (!avx2 || DnnDotProductIsaSupported(DnnDotProductIsa::kAvx2)) return false;
  state.SkipWithError("no AVX2 on this CPU");
  return true;
}

template <int32_t (*Step)(int32_t*, const int32_t*, int32_t, uint32_t, int32_t), bool kAvx2>
void BM_KpdChainStep(benchmark::State& state) {
  if (SkipWithoutAvx2(state, kAvx2)) return;
  std::vector<int32_t> c = ChainRow(1);
  const std::vector<int32_t> e = ChainRow(2);
  for (auto _ : state) {
    // The offset keeps the chain from drifting away: the maximum found.
    const int32_t best = Step(c.data(), e.data(), 0, kChainLength, kKpdChainFloor);
    benchmark::DoNotOptimize(best);
    c[0] = best - 1;
    benchmark::ClobberMemory();
  }
}
BENCHMARK_TEMPLATE(BM_KpdChainStep, KpdChainStepScalar, false);
BENCHMARK_TEMPLATE(BM_KpdChainStep, KpdChainStepSse2, false);
BENCHMARK_TEMPLATE(BM_KpdChainStep, KpdChainStepAvx2, true);

template <void (*Pass)(uint32_t*, const int32_t*, uint32_t, uint32_t), bool kAvx2>
void BM_KpdEntryFollow(benchmark::State& state) {
  if (SkipWithoutAvx2(state, kAvx2)) return;
  const std::vector<int32_t> c = ChainRow(3);
  std::vector<uint32_t> entry(kChainLength, kKpdUnsetFrame);
  uint32_t frame = 0;
  for (auto _ : state) {
    entry[1] = frame++;
    Pass(entry.data(), c.data(), 2, kChainLength - 2);
    benchmark::ClobberMemory();
  }
}
BENCHMARK_TEMPLATE(BM_KpdEntryFollow, KpdEntryFollowScalar, false);
BENCHMARK_TEMPLATE(BM_KpdEntryFollow, KpdEntryFollowSse2, false);
BENCHMARK_TEMPLATE(BM_KpdEntryFollow, KpdEntryFollowAvx2, true);

template <void (*Gather)(int32_t*, const int32_t*, const int16_t*, uint32_t, uint32_t, int16_t,
                         uint16_t),
          bool kAvx2>
void BM_KpdGatherWeighted(benchmark::State& state) {
  if (SkipWithoutAvx2(state, kAvx2)) return;
  const std::vector<int32_t> scores = ScoreRow(5);
  std::vector<int16_t> states(kChainLength);
  for (uint32_t k = 0; k < kChainLength; ++k) {
    states[k] = static_cast<int16_t>((k * 7) % kOutputs);
  }
  std::vector<int32_t> e(kChainLength);
  for (auto _ : state) {
    Gather(e.data(), scores.data(), states.data(), 1, kChainLength - 2, kKpdRejectionWeight,
           kKpdRejectionShift);
    benchmark::ClobberMemory();
  }
}
BENCHMARK_TEMPLATE(BM_KpdGatherWeighted, KpdGatherWeightedScalar, false);
BENCHMARK_TEMPLATE(BM_KpdGatherWeighted, KpdGatherWeightedSse2, false);
BENCHMARK_TEMPLATE(BM_KpdGatherWeighted, KpdGatherWeightedAvx2, true);

// The whole decoder with 10 models under each kernel set the CPU offers
// (the decoder's kernels follow the engine's set).
void BM_KpdScoreModelsPerKernelSet(benchmark::State& state) {
  const auto isa = static_cast<DnnDotProductIsa>(state.range(0));
  if (!DnnUseDotProductIsa(isa)) {
    state.SkipWithError("kernel set not offered by this CPU");
    return;
  }
  RunScoreModels(state, static_cast<int>(state.range(1)));
  DnnUseDotProductIsa(DnnBestDotProductIsa());
}
BENCHMARK(BM_KpdScoreModelsPerKernelSet)
    ->ArgNames({"isa", "models"})
    ->Args({static_cast<int>(DnnDotProductIsa::kScalar), 10})
    ->Args({static_cast<int>(DnnDotProductIsa::kSse2), 10})
    ->Args({static_cast<int>(DnnDotProductIsa::kAvx2), 10});

}  // namespace
