// Cost of one feature frame (a 400-sample window, produced every 10 ms) for
// each front end, of the 512-point real transform inside both, and of each
// step around the transform beside its scalar reference. One
// iteration is one frame; the windows come from a speech-like signal (a
// sweep with noise) cut at the 160-sample hop.
#include <benchmark/benchmark.h>

#include <kiss_fftr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "engine/dnn_dot_product.h"
#include "engine/frontend/classic_mfcc.h"
#include "engine/frontend/filter_bank_40.h"
#include "engine/frontend/front_end.h"
#include "engine/frontend/front_end_routines.h"

namespace {

// Number of input windows that RunFrontEnd cycles through. The signal they are cut from has 160 x
// 15 + 400 = 2800 samples, 0.175 s at 16 kHz.
constexpr int kWindows = 16;
constexpr double kPi = 3.14159265358979323846;

// Window w covers samples 160w to 160w + 399, so neighbours share 240 samples and the last one
// ends exactly at the end of the signal. The fixed seed repeats the same signal on every call;
// another standard library may produce different noise, because the algorithm of
// normal_distribution is not prescribed.
std::vector<std::array<int16_t, 400>> MakeWindows() {
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 600.0);
  std::vector<int16_t> signal(160 * (kWindows - 1) + 400);
  for (size_t n = 0; n < signal.size(); ++n) {
    const double t = static_cast<double>(n) / 16000.0;
    // The phase 150t + 9000t^2 has the derivative 150 + 18000t, so the tone climbs from 150 Hz to
    // about 3300 Hz over the signal.
    const double v = 9000 * std::sin(2 * kPi * (150 * t + 9000 * t * t)) + noise(rng);
    // Clamped before the cast, since a noise peak beyond the 16-bit range would otherwise wrap to
    // the opposite sign.
    signal[n] = static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
  }
  std::vector<std::array<int16_t, 400>> windows(kWindows);
  for (int w = 0; w < kWindows; ++w) {
    for (int n = 0; n < 400; ++n) windows[w][n] = signal[160 * w + n];
  }
  return windows;
}

