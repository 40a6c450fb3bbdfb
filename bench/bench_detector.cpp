// Cost per channel-frame of the detector's Feed for 1, 8 and 64 channels,
// beside what it is built on, all in the configuration the detector sets up
// from the tone scenario's host configuration and on the same audio (that of
// bench_scenario_audio.h, the same on every channel):
// - BM_EngineProcessFrame: one bare engine session per channel, the
//   components facade's ProcessFrame of an SDK session;
// - BM_SdkFeedAndReads: one SDK session per channel, IZubFeedAudioFrame and
//   the six reads the front makes after every frame;
// - BM_DetectorFeed: Feed of a detector with that many channels.
// The SDK calls that configure the first two are recorded from a detector
// setting itself up, so all three run one configuration (attributes, models
// as cut by the SDK, thresholds, log level). Compare per_channel_frame; one
// session's figures move by some 15 % with where the heap places it, so the
// 8- and 64-channel ones are the steadier.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench/bench_scenario_audio.h"
#include "engine/engine_status.h"
#include "include/sorbik.h"
#include "sdk/sdk_api.h"
#include "sdk/sdk_configuration.h"
#include "sdk/sdk_configuration_handler.h"
#include "sdk/sdk_errors.h"
#include "sdk/sdk_session.h"
#include "tests/multichannel/support/fake_host_config.h"
#include "tests/multichannel/support/scripted_sdk.h"
#include "tests/support/audio.h"
#include "tests/support/host_configuration.h"
#include "tests/support/keyphrase_scenario.h"
#include "tests/support/sdk_api_scenario.h"

