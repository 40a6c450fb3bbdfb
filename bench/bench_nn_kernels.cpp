// The inference engine's kernels with their operands in cache, per kernel
// set: the 256 x 256 int16 matrix-vector product and the int8 products in
// multiply-accumulates per second, the lookups in time per value.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "nn/kernel_isa.h"
#include "nn/kernels.h"
#include "tests/support/random_values.h"

namespace {

// Times the kernels directly, without layers or records, on random operands made before the timed
// loop. Each benchmark goes on only if UseSet succeeds, and after its loop returns the
// process-wide selection to the best set. range(0) is the kernel set throughout; range(1), where
// SetsWith registers it, is the frame count or the switch for the corrections.
constexpr int32_t kRows = 256;
constexpr int32_t kCols = 256;

using test_support::RandomValues;

// Forces the benchmark's kernel set; false (and the run skipped) when the CPU
// lacks it.
bool UseSet(benchmark::State& state) {
  const auto set = static_cast<KernelSet>(state.range(0));
  state.SetLabel(KernelSetName(set));
  // SkipWithError marks the run but does not leave the benchmark function, so each caller has to
  // return when this is false.
  if (!UseKernelSet(set)) {
    state.SkipWithError("kernel set not supported by this CPU");
    return false;
  }
  return true;
}

// Call it after the loop: plain kIsRate only divides by time, so the counter must hold the total
// of the whole run, and state.iterations() is complete only then. 1000 iterations of 65536
// products in 10 ms give about 6.5 G/s.
void SetMacRate(benchmark::State& state, double macsPerIteration) {
  state.counters["MAC/s"] = benchmark::Counter(
      macsPerIteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Second argument: frames per call (1, or 4 as the layer stack runs them).
void BM_MatVecI16(benchmark::State& state) {
  if (!UseSet(state)) return;
  const int32_t frames = static_cast<int32_t>(state.range(1));
  const auto W = RandomValues<int16_t>(size_t(kRows) * kCols, -32768, 32767, 1);
  std::vector<std::vector<int16_t>> in;
  std::vector<std::vector<int32_t>> out;
  // Room for the largest registered frame count, 4; a larger second argument needs larger arrays.
  // With one frame only entry 0 is set.
  const int16_t* inputs[4];
  int32_t* outputs[4];
  for (int32_t f = 0; f < frames; ++f) {
    in.push_back(RandomValues<int16_t>(kCols, -32768, 32767, 2 + f));
    out.emplace_back(kRows, 0);
  }
  for (int32_t f = 0; f < frames; ++f) {
    inputs[f] = in[f].data();
    outputs[f] = out[f].data();
  }
  for (auto _ : state) {
    MatVecI16(inputs, W.data(), outputs, kCols, kRows, frames);
    // Lets the pointer array escape, so that ClobberMemory counts as a possible read of the rows
    // behind it and the compiler cannot drop the stores.
    benchmark::DoNotOptimize(outputs);
    benchmark::ClobberMemory();
  }
  SetMacRate(state, double(kRows) * kCols * frames);
  UseKernelSet(BestKernelSet());
}

void BM_MatVecF32(benchmark::State& state) {
  if (!UseSet(state)) return;
  std::mt19937 gen(9);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> W(size_t(kRows) * kCols), in(kCols), out(kRows, 0.0f);
  for (auto& w : W) w = dist(gen);
  for (auto& x : in) x = dist(gen);
  const float* inputs[1] = {in.data()};
  float* outputs[1] = {out.data()};
  for (auto _ : state) {
    MatVecF32(inputs, W.data(), outputs, kCols, kRows, 1);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetMacRate(state, double(kRows) * kCols);
  UseKernelSet(BestKernelSet());
}

void BM_DotProductI16I8(benchmark::State& state) {
  if (!UseSet(state)) return;
  const auto w = RandomValues<int8_t>(kCols, -128, 127, 3);
  const auto in = RandomValues<int16_t>(kCols, -32768, 32767, 4);
  int32_t out = 0;
  for (auto _ : state) {
    DotProductI16I8(in.data(), w.data(), &out, kCols);
    benchmark::DoNotOptimize(out);
  }
  // One iteration is a single row of 256 products, so the cost of the call is spread over 256
  // products here, not over the 65536 of the matrix benchmarks.
  SetMacRate(state, kCols);
  UseKernelSet(BestKernelSet());
}

// 256 x 256 int8 matrix with one correction per 16 weights (or none).
void BM_CompressedMatVec(benchmark::State& state) {
  if (!UseSet(state)) return;
  const auto dense = RandomValues<int8_t>(size_t(kRows) * kCols, -128, 127, 5);
  const int32_t perRow = kCols / 16;
  std::vector<int16_t> indices;
  for (int32_t r = 0; r < kRows; ++r) {
    for (int32_t j = 0; j < perRow; ++j) {
      // A row's first entry is its jump, the others are columns: row 3 gives -3, 17, 33 and so on
      // up to 241. Row 0 needs no jump and -0 could not mark one, so it starts with column 1
      // instead. Either way a row has 16 entries.
      indices.push_back(static_cast<int16_t>(j == 0 && r > 0 ? -r : j * 16 + 1));
    }
  }
  const auto values = RandomValues<int8_t>(indices.size(), -128, 127, 6);
  CompressedMatrix M;
  M.rows = kRows;
  M.cols = kCols;
  // A count of zero turns the corrections off while the lists stay attached, so both variants run
  // on the same dense weights.
  M.correctionCount = state.range(1) ? static_cast<int32_t>(indices.size()) : 0;
  // The matrix gets bare pointers into these vectors, which therefore have to live and keep their
  // size until the loop is done.
  M.dense = dense.data();
  M.indices = indices.data();
  M.values = values.data();
  const auto in = RandomValues<int16_t>(kCols, -32768, 32767, 7);
  std::vector<int32_t> out(kRows, 0);
  for (auto _ : state) {
    CompressedMatVec(M, in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Counts the dense products alone in both variants, so the cost of the corrections shows up as a
  // lower rate.
  SetMacRate(state, double(kRows) * kCols);
  UseKernelSet(BestKernelSet());
}

template <bool kTanh>
void BM_Lookup(benchmark::State& state) {
  if (!UseSet(state)) return;
  constexpr int32_t kValues = 256;
  const auto in = RandomValues<int32_t>(kValues, -2000000, 2000000, 8);
  std::vector<int16_t> out(kValues);
  for (auto _ : state) {
    // A compile-time constant for each instantiation, so the compiler can remove the branch from
    // the timed loop.
    if (kTanh) {
      TanhLutI32ToI16(in.data(), 16, out.data(), 15, kValues);
    } else {
      SigmoidLutI32ToI16(in.data(), 16, out.data(), 15, kValues);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // The inverted rate is time divided by values: 1000 iterations of 256 values in 512 us give 2 ns
  // per value.
  state.counters["per value"] =
      benchmark::Counter(double(kValues) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  UseKernelSet(BestKernelSet());
}

void Sets(benchmark::internal::Benchmark* b) {
  for (KernelSet set : {KernelSet::kScalar, KernelSet::kSse2, KernelSet::kAvx2}) {
    b->Arg(static_cast<int64_t>(set));
  }
}

// Each kernel set with each value of a second argument.
template <int64_t... kValues>
void SetsWith(benchmark::internal::Benchmark* b) {
  // The set goes first because UseSet reads range(0). The values are template arguments so that
  // SetsWith<0, 1> is itself a function Apply can take; it registers 3 * 2 = 6 runs.
  for (KernelSet set : {KernelSet::kScalar, KernelSet::kSse2, KernelSet::kAvx2}) {
    for (int64_t value : {kValues...}) b->Args({static_cast<int64_t>(set), value});
  }
}

BENCHMARK(BM_MatVecI16)->Apply(SetsWith<1, 4>);
BENCHMARK(BM_MatVecF32)->Apply(Sets);
BENCHMARK(BM_DotProductI16I8)->Apply(Sets);
// Second argument: with the corrections (1) or the dense part alone (0).
BENCHMARK(BM_CompressedMatVec)->Apply(SetsWith<0, 1>);
BENCHMARK_TEMPLATE(BM_Lookup, false)->Name("BM_SigmoidLut")->Apply(Sets);
BENCHMARK_TEMPLATE(BM_Lookup, true)->Name("BM_TanhLut")->Apply(Sets);

}  // namespace
