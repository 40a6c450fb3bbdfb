// Full per-frame cost of one channel: VAD, accumulator, classic MFCC, the
// built-in DNN (143-256-256-256-292) and 10 phrase models of 30 states, run
// through the session driver in the facade's order, with audio that keeps
// the channel inside an utterance. One iteration is one 10 ms input frame;
// realtime_channels is how many such channels one core keeps up with.
//
// The BM_Stage benchmarks time each stage alone on the same data, for the
// breakdown: VAD, accumulator feed and read, MFCC, DNN scoring (feature
// ring and forward pass, with its multiply-accumulates per second), and the
// decoder's own work for the 10 models (Viterbi, scores, segmentation, end
// points; acoustic scores copied from a scripted scorer).
//
// Every benchmark runs once per DNN kernel set this CPU offers (the last
// argument, named in the label), so one run gives the ratios between them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/tlv.h"
#include "engine/accumulator.h"
#include "engine/dnn_dot_product.h"
#include "engine/engine_status.h"
#include "engine/frontend/front_end.h"
#include "engine/kpd.h"
#include "engine/session.h"
#include "engine/vad.h"
#include "bench/bench_engine_records.h"
#include "tests/support/audio.h"
#include "tests/support/dnn_model_builder.h"
#include "tests/support/keyphrase_scenario.h"
#include "tests/support/scenario_configuration.h"
#include "tests/support/kp_model_builder.h"
#include "tests/support/kpd_tables.h"
#include "tests/support/tlv_builder.h"

namespace {

using bench_engine::kModels;
using bench_engine::kOutputs;
using bench_engine::Phrase;
constexpr double kFrameNs = 10e6;  // one 160-sample frame at 16 kHz
constexpr size_t kWarmUpFrames = 400;

struct Fixture {
  Fixture() : audio(bench_engine::MakeAudio()), records(bench_engine::MakeRecords(&dnn_file)) {
    // The windows and features the accumulator and front end produce.
    front_end::FrontEndInterface* raw = nullptr;
    const AlgoConfigMfcc config{kFreqRange20To8000Hz, kMelFiltersClassicMfcc};
    front_end::FrontEndCreate(&raw, 0.02f, &config);
    std::unique_ptr<front_end::FrontEndInterface> fe(raw);
    const size_t frames = test_support::FrameCount(audio);
    for (size_t f = 0; f + 3 <= frames; ++f) {
      std::vector<int16_t> window(audio.begin() + static_cast<std::ptrdiff_t>(f * 160),
                                  audio.begin() + static_cast<std::ptrdiff_t>(f * 160 + 400));
      std::vector<int16_t> feature(kSessionFeatureCapacity);
      fe->ProcessFrame(window.data(), feature.data());
      windows.push_back(std::move(window));
      features.push_back(std::move(feature));
    }
  }

  test_support::Audio audio;
  std::vector<uint8_t> dnn_file;  // written before the records
  test_support::EngineModelRecords records;
  std::vector<std::vector<int16_t>> windows;
  std::vector<std::vector<int16_t>> features;
};

const Fixture& GetFixture() {
  static const Fixture fixture;
  return fixture;
}

constexpr DnnDotProductIsa kIsas[] = {DnnDotProductIsa::kScalar, DnnDotProductIsa::kSse2,
                                      DnnDotProductIsa::kAvx2, DnnDotProductIsa::kAvx512};

// The kernel set of a run, forced for its duration; the best set again after.
class KernelSetRun {
 public:
  KernelSetRun(benchmark::State& state, int64_t isa)
      : isa_(static_cast<DnnDotProductIsa>(isa)), ok_(DnnUseDotProductIsa(isa_)) {
    if (!ok_) state.SkipWithError("kernel set not supported on this CPU");
  }
  ~KernelSetRun() { DnnUseDotProductIsa(DnnBestDotProductIsa()); }
  KernelSetRun(const KernelSetRun&) = delete;
  KernelSetRun& operator=(const KernelSetRun&) = delete;
  bool ok() const { return ok_; }
  std::string Label(const char* what = nullptr) const {
    std::string label = DnnDotProductIsaName(isa_);
    if (what != nullptr) label += std::string(" ") + what;
    return label;
  }

