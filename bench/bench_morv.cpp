// The Morv acoustic model through the TDNN scoring provider, per 10 ms frame:
//   - a realistic TDNN: 65 inputs -> four int8 affine layers of 256 with
//     ReLU, a 3-frame time concatenation before each of the last two, then
//     an int8 affine layer of 292 scores; S = 3;
//   - an LSTM: 65 -> int8 affine 256 -> int8 LSTM of 256 cells with a
//     projection of 128 -> int8 affine 292; S = 3 as well.
// For each: the average frame, a scored frame, and a scored frame that also
// resets the layers periodically and replays 4 history rows.
// BM_ResetAtTheBudget: one Reset of networks whose history takes all of the
// work budget creation allows, on the scalar kernels.
// BM_Channel runs the whole channel (VAD, accumulator, MFCC, decoder with 10
// phrase models of 30 states) with the built-in DNN (143-256-256-256-292) and
// with the TDNN on the external-scorer path (modes 0 and 3), in one run.
// Memory counters: the model's heap bytes (allocated once at creation) and
// the session pool bytes used with the TDNN beside 100 phrase models of 512
// states.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "common/tlv.h"
#include "engine/engine_status.h"
#include "nn/kernel_isa.h"
#include "nn/morv_acoustic_model.h"
#include "nn/tdnn_scoring_provider.h"
#include "tests/support/affine_records.h"
#include "tests/support/audio.h"
#include "tests/support/dnn_model_builder.h"
#include "tests/support/elementwise_records.h"
#include "tests/support/keyphrase_scenario.h"
#include "tests/support/kp_model_builder.h"
#include "tests/support/kpd_tables.h"
#include "tests/support/lstm_records.h"
#include "tests/support/morv_file_builder.h"
#include "tests/support/morv_networks.h"
#include "tests/support/morv_scenario.h"
#include "tests/support/recurrent_records.h"
#include "tests/support/scenario_configuration.h"
#include "tests/support/tlv_builder.h"

namespace {

using namespace test_support;

constexpr int32_t kInputs = 65;
constexpr int32_t kWidth = 256;
constexpr int32_t kScores = 292;
constexpr int32_t kS = 3;
constexpr int kModels = 10;
constexpr int16_t kPhraseStates = 29;
constexpr double kFrameNs = 10e6;

std::vector<int8_t> RandomI8(size_t n, std::mt19937& rng) {
  std::uniform_int_distribution<int> d(-20, 20);
  std::vector<int8_t> v(n);
  for (int8_t& x : v) x = static_cast<int8_t>(d(rng));
  return v;
}

std::vector<int32_t> RandomI32(size_t n, std::mt19937& rng) {
  std::uniform_int_distribution<int> d(-4000, 4000);
  std::vector<int32_t> v(n);
  for (int32_t& x : v) x = d(rng);
  return v;
}

LayerRecordBuilder I8Affine(int32_t out, int32_t in, std::mt19937& rng) {
  const std::vector<int8_t> weights = RandomI8(size_t(out) * size_t(in), rng);
  const std::vector<int32_t> bias = RandomI32(size_t(out), rng);
  return MakeAffineI8Record(out, in, I8BlockData::FromRows(out, in, weights, 1, 0), bias, 6, 8);
}

LayerRecordBuilder Relu(int32_t n) { return MakeActivationI16Record(n, 2, 8, 8); }

LayerRecordList TdnnLayers() {
  std::mt19937 rng(3);
  LayerRecordList l;
  l.Add(I8Affine(kWidth, kInputs, rng)).Add(Relu(kWidth));
  l.Add(I8Affine(kWidth, kWidth, rng)).Add(Relu(kWidth));
  l.Add(MakeTimeConcatRecord(kWidth, {0, 1, 2}))
      .Add(I8Affine(kWidth, 3 * kWidth, rng))
      .Add(Relu(kWidth));
  l.Add(MakeTimeConcatRecord(kWidth, {0, 1, 2}))
      .Add(I8Affine(kWidth, 3 * kWidth, rng))
      .Add(Relu(kWidth));
  l.Add(I8Affine(kScores, kWidth, rng));
  return l;
}

LayerRecordList LstmLayers() {
  std::mt19937 rng(4);
  constexpr int32_t c = 256, p = 128;
  LstmI8Data d;
  d.sizes.n = kWidth, d.sizes.u = p, d.sizes.c = c, d.sizes.p = p;
  d.sizes.inputFractionBits = 8, d.sizes.outputFractionBits = 8;
  for (int g = 0; g < 4; ++g) {
    d.inputBlocks[g] = I8BlockData::FromRows(c, kWidth, RandomI8(size_t(c) * kWidth, rng), 3000, 7);
    d.recurrentBlocks[g] = I8BlockData::FromRows(c, p, RandomI8(size_t(c) * p, rng), 3000, 7);
    d.gateBias[g] = RandomI32(c, rng);
  }
  for (auto& v : d.peepholes) v = std::vector<int16_t>(c, 100);
  d.projectionBlock = I8BlockData::FromRows(p, c, RandomI8(size_t(p) * c, rng), 3000, 7);
  d.projectionBias = RandomI32(p, rng);
  d.weightShift = 10;
  d.stateMultiplier = 20000;
  d.stateShift = 15;
  d.cellClip = 3.0f;
  LayerRecordList l;
  l.Add(I8Affine(kWidth, kInputs, rng)).Add(MakeShiftI16Record(kWidth, 4).FractionBits(8, 8));
  l.Add(MakeLstmI8Record(d)).Add(I8Affine(kScores, p, rng));
  return l;
}

std::vector<uint8_t> File(const LayerRecordList& layers, int32_t history, int32_t period) {
  return MorvFileBuilder(kInputs, kScores)
      .Parameters(history, period, kS)
      .InputBlock(256.0f)
      .Network(layers)
      .Bytes();
}

LayerRecordList Layers(int64_t kind) { return kind == 0 ? TdnnLayers() : LstmLayers(); }
const char* Name(int64_t kind) { return kind == 0 ? "TDNN" : "LSTM"; }

// A provider prepared and initialised over a file, as the decoder drives it.
struct Scorer {
  explicit Scorer(const std::vector<uint8_t>& file) : file_(file) {
    p = KpdTdnnScoringProviderCreate();
    ok = KpdTdnnScoringProvider::PrepareScoringDescriptor(
             p, file_.data(), static_cast<uint32_t>(file_.size()), 13, 8) &&
         p->scoring_provider.init(p->scoring_provider.context, file_.data(),
                                  static_cast<uint32_t>(file_.size()), &p->record.descriptor) == 0;
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> d(-2000, 2000);
    for (auto& row : rows) {
      row.resize(kInputs);
      for (int16_t& x : row) x = static_cast<int16_t>(d(rng));
    }
  }
  ~Scorer() { TdnnScoringProvider::TdnnRelease(p); }
  int Score() {
    const int r = p->scoring_provider.score(p->scoring_provider.context,
                                            rows[next++ % rows.size()].data(), scores);
    return r;
  }
  MorvHandle* handle() const { return *static_cast<MorvHandle**>(p->scoring_provider.context); }

