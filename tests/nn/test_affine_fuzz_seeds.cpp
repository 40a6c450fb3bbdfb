// The factory's fuzz seeds of the affine and convolution types are these
// record runs: each seed file equals its run's bytes; the int16-input runs
// load, the float ones are refused (a stack starts on int16 rows) and seed
// the fuzzer with their records. KWS_WRITE_FUZZ_SEEDS=1 writes them afresh.
#include <gtest/gtest.h>

#include <vector>

#include "tests/nn/fuzz_seed_runs.h"
#include "tests/nn/layer_chain_records.h"
#include "tests/support/affine_records.h"
#include "tests/support/fuzz_seed_files.h"
#include "tests/support/layer_record_builder.h"
#include "tests/support/trace_capture.h"

namespace {

using namespace test_support;

constexpr int32_t kN = 12;
constexpr size_t kNN = size_t(kN) * kN;

std::vector<FuzzSeedRun> Seeds() {
  const auto w16 = Pattern<int16_t>(kNN, -32768, 65536, 7919);
  const auto w8 = Pattern<int8_t>(kNN, -128, 256, 37);
  const auto bias = Pattern<int32_t>(kN, -2000000, 4000000, 333331);
  const I8ExtBlockData ext{
      I8BlockData::FromRows(kN, kN, w8, 5, 2), {2, -3, 5, -1}, {4, -4, 9, 1}, {}};
  return {
      {"affine_i16_101",
       LayerRecordList().Add(MakeAffineI16Record(kN, kN, w16, bias)).Add(Shift16(kN, 10)), true},
      {"affine_float_102",
       LayerRecordList().Add(MakeAffineFloatRecord(kN, kN, FloatPattern(kNN), FloatPattern(kN))),
       false},
      {"affine_compressed_103",
       LayerRecordList()
           .Add(MakeAffineI16CRecord(kN, kN, w8, bias, {3, -4, 11, -11}, {1, -2, 3, 127}))
           .Add(Shift16(kN, 8)),
       true},
      {"affine_i8_104",
       LayerRecordList()
           .Add(MakeAffineI8Record(kN, kN, I8BlockData::FromRows(kN, kN, w8, 9, 3), bias, 1, 7))
           .Add(Shift16(kN, 4)),
       true},
      {"affine_i8_ext_105",
       LayerRecordList().Add(MakeAffineI8ExtRecord(kN, kN, ext, bias, 2, 10)).Add(Shift16(kN, 6)),
       true},
      // 2 bands of 6, patches of 2 at stride 2: P = 3, F = 3 for 10 outputs.
      {"conv_i16_201",
       LayerRecordList()
           .Add(MakeConvI16Record(10, kN, 2, 2, 6, Pattern<int16_t>(12, -32768, 65536, 4099),
                                  Pattern<int32_t>(3, -100, 200, 77)))
           .Add(Shift16(10, 9)),
       true},
      {"conv_float_202",
       LayerRecordList().Add(
           MakeConvFloatRecord(10, kN, 2, 2, 6, FloatPattern(12), FloatPattern(3))),
       false},
      {"affine_conv_created_data",
       LayerRecordList()
           .Add(MakeAffineCreatedRecord(101, kN, kN))
           .Add(Shift16(kN, 1))
           .Add(MakeAffineCreatedRecord(103, kN, kN, {3}))
           .Add(Shift16(kN, 1))
           .Add(MakeAffineCreatedRecord(104, kN, kN, {2}))
           .Add(Shift16(kN, 1))
           .Add(MakeAffineCreatedRecord(105, kN, kN, {2}))
           .Add(Shift16(kN, 1))
           .Add(MakeAffineCreatedRecord(201, kN, kN, {1, 3, 6}))
           .Add(Shift16(kN, 1)),
       true},
  };
}

TEST(AffineFuzzSeedsTest, SeedsAreTheRunsAndTheInt16OnesLoad) { CheckFuzzSeedRuns(Seeds()); }

}  // namespace