namespace {

constexpr size_t kWarmUpFrames = 400;
constexpr uint32_t kFrame = 160;


std::vector<int16_t> Interleaved(uint32_t channels) {
  const test_support::Audio& mono = BenchScenarioAudio();
  std::vector<int16_t> out(mono.size() * channels);
  for (size_t i = 0; i < mono.size(); ++i) {
    for (uint32_t c = 0; c < channels; ++c) out[i * channels + c] = mono[i];
  }
  return out;
}

// The host configuration every benchmark runs; the recorded calls point
// into it, so it lives for the process.
const mc_test::FakeHostConfig& HostConfig() {
  static const mc_test::FakeHostConfig config(test_support::ScenarioHostConfiguration());
  return config;
}

// The SDK calls a detector makes to set itself up: the global ones in their
// order, and those of its (first) session.
struct DetectorSetUp {
  bool ok = false;
  std::vector<mc_test::SdkCall> global;
  std::vector<mc_test::SdkCall> session;
};

const DetectorSetUp& RecordedSetUp() {
  static const DetectorSetUp setup = [] {
    DetectorSetUp s;
    std::vector<mc_test::SdkCall> calls;
    {
      mc_test::ScriptedSdk recorder(mc_test::ScriptedSdk::Fallback::kReal);
      ISorbik* raw = nullptr;
      if (SorbikVerification::GetInstance(&HostConfig(), nullptr, 1, raw) != kSorbikSuccess) return s;
      SorbikVerification::ReleaseInstance(raw);
      calls = recorder.calls();
    }
    uint32_t session = 0;
    for (const mc_test::SdkCall& call : calls) {
      switch (call.op) {
        case mc_test::SdkOp::kSetAttribute:
        case mc_test::SdkOp::kSetBinAttribute:
          s.global.push_back(call);
          break;
        case mc_test::SdkOp::kInit:
        case mc_test::SdkOp::kSetModel:
        case mc_test::SdkOp::kSetModelThreshold:
          if (session == 0) session = call.session;
          if (call.session == session) s.session.push_back(call);
          break;
        default:
          break;
      }
    }
    s.ok = !s.global.empty() && !s.session.empty();
    return s;
  }();
  return setup;
}

const char* TextOf(const mc_test::SdkCall& call) {
  return call.text == "(null)" ? nullptr : call.text.c_str();
}

// Replays the recorded global calls; true when the SDK took them all.
bool ApplyGlobalSetUp(SdkApiImpl& sdk) {
  for (const mc_test::SdkCall& call : RecordedSetUp().global) {
    const int32_t status = call.op == mc_test::SdkOp::kSetAttribute
                               ? sdk.IZubSetAttribute(call.key, TextOf(call))
                               : sdk.IZubSetBinAttribute(call.key, call.record);
    if (status != kSdkSuccess) return false;
  }
  return true;
}

// Replays the recorded session calls on a session of the operations.
bool ApplySessionSetUp(SdkApiImpl& sdk, uint32_t id) {
  for (const mc_test::SdkCall& call : RecordedSetUp().session) {
    int32_t status = kSdkSuccess;
    if (call.op == mc_test::SdkOp::kInit) status = sdk.IZubInit(id, call.key);
    if (call.op == mc_test::SdkOp::kSetModel) status = sdk.IZubSetModel(id, call.record);
    if (call.op == mc_test::SdkOp::kSetModelThreshold) {
      status = sdk.IZubSetModelThreshold(id, static_cast<uint16_t>(call.key), call.threshold);
    }
    if (status != kSdkSuccess) return false;
  }
  return true;
}

// The same set-up straight on SdkSession objects, without the operations:
// the configuration through the attribute handler, the session's own steps.
// Throws what they throw.
SdkConfiguration RecordedConfiguration() {
  SdkConfiguration configuration;
  SdkConfigurationHandler handler(&configuration);
  for (const mc_test::SdkCall& call : RecordedSetUp().global) {
    if (call.op == mc_test::SdkOp::kSetAttribute) {
      handler.SetAttribute(call.key, TextOf(call));
    } else {
      handler.SetAttribute(call.key, call.record);
    }
  }
  return configuration;
}

void SetUpSession(SdkSession& session) {
  for (const mc_test::SdkCall& call : RecordedSetUp().session) {
    if (call.op == mc_test::SdkOp::kInit) session.Init(call.key);
    if (call.op == mc_test::SdkOp::kSetModel) session.SetModel(call.record);
    if (call.op == mc_test::SdkOp::kSetModelThreshold) {
      session.SetModelThreshold(static_cast<uint16_t>(call.key), call.threshold);
    }
  }
}

// Runs whole passes over the audio's frames, so that every benchmark
// measures the same mix of speech, silence and noise: first enough of them
// to warm up, then as many as the library asks for. feed_frame(f) hands in
// frame f on every channel and returns the number of failures.
template <typename FeedFrame>
void RunPasses(benchmark::State& state, uint32_t channels, size_t frames, FeedFrame feed_frame) {
  for (size_t done = 0; done < kWarmUpFrames; done += frames) {
    for (size_t f = 0; f < frames; ++f) feed_frame(f);
  }
  int64_t failures = 0;
  while (state.KeepRunningBatch(static_cast<benchmark::IterationCount>(frames))) {
    for (size_t f = 0; f < frames; ++f) failures += feed_frame(f);
  }
  if (failures != 0) state.SkipWithError("a frame failed");
  // One iteration is one 10 ms frame on every channel; the inverted rate
  // prints as seconds per channel-frame (us).
  state.counters["per_channel_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * channels,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same on one session per channel: feed(c, frame) hands a frame to
// channel c's session and tells whether it took it.
template <typename FeedOne>
void RunSessions(benchmark::State& state, uint32_t channels, FeedOne feed) {
  const test_support::Audio& audio = BenchScenarioAudio();
  RunPasses(state, channels, test_support::FrameCount(audio), [&](size_t f) {
    int64_t failures = 0;
    for (uint32_t c = 0; c < channels; ++c) failures += !feed(c, test_support::FramePtr(audio, f));
    return failures;
  });
}

void BM_EngineProcessFrame(benchmark::State& state) {
  const uint32_t channels = static_cast<uint32_t>(state.range(0));
  if (!RecordedSetUp().ok) {
    state.SkipWithError("recording the detector's set-up failed");
    return;
  }
  std::vector<std::unique_ptr<SdkSession>> sessions;
  try {
    const SdkConfiguration configuration = RecordedConfiguration();
    for (uint32_t c = 0; c < channels; ++c) {
      sessions.push_back(std::make_unique<SdkSession>(configuration));
      SetUpSession(*sessions.back());
    }
  } catch (...) {
    state.SkipWithError("session set-up failed");
    return;
  }
  RunSessions(state, channels, [&](uint32_t c, const int16_t* frame) {
    const int32_t status = sessions[c]->components_facade().ProcessFrame(frame, false);
    return status >= 0 || status == kEngineNotReady;
  });
}
BENCHMARK(BM_EngineProcessFrame)->Arg(1)->Arg(8)->Arg(64);

// Sessions of the operations, destroyed with the benchmark.
class SdkSessions {
 public:
  explicit SdkSessions(uint32_t channels) {
    ok_ = RecordedSetUp().ok && ApplyGlobalSetUp(sdk());
    for (uint32_t c = 0; ok_ && c < channels; ++c) {
      uint32_t id = 0;
      ok_ = sdk().IZubInitSession(&id) == kSdkSuccess;
      if (ok_) ids_.push_back(id);
      ok_ = ok_ && ApplySessionSetUp(sdk(), id);
    }
  }
  ~SdkSessions() {
    for (const uint32_t id : ids_) sdk().IZubDestroySession(id);
  }
  SdkSessions(const SdkSessions&) = delete;
  SdkSessions& operator=(const SdkSessions&) = delete;

  static SdkApiImpl& sdk() { return SdkApiImpl::GetInstance(); }
  bool ok() const { return ok_; }
  uint32_t id(uint32_t channel) const { return ids_[channel]; }

 private:
  bool ok_ = false;
  std::vector<uint32_t> ids_;
};

void BM_SdkFeedAndReads(benchmark::State& state) {
  const uint32_t channels = static_cast<uint32_t>(state.range(0));
  SdkSessions sessions(channels);
  if (!sessions.ok()) {
    state.SkipWithError("session set-up failed");
    return;
  }
  SdkApiImpl& sdk = SdkSessions::sdk();
  test_support::FrontReads reads;
  RunSessions(state, channels, [&](uint32_t c, const int16_t* frame) {
    const bool fed = sdk.IZubFeedAudioFrame(sessions.id(c), frame) == kSdkSuccess;
    test_support::ReadFrontOutputs(sdk, sessions.id(c), &reads);
    benchmark::DoNotOptimize(reads);
    return fed;
  });
}
BENCHMARK(BM_SdkFeedAndReads)->Arg(1)->Arg(8)->Arg(64);

void BM_DetectorFeed(benchmark::State& state) {
  const uint32_t channels = static_cast<uint32_t>(state.range(0));
  ISorbik* raw = nullptr;
  if (SorbikVerification::GetInstance(&HostConfig(), nullptr, static_cast<unsigned char>(channels),
                                      raw) != kSorbikSuccess) {
    state.SkipWithError("detector set-up failed");
    return;
  }
  const std::unique_ptr<ISorbik, void (*)(ISorbik*)> detector(raw, SorbikVerification::ReleaseInstance);
  const std::vector<int16_t> audio = Interleaved(channels);
  const size_t frame = static_cast<size_t>(kFrame) * channels;
  RunPasses(state, channels, audio.size() / frame, [&](size_t f) -> int64_t {
    return detector->Feed({audio.data() + f * frame, static_cast<uint32_t>(frame)}) != kSorbikSuccess;
  });
}
BENCHMARK(BM_DetectorFeed)->Arg(1)->Arg(8)->Arg(64);

}  // namespace
