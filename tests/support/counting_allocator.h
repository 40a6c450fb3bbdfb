// A counting global allocator for checks that a path allocates nothing. The
// replacement operators live in counting_allocator.cpp, which a binary links
// as the object library kws_counting_allocator; every operator new of that
// binary then passes through the count.
#pragma once

#include <cstddef>

namespace test_support {

// Counts the operator-new calls (all forms) made while it lives.
class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  size_t count() const;
};

}  // namespace test_support
