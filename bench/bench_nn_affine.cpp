// A 512 x 512 affine layer per 10 ms frame in the int16, compressed, int8
// and int8 extended storages, under each kernel set (weights in cache).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "nn/kernel_isa.h"
#include "nn/layer.h"
#include "tests/support/affine_records.h"
#include "tests/support/tlv_builder.h"

namespace {

// Builds one random record per storage type, loads it into a layer and times Forward on a single
// frame. Args registers the pairs of type and kernel set, which BM_AffineFrame reads back as
// range(0) and range(1). The active kernel set is process-wide, so the benchmark selects it before
// loading and goes back to the best set once its loop has ended.
constexpr int32_t kSize = 512;

std::vector<uint8_t> RecordOfType(int32_t type) {
  std::mt19937 gen(type);
  // Drawn as int and then cast, because the standard does not allow an 8-bit type for
  // uniform_int_distribution.
  auto i8 = [&] { return static_cast<int8_t>(std::uniform_int_distribution<int>(-128, 127)(gen)); };
  auto i16 = [&] {
    return static_cast<int16_t>(std::uniform_int_distribution<int>(-2000, 2000)(gen));
  };
  std::vector<int8_t> w8(size_t(kSize) * kSize);
  for (auto& w : w8) w = i8();
  const std::vector<int32_t> bias(kSize, 3);
  // A correction every 64 weights, as a sparse list walks them: each row's
  // list starts with a jump to it.
  std::vector<int16_t> indices;
  std::vector<int8_t> values;
  for (int32_t r = 1; r < kSize; ++r) {
    // Row 5, for example, becomes -5, 64, 128 and so on up to 448: eight entries for 512 weights.
    // The loop starts at row 1 because -0 is 0 and could not mark a jump, so row 0 gets no
    // entries.
    indices.push_back(static_cast<int16_t>(-r));
    values.push_back(1);
    for (int32_t c = 64; c < kSize; c += 64) {
      indices.push_back(static_cast<int16_t>(c));
      values.push_back(-1);
    }
  }
  switch (type) {
    case 101: {
      std::vector<int16_t> w16(size_t(kSize) * kSize);
      for (auto& w : w16) w = i16();
      return test_support::MakeAffineI16Record(kSize, kSize, w16, bias).Bytes();
    }
    case 103:
      return test_support::MakeAffineI16CRecord(kSize, kSize, w8, bias, indices, values).Bytes();
    case 104:
      return test_support::MakeAffineI8Record(
                 kSize, kSize, test_support::I8BlockData::FromRows(kSize, kSize, w8, 3, 4), bias, 2,
                 8)
          .Bytes();
    default: {
      test_support::I8ExtBlockData blockData{
          test_support::I8BlockData::FromRows(kSize, kSize, w8, 3, 4), indices, values, {}};
      return test_support::MakeAffineI8ExtRecord(kSize, kSize, blockData, bias, 2, 8).Bytes();
    }
  }
}

void BM_AffineFrame(benchmark::State& state) {
  const int32_t type = static_cast<int32_t>(state.range(0));
  const KernelSet set = static_cast<KernelSet>(state.range(1));
  if (!UseKernelSet(set)) {
    state.SkipWithError("kernel set not supported");
    return;
  }
  const ExactBlob record(RecordOfType(type));
  std::unique_ptr<Layer> layer(NewLayerOfType(type));
  if (!layer->Load(record.data(), 4, true)) {
    state.SkipWithError("load failed");
    return;
  }
  std::vector<int16_t> x(kSize);
  std::mt19937 gen(1);
  for (auto& v : x) v = static_cast<int16_t>(std::uniform_int_distribution<int>(-8000, 8000)(gen));
  for (auto _ : state) {
    // Forward gets the same array for input and output, and io[0] is read back as the result, so
    // the pointer is set anew each time to keep x as the input.
    void* io[1] = {x.data()};
    layer->Forward(io, io, 1);
    benchmark::DoNotOptimize(io[0]);
    benchmark::ClobberMemory();
  }
  // This flag multiplies by the iteration count itself, so the value is the work of one frame: 512
  // * 512 = 262144, or about 26 G/s at 10 us per frame.
  state.counters["MAC/s"] =
      benchmark::Counter(double(kSize) * kSize, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::string("type ") + std::to_string(type) + " " + KernelSetName(set));
  UseKernelSet(BestKernelSet());
}

void Args(benchmark::internal::Benchmark* b) {
  for (int type : {101, 103, 104, 105}) {
    for (int set : {0, 1, 2}) b->Args({type, set});
  }
}

BENCHMARK(BM_AffineFrame)->Apply(Args);

}  // namespace
