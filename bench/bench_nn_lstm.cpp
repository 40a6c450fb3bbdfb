// One 10 ms frame of a 256-cell LSTM with projection (n 128, p = u = 128) in
// the dense int16 (300), compressed (303) and int8-block (304) forms, per
// kernel set, weights in cache: time per frame and multiply-accumulates per
// second (input, recurrent and projection products).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "nn/kernel_isa.h"
#include "nn/layer.h"
#include "tests/support/lstm_records.h"
#include "tests/support/random_values.h"

namespace {

using namespace test_support;

// Times an LSTM layer on one frame, with its weights held in one of three record forms built from
// random values. Record fills in the data for the requested type from the shared sizes, and
// BM_LstmFrame loads the bytes and calls Forward on the same input over and over. The layer is not
// reset between iterations, so the state it keeps carries on from frame to frame. The kernel set
// is process-wide: it is chosen before the record is loaded and set back to the best one after the
// loop.
constexpr int32_t kN = 128, kU = 128, kC = 256, kP = 128, kF = 10;

LstmSizes Sizes() { return MakeLstmSizes(kN, kU, kC, kP, kF); }

std::vector<uint8_t> Record(int32_t type) {
  if (type == 300) {
    LstmI16Data d;
    d.sizes = Sizes();
    // All four gates share one array here: 4 * 256 * 128 = 131072 weights, and as many for the
    // recurrent matrix.
    d.inputWeights = RandomValues<int16_t>(4 * kC * kN, -300, 300, 1);
    d.recurrentWeights = RandomValues<int16_t>(4 * kC * kP, -300, 300, 2);
    d.gateBias = RandomValues<int32_t>(4 * kC, -100000, 100000, 3);
    for (auto& v : d.peepholes) v = RandomValues<int16_t>(kC, -500, 500, 4);
    d.projectionWeights = RandomValues<int16_t>(kU * kC, -300, 300, 5);
    d.projectionBias = RandomValues<int32_t>(kU, -100000, 100000, 6);
    d.stateMultiplier = 23000;
    d.stateShift = 15;
    return MakeLstmI16Record(d).Bytes();
  }
  if (type == 303) {
    LstmI16CData d;
    d.sizes = Sizes();
    d.inputDense = RandomValues<int8_t>(4 * kC * kN, -127, 127, 1);
    d.recurrentDense = RandomValues<int8_t>(4 * kC * kP, -127, 127, 2);
    d.projectionDense = RandomValues<int8_t>(kU * kC, -127, 127, 5);
    // Indices first, then their values; a negative index jumps to a row. Row 700 is beyond one
    // gate's 256 rows but within the 4 * 256 = 1024 that inputDense holds. With just four entries,
    // this form's time is nearly all dense work.
    d.inputCorrections = {{3, -9, 5, -700}, {1, -2, 3, 4}};
    d.gateBias = RandomValues<int32_t>(4 * kC, -100000, 100000, 3);
    for (auto& v : d.peepholes) v = RandomValues<int16_t>(kC, -500, 500, 4);
    d.projectionBias = RandomValues<int32_t>(kU, -100000, 100000, 6);
    return MakeLstmI16CRecord(d).Bytes();
  }
  LstmI8Data d;
  d.sizes = Sizes();
  // Unlike the other two forms, this one keeps a separate block and bias per gate, so each gate
  // gets its own seeds, such as 12, 22 and 32 for g = 2.
  for (int g = 0; g < 4; ++g) {
    d.inputBlocks[g] = I8BlockData::FromRows(kC, kN, RandomValues<int8_t>(kC * kN, -127, 127, 10 + g), 1, 7);
    d.recurrentBlocks[g] =
        I8BlockData::FromRows(kC, kP, RandomValues<int8_t>(kC * kP, -127, 127, 20 + g), 1, 7);
    d.gateBias[g] = RandomValues<int32_t>(kC, -100000, 100000, 30 + g);
  }
  for (auto& v : d.peepholes) v = RandomValues<int16_t>(kC, -500, 500, 4);
  d.projectionBlock = I8BlockData::FromRows(kU, kC, RandomValues<int8_t>(kU * kC, -127, 127, 5), 1, 7);
  d.projectionBias = RandomValues<int32_t>(kU, -100000, 100000, 6);
  d.weightShift = 10;
  d.stateMultiplier = 23000;
  d.stateShift = 15;
  return MakeLstmI8Record(d).Bytes();
}

void BM_LstmFrame(benchmark::State& state) {
  const int32_t type = static_cast<int32_t>(state.range(0));
  const auto set = static_cast<KernelSet>(state.range(1));
  if (!UseKernelSet(set)) {
    state.SkipWithError("kernel set not supported on this CPU");
    return;
  }
  // Declared before the layer and so destroyed after it, which keeps the bytes valid for any
  // pointer the layer holds into them.
  const std::vector<uint8_t> record = Record(type);
  std::unique_ptr<Layer> layer(NewLayerOfType(type));
  if (!layer || !layer->Load(record.data(), 4, true)) {
    state.SkipWithError("layer did not load");
    return;
  }
  const std::vector<int16_t> x = RandomValues<int16_t>(kN, -2048, 2048, 99);
  for (auto _ : state) {
    void* in[1] = {const_cast<int16_t*>(x.data())};
    // Starts as null and is read after the call: the caller provides no output buffer, Forward has
    // to supply the pointer.
    void* out[1] = {nullptr};
    layer->Forward(in, out, 1);
    benchmark::DoNotOptimize(out[0]);
  }
  // 4 * 256 * (128 + 128) + 128 * 256 = 294912 per frame. Peephole products are left out, so the
  // figure covers the matrix products only.
  const double macs = 4.0 * kC * (kN + kP) + double{kU} * kC;
  state.counters["MAC/s"] = benchmark::Counter(macs * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
  state.SetLabel(KernelSetName(set));
  UseKernelSet(BestKernelSet());
}

BENCHMARK(BM_LstmFrame)
    ->ArgsProduct({{300, 303, 304},
                   {static_cast<int>(KernelSet::kScalar), static_cast<int>(KernelSet::kSse2),
                    static_cast<int>(KernelSet::kAvx2)}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
