// A loaded stack's frames allocate nothing: every operator new of this
// binary counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nn/layer.h"
#include "tests/nn/layer_chain_records.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/layer_record_builder.h"
#include "tests/support/trace_capture.h"

namespace {

using namespace test_support;

TEST(LayerStackNoAllocationTest, TenThousandFramesAfterCreateAllocateNothing) {
  const LayerRecordList list = EveryTypeList();
  const ExactBlob blob = list.Blob();
  const std::vector<std::vector<int16_t>> rows = {
      RandomValues<int16_t>(16, -32768, 32767, 1), RandomValues<int16_t>(16, -32768, 32767, 2),
      RandomValues<int16_t>(16, -32768, 32767, 3), RandomValues<int16_t>(16, -32768, 32767, 4)};
  const int16_t* frames[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
  void* outputs[4] = {};

  // Counting starts once the blob and the feature rows exist, so their allocations stay out of the
  // total.
  AllocationCounter counter;
  LayerStack* stack = LayerStack::Create(blob.data(), list.layerCount(), list.bound());
  ASSERT_NE(stack, nullptr);
  EXPECT_GT(counter.count(), 0u);  // Create's layers, rows and batch rows
  counter.Reset();
  for (int frame = 0; frame < 10000; ++frame) {
    // Counts run 1, 2, 3, 4, 1 and so on, all within the batch of 4.
    const int32_t count = 1 + frame % 4;  // every batch size, the wrapper's schedule too
    LayerStack::Forward(stack, frames, outputs, count, 16);
    // Ten times in the run, after frames 999, 1999 up to 9999, the layers are reset, so Reset
    // falls under the same zero count.
    if (frame % 1000 == 999) {
      for (int32_t i = 0; i < stack->layerCount(); ++i) stack->layer(i)->Reset();
    }
  }
  const size_t allocations = counter.count();
  EXPECT_EQ(allocations, 0u);
  LayerStack::Destroy(stack);
}

// A first Create counts its allocations; then Create runs once per allocation with just that one
// failing. Each run must return null and trace exactly one line, wherever it was cut off.
TEST(LayerStackNoAllocationTest, EveryAllocationOfCreateIsChecked) {
  EnsureSdkTraceProviderRegistered();
  const LayerRecordList list = EveryTypeList();
  const ExactBlob blob = list.Blob();
  size_t allocations = 0;
  {
    AllocationCounter counter;
    LayerStack* stack = LayerStack::Create(blob.data(), list.layerCount(), list.bound());
    allocations = counter.count();
    ASSERT_NE(stack, nullptr);
    LayerStack::Destroy(stack);
  }
  // Keeps the loop below from passing without having tried anything.
  ASSERT_GT(allocations, 10u);
  TraceCapture capture;
  for (size_t failing = 0; failing < allocations; ++failing) {
    SCOPED_TRACE(failing);
    LayerStack* stack = nullptr;
    {
      // The counter's scope ends right after Create, so the checks that follow can allocate freely
      // again.
      AllocationCounter counter;
      counter.FailAt(failing);
      stack = LayerStack::Create(blob.data(), list.layerCount(), list.bound());
    }
    EXPECT_EQ(stack, nullptr);
    // The stack is expected to be null here, which Destroy accepts; should Create wrongly succeed,
    // this still frees the result.
    LayerStack::Destroy(stack);
    const std::vector<std::string> lines = capture.TakeTexts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[ERR] [KPD ]"), std::string::npos) << lines[0];
  }
}

}  // namespace