  std::vector<uint8_t> file_;
  KpdTdnnScoringProvider* p = nullptr;
  bool ok = false;
  std::vector<std::vector<int16_t>> rows = std::vector<std::vector<int16_t>>(64);
  size_t next = 0;
  alignas(64) int32_t scores[kScores + 8] = {};
};

void BM_ProviderAverageFrame(benchmark::State& state) {
  Scorer s(File(Layers(state.range(0)), 10, 100));
  if (!s.ok) return state.SkipWithError("provider set-up failed");
  for (auto _ : state) {
    if (s.Score() != 0) return state.SkipWithError("score failed");
    benchmark::DoNotOptimize(s.scores);
  }
  state.SetLabel(Name(state.range(0)));
  state.counters["us_per_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProviderAverageFrame)->Arg(0)->Arg(1);

// Times only the frames `timed` picks (manual time).
template <typename Pick>
void TimeSomeFrames(benchmark::State& state, Scorer& s, Pick timed) {
  for (auto _ : state) {
    while (!timed(s.handle()->frame, s.handle()->network->lastResetFrame())) s.Score();
    const auto start = std::chrono::steady_clock::now();
    const int r = s.Score();
    const auto end = std::chrono::steady_clock::now();
    if (r != 0) return state.SkipWithError("score failed");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

void BM_ProviderScoredFrame(benchmark::State& state) {
  Scorer s(File(Layers(state.range(0)), 10, -1));
  if (!s.ok) return state.SkipWithError("provider set-up failed");
  TimeSomeFrames(state, s, [](int64_t frame, int64_t) { return frame % kS == 0; });
  state.SetLabel(Name(state.range(0)));
}
BENCHMARK(BM_ProviderScoredFrame)->Arg(0)->Arg(1)->UseManualTime();

void BM_ProviderPeriodicResetFrame(benchmark::State& state) {
  // History 10 (4 rows replayed) and a period of 104: the frame 105 after
  // the last reset resets the layers, and as resets start at frame 0 it is
  // always a scored one.
  Scorer s(File(Layers(state.range(0)), 10, 104));
  if (!s.ok) return state.SkipWithError("provider set-up failed");
  TimeSomeFrames(state, s,
                 [](int64_t frame, int64_t last) { return frame - last > 104 && frame % kS == 0; });
  state.SetLabel(Name(state.range(0)));
}
BENCHMARK(BM_ProviderPeriodicResetFrame)->Arg(0)->Arg(1)->UseManualTime();

// ---- A reset at the work budget -----------------------------------------------------------

// Networks for a reset that costs as much as creation lets one cost: the
// two fuzz findings' networks (a walk of created corrections, an int8 LSTM),
// the TDNN and LSTM above, sixteen convolutions at their own limit, a wide
// max pooling, a chain of int16 renorms and one of int16 rescales and
// sigmoid lookups. Their inputs per frame.
struct BudgetNetwork {
  const char* name;
  LayerRecordList layers;
  int32_t inputs;
};

BudgetNetwork BudgetNetworkOf(int64_t kind) {
  switch (kind) {
    case 0:
      return {"recurrent corrections", MorvSlowResetNetwork("slow-reset-recurrent-i16c").layers,
              kMorvNetworkInputs};
    case 1:
      return {"int8 LSTM 882", MorvSlowResetNetwork("slow-reset-lstm-i8").layers,
              kMorvNetworkInputs};
    case 2:
      return {"TDNN", TdnnLayers(), kInputs};
    case 3:
      return {"LSTM", LstmLayers(), kInputs};
    case 4: {
      LayerRecordList l;
      for (int k = 0; k < 16; ++k) {
        l.Add(MakeAffineCreatedRecord(201, 513 * 60, 1024, {1, 512, 1024}))
            .Add(MakeShiftI16Record(513 * 60, 8));
      }
      return {"convolutions", l, 1024};
    }
    case 5: {
      LayerRecordList l;
      l.Add(MakeRescaleI16Record(std::vector<int16_t>(4096, 300)).FractionBits(8, 12))
          .Add(MakeMaxPoolingI32Record(2048, 4096, 1, 2049, 1))
          .Add(MakeShiftI16Record(2048, 4));
      return {"max pooling", l, 4096};
    }
    case 6: {
      LayerRecordList l;
      for (int k = 0; k < 32; ++k) l.Add(MakeReNormI16Record(1024, 0.5f, 8, 8));
      return {"renorms", l, 1024};
    }
    default: {
      LayerRecordList l;
      for (int k = 0; k < 32; ++k) {
        l.Add(MakeRescaleI16Record(std::vector<int16_t>(512, 300)).FractionBits(8, 12))
            .Add(MakeActivationI16Record(512, 0, 12, 8));
      }
      return {"sigmoid lookups", l, 512};
    }
  }
}

// Reset of a model with as many history rows (S 1) as the budget allows, on
// the scalar kernels (manual time: only the Reset, not the frame before it
// that makes the next Reset prime again).
void BM_ResetAtTheBudget(benchmark::State& state) {
  const BudgetNetwork net = BudgetNetworkOf(state.range(0));
  int64_t work = 0;
  {
    LoadedStack stack(net.layers);
    if (!stack) return state.SkipWithError("the network does not load");
    work = stack->WorkPerFrame();
  }
  const int64_t rows = std::max<int64_t>(1, std::min<int64_t>(65535, kMorvMaxResetWork / work));
  // One row at least: without history a Reset would not run the stack.
  const std::vector<uint8_t> file = MorvFileBuilder(net.inputs, 1)
                                        .Parameters(static_cast<int32_t>(rows), -1, 1)
                                        .InputBlock(256.0f)
                                        .Network(net.layers)
                                        .Bytes();
  std::unique_ptr<MorvAcousticModel> model(
      MorvAcousticModelCreate(file.data(), static_cast<uint32_t>(file.size())));
  if (!model) return state.SkipWithError("refused at creation");
  const KernelSet previous = ActiveKernelSet();
  UseKernelSet(KernelSet::kScalar);
  const std::vector<int16_t> row(size_t(net.inputs), 100);
  const int16_t* rowPointers[1] = {row.data()};
  for (auto _ : state) {
    model->ProcessFrames(model->windowBase(), rowPointers, 1);
    const auto start = std::chrono::steady_clock::now();
    model->Reset();
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  UseKernelSet(previous);
  state.SetLabel(net.name);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["work_per_reset"] = static_cast<double>(rows * work);
  state.counters["ns_per_op"] =
      benchmark::Counter(static_cast<double>(state.iterations() * rows * work) * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ResetAtTheBudget)
    ->DenseRange(0, 7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// ---- The whole channel ----------------------------------------------------------------

Audio MakeAudio() {
  constexpr double kPi = 3.14159265358979323846;
  Audio audio = Noise(20 * 100 * kFrameSamples, 200, 11);
  for (size_t burst = 0; burst < 20; ++burst) {
    const size_t start = (burst * 100 + 10) * kFrameSamples;
    const size_t length = 80 * kFrameSamples;
    for (size_t n = 0; n < length; ++n) {
      const double t = static_cast<double>(n) / kSampleRate;
      const double f = 300.0 + 1800.0 * std::fabs(std::sin(kPi * t * (1.0 + burst % 3)));
      const double v = audio[start + n] + 7000.0 * std::sin(2 * kPi * f * t);
      audio[start + n] =
          static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
    }
  }
  return audio;
}

EngineModelRecords ChannelRecords(bool tdnn) {
  EngineModelRecords r;
  if (tdnn) {
    r.acoustic_model =
        TlvRecord::Leaf(kTlvTypeTdnnModel, 0, File(TdnnLayers(), 0, -1)).RecordBytes();
  } else {
    r.acoustic_model =
        TlvRecord::Leaf(kTlvTypeDnnModel, 1,
                        WriteDnnModelFile(MakeRandomDnnModel({143, 256, 256, 256, kScores})))
            .RecordBytes();
  }
  r.silence_states = KpdStateListRecord(kTlvTypeSilenceStates, {0});
  r.rejection_states = KpdStateListRecord(kTlvTypeRejectionStates, {1});
  for (int m = 0; m < kModels; ++m) {
    std::vector<int16_t> outputs;
    for (int16_t k = 0; k < kPhraseStates; ++k) {
      outputs.push_back(static_cast<int16_t>(2 + m * kPhraseStates + k));
    }
    r.phrases.push_back(KpModelBuilder()
                            .Phrase(outputs)
                            .OptSilences({1, 15})
                            .JumpsTo0({10, 20})
                            .Version(6)
                            .RecordBytes());
    r.thresholds.push_back(1e6f);
  }
  return r;
}

// Arg 0: 0 the DNN, 1 the TDNN; arg 1: frame-skipping mode.
void BM_Channel(benchmark::State& state) {
  static const Audio audio = MakeAudio();
  const bool tdnn = state.range(0) == 1;
  ScenarioChannelConfig config;
  config.kpd.dnn_frame_skipping_mode = static_cast<uint16_t>(state.range(1));
  ScenarioChannel channel(ChannelRecords(tdnn), config);
  if (channel.status() != kEngineSuccess) return state.SkipWithError("channel set-up failed");
  const size_t frames = FrameCount(audio);
  size_t f = 0;
  for (int i = 0; i < 400; ++i, f = (f + 1) % frames) channel.facade().ProcessFrame(FramePtr(audio, f), false);
  int64_t failures = 0;
  for (auto _ : state) {
    const int32_t status = channel.facade().ProcessFrame(FramePtr(audio, f), false);
    failures += status < 0 && status != kEngineNotReady;
    if (++f == frames) f = 0;
  }
  if (failures != 0) state.SkipWithError("a frame failed");
  state.SetLabel(std::string(tdnn ? "TDNN" : "DNN") + " mode " + std::to_string(state.range(1)));
  state.counters["us_per_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["realtime_channels"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFrameNs * 1e-9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Channel)->Args({0, 0})->Args({1, 0})->Args({1, 3});

// ---- Memory ---------------------------------------------------------------------------

void BM_Memory(benchmark::State& state) {
  const std::vector<uint8_t> file = File(Layers(state.range(0)), 10, 100);
  size_t model_bytes = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    MorvAcousticModel* model =
        MorvAcousticModelCreate(file.data(), static_cast<uint32_t>(file.size()));
    model_bytes = mallinfo2().uordblks - before;
    delete model;
  }
  // The decoder's side in the session pool, beside 100 models of 512 states.
  EngineModelRecords records = ChannelRecords(true);
  records.acoustic_model = TlvRecord::Leaf(kTlvTypeTdnnModel, 0, file).RecordBytes();
  records.phrases = LargestPhraseModels(100);
  records.thresholds.clear();
  ScenarioChannel channel(records);
  if (channel.status() != kEngineSuccess) return state.SkipWithError("100 models do not fit");
  const MemoryPool* pool = channel.facade().kpd_context()->memory_pool;
  state.SetLabel(Name(state.range(0)));
  state.counters["model_bytes"] = static_cast<double>(model_bytes);
  state.counters["file_bytes"] = static_cast<double>(file.size());
  state.counters["pool_bytes_used"] = static_cast<double>(pool->cursor - pool->base);
  state.counters["pool_bytes_free"] = static_cast<double>(pool->size - (pool->cursor - pool->base));
}
BENCHMARK(BM_Memory)->Arg(0)->Arg(1)->Iterations(3);

}  // namespace
