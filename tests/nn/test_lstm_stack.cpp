// The LSTM types in a stack: a chain of 300, 304 and 303 loads through the
// factory at an odd address, saves back the built bytes, and 10,000 frames
// after Create allocate nothing (every operator new of this binary counts).
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "nn/layer.h"
#include "tests/nn/layer_chain_records.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/layer_record_builder.h"
#include "tests/support/lstm_records.h"

namespace {

using namespace test_support;

// Fresh random values per call.
template <typename T>
std::vector<T> Random(size_t count, int lo, int hi, uint32_t& seed) {
  // The caller's seed advances by one per call, so adding, dropping or moving a draw changes the
  // values of every later one.
  return RandomValues<T>(count, lo, hi, seed++);
}

// Sizes must chain, each layer taking as many inputs as the one before gives outputs: 16 to 12, 12
// to 10, 10 to 8.
LayerRecordList Chain() {
  uint32_t rng = 5;
  LstmI16Data a;
  a.sizes = MakeLstmSizes(16, 12, 7, 12, 10);
  // One row per gate and cell: 4 gates x 7 cells x 16 inputs = 448 weights.
  a.inputWeights = Random<int16_t>(4 * 7 * 16, -2000, 2000, rng);
  a.recurrentWeights = Random<int16_t>(4 * 7 * 12, -2000, 2000, rng);
  a.gateBias = Random<int32_t>(4 * 7, -(1 << 20), 1 << 20, rng);
  for (auto& v : a.peepholes) v = Random<int16_t>(7, -1000, 1000, rng);
  a.projectionWeights = Random<int16_t>(12 * 7, -2000, 2000, rng);
  a.projectionBias = Random<int32_t>(12, -(1 << 20), 1 << 20, rng);
  a.stateMultiplier = 20000;
  a.stateShift = 15;
  a.cellClip = 30.0f;  // Save writes the clip in use: a stored 0 would come back as 30
  LstmI8Data b;
  b.sizes = MakeLstmSizes(12, 10, 9, 6, 10);
  for (int g = 0; g < 4; ++g) {
    b.inputBlocks[g] = I8BlockData::FromRows(9, 12, Random<int8_t>(9 * 12, -128, 127, rng), 3000, 7);
    // The recurrent width, 6, is smaller than the layer's 10 outputs, unlike the first layer,
    // where both are 12.
    b.recurrentBlocks[g] = I8BlockData::FromRows(9, 6, Random<int8_t>(9 * 6, -128, 127, rng), 1, 7);
    b.gateBias[g] = Random<int32_t>(9, -(1 << 20), 1 << 20, rng);
  }
  for (auto& v : b.peepholes) v = Random<int16_t>(9, -1000, 1000, rng);
  // The projection turns 9 cells into 10 outputs, hence 10 rows of 9 and a bias per output.
  b.projectionBlock = I8BlockData::FromRows(10, 9, Random<int8_t>(10 * 9, -128, 127, rng), 1, 7);
  b.projectionBias = Random<int32_t>(10, -(1 << 20), 1 << 20, rng);
  b.weightShift = 10;
  b.cellClip = 3.0f;
  LstmI16CData c;
  c.sizes = MakeLstmSizes(10, 8, 5, 4, 10);
  c.inputDense = Random<int8_t>(4 * 5 * 10, -128, 127, rng);
  c.recurrentDense = Random<int8_t>(4 * 5 * 4, -128, 127, rng);
  c.projectionDense = Random<int8_t>(8 * 5, -128, 127, rng);
  c.inputCorrections = {{2, -19, 9}, {5, -3, 100}};
  c.projectionCorrections = {{-7}, {-128}};
  c.gateBias = Random<int32_t>(4 * 5, -(1 << 20), 1 << 20, rng);
  for (auto& v : c.peepholes) v = Random<int16_t>(5, -1000, 1000, rng);
  c.projectionBias = Random<int32_t>(8, -(1 << 20), 1 << 20, rng);
  c.inputShift = 1;
  LayerRecordList list;
  // The order of the records is the order of the chain; swapping two breaks the match of widths.
  list.Add(MakeLstmI16Record(a)).Add(MakeLstmI8Record(b)).Add(MakeLstmI16CRecord(c));
  return list;
}

TEST(LstmStackTest, AChainLoadsSavesBackAndRunsWithoutAllocating) {
  const LayerRecordList list = Chain();
  LoadedStack stack(list, 1);
  ASSERT_TRUE(stack);
  const std::optional<std::vector<uint8_t>> saved = stack.SaveAll();
  ASSERT_TRUE(saved);
  // Equal sizes keep the byte loop below within both buffers.
  ASSERT_EQ(saved->size(), list.Bytes().size());
  for (size_t i = 0; i < saved->size(); ++i)
    ASSERT_EQ((*saved)[i], list.Bytes()[i]) << "byte " << i;

  uint32_t rng = 600;
  // Braced initializers run left to right, so rows 0 to 3 take seeds 600 to 603. Each is 16 wide,
  // the first layer's input.
  const std::vector<std::vector<int16_t>> rows = {
      Random<int16_t>(16, -4096, 4096, rng), Random<int16_t>(16, -4096, 4096, rng),
      Random<int16_t>(16, -4096, 4096, rng), Random<int16_t>(16, -4096, 4096, rng)};
  const int16_t* frames[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
  void* outputs[4] = {};
  // Created after the stack, the saved bytes and the input rows, whose allocations must not count.
  AllocationCounter counter;
  for (int frame = 0; frame < 10000; ++frame) {
    // Batches cycle through 1, 2, 3 and 4 frames, so the four-entry arrays suffice and 10,000
    // calls push 25,000 frames.
    LayerStack::Forward(stack.get(), frames, outputs, 1 + frame % 4, 16);
    // Resets after calls 999, 1999 and so on to 9999, inside the counted span, so Reset may not
    // allocate either.
    if (frame % 1000 == 999) {
      for (int32_t i = 0; i < stack->layerCount(); ++i) stack->layer(i)->Reset();
    }
  }
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
