// Per-frame cost of the voice-activity detector and the audio accumulator.
// One benchmark iteration is one 160-sample frame. The frame energy is also
// timed alone, scalar reference beside the vector form.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/accumulator.h"
#include "engine/vad.h"
#include "tests/support/audio.h"

namespace {

constexpr VadConfig kDefaultVadConfig{280, 3, 150, 15, 75, 190};

// Quiet background with louder bursts, so both decisions and the long-mean
// updates occur.
test_support::Audio BenchAudio() {
  return test_support::Concat({test_support::Noise(200 * 160, 100, 1), test_support::Tone(100 * 160, 500, 12000, 800),
                               test_support::Noise(100 * 160, 300, 2), test_support::Tone(100 * 160, 900, 6000, 800)});
}

void BM_VadClassify(benchmark::State& state) {
  const test_support::Audio audio = BenchAudio();
  const size_t frames = test_support::FrameCount(audio);
  VadContext ctx{};
  if (VadInit(&ctx, &kDefaultVadConfig) != 0) {
    state.SkipWithError("VadInit failed");
    return;
  }
  size_t f = 0;
  int64_t speech = 0;
  for (auto _ : state) {
    speech += VadClassify(&ctx, audio.data() + f * test_support::kFrameSamples) == 0;
    if (++f == frames) f = 0;
  }
  benchmark::DoNotOptimize(speech);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VadClassify);

// The frame energy alone, scalar reference beside the vector form.
template <int32_t (*Energy)(const int16_t*)>
void BM_VadFrameEnergy(benchmark::State& state) {
  const test_support::Audio audio = BenchAudio();
  const size_t frames = test_support::FrameCount(audio);
  size_t f = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Energy(audio.data() + f * test_support::kFrameSamples));
    if (++f == frames) f = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_VadFrameEnergy, VadFrameEnergyScalar);
BENCHMARK_TEMPLATE(BM_VadFrameEnergy, VadFrameEnergySse2);

// Feed plus one window read per frame inside an utterance: the steady state
// of the session driver with speech throughout.
void BM_AccumulatorFeedAndRead(benchmark::State& state) {
  const test_support::Audio audio = test_support::Noise(64 * 160, 8000, 3);
  const size_t frames = test_support::FrameCount(audio);
  std::vector<int16_t> ring(kAccumulatorRingSamples);
  AccumulatorContext ctx{};
  if (AccumulatorInit(&ctx, 3, 70, 32, ring.data(), kAccumulatorRingSamples, 1) != 0) {
    state.SkipWithError("AccumulatorInit failed");
    return;
  }
  int16_t window[kAccumulatorWindowSamples];
  size_t f = 0;
  for (auto _ : state) {
    if (AccumulatorFeed(&ctx, audio.data() + f * test_support::kFrameSamples, 0) == 0) {
      AccumulatorReadFrame(&ctx, window);
      benchmark::DoNotOptimize(window);
    }
    if (++f == frames) f = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AccumulatorFeedAndRead);

// Feed alone, outside an utterance (non-speech throughout).
void BM_AccumulatorFeedSilence(benchmark::State& state) {
  const test_support::Audio audio = test_support::Noise(64 * 160, 100, 4);
  const size_t frames = test_support::FrameCount(audio);
  std::vector<int16_t> ring(kAccumulatorRingSamples);
  AccumulatorContext ctx{};
  if (AccumulatorInit(&ctx, 3, 70, 32, ring.data(), kAccumulatorRingSamples, 1) != 0) {
    state.SkipWithError("AccumulatorInit failed");
    return;
  }
  size_t f = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(AccumulatorFeed(&ctx, audio.data() + f * test_support::kFrameSamples, 1));
    if (++f == frames) f = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AccumulatorFeedSilence);

}  // namespace
