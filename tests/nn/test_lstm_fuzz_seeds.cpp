// The factory's fuzz seeds of the LSTM types are these record runs: each seed
// file equals its run's bytes; the int16-input runs load, the float one is
// refused (a stack starts on int16 rows) and seeds the fuzzer with its
// record. KWS_WRITE_FUZZ_SEEDS=1 writes them afresh.
#include <gtest/gtest.h>

#include <vector>

#include "tests/nn/fuzz_seed_runs.h"
#include "tests/support/lstm_records.h"

namespace {

using namespace test_support;

// The arguments are n, u, c, p and the fraction bits, and the vector lengths follow from them: 4
// gates x 3 cells x 6 inputs = 72 input weights, 4 x 3 x 2 = 24 recurrent ones, 4 x 3 = 12 biases
// and 4 x 3 = 12 projection weights.
LstmI16Data I16() {
  LstmI16Data a;
  a.sizes = MakeLstmSizes(6, 4, 3, 2, 8);
  a.inputWeights = Pattern<int16_t>(72, -300, 600, 37);
  a.recurrentWeights = Pattern<int16_t>(24, -300, 600, 41);
  a.gateBias = Pattern<int32_t>(12, -70000, 140000, 9973);
  for (auto& v : a.peepholes) v = Pattern<int16_t>(3, -200, 400, 131);
  a.projectionWeights = Pattern<int16_t>(12, -300, 600, 53);
  a.projectionBias = Pattern<int32_t>(4, -70000, 140000, 7919);
  a.stateMultiplier = 20000;
  a.stateShift = 15;
  a.cellClip = 2.0f;
  return a;
}

// With n 4, u 4, c 2 and p 3 the dense parts are 4 x 2 x 4 = 32, 4 x 2 x 3 = 24 and 4 x 2 = 8
// bytes. The input corrections hold three entries and the projection's one; the recurrent ones
// stay empty.
LstmI16CData I16C() {
  LstmI16CData c;
  c.sizes = MakeLstmSizes(4, 4, 2, 3, 8);
  c.inputDense = Pattern<int8_t>(32, -128, 256, 29);
  c.recurrentDense = Pattern<int8_t>(24, -128, 256, 31);
  c.projectionDense = Pattern<int8_t>(8, -128, 256, 37);
  c.inputCorrections = {{1, -7, 3}, {4, -5, 6}};
  c.projectionCorrections = {{-3}, {9}};
  c.gateBias = Pattern<int32_t>(8, -70000, 140000, 9973);
  for (auto& v : c.peepholes) v = Pattern<int16_t>(2, -200, 400, 131);
  c.projectionBias = Pattern<int32_t>(4, -70000, 140000, 7919);
  c.inputShift = -1;
  return c;
}

// Here the weights come as one block per gate, 2 x 4 for the input and 2 x 3 for the recurrent
// part. Adding g to the pattern's last argument gives the gates different data, so a mix-up of
// gates changes the bytes.
LstmI8Data I8() {
  LstmI8Data b;
  b.sizes = MakeLstmSizes(4, 3, 2, 3, 8);
  for (int g = 0; g < 4; ++g) {
    b.inputBlocks[g] = I8BlockData::FromRows(2, 4, Pattern<int8_t>(8, -128, 256, 29 + g), 2000, 7);
    b.recurrentBlocks[g] = I8BlockData::FromRows(2, 3, Pattern<int8_t>(6, -128, 256, 31 + g), 1, 7);
    b.gateBias[g] = Pattern<int32_t>(2, -70000, 140000, 9973 + g);
  }
  for (auto& v : b.peepholes) v = Pattern<int16_t>(2, -200, 400, 131);
  b.projectionBlock = I8BlockData::FromRows(3, 2, Pattern<int8_t>(6, -128, 256, 37), 1, 7);
  b.projectionBias = Pattern<int32_t>(3, -70000, 140000, 7919);
  b.weightShift = 8;
  b.stateMultiplier = 3;
  b.stateShift = -1;
  b.cellClip = 1.0f;
  return b;
}

// Same n, u, c and p as the int8 data: 4 x 2 x 4 = 32 input weights and 4 x 2 x 3 = 24 recurrent
// ones.
LstmFloatData Float() {
  LstmFloatData f;
  f.sizes = MakeLstmSizes(4, 3, 2, 3, 8);
  f.inputWeights = FloatPattern(32);
  f.recurrentWeights = FloatPattern(24);
  f.gateBias = FloatPattern(8);
  for (auto& v : f.peepholes) v = FloatPattern(2);
  f.projectionWeights = FloatPattern(6);
  f.projectionBias = FloatPattern(3);
  f.cellClip = 1.5f;
  return f;
}

// The chain needs matching sizes: the created 300 layer gives 4 values, the 303 layer reads 4 and
// gives 4, and the 304 layer reads 4. A change to one size in I16, I16C or I8 must keep that. The
// flag in each entry says whether the run is expected to load.
std::vector<FuzzSeedRun> Seeds() {
  LstmI16Data created = I16();
  created.createData = true;
  created.projectionBias.clear();
  return {
      {"lstm_i16_300", LayerRecordList().Add(MakeLstmI16Record(I16())), true},
      {"lstm_float_302", LayerRecordList().Add(MakeLstmFloatRecord(Float())), false},
      {"lstm_compressed_303", LayerRecordList().Add(MakeLstmI16CRecord(I16C())), true},
      {"lstm_int8_304", LayerRecordList().Add(MakeLstmI8Record(I8())), true},
      {"lstm_chain_created_data",
       LayerRecordList()
           .Add(MakeLstmI16Record(created))
           .Add(MakeLstmI16CRecord(I16C()))
           .Add(MakeLstmI8Record(I8())),
       true},
  };
}

TEST(LstmFuzzSeedsTest, SeedsAreTheRunsAndTheInt16OnesLoad) { CheckFuzzSeedRuns(Seeds()); }

}  // namespace
