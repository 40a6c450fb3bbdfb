// A TDNN-sized stack (time concatenation, affine and shift layers) runs
// 10,000 frames without one allocation after the first frame.
#include <gtest/gtest.h>

#include <vector>

#include "nn/layer.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/recurrent_records.h"

namespace {

TEST(TdnnStackNoAllocation, TenThousandFramesAllocateNothing) {
  {
    test_support::AllocationCounter counter;
    std::vector<int>* probe = new std::vector<int>(3);
    test_support::g_allocation_sink.store(probe);  // escapes: clang may not elide the pair
    delete probe;
    // One allocation is the vector object and the other its buffer of three ints. A count of 0
    // would mean that the zero checked at the end proves nothing.
    ASSERT_EQ(counter.count(), 2u) << "the counting allocator is not linked";
  }
  const test_support::LayerRecordList list = test_support::MakeTdnnStackRecords();
  test_support::LoadedStack stack(list);
  ASSERT_TRUE(stack);
  std::vector<int16_t> features(40);
  const int16_t* frames[1] = {features.data()};
  void* outputs[1] = {};
  // The first frame runs outside the counted region, so set-up work done on first use is not held
  // against the stack.
  LayerStack::Forward(stack.get(), frames, outputs, 1, 40);
  size_t allocations = 0;
  {
    test_support::AllocationCounter counter;
    for (int frame = 0; frame < 10000; ++frame) {
      for (size_t i = 0; i < features.size(); ++i) {
        features[i] = static_cast<int16_t>((frame * 37 + int(i) * 11) % 2048 - 1024);
      }
      LayerStack::Forward(stack.get(), frames, outputs, 1, 40);
      if (frame % 1000 == 999) {
        // Resets fall inside the counted region, so they may not allocate either.
        for (int32_t l = 0; l < stack->layerCount(); ++l) stack->layer(l)->Reset();
      }
    }
    // The count is taken before the test macros run, since those may allocate themselves.
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_NE(outputs[0], nullptr);
}

}  // namespace
