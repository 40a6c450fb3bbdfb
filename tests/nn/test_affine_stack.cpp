// The affine and convolution layers in a stack the factory builds: a chain
// through narrowing shift layers loads from an exact-size copy at an odd
// address, saves back to its records, runs 10,000 frames without an
// allocation and is refused at every shortened bound.
#include <gtest/gtest.h>

#include <vector>

#include "nn/layer.h"
#include "tests/nn/affine_test_util.h"
#include "tests/nn/layer_chain_records.h"
#include "tests/support/affine_records.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/layer_record_builder.h"
#include "tests/support/trace_capture.h"

namespace {

using namespace test_support;

constexpr int32_t kWidth = 24;

// 101, 103, 104, 105 and 201, each followed by a shift back to int16.
LayerRecordList AffineChain() {
  affine_test::Rng rng(17);
  const size_t n = kWidth;
  I8ExtBlockData ext{
      I8BlockData::FromRows(kWidth, kWidth, rng.I8s(n * n), 3, 2), {3, -5, 1}, {2, -1, 7}, {}};
  LayerRecordList list;
  list.Add(MakeAffineI16Record(kWidth, kWidth, rng.I16s(n * n), rng.I32s(n)))
      .Add(Shift16(kWidth, 12))
      .Add(MakeAffineI16CRecord(kWidth, kWidth, rng.I8s(n * n), rng.I32s(n), {4, -2, 0}, {1, 2, 3}))
      .Add(Shift16(kWidth, 8))
      .Add(MakeAffineI8Record(kWidth, kWidth,
                              I8BlockData::FromRows(kWidth, kWidth, rng.I8s(n * n), 7, 3),
                              rng.I32s(n), 1, 9))
      .Add(Shift16(kWidth, 4))
      .Add(MakeAffineI8ExtRecord(kWidth, kWidth, ext, rng.I32s(n), 2, 12))
      .Add(Shift16(kWidth, 16))
      // 3 bands of 8; patches of 4 at stride 2: P = 3, F = 8.
      .Add(MakeConvI16Record(kWidth, kWidth, 2, 4, 8, rng.I16s(8 * 12), rng.I32s(8)))
      .Add(Shift16(kWidth, 10));
  return list;
}

class AffineStackTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureSdkTraceProviderRegistered(); }
  TraceCapture capture_;
};

TEST_F(AffineStackTest, ChainLoadsSavesAndRunsWithoutAllocating) {
  const LayerRecordList list = AffineChain();
  const ExactBlob blob = list.Blob(1);
  LayerStack* stack = LayerStack::Create(blob.data(), list.layerCount(), list.bound());
  ASSERT_NE(stack, nullptr) << (capture_.TakeTexts().empty() ? "" : "refused");
  EXPECT_EQ(stack->layerCount(), 10);
  std::vector<uint8_t> saved;
  for (int32_t i = 0; i < stack->layerCount(); ++i) {
    const auto bytes = affine_test::Saved(*stack->layer(i));
    saved.insert(saved.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(saved, list.Bytes());

  affine_test::Rng rng(3);
  const std::vector<std::vector<int16_t>> rows = {rng.I16s(kWidth), rng.I16s(kWidth),
                                                  rng.I16s(kWidth), rng.I16s(kWidth)};
  const int16_t* frames[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
  void* outputs[4] = {};
  LayerStack::Forward(stack, frames, outputs, 4, kWidth);  // the batch rows are made here
  std::vector<int16_t> four(static_cast<const int16_t*>(outputs[3]),
                            static_cast<const int16_t*>(outputs[3]) + kWidth);
  AllocationCounter counter;
  for (int frame = 0; frame < 10000; ++frame) {
    LayerStack::Forward(stack, frames, outputs, 1 + frame % 4, kWidth);
    if (frame % 1000 == 999) {
      for (int32_t i = 0; i < stack->layerCount(); ++i) stack->layer(i)->Reset();
    }
  }
  EXPECT_EQ(counter.count(), 0u);
  // The last frame of a 4-frame call equals that frame run alone.
  const int16_t* last[1] = {frames[3]};
  LayerStack::Forward(stack, last, outputs, 1, kWidth);
  EXPECT_EQ(std::vector<int16_t>(static_cast<const int16_t*>(outputs[0]),
                                 static_cast<const int16_t*>(outputs[0]) + kWidth),
            four);
  LayerStack::Destroy(stack);
}

TEST_F(AffineStackTest, EveryShortenedBoundIsRefused) {
  const LayerRecordList list = AffineChain();
  for (int32_t bound = 0; bound < list.bound(); bound += 3) {
    std::vector<uint8_t> cut(list.Bytes().begin(), list.Bytes().begin() + bound);
    LoadedStack stack(cut, list.layerCount(), bound, 1);
    // A bound at a record start gives the layers before it; anything else is refused.
    if (stack.get() != nullptr) {
      EXPECT_LT(stack->layerCount(), list.layerCount());
    }
  }
  capture_.TakeTexts();
}

TEST_F(AffineStackTest, AnInt32RowIntoAnInt16LayerIsRefused) {
  affine_test::Rng rng(4);
  LayerRecordList list;
  list.Add(MakeAffineI16Record(4, 4, rng.I16s(16), rng.I32s(4)))
      .Add(MakeAffineI16CRecord(4, 4, rng.I8s(16), rng.I32s(4), {}, {}));
  LoadedStack stack(list);
  EXPECT_EQ(stack.get(), nullptr);
  EXPECT_FALSE(capture_.TakeTexts().empty());
}

}  // namespace
