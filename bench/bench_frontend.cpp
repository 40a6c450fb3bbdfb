// Cost of one feature frame (a 400-sample window, produced every 10 ms) for
// each front end, and of the 512-point real transform inside both. One
// iteration is one frame; the windows come from a speech-like signal (a
// sweep with noise) cut at the 160-sample hop.
#include <benchmark/benchmark.h>

#include <kiss_fftr.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "engine/frontend/front_end.h"

namespace {

constexpr int kWindows = 16;
constexpr double kPi = 3.14159265358979323846;

std::vector<std::array<int16_t, 400>> MakeWindows() {
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 600.0);
  std::vector<int16_t> signal(160 * (kWindows - 1) + 400);
  for (size_t n = 0; n < signal.size(); ++n) {
    const double t = static_cast<double>(n) / 16000.0;
    const double v = 9000 * std::sin(2 * kPi * (150 * t + 9000 * t * t)) + noise(rng);
    signal[n] = static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
  }
  std::vector<std::array<int16_t, 400>> windows(kWindows);
  for (int w = 0; w < kWindows; ++w) {
    for (int n = 0; n < 400; ++n) windows[w][n] = signal[160 * w + n];
  }
  return windows;
}

void RunFrontEnd(benchmark::State& state, uint16_t mel_filters) {
  const AlgoConfigMfcc config{0, mel_filters};
  front_end::FrontEndInterface* raw = nullptr;
  const int32_t status = front_end::FrontEndCreate(&raw, 0.02f, &config);
  std::unique_ptr<front_end::FrontEndInterface> fe(raw);
  if (status != 0) {
    state.SkipWithError("FrontEndCreate failed");
    return;
  }
  const auto windows = MakeWindows();
  int16_t features[40] = {};
  int index = 0;
  for (auto _ : state) {
    fe->ProcessFrame(windows[index].data(), features);
    benchmark::DoNotOptimize(features);
    index = (index + 1) % kWindows;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ClassicMfccFrame(benchmark::State& state) { RunFrontEnd(state, 0); }
void BM_FilterBank40Frame(benchmark::State& state) { RunFrontEnd(state, 1); }

void BM_RealFft512(benchmark::State& state) {
  alignas(16) unsigned char memory[front_end::kFftMemorySize];
  size_t length = sizeof memory;
  kiss_fftr_cfg cfg = kiss_fftr_alloc(512, 0, memory, &length);
  if (cfg == nullptr) {
    state.SkipWithError("kiss_fftr_alloc failed");
    return;
  }
  const auto windows = MakeWindows();
  std::vector<kiss_fft_scalar> input(512, 0);
  for (int n = 0; n < 400; ++n) input[n] = windows[0][n] * 65536;
  std::vector<kiss_fft_cpx> output(257);
  for (auto _ : state) {
    kiss_fftr(cfg, input.data(), output.data());
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ClassicMfccFrame);
BENCHMARK(BM_FilterBank40Frame);
BENCHMARK(BM_RealFft512);