// Runs the benchmark body with the engine's kernel set forced to isa (the
// front end's power spectrum and filter sums follow it); false, with the
// benchmark skipped, when the CPU lacks the set.
class ForcedKernelSet {
 public:
  // SkipWithError does not leave the benchmark function, so callers must test ok() and return
  // before preparing their data.
  ForcedKernelSet(benchmark::State& state, DnnDotProductIsa isa)
      : ok_(DnnUseDotProductIsa(isa)) {
    if (!ok_) state.SkipWithError("kernel set not offered by this CPU");
  }
  // Selects the best set, not the one that was active before, so two of these must not be nested.
  // The object has to be a named local that outlives the timed loop; a temporary would undo the
  // selection at once.
  ~ForcedKernelSet() { DnnUseDotProductIsa(DnnBestDotProductIsa()); }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// One frame per iteration through ProcessFrame, or through the scalar
// reference of every step (the front ends' cost before the vector steps).
template <typename FrontEnd>
void RunFrontEnd(benchmark::State& state, uint16_t mel_filters, DnnDotProductIsa isa,
                 bool scalar_steps) {
  const ForcedKernelSet forced(state, isa);
  if (!forced.ok()) return;
  const AlgoConfigMfcc config{0, mel_filters};
  auto fe = std::make_unique<FrontEnd>(0.02f, &config);
  if (fe->Init() != 0) {
    state.SkipWithError("Init failed");
    return;
  }
  const auto windows = MakeWindows();
  // Room for the larger output of the two front ends; the classic one needs less, as the 13 values
  // in Data() show.
  int16_t features[40] = {};
  int index = 0;
  for (auto _ : state) {
    // The flag is constant for the whole run, so this branch costs the same in each iteration and
    // does not favour either path.
    if (scalar_steps) {
      fe->ProcessFrameScalar(windows[index].data(), features);
    } else {
      fe->ProcessFrame(windows[index].data(), features);
    }
    benchmark::DoNotOptimize(features);
    index = (index + 1) % kWindows;
  }
  // Adds a rate of items per second, which here is feature frames per second.
  state.SetItemsProcessed(state.iterations());
}

void BM_ClassicMfccFrame(benchmark::State& state, DnnDotProductIsa isa, bool scalar_steps) {
  RunFrontEnd<front_end::FrontEndClassicMfcc>(state, 0, isa, scalar_steps);
}
// Passes 1 as the mel filter choice where the classic benchmark passes 0; the value has to match
// the front end class given as the template argument.
void BM_FilterBank40Frame(benchmark::State& state, DnnDotProductIsa isa, bool scalar_steps) {
  RunFrontEnd<front_end::FrontEnd40FilterBank>(state, 1, isa, scalar_steps);
}

void BM_RealFft512(benchmark::State& state) {
  // kiss_fftr_alloc builds its state inside this buffer when length says it is large enough, and
  // returns null otherwise. The state therefore lives on the stack and must not be freed.
  alignas(16) unsigned char memory[front_end::kFftMemorySize];
  size_t length = sizeof memory;
  kiss_fftr_cfg cfg = kiss_fftr_alloc(512, 0, memory, &length);
  if (cfg == nullptr) {
    state.SkipWithError("kiss_fftr_alloc failed");
    return;
  }
  const auto windows = MakeWindows();
  std::vector<kiss_fft_scalar> input(512, 0);
  // Moves each sample into the upper 16 bits: 100 becomes 6553600, and even -32768 gives exactly
  // -2^31, which still fits 32 bits. Entries 400 to 511 keep their zeros as padding up to the
  // transform length.
  for (int n = 0; n < 400; ++n) input[n] = windows[0][n] * 65536;
  // A real transform of 512 points has 512 / 2 + 1 = 257 distinct bins, from DC to half the
  // sampling rate.
  std::vector<kiss_fft_cpx> output(257);
  for (auto _ : state) {
    kiss_fftr(cfg, input.data(), output.data());
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// The last argument selects ProcessFrameScalar, the enumerator only the kernel set forced around
// it. The two go together here so that nothing in the baseline run can pick up a vector kernel.
BENCHMARK_CAPTURE(BM_ClassicMfccFrame, scalar_steps, DnnDotProductIsa::kScalar, true);
BENCHMARK_CAPTURE(BM_ClassicMfccFrame, sse2, DnnDotProductIsa::kSse2, false);
BENCHMARK_CAPTURE(BM_ClassicMfccFrame, avx2, DnnDotProductIsa::kAvx2, false);
BENCHMARK_CAPTURE(BM_FilterBank40Frame, scalar_steps, DnnDotProductIsa::kScalar, true);
BENCHMARK_CAPTURE(BM_FilterBank40Frame, sse2, DnnDotProductIsa::kSse2, false);
BENCHMARK_CAPTURE(BM_FilterBank40Frame, avx2, DnnDotProductIsa::kAvx2, false);
BENCHMARK(BM_RealFft512);

// ---- The steps around the transform, each beside its scalar reference ------
// Each iteration runs the step once on one frame's data; the scalar variants
// are the references the front ends used before, so one run gives the ratio.
// The steps that follow the engine's kernel set run once per set.

namespace {

using front_end::kFftBins;
using front_end::kFftLength;
using front_end::kPowerBins;
using front_end::kWindowLength;

// One frame's intermediate data, taken from a real front end so the values
// have realistic magnitudes.
struct StepData {
  std::array<int16_t, 400> window{};
  int16_t samples[kFftLength] = {};
  // Input of BM_Power.
  kiss_fft_cpx spectrum[kFftBins] = {};
  // Input of BM_MelLog and also of BM_FilterBankLog, so both filter banks are timed on the
  // spectrum of the classic front end.
  uint64_t power[kPowerBins] = {};
  // Input of BM_Dct.
  int32_t log_energies[front_end::kMfccFilterCount] = {};
};

// Built on the first call and constant afterwards. The steps read it through const pointers, so no
// iteration changes the input of the next. Calls inside a timed loop cost the check of the
// static's guard, equally for the scalar and the fast variant.
const StepData& Data() {
  static const StepData data = [] {
    StepData d;
    // Window 5 starts at sample 800, 0.05 s into the signal, where the sweep runs from about 1050
    // to 1500 Hz.
    d.window = MakeWindows()[5];
    front_end::FrontEndClassicMfcc fe(0.02f, nullptr);
    fe.Init();
    int16_t features[13];
    fe.ProcessFrame(d.window.data(), features);
    // The front end keeps its intermediate results in its own members after ProcessFrame, so one
    // call yields the input of each later step. The copies run over the length of the source
    // array; the arrays of StepData must be at least as long.
    std::copy(std::begin(fe.emphasised), std::end(fe.emphasised), d.samples);
    std::copy(std::begin(fe.fft_output), std::end(fe.fft_output), d.spectrum);
    std::copy(std::begin(fe.power), std::end(fe.power), d.power);
    std::copy(std::begin(fe.log_energies), std::end(fe.log_energies), d.log_energies);
    return d;
  }();
  return data;
}

using SamplesStep = void (*)(const int16_t*, int16_t*);
// The step is a template argument, so each variant gets its own instantiation with a direct call.
// It receives no length and writes to a separate buffer, which leaves the shared window as it was.
template <SamplesStep kStep>
void BM_DcRemoval(benchmark::State& state, DnnDotProductIsa isa) {
  const ForcedKernelSet forced(state, isa);
  if (!forced.ok()) return;
  int16_t out[kWindowLength];
  for (auto _ : state) {
    kStep(Data().window.data(), out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

using EmphasisStep = void (*)(const int16_t*, int16_t*, int16_t, float);
// Both variants of a pair must get identical numeric arguments, or their times no longer compare.
// No kernel set is forced here, unlike in the benchmarks that take an isa argument.
template <EmphasisStep kStep>
void BM_Emphasis(benchmark::State& state) {
  int16_t out[kWindowLength];
  for (auto _ : state) {
    kStep(Data().window.data(), out, 321, front_end::kPreEmphasisCoefficient);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

using WindowStep = void (*)(const int16_t*, int16_t*);
// WindowStep is the same function type as SamplesStep but means something else: the first pointer
// is the coefficient table and the second the samples, changed in place. The compiler will not
// notice a step given to the wrong template.
template <WindowStep kStep>
void BM_Window(benchmark::State& state) {
  const int16_t* table = front_end::GetFrontEndTables().window;
  int16_t data[kFftLength];
  for (auto _ : state) {
    // The step overwrites its samples, so each iteration starts from a fresh copy; without it the
    // table would be applied again and again to the same data. The copy is timed too and pulls the
    // ratio of the variants towards 1: with 10 ns of copying, steps of 30 and 10 ns show as 40 to
    // 20.
    std::copy(Data().window.begin(), Data().window.end(), data);
    kStep(table, data);
    benchmark::DoNotOptimize(data);
    benchmark::ClobberMemory();
  }
}

// Pre-emphasis, window and transform input of the classic front end: the
// scalar references in turn, the vector steps in turn, and the one pass.
enum class EmphasisPath { kScalarSteps, kVectorSteps, kOnePass };
// Each path starts from the same raw window and ends with the transform input filled, so the times
// cover equal work whichever way it is divided into calls.
void BM_EmphasisToTransformInput(benchmark::State& state, EmphasisPath path,
                                 DnnDotProductIsa isa) {
  const ForcedKernelSet forced(state, isa);
  if (!forced.ok()) return;
  const int16_t* table = front_end::GetFrontEndTables().window;
  int16_t emphasised[kFftLength];
  kiss_fft_scalar input[kFftLength];
  const int16_t* in = Data().window.data();
  for (auto _ : state) {
    switch (path) {
      case EmphasisPath::kScalarSteps:
        front_end::PreEmphasisScalar(in, emphasised, 321, front_end::kPreEmphasisCoefficient);
        front_end::ApplyAnalysisWindowScalar(table, emphasised);
        // Scalar counterpart of ScaleToTransformInput, written out here; it covers the full
        // transform length, not just the window.
        for (uint32_t n = 0; n < kFftLength; ++n) input[n] = emphasised[n] * 65536;
        break;
      case EmphasisPath::kVectorSteps:
        front_end::PreEmphasis(in, emphasised, 321, front_end::kPreEmphasisCoefficient);
        front_end::ApplyAnalysisWindow(table, emphasised);
        front_end::ScaleToTransformInput(emphasised, input);
        break;
      case EmphasisPath::kOnePass:
        // Takes the place of the three calls above and fills both buffers, the emphasised samples
        // as well as the transform input.
        front_end::EmphasiseAndWindow(in, 321, front_end::kPreEmphasisCoefficient, table,
                                      emphasised, input);
        break;
    }
    benchmark::DoNotOptimize(input);
    benchmark::ClobberMemory();
  }
}

// The caller passes the kernel set separately from the step, so one dispatching function can be
// registered several times, once for each set.
template <void (*kStep)(const kiss_fft_cpx*, uint64_t*)>
void BM_Power(benchmark::State& state, DnnDotProductIsa isa) {
  const ForcedKernelSet forced(state, isa);
  if (!forced.ok()) return;
  uint64_t power[kPowerBins] = {};
  for (auto _ : state) {
    kStep(Data().spectrum, power);
    benchmark::DoNotOptimize(power);
    benchmark::ClobberMemory();
  }
}

template <void (*kStep)(const int16_t*, int16_t*, uint64_t*)>
void BM_Dither(benchmark::State& state) {
  int16_t out[kWindowLength];
  // Declared outside the loop, so whatever position the step leaves here carries on into the next
  // iteration instead of each frame starting from 0.
  uint64_t index = 0;
  for (auto _ : state) {
    kStep(Data().window.data(), out, &index);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

// The filters come as three parallel tables of counts, starts and weights, which must all belong
// to the same set. The step's return value is dropped; the output array is what keeps the work
// from being optimised away.
template <int32_t (*kStep)(int32_t*, const uint64_t*, const int32_t*, const int32_t*,
                           const uint64_t*)>
void BM_MelLog(benchmark::State& state, DnnDotProductIsa isa) {
  const ForcedKernelSet forced(state, isa);
  if (!forced.ok()) return;
  const auto& set = front_end::GetFrontEndTables().mfcc_20_8000;
  int32_t out[front_end::kMfccFilterCount];
  for (auto _ : state) {
    kStep(out, Data().power, set.counts, set.starts, set.weights);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

// A template of its own because these steps return nothing while those of BM_MelLog return a
// value, which makes them different function pointer types. The output length and the table set
// differ as well.
template <void (*kStep)(int32_t*, const uint64_t*, const int32_t*, const int32_t*,
                        const uint64_t*)>
void BM_FilterBankLog(benchmark::State& state, DnnDotProductIsa isa) {
  const ForcedKernelSet forced(state, isa);
  if (!forced.ok()) return;
  const auto& set = front_end::GetFrontEndTables().fbank_20_8000;
  int32_t out[front_end::kFilterBankCount];
  for (auto _ : state) {
    kStep(out, Data().power, set.counts, set.starts, set.weights);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

// The two scale constants are passed in as arguments, so the scalar and the fast form are sure to
// work with the same ones.
template <int32_t (*kStep)(int32_t*, const int32_t*, const int32_t*, int32_t, int32_t)>
void BM_Dct(benchmark::State& state) {
  const int32_t* dct = front_end::GetFrontEndTables().mfcc_dct;
  int32_t out[front_end::kMfccCepstraCount];
  for (auto _ : state) {
    kStep(out, Data().log_energies, dct, front_end::kMfccC0Scale, front_end::kMfccCepstralScale);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

}  // namespace

// Name replaces the generated name, which would spell out the template argument, so the two
// variants of a step share a prefix. In a filter, keep the slash: BM_PreEmphasis alone also
// matches BM_PreEmphasisFullScale.
BENCHMARK_TEMPLATE(BM_Emphasis, front_end::PreEmphasisScalar)->Name("BM_PreEmphasis/scalar");
BENCHMARK_TEMPLATE(BM_Emphasis, front_end::PreEmphasis)->Name("BM_PreEmphasis/fast");
BENCHMARK_TEMPLATE(BM_Emphasis, front_end::PreEmphasisFullScaleScalar)
    ->Name("BM_PreEmphasisFullScale/scalar");
BENCHMARK_TEMPLATE(BM_Emphasis, front_end::PreEmphasisFullScale)
    ->Name("BM_PreEmphasisFullScale/fast");
BENCHMARK_TEMPLATE(BM_Window, front_end::ApplyAnalysisWindowScalar)
    ->Name("BM_ApplyAnalysisWindow/scalar");
BENCHMARK_TEMPLATE(BM_Window, front_end::ApplyAnalysisWindow)->Name("BM_ApplyAnalysisWindow/fast");
BENCHMARK_TEMPLATE(BM_Window, front_end::ApplyAnalysisWindowTruncatingScalar)
    ->Name("BM_ApplyAnalysisWindowTruncating/scalar");
BENCHMARK_TEMPLATE(BM_Window, front_end::ApplyAnalysisWindowTruncating)
    ->Name("BM_ApplyAnalysisWindowTruncating/fast");
// Compare one_pass_sse2 with sse2_steps for the effect of merging the steps under one kernel set,
// and one_pass_avx2 with one_pass_sse2 for the effect of the set.
BENCHMARK_CAPTURE(BM_EmphasisToTransformInput, scalar_steps, EmphasisPath::kScalarSteps,
                  DnnDotProductIsa::kScalar);
BENCHMARK_CAPTURE(BM_EmphasisToTransformInput, sse2_steps, EmphasisPath::kVectorSteps,
                  DnnDotProductIsa::kSse2);
BENCHMARK_CAPTURE(BM_EmphasisToTransformInput, one_pass_sse2, EmphasisPath::kOnePass,
                  DnnDotProductIsa::kSse2);
BENCHMARK_CAPTURE(BM_EmphasisToTransformInput, one_pass_avx2, EmphasisPath::kOnePass,
                  DnnDotProductIsa::kAvx2);
BENCHMARK_TEMPLATE(BM_Dither, front_end::ApplyDitherScalar)->Name("BM_ApplyDither/scalar");
BENCHMARK_TEMPLATE(BM_Dither, front_end::ApplyDither)->Name("BM_ApplyDither/fast");
BENCHMARK_TEMPLATE(BM_Dct, front_end::MfccDctScalar)->Name("BM_MfccDct/scalar");
BENCHMARK_TEMPLATE(BM_Dct, front_end::MfccDct)->Name("BM_MfccDct/fast");

// The steps that follow the kernel set: the scalar reference, then the
// dispatching form under each set.
[[maybe_unused]] const bool kKernelSetSteps = [] {
  using benchmark::RegisterBenchmark;
  // This body runs during static initialisation, as the registration macros do, so the benchmarks
  // are already known when main starts running them.
  const DnnDotProductIsa kScalar = DnnDotProductIsa::kScalar;
  const DnnDotProductIsa kSse2 = DnnDotProductIsa::kSse2;
  const DnnDotProductIsa kAvx2 = DnnDotProductIsa::kAvx2;
  // RegisterBenchmark stores the trailing argument and hands it to the function after the state,
  // where it becomes isa. A set the CPU lacks is still registered and then reports itself as
  // skipped.
  RegisterBenchmark("BM_RemoveDcOffset/scalar", BM_DcRemoval<front_end::RemoveDcOffsetScalar>,
                    kScalar);
  RegisterBenchmark("BM_RemoveDcOffset/sse2", BM_DcRemoval<front_end::RemoveDcOffset>, kSse2);
  RegisterBenchmark("BM_RemoveDcOffset/avx2", BM_DcRemoval<front_end::RemoveDcOffset>, kAvx2);
  RegisterBenchmark("BM_ComputePowerSpectrum/scalar",
                    BM_Power<front_end::ComputePowerSpectrumScalar>, kScalar);
  RegisterBenchmark("BM_ComputePowerSpectrum/sse2", BM_Power<front_end::ComputePowerSpectrum>,
                    kSse2);
  RegisterBenchmark("BM_ComputePowerSpectrum/avx2", BM_Power<front_end::ComputePowerSpectrum>,
                    kAvx2);
  RegisterBenchmark("BM_MelLogEnergies/scalar", BM_MelLog<front_end::MelLogEnergiesScalar>,
                    kScalar);
  RegisterBenchmark("BM_MelLogEnergies/sse2", BM_MelLog<front_end::MelLogEnergies>, kSse2);
  RegisterBenchmark("BM_MelLogEnergies/avx2", BM_MelLog<front_end::MelLogEnergies>, kAvx2);
  RegisterBenchmark("BM_FilterBankLogEnergies/scalar",
                    BM_FilterBankLog<front_end::FilterBankLogEnergiesScalar>, kScalar);
  RegisterBenchmark("BM_FilterBankLogEnergies/sse2",
                    BM_FilterBankLog<front_end::FilterBankLogEnergies>, kSse2);
  RegisterBenchmark("BM_FilterBankLogEnergies/avx2",
                    BM_FilterBankLog<front_end::FilterBankLogEnergies>, kAvx2);
  // The value carries no information; it only gives the namespace-scope constant an initialiser,
  // which is what makes the registrations run.
  return true;
}();
