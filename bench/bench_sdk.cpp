// Per-frame cost of the SDK's operations over the engine they drive, on the
// tone scenario's configuration and audio (the phrase, another order, noise
// bursts, over and over):
// - BM_FacadeProcessFrame: the components facade's ProcessFrame, the bare
//   engine session;
// - BM_SdkFeed: IZubFeedAudioFrame on a session set up through the
//   operations (guarded frame, registry lookup, log-level checks on top);
// - BM_SdkFeedAndReads: the feed plus the six reads the multi-channel front
//   makes after every frame (scores, outputs 9, 10, 11, 12 and 13).
// One iteration is one 10 ms frame; compare ns_per_frame.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/bench_scenario_audio.h"
#include "engine/engine_status.h"
#include "sdk/sdk_api.h"
#include "sdk/sdk_errors.h"
#include "tests/support/audio.h"
#include "tests/support/keyphrase_scenario.h"
#include "tests/support/scenario_configuration.h"
#include "tests/support/sdk_api_scenario.h"

namespace {

constexpr size_t kWarmUpFrames = 400;

const test_support::Audio& Audio() { return BenchScenarioAudio(); }

void SetCounters(benchmark::State& state, int64_t failures) {
  if (failures != 0) state.SkipWithError("a frame failed");
  state.counters["ns_per_frame"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FacadeProcessFrame(benchmark::State& state) {
  test_support::ScenarioChannel channel(test_support::KeyphraseScenario::Get().records);
  if (channel.status() != kEngineSuccess) {
    state.SkipWithError("channel set-up failed");
    return;
  }
  const test_support::Audio& audio = Audio();
  const size_t frames = test_support::FrameCount(audio);
  size_t f = 0;
  for (size_t i = 0; i < kWarmUpFrames; ++i, f = (f + 1) % frames) {
    channel.facade().ProcessFrame(test_support::FramePtr(audio, f), false);
  }
  int64_t failures = 0;
  for (auto _ : state) {
    const int32_t status = channel.facade().ProcessFrame(test_support::FramePtr(audio, f), false);
    failures += status < 0 && status != kEngineNotReady;
    if (++f == frames) f = 0;
  }
  SetCounters(state, failures);
}
BENCHMARK(BM_FacadeProcessFrame);

// A session set up through the operations, destroyed with the benchmark.
class ScenarioSession {
 public:
  ScenarioSession() {
    const auto& records = test_support::KeyphraseScenario::Get().records;
    status_ = test_support::SetScenarioAttributes(sdk(), records);
    if (status_ == kSdkSuccess) status_ = test_support::OpenScenarioSession(sdk(), records, &id_);
  }
  ~ScenarioSession() { sdk().IZubDestroySession(id_); }
  ScenarioSession(const ScenarioSession&) = delete;
  ScenarioSession& operator=(const ScenarioSession&) = delete;

  static SdkApiImpl& sdk() { return SdkApiImpl::GetInstance(); }
  int32_t status() const { return status_; }
  uint32_t id() const { return id_; }

 private:
  int32_t status_ = kSdkSuccess;
  uint32_t id_ = 0;
};

template <bool kReads>
void SdkFeed(benchmark::State& state) {
  ScenarioSession session;
  if (session.status() != kSdkSuccess) {
    state.SkipWithError("session set-up failed");
    return;
  }
  SdkApiImpl& sdk = ScenarioSession::sdk();
  const uint32_t id = session.id();
  const test_support::Audio& audio = Audio();
  const size_t frames = test_support::FrameCount(audio);
  test_support::FrontReads reads;
  size_t f = 0;
  for (size_t i = 0; i < kWarmUpFrames; ++i, f = (f + 1) % frames) {
    sdk.IZubFeedAudioFrame(id, test_support::FramePtr(audio, f));
  }
  int64_t failures = 0;
  for (auto _ : state) {
    failures += sdk.IZubFeedAudioFrame(id, test_support::FramePtr(audio, f)) != kSdkSuccess;
    if (kReads) {
      test_support::ReadFrontOutputs(sdk, id, &reads);
      benchmark::DoNotOptimize(reads);
    }
    if (++f == frames) f = 0;
  }
  SetCounters(state, failures);
}

void BM_SdkFeed(benchmark::State& state) { SdkFeed<false>(state); }
BENCHMARK(BM_SdkFeed);

void BM_SdkFeedAndReads(benchmark::State& state) { SdkFeed<true>(state); }
BENCHMARK(BM_SdkFeedAndReads);

}  // namespace
