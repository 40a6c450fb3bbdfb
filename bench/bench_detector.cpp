// Cost of the detector's Feed per channel-frame for 1, 8 and 64 channels, on
// the tone scenario's host configuration and the audio of bench_sdk.cpp (the
// same on every channel). This binary also holds bench_sdk.cpp's benchmarks,
// so one run gives the bare engine session (BM_FacadeProcessFrame), the SDK's
// feed with the front's six reads (BM_SdkFeedAndReads) and the detector side
// by side: compare ns_per_frame with ns_per_channel_frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "include/sorbik.h"
#include "tests/multichannel/support/fake_host_config.h"
#include "tests/support/audio.h"
#include "tests/support/host_configuration.h"
#include "tests/support/keyphrase_scenario.h"

namespace {

constexpr size_t kWarmUpFrames = 400;
constexpr uint32_t kFrame = 160;

// The phrase, another order, noise bursts, over and over.
std::vector<int16_t> Interleaved(uint32_t channels) {
  const test_support::ScenarioAudio phrase = test_support::MakeToneSequence({0, 1, 2}, 0.0, 3);
  const test_support::ScenarioAudio reversed = test_support::MakeToneSequence({2, 1, 0}, -6.0, 4);
  const test_support::ScenarioAudio bursts = test_support::MakeNoiseBursts(3, 4000, 5);
  const test_support::Audio mono = test_support::Concat({phrase.samples, reversed.samples, bursts.samples});
  std::vector<int16_t> out(mono.size() * channels);
  for (size_t i = 0; i < mono.size(); ++i) {
    for (uint32_t c = 0; c < channels; ++c) out[i * channels + c] = mono[i];
  }
  return out;
}

void BM_DetectorFeed(benchmark::State& state) {
  const uint32_t channels = static_cast<uint32_t>(state.range(0));
  const mc_test::FakeHostConfig config(test_support::ScenarioHostConfiguration());
  ISorbik* raw = nullptr;
  if (SorbikVerification::GetInstance(&config, nullptr, static_cast<unsigned char>(channels), raw) !=
      kSorbikSuccess) {
    state.SkipWithError("detector set-up failed");
    return;
  }
  const std::unique_ptr<ISorbik, void (*)(ISorbik*)> detector(raw, SorbikVerification::ReleaseInstance);
  const std::vector<int16_t> audio = Interleaved(channels);
  const size_t frame = static_cast<size_t>(kFrame) * channels;
  const size_t frames = audio.size() / frame;
  size_t f = 0;
  int64_t failures = 0;
  for (size_t i = 0; i < kWarmUpFrames; ++i, f = (f + 1) % frames) {
    detector->Feed({audio.data() + f * frame, static_cast<uint32_t>(frame)});
  }
  for (auto _ : state) {
    failures += detector->Feed({audio.data() + f * frame, static_cast<uint32_t>(frame)}) != kSorbikSuccess;
    if (++f == frames) f = 0;
  }
  if (failures != 0) state.SkipWithError("a Feed failed");
  state.counters["ns_per_channel_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * channels,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DetectorFeed)->Arg(1)->Arg(8)->Arg(64);

}  // namespace