 private:
  DnnDotProductIsa isa_;
  bool ok_;
};

// One run per supported kernel set, after the benchmark's own arguments.
void PerKernelSet(benchmark::internal::Benchmark* b, const std::vector<int64_t>& args) {
  for (DnnDotProductIsa isa : kIsas) {
    if (!DnnDotProductIsaSupported(isa)) continue;
    std::vector<int64_t> with_isa = args;
    with_isa.push_back(static_cast<int64_t>(isa));
    b->Args(with_isa);
  }
}

void EveryKernelSet(benchmark::internal::Benchmark* b) { PerKernelSet(b, {}); }

// ---- The whole channel ----------------------------------------------------------------

void BM_EngineChannelFrame(benchmark::State& state) {
  const KernelSetRun set(state, state.range(1));
  if (!set.ok()) return;
  const Fixture& fx = GetFixture();
  test_support::ScenarioChannelConfig config;
  config.kpd.dnn_frame_skipping_mode = static_cast<uint16_t>(state.range(0));
  test_support::ScenarioChannel channel(fx.records, config);
  if (channel.status() != kEngineSuccess) {
    state.SkipWithError("channel set-up failed");
    return;
  }
  const size_t frames = test_support::FrameCount(fx.audio);
  size_t f = 0;
  for (size_t i = 0; i < kWarmUpFrames; ++i, f = (f + 1) % frames) {
    channel.facade().ProcessFrame(test_support::FramePtr(fx.audio, f), false);
  }
  int64_t windows = 0;
  int64_t failures = 0;
  for (auto _ : state) {
    const int32_t status = channel.facade().ProcessFrame(test_support::FramePtr(fx.audio, f), false);
    failures += status < 0 && status != kEngineNotReady;
    windows += channel.facade().session_context()->read_status == kEngineSuccess;
    if (++f == frames) f = 0;
  }
  if (failures != 0) state.SkipWithError("a frame failed");
  state.counters["windows_per_frame"] =
      benchmark::Counter(static_cast<double>(windows), benchmark::Counter::kAvgIterations);
  state.counters["ns_per_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["realtime_channels"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFrameNs * 1e-9, benchmark::Counter::kIsRate);
  state.SetLabel(set.Label(state.range(0) == 0 ? "every frame scored" : "frame skipping mode 2"));
}
BENCHMARK(BM_EngineChannelFrame)->Apply([](benchmark::internal::Benchmark* b) {
  PerKernelSet(b, {kKpdFrameSkippingNone});
  PerKernelSet(b, {kKpdFrameSkippingExtrapolate});
});

// ---- Stages ---------------------------------------------------------------------------

void BM_Stage1_Vad(benchmark::State& state) {
  const KernelSetRun set(state, state.range(0));
  if (!set.ok()) return;
  const Fixture& fx = GetFixture();
  const VadConfig config{280, 3, 150, 15, 75, 190};
  VadContext vad{};
  VadInit(&vad, &config);
  VadReset(&vad);
  const size_t frames = test_support::FrameCount(fx.audio);
  size_t f = 0;
  int64_t speech = 0;
  for (auto _ : state) {
    speech += VadClassify(&vad, test_support::FramePtr(fx.audio, f)) == 0;
    if (++f == frames) f = 0;
  }
  benchmark::DoNotOptimize(speech);
  state.SetLabel(set.Label());
}
BENCHMARK(BM_Stage1_Vad)->Apply(EveryKernelSet);

void BM_Stage2_Accumulator(benchmark::State& state) {
  const KernelSetRun set(state, state.range(0));
  if (!set.ok()) return;
  const Fixture& fx = GetFixture();
  std::vector<int16_t> ring(kAccumulatorRingSamples);
  AccumulatorContext acc{};
  AccumulatorInit(&acc, 3, 70, 32, ring.data(), kAccumulatorRingSamples, 0);
  int16_t window[kAccumulatorWindowSamples];
  const size_t frames = test_support::FrameCount(fx.audio);
  size_t f = 0;
  for (auto _ : state) {
    AccumulatorFeed(&acc, test_support::FramePtr(fx.audio, f), 0);  // speech throughout
    benchmark::DoNotOptimize(AccumulatorReadFrame(&acc, window));
    if (++f == frames) f = 0;
  }
  state.SetLabel(set.Label());
}
BENCHMARK(BM_Stage2_Accumulator)->Apply(EveryKernelSet);

void BM_Stage3_Mfcc(benchmark::State& state) {
  const KernelSetRun set(state, state.range(0));
  if (!set.ok()) return;
  const Fixture& fx = GetFixture();
  front_end::FrontEndInterface* raw = nullptr;
  const AlgoConfigMfcc config{kFreqRange20To8000Hz, kMelFiltersClassicMfcc};
  front_end::FrontEndCreate(&raw, 0.02f, &config);
  std::unique_ptr<front_end::FrontEndInterface> fe(raw);
  int16_t features[kSessionFeatureCapacity] = {};
  size_t w = 0;
  for (auto _ : state) {
    fe->ProcessFrame(fx.windows[w].data(), features);
    benchmark::DoNotOptimize(features);
    if (++w == fx.windows.size()) w = 0;
  }
  state.SetLabel(set.Label());
}
BENCHMARK(BM_Stage3_Mfcc)->Apply(EveryKernelSet);

// The decoder's acoustic half with the built-in DNN: the feature ring and
// one forward pass per frame (every frame scored).
void BM_Stage4_Dnn(benchmark::State& state) {
  const KernelSetRun set(state, state.range(0));
  if (!set.ok()) return;
  const Fixture& fx = GetFixture();
  test_support::KpdTestContext::Options options;
  options.external = false;
  options.dnn_file = fx.dnn_file;
  test_support::KpdTestContext kpd(options);
  if (kpd.Init() != kEngineSuccess) {
    state.SkipWithError("KpdInit failed");
    return;
  }
  KpdDecoderContext* decoder = &kpd.context()->decoder;
  size_t w = 0;
  int32_t frame = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(KpdDecoderLoadFrame(decoder, frame++, fx.features[w].data()));
    benchmark::ClobberMemory();
    if (++w == fx.features.size()) w = 0;
  }
  // Multiply-accumulates of one pass: every weight once, and the corrections.
  double macs = 0;
  for (int16_t i = 0; i < decoder->dnn.layer_count; ++i) {
    const DnnLayer& layer = decoder->dnn.layers[i];
    macs += static_cast<double>(layer.rows) * layer.cols + layer.correction_count;
  }
  state.counters["dnn_MAC/s"] = benchmark::Counter(macs, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(set.Label());
}
BENCHMARK(BM_Stage4_Dnn)->Apply(EveryKernelSet);

// The decoder's own work for the 10 models: acoustic scores copied in from a
// scripted scorer, then Viterbi, scores, detection, segmentation, end points.
void BM_Stage5_Decoder10Models(benchmark::State& state) {
  const KernelSetRun set(state, state.range(0));
  if (!set.ok()) return;
  const Fixture& fx = GetFixture();
  test_support::KpdTestContext::Options options;
  options.outputs = kOutputs;
  std::vector<std::vector<int32_t>> rows;
  uint32_t x = 12345;
  for (int r = 0; r < 16; ++r) {
    std::vector<int32_t> row(kOutputs);
    for (int32_t& v : row) {
      x = x * 1664525u + 1013904223u;
      v = static_cast<int32_t>(x >> 6) - (1 << 25);
    }
    rows.push_back(std::move(row));
  }
  test_support::KpdTestContext kpd(options, rows);
  kpd.scorer().WithoutRecording();
  if (kpd.Init() != kEngineSuccess) {
    state.SkipWithError("KpdInit failed");
    return;
  }
  for (int m = 0; m < kModels; ++m) {
    if (kpd.AddModel(Phrase(m)) != kEngineSuccess) {
      state.SkipWithError("KpdAddModel failed");
      return;
    }
    KpdInitDetectionThreshold(kpd.context(), static_cast<uint16_t>(m), 1e6f);
  }
  size_t w = 0;
  uint32_t position = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(KpdScoreModels(kpd.context(), fx.features[w].data(), position++, 0));
    if (++w == fx.features.size()) w = 0;
  }
  state.SetLabel(set.Label());
}
BENCHMARK(BM_Stage5_Decoder10Models)->Apply(EveryKernelSet);

}  // namespace
