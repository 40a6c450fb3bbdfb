/*
 * Replaces the program's global operator new and delete, so that allocations can be counted and a
 * chosen one made to fail. The new forms go through Allocate or AllocateAligned, which first ask
 * CountAllocation; the throwing forms turn a null result into std::bad_alloc and the nothrow forms
 * pass it on. An AllocationCounter holds no data itself: it switches and reads global atomics,
 * which is why only one may live at a time, and it sees calls from all threads.
 */
#include "tests/support/counting_allocator.h"

#include <cstdint>
#include <cstdlib>
#include <new>

// These runtimes replace operator new themselves; tests/CMakeLists.txt keeps
// the binaries that count out of their builds.
#if defined(__SANITIZE_THREAD__)
#error "the counting allocator cannot replace operator new under ThreadSanitizer"
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#error "the counting allocator cannot replace operator new under this sanitizer"
#endif
#endif

namespace {

std::atomic<bool> g_counting{false};
std::atomic<size_t> g_allocations{0};
// Index of the counted allocation that fails; SIZE_MAX for none.
std::atomic<size_t> g_fail_at{SIZE_MAX};

// Counts a call; false when it is the one that must fail.
bool CountAllocation() {
  if (!g_counting.load(std::memory_order_relaxed)) return true;
  // fetch_add gives each call its own index, even across threads. The failing call is counted too,
  // so after FailAt(2) the third call fails and the fourth, index 3, goes ahead.
  const size_t index = g_allocations.fetch_add(1, std::memory_order_relaxed);
  return index != g_fail_at.load(std::memory_order_relaxed);
}

void* Allocate(std::size_t size) {
  if (!CountAllocation()) return nullptr;
  // malloc(0) may return null, which would look like a failed allocation, so an empty request
  // takes one byte.
  return std::malloc(size != 0 ? size : 1);
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  if (!CountAllocation()) return nullptr;
  void* p = nullptr;
  const std::size_t a = static_cast<std::size_t>(alignment);
  // posix_memalign accepts only powers of two that are multiples of sizeof(void*), so a smaller
  // alignment is raised: 4 becomes 8 where pointers have 8 bytes.
  if (posix_memalign(&p, a < sizeof(void*) ? sizeof(void*) : a, size != 0 ? size : 1) != 0) {
    return nullptr;
  }
  return p;
}

void* AllocateOrThrow(std::size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocateAlignedOrThrow(std::size_t size, std::align_val_t alignment) {
  void* p = AllocateAligned(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return AllocateAlignedOrThrow(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) {
  return AllocateAlignedOrThrow(size, a);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, a);
}
// Memory from malloc and from posix_memalign both goes back through free, so the delete forms can
// ignore size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace test_support {

std::atomic<void*> g_allocation_sink{nullptr};

AllocationCounter::AllocationCounter() {
  g_allocations.store(0);
  g_counting.store(true);
}

AllocationCounter::~AllocationCounter() {
  g_counting.store(false);
  // Disarms the failure here, because the constructor does not clear it for the next counter.
  g_fail_at.store(SIZE_MAX);
}

size_t AllocationCounter::count() const { return g_allocations.load(); }

// Leaves the index set by FailAt in place, so the same index fails again in the new count.
void AllocationCounter::Reset() { g_allocations.store(0); }

void AllocationCounter::FailAt(size_t index) { g_fail_at.store(index); }

}  // namespace test_support
