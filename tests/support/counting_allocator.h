// Counts the global operator-new calls of a test binary. The replacement
// operators live in counting_allocator.cpp, which only binaries that link
// the object library kws_counting_allocator get.
#pragma once

#include <atomic>
#include <cstddef>

namespace test_support {

// Where a self-check's blocks escape to, so that no allocation is elided.
extern std::atomic<void*> g_allocation_sink;

// Counts the operator-new calls made while it lives (one at a time).
class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  size_t count() const;
  // Starts counting from zero again.
  void Reset();
  // The allocation with this index (counted from construction or Reset)
  // fails: nothrow forms give null, the others throw std::bad_alloc.
  void FailAt(size_t index);
};

}  // namespace test_support
