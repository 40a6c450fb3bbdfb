// One frame through a small stack of fixed-point element-wise layers (256
// values wide: bias, batch norm, norm rescaling, scale, int32 bias, sigmoid,
// scale, narrowing shift), for each kernel set the machine runs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "nn/kernel_isa.h"
#include "nn/layer.h"
#include "tests/support/elementwise_records.h"
#include "tests/support/layer_record_builder.h"
#include "tests/support/random_values.h"

namespace {

// Loads eight element-wise layers as one stack and times whole frames through it, each layer
// working on the result of the one before. StackRecords makes the records from a fixed seed, and
// the benchmark runs the same full-range int16 features through them in every iteration. The
// kernel set is process-wide and is switched before the stack is loaded.
constexpr size_t kWidth = 256;

using test_support::RandomValues;

test_support::LayerRecordList StackRecords() {
  std::mt19937 rng(256);
  test_support::LayerRecordList list;
  // The order of the Add calls is the order in which a frame passes the layers, so a layer can
  // move only where its neighbours' value types still fit.
  list.Add(test_support::MakeAddShiftI16Record(RandomValues<int16_t>(kWidth, -3000, 3000, rng)))
      .Add(test_support::MakeBatchNormI16Record(RandomValues<int32_t>(kWidth, -20000, 20000, rng),
                                                RandomValues<int16_t>(kWidth, -300, 300, rng), 6))
      .Add(test_support::MakeReNormI16Record(kWidth, 0.75f, 8, 10))
      .Add(test_support::MakeRescaleI16Record(RandomValues<int16_t>(kWidth, -4000, 4000, rng)))
      .Add(test_support::MakeAddShiftI32Record(
          RandomValues<int32_t>(kWidth, -(1 << 20), 1 << 20, rng)))
      .Add(test_support::MakeActivationI16Record(kWidth, 0, 20, 12))
      .Add(test_support::MakeRescaleI16Record(RandomValues<int16_t>(kWidth, -2000, 2000, rng)))
      .Add(test_support::MakeShiftI16Record(kWidth, 9));
  return list;
}

void BM_ElementwiseStackFrame(benchmark::State& state) {
  const KernelSet set = static_cast<KernelSet>(state.range(0));
  // Asked before anything is switched, so a skipped run leaves the active set as it was.
  if (!KernelSetSupported(set)) {
    state.SkipWithError("kernel set not supported here");
    return;
  }
  // Kept so that the end of the run can bring back the set that was active before, which need not
  // be the best one.
  const KernelSet previous = ActiveKernelSet();
  UseKernelSet(set);
  const test_support::LayerRecordList list = StackRecords();
  test_support::LoadedStack stack(list);
  if (!stack) {
    state.SkipWithError("stack refused");
    return;
  }
  std::mt19937 rng(1);
  const std::vector<int16_t> features = RandomValues<int16_t>(kWidth, -32768, 32767, rng);
  const int16_t* frames[1] = {features.data()};
  void* outputs[1] = {nullptr};
  for (auto _ : state) {
    LayerStack::Forward(stack.get(), frames, outputs, 1, static_cast<int32_t>(kWidth));
    benchmark::DoNotOptimize(outputs[0]);
    benchmark::ClobberMemory();
  }
  state.SetLabel(KernelSetName(set));
  // The 8 is the number of records in StackRecords and has to change with it: 256 * 8 = 2048
  // values per frame, which the flag scales by the iteration count.
  state.counters["values/s"] =
      benchmark::Counter(static_cast<double>(kWidth * 8), benchmark::Counter::kIsIterationInvariantRate);
  UseKernelSet(previous);
}
BENCHMARK(BM_ElementwiseStackFrame)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
