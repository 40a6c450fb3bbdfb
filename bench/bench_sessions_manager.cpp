// Per-frame cost of the multi-channel front's sessions manager on the real
// SDK, with bench_engine's network and 10 phrase models on every channel,
// for 1, 8 and 64 channels. One iteration is one 10 ms frame of every
// channel; the counters are microseconds per channel-frame:
// - BM_SdkFeedAndSixReads: the bare SDK, each channel's feed and the six
//   reads the front makes (the baseline);
// - BM_ManagerFeedMultiChannel: the front's whole frame;
// - BM_ManagerSplit: the same work timed in two parts, the SDK feeds
//   (feed_us) and the metrics pass (metrics_us: six reads per channel, the
//   prefills, the bias and the energy ring).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "bench/bench_engine_records.h"
#include "multichannel/sdk_seam.h"
#include "multichannel/sessions_manager.h"
#include "sdk/sdk_api.h"
#include "tests/multichannel/support/fake_host_config.h"
#include "tests/support/host_configuration.h"
#include "tests/support/sdk_api_scenario.h"

namespace {

constexpr size_t kWarmUpFrames = 400;
constexpr uint32_t kFull = 3;

struct Workload {
  Workload() : audio(bench_engine::MakeAudio()) {
    const test_support::HostConfiguration host = test_support::BuildHostConfiguration(
        bench_engine::MakeRecords(), test_support::ScenarioAlgoConfig());
    config = mc_test::FakeHostConfig(host);
    config.log_level = 1;
    config.vad_enabled = true;
  }
  test_support::Audio audio;
  mc_test::FakeHostConfig config;
};

const Workload& GetWorkload() {
  static const Workload workload;
  return workload;
}

// A manager with its sessions, and each channel's frames, channel c
// starting c seconds into the audio so the channels differ.
class Front {
 public:
  explicit Front(uint32_t channels)
      : manager_(nullptr, channels), frames_(channels, std::vector<short>(160)) {
    status_ = manager_.UpdateConfiguration(&GetWorkload().config, kFull);
  }

  bool ok() const { return status_ == kSorbikSuccess; }
  ZubSessionsManager& manager() { return manager_; }
  std::vector<std::vector<short>>& frames() { return frames_; }

  // Loads the next frame of every channel.
  void Next() {
    const test_support::Audio& audio = GetWorkload().audio;
    const size_t count = test_support::FrameCount(audio);
    for (size_t c = 0; c < frames_.size(); ++c) {
      const int16_t* samples = test_support::FramePtr(audio, (frame_ + 100 * c) % count);
      frames_[c].assign(samples, samples + 160);
    }
    ++frame_;
  }

 private:
  ZubSessionsManager manager_;
  std::vector<std::vector<short>> frames_;
  ESorbikStatusCode status_ = kSorbikSuccess;
  size_t frame_ = 0;
};

void PerChannelFrame(benchmark::State& state, const char* name, double seconds) {
  const double channel_frames = static_cast<double>(state.iterations()) * state.range(0);
  state.counters[name] = benchmark::Counter(seconds * 1e6 / channel_frames);
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_SdkFeedAndSixReads(benchmark::State& state) {
  Front front(static_cast<uint32_t>(state.range(0)));
  if (!front.ok()) return state.SkipWithError("set-up failed");
  SdkApiImpl& sdk = SdkApiImpl::GetInstance();
  const std::vector<uint32_t> ids = front.manager().GetSessionIds();
  test_support::FrontReads reads;
  int64_t failures = 0;
  const auto frame = [&] {
    front.Next();
    for (size_t c = 0; c < ids.size(); ++c) {
      failures += sdk.IZubFeedAudioFrame(ids[c], front.frames()[c].data()) != 0;
      test_support::ReadFrontOutputs(sdk, ids[c], &reads);
      benchmark::DoNotOptimize(reads);
    }
  };
  for (size_t i = 0; i < kWarmUpFrames; ++i) frame();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) frame();
  PerChannelFrame(state, "us_per_channel_frame", Seconds(std::chrono::steady_clock::now() - start));
  if (failures != 0) state.SkipWithError("a frame failed");
}
BENCHMARK(BM_SdkFeedAndSixReads)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_ManagerFeedMultiChannel(benchmark::State& state) {
  Front front(static_cast<uint32_t>(state.range(0)));
  if (!front.ok()) return state.SkipWithError("set-up failed");
  int64_t failures = 0;
  for (size_t i = 0; i < kWarmUpFrames; ++i) {
    front.Next();
    failures += !front.manager().FeedMultiChannel(front.frames());
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    front.Next();
    failures += !front.manager().FeedMultiChannel(front.frames());
  }
  PerChannelFrame(state, "us_per_channel_frame", Seconds(std::chrono::steady_clock::now() - start));
  if (failures != 0) state.SkipWithError("a frame failed");
}
BENCHMARK(BM_ManagerFeedMultiChannel)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_ManagerSplit(benchmark::State& state) {
  Front front(static_cast<uint32_t>(state.range(0)));
  if (!front.ok()) return state.SkipWithError("set-up failed");
  ZubSessionsManager& manager = front.manager();
  const std::vector<uint32_t> ids = manager.GetSessionIds();
  int64_t failures = 0;
  std::chrono::steady_clock::duration feed{}, metrics{};
  const auto frame = [&] {
    front.Next();
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t c = 0; c < ids.size(); ++c) {
      failures += Sdk().IZubFeedAudioFrame(ids[c], front.frames()[c].data()) != 0;
    }
    const auto t1 = std::chrono::steady_clock::now();
    failures += !manager.GetMetrics();
    const auto t2 = std::chrono::steady_clock::now();
    feed += t1 - t0;
    metrics += t2 - t1;
  };
  for (size_t i = 0; i < kWarmUpFrames; ++i) frame();
  feed = metrics = {};
  for (auto _ : state) frame();
  PerChannelFrame(state, "feed_us", Seconds(feed));
  PerChannelFrame(state, "metrics_us", Seconds(metrics));
  if (failures != 0) state.SkipWithError("a frame failed");
}
BENCHMARK(BM_ManagerSplit)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
