// A TDNN-sized stack per 10 ms frame: TimeConcat of 5 x 40 features, four
// 512-wide int16 affine layers each with a shift layer, and a 1000-output
// affine layer, per kernel set; and the frames after the first allocating
// nothing (a counting allocator over 10,000 frames).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "nn/kernel_isa.h"
#include "nn/layer.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/recurrent_records.h"

namespace {

constexpr int32_t kFeatures = 40;

std::vector<std::vector<int16_t>> FeatureFrames(size_t count) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> value(-2048, 2047);
  std::vector<std::vector<int16_t>> frames(count, std::vector<int16_t>(kFeatures));
  for (auto& f : frames)
    for (auto& v : f) v = static_cast<int16_t>(value(rng));
  return frames;
}

// The stack of the benchmarks with its first frame run (which makes nothing
// either: Create made every row); null, and the run skipped, when it does
// not load.
std::unique_ptr<test_support::LoadedStack> LoadStack(benchmark::State& state,
                                                     const std::vector<int16_t>& firstFrame) {
  auto stack = std::make_unique<test_support::LoadedStack>(test_support::MakeTdnnStackRecords());
  if (!*stack) {
    state.SkipWithError("the stack did not load");
    return nullptr;
  }
  const int16_t* frame[1] = {firstFrame.data()};
  void* outputs[1] = {};
  LayerStack::Forward(stack->get(), frame, outputs, 1, kFeatures);
  return stack;
}

void BM_TdnnStackFrame(benchmark::State& state) {
  const auto set = static_cast<KernelSet>(state.range(0));
  state.SetLabel(KernelSetName(set));
  if (!UseKernelSet(set)) {
    state.SkipWithError("kernel set not supported by this CPU");
    return;
  }
  const auto frames = FeatureFrames(64);
  const auto stack = LoadStack(state, frames[0]);
  if (!stack) return;
  void* outputs[1] = {};
  size_t next = 0;
  for (auto _ : state) {
    const int16_t* frame[1] = {frames[next].data()};
    LayerStack::Forward(stack->get(), frame, outputs, 1, kFeatures);
    benchmark::DoNotOptimize(outputs[0]);
    benchmark::ClobberMemory();
    next = (next + 1) % frames.size();
  }
  state.counters["MAC/s"] = benchmark::Counter(
      double(test_support::kTdnnStackMacsPerFrame) * double(state.iterations()),
      benchmark::Counter::kIsRate);
  UseKernelSet(BestKernelSet());
}

// 10,000 frames after the first under a counting allocator; an error when
// any of them allocates.
void BM_TdnnStackAllocations(benchmark::State& state) {
  const auto frames = FeatureFrames(64);
  const auto stack = LoadStack(state, frames[0]);
  if (!stack) return;
  void* outputs[1] = {};
  size_t allocations = 0;
  for (auto _ : state) {
    test_support::AllocationCounter counter;
    for (int f = 0; f < 10000; ++f) {
      const int16_t* frame[1] = {frames[size_t(f) % frames.size()].data()};
      LayerStack::Forward(stack->get(), frame, outputs, 1, kFeatures);
    }
    allocations += counter.count();
  }
  state.counters["allocations"] = double(allocations);
  if (allocations != 0) state.SkipWithError("frames after the first allocated");
}

BENCHMARK(BM_TdnnStackFrame)
    ->Arg(static_cast<int>(KernelSet::kScalar))
    ->Arg(static_cast<int>(KernelSet::kSse2))
    ->Arg(static_cast<int>(KernelSet::kAvx2))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TdnnStackAllocations)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
