// A stack of the fixed-point element-wise types with a wrapper: it loads
// from records at any address, computes what the layers compute one by one,
// saves the built bytes, and its frames allocate nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "nn/layer.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/elementwise_records.h"
#include "tests/support/layer_record_builder.h"
#include "tests/support/random_values.h"
#include "tests/support/tlv_builder.h"

namespace {

using test_support::LayerRecordBuilder;

using test_support::RandomValues;

// int16 in, through every fixed-point element-wise type, int16 out; the
// tanh layer is wrapped (every frame runs).
std::vector<LayerRecordBuilder> ChainRecords() {
  std::mt19937 rng(2026);
  const size_t n = 24;
  return {
      test_support::MakeAddShiftI16Record(RandomValues<int16_t>(n, -3000, 3000, rng)),
      test_support::MakeBatchNormI16Record(RandomValues<int32_t>(n, -20000, 20000, rng),
                                           RandomValues<int16_t>(n, -300, 300, rng), 6),
      test_support::MakeReNormI16Record(24, 0.75f, 8, 10),
      test_support::MakeRescaleI16Record(RandomValues<int16_t>(n, -4000, 4000, rng)),
      test_support::MakeAddShiftI32Record(RandomValues<int32_t>(n, -(1 << 20), 1 << 20, rng)),
      // Five blocks of 4 from windows of two: ((5 - 1) x 1 + 2) x 4 = 24 inputs.
      test_support::MakeMaxPoolingI32Record(20, 24, 1, 2, 4),
      test_support::MakeActivationI16Record(20, 1, 20, 12),
      test_support::MakeWrapperRecord(20, 20, 0, 0, 0, 20, 12),
      test_support::MakeRescaleI16Record(RandomValues<int16_t>(20, -2000, 2000, rng)),
      test_support::MakeShiftI16Record(20, 9),
      // Reads a prefix of the previous row.
      test_support::MakeAddShiftI16Record(RandomValues<int16_t>(16, -100, 100, rng)),
      test_support::MakeReNormI16Record(16, 2.0f, 4, 6),
  };
}

test_support::LayerRecordList ChainList() {
  test_support::LayerRecordList list;
  for (const LayerRecordBuilder& record : ChainRecords()) list.Add(record);
  return list;
}

std::vector<int16_t> Features(std::mt19937& rng) {
  return RandomValues<int16_t>(24, -32768, 32767, rng);
}

// The same frame through the layers loaded one by one.
std::vector<int16_t> OneByOne(const std::vector<int16_t>& features) {
  std::vector<std::vector<uint8_t>> records;
  std::vector<std::unique_ptr<Layer>> layers;
  for (const LayerRecordBuilder& record : ChainRecords()) {
    records.push_back(record.Bytes());
    const int32_t type = ReadRecordI32(records.back().data(), 0);
    if (type == 666) continue;  // runs every frame
    layers.emplace_back(NewLayerOfType(type));
    EXPECT_TRUE(layers.back()->Load(records.back().data(), 1, true)) << type;
  }
  std::vector<int16_t> row = features;
  void* rows[1] = {row.data()};
  for (const auto& layer : layers) layer->Forward(rows, rows, 1);
  const int16_t* out = static_cast<const int16_t*>(rows[0]);
  return std::vector<int16_t>(out, out + layers.back()->outputSize);
}

TEST(ElementwiseStack, LoadsAtAnyAddressComputesAsTheLayersAndSavesTheBuiltBytes) {
  const test_support::LayerRecordList list = ChainList();
  for (size_t misalign : {0, 1, 2, 3}) {
    SCOPED_TRACE(misalign);
    test_support::LoadedStack stack(list, misalign);
    ASSERT_TRUE(stack);
    EXPECT_EQ(stack->layerCount(), 11);
    EXPECT_EQ(stack->outputElementCode(), kElementI16);
    EXPECT_EQ(stack.SaveAll(), list.Bytes());
    std::mt19937 rng(static_cast<uint32_t>(misalign));
    std::set<std::vector<int16_t>> distinct;
    for (int frame = 0; frame < 20; ++frame) {
      const std::vector<int16_t> features = Features(rng);
      const int16_t* frames[1] = {features.data()};
      void* outputs[1] = {nullptr};
      LayerStack::Forward(stack.get(), frames, outputs, 1, 24);
      ASSERT_NE(outputs[0], nullptr);
      const int16_t* out = static_cast<const int16_t*>(outputs[0]);
      ASSERT_EQ(std::vector<int16_t>(out, out + 16), OneByOne(features)) << frame;
      distinct.insert(std::vector<int16_t>(out, out + 16));
    }
    // The chain keeps the frames apart (nothing saturates them all alike).
    EXPECT_EQ(distinct.size(), 20u);
  }
}

TEST(ElementwiseStack, FramesAllocateNothing) {
  const test_support::LayerRecordList list = ChainList();
  test_support::LoadedStack stack(list);
  ASSERT_TRUE(stack);
  std::mt19937 rng(7);
  std::vector<std::vector<int16_t>> features;
  for (int f = 0; f < 4; ++f) features.push_back(Features(rng));
  const int16_t* frames[4] = {features[0].data(), features[1].data(), features[2].data(),
                              features[3].data()};
  void* outputs[4] = {};
  test_support::AllocationCounter counter;
  for (int i = 0; i < 10000; ++i) {
    LayerStack::Forward(stack.get(), frames + (i % 4), outputs, 1, 24);
    if (i % 100 == 0) {
      for (int32_t l = 0; l < stack->layerCount(); ++l) stack->layer(l)->Reset();
    }
  }
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
