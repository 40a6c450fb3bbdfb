// Forward pass of a 143-256-256-256-50 model (the 11 x 13 MFCC window of the
// decoder) with its weights in cache, for each dot-product kernel set:
// time per scored frame and effective multiply-accumulates per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/dnn_dot_product.h"
#include "engine/dnn_inference.h"
#include "engine/engine_status.h"
#include "tests/support/dnn_model_builder.h"

namespace {

// Layer widths from input to output; each neighbouring pair is one weight matrix. The first must
// stay equal to the 143 written out in Fixture and in the ring below, as the forward pass takes
// its input from there.
const std::vector<uint32_t> kWidths = {143, 256, 256, 256, 50};

// One multiply-accumulate per weight: 143 x 256 + 256 x 256 + 256 x 256 + 256 x 50 = 36608 + 65536
// + 65536 + 12800 = 180480.
double MacsPerFrame() {
  double macs = 0;
  for (size_t i = 1; i < kWidths.size(); ++i) macs += static_cast<double>(kWidths[i - 1]) * kWidths[i];
  return macs;
}

struct Fixture {
  Fixture()
      : file(test_support::WriteDnnModelFile(test_support::MakeRandomDnnModel(kWidths))),
        model(file) {
    DnnAcousticModelAllocBuffers(model.model(), model.pool(), &input);
    scores.resize(model.model()->widest_output);
    window.resize(143);
    // A fixed pattern between -450 and 449: i = 0 gives -450, i = 25 gives 925 % 900 - 450 = -425.
    // The subtraction wraps in size_t, and narrowing to int16_t brings the negative value back.
    for (size_t i = 0; i < window.size(); ++i) window[i] = static_cast<int16_t>((i * 37) % 900 - 450);
  }
  // Declared before model because members are initialised in declaration order and model is
  // constructed from these bytes.
  std::vector<uint8_t> file;
  test_support::InPlaceDnnModel model;
  DnnInputBuffer input{};
  std::vector<int32_t> scores;
  std::vector<int16_t> window;
};

void BM_DnnForwardPass(benchmark::State& state) {
  const auto isa = static_cast<DnnDotProductIsa>(state.range(0));
  // DnnForwardPass takes no kernel set as an argument; it follows the one selected here, which
  // outlives this function. Hence the return to the best set after the loop.
  if (!DnnUseDotProductIsa(isa)) {
    state.SkipWithError("kernel set not supported on this CPU");
    return;
  }
  // Static, so the model is built once, by the first run that gets here, and the other kernel sets
  // score the same weights.
  static Fixture fixture;
  if (fixture.model.status() != kEngineSuccess) {
    state.SkipWithError("model did not load");
    return;
  }
  FeatureRingWindow ring{fixture.window.data(), fixture.window.data(),
                         fixture.window.data() + fixture.window.size(), 143};
  for (auto _ : state) {
    DnnForwardPass(fixture.model.model(), ring, fixture.input.rows[0], fixture.scores.data());
    benchmark::DoNotOptimize(fixture.scores.data());
    benchmark::ClobberMemory();
  }
  // The flag multiplies the value by the iteration count and divides by the elapsed time: at 10 us
  // a pass, 180480 becomes about 18e9 per second.
  state.counters["MAC/s"] =
      benchmark::Counter(MacsPerFrame(), benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(DnnDotProductIsaName(isa));
  DnnUseDotProductIsa(DnnBestDotProductIsa());
}
BENCHMARK(BM_DnnForwardPass)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

// One 256-element int8 dot product, as a row of a hidden layer.
void BM_DnnDotProductI8I16(benchmark::State& state) {
  const auto isa = static_cast<DnnDotProductIsa>(state.range(0));
  if (!DnnDotProductIsaSupported(isa)) {
    state.SkipWithError("kernel set not supported on this CPU");
    return;
  }
  // Takes this set's kernels directly and leaves the selected set alone, so nothing has to be
  // restored afterwards.
  const DnnDotProductKernels& kernels = DnnDotProductKernelsFor(isa);
  std::vector<int16_t> a(256);
  std::vector<int8_t> w(256);
  for (size_t i = 0; i < 256; ++i) {
    a[i] = static_cast<int16_t>(i * 3);
    // The cast wraps, so the weights take both signs: i = 18 gives 126, i = 19 gives 133, stored
    // as -123.
    w[i] = static_cast<int8_t>(i * 7);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(kernels.i8i16(a.data(), w.data(), 256));
  }
  state.counters["MAC/s"] = benchmark::Counter(256, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DnnDotProductI8I16)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

// One hidden layer's products over levels: 256 columns, rows as the second
// argument (64 rows: 16 KB of weights in L1; 256 and 292: the engine's layers).
void BM_DnnMatVecLevels(benchmark::State& state) {
  const auto isa = static_cast<DnnDotProductIsa>(state.range(0));
  if (!DnnDotProductIsaSupported(isa)) {
    state.SkipWithError("kernel set not supported on this CPU");
    return;
  }
  const DnnDotProductKernels& kernels = DnnDotProductKernelsFor(isa);
  const int32_t cols = 256;
  const int32_t rows = static_cast<int32_t>(state.range(1));
  std::vector<uint8_t> levels(static_cast<size_t>(cols));
  std::vector<int8_t> w(static_cast<size_t>(rows) * cols);
  // 5 is odd, so the 256 wrapped products hit each level from 0 to 255 once: i = 51 gives 255, i =
  // 52 gives 260, stored as 4.
  for (size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<uint8_t>(i * 5);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<int8_t>(i * 7);
  std::vector<int32_t> out(static_cast<size_t>(rows));
  for (auto _ : state) {
    kernels.matvec_levels_accumulate(levels.data(), w.data(), cols, rows, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["MAC/s"] =
      benchmark::Counter(static_cast<double>(rows) * cols, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(DnnDotProductIsaName(isa));
}
// Every pairing of the two lists, ten runs: the first value selects the kernel set, the second the
// number of rows.
BENCHMARK(BM_DnnMatVecLevels)->ArgsProduct({{2, 3}, {12, 16, 64, 256, 292}});

// The activations between the layers of the engine's model: 768 levels.
void BM_DnnSigmoidLevels(benchmark::State& state) {
  const auto isa = static_cast<DnnDotProductIsa>(state.range(0));
  if (!DnnDotProductIsaSupported(isa)) {
    state.SkipWithError("kernel set not supported on this CPU");
    return;
  }
  const DnnDotProductKernels& kernels = DnnDotProductKernelsFor(isa);
  std::vector<int32_t> in(768);
  uint32_t x = 99;
  for (int32_t& v : in) {
    x = x * 1664525u + 1013904223u;
    // The shift keeps the sign and bounds the inputs to -2^27 .. 2^27 - 1. The seed 99 first
    // yields x = 1178692198, hence 73668262; being fixed, it gives every kernel set the same
    // inputs.
    v = static_cast<int32_t>(x) >> 4;
  }
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    kernels.sigmoid_levels(in.data(), out.data(), static_cast<int32_t>(in.size()));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(DnnDotProductIsaName(isa));
}
BENCHMARK(BM_DnnSigmoidLevels)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

}  // namespace
