#include "engine/memory_pool.h"

#include <cstring>

#include "engine/engine_status.h"

namespace {

uint64_t AddressOf(const void* p) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

void* PointerAt(uint64_t address) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1u)) == 0; }

}  // namespace

int32_t MemoryPoolSetUp(MemoryPool* memory_pool, void* memory, uint32_t size) {
  if (memory_pool == nullptr || memory == nullptr || size == 0) {
    return kEngineInvalidParameter;
  }
  memory_pool->base = AddressOf(memory);
  memory_pool->size = size;
  memory_pool->cursor = memory_pool->base;
  return kEngineSuccess;
}

int32_t MemoryPoolAllocate(MemoryPool* memory_pool, uint32_t size,
                           uint32_t alignment, void** block) {
  if (memory_pool == nullptr || block == nullptr || size == 0 ||
      !IsPowerOfTwo(alignment)) {
    return kEngineInvalidParameter;
  }
  const uint64_t base = memory_pool->base;
  const uint64_t cursor = memory_pool->cursor;
  // A pool whose end would lie beyond the address space is not a valid set-up
  // either; rejecting it keeps every address below base + size representable.
  if (base == 0 || memory_pool->size == 0 ||
      base > UINT64_MAX - memory_pool->size || cursor < base ||
      cursor - base > memory_pool->size) {
    return kEngineNotInitialized;
  }
  // Work in offsets from the cursor so that "start + size > base + size"
  // cannot overflow: padding and size are both below 2^32.
  const uint64_t mask = alignment - 1u;
  const uint64_t padding = (alignment - (cursor & mask)) & mask;
  const uint64_t remaining = memory_pool->size - (cursor - base);
  if (padding + size > remaining) return kEngineNoMemory;

  const uint64_t start = cursor + padding;
  memory_pool->cursor = start + size;
  *block = PointerAt(start);
  return kEngineSuccess;
}

bool VerifyMemoryAlignment(const void* p, uint32_t alignment) {
  return alignment != 0 && AddressOf(p) % alignment == 0;
}

int32_t MemoryPoolAllocateGuarded(MemoryPool* memory_pool, uint32_t size,
                                  uint32_t alignment, void** block) {
  if (memory_pool == nullptr || block == nullptr) return kEngineInvalidParameter;
  const uint64_t saved_cursor = memory_pool->cursor;
  void* data = nullptr;
  int32_t status = MemoryPoolAllocate(memory_pool, size, alignment, &data);
  if (status != kEngineSuccess) return status;
  void* guard = nullptr;
  status = MemoryPoolAllocate(memory_pool, kScoreBufferGuardSize, 1, &guard);
  if (status != kEngineSuccess) {
    memory_pool->cursor = saved_cursor;
    return status;
  }
  // The guard sits right behind the block at any address: store unaligned.
  std::memcpy(guard, &kScoreBufferGuard, sizeof kScoreBufferGuard);
  *block = data;
  return kEngineSuccess;
}

int32_t CheckBlockGuard(const void* block, uint32_t size) {
  if (block == nullptr) return kEngineInvalidParameter;
  uint16_t guard = 0;
  std::memcpy(&guard, static_cast<const unsigned char*>(block) + size, sizeof guard);
  return guard == kScoreBufferGuard ? kEngineSuccess : kEngineGuardDamaged;
}
