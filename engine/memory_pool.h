// Bump allocator over caller-owned memory. Contexts and buffers are carved
// from it at initialisation time; blocks are never freed one by one, the
// owner releases the whole memory when the contexts living in it go away.
#ifndef KWS_ENGINE_MEMORY_POOL_H_
#define KWS_ENGINE_MEMORY_POOL_H_

#include <cstdint>

// Pool memory per session, and per acoustic-model validation.
constexpr uint32_t kSessionMemoryPoolSize = 468066;
// Pool memory per DNN model loaded through a reader.
constexpr uint32_t kDnnReaderMemoryPoolSize = 43472;

// Written behind a block that outside code (an external acoustic scorer)
// fills, so an overrun can be detected after each write.
constexpr uint16_t kScoreBufferGuard = 0xBACA;
constexpr uint32_t kScoreBufferGuardSize = 2;

struct MemoryPool {
  uint64_t base;    // address of the first pool byte; 0 = not set up
  uint32_t size;    // bytes of pool memory; 0 = not set up
  uint64_t cursor;  // address of the next free byte; starts at base, only grows
};

// Sets the pool up over `memory` (which the owner has allocated and zeroed):
// base = cursor = memory. 0, or -4 for a null pool or memory or size 0 (the
// pool is then left untouched).
int32_t MemoryPoolSetUp(MemoryPool* memory_pool, void* memory, uint32_t size);

// Takes `size` bytes starting at the next multiple of `alignment` (a power
// of two). 0 and *block; -4 for a null pool or block pointer, size 0 or a
// bad alignment; -5 for a pool that is not set up or whose cursor lies
// outside it; -2 when the aligned block does not fit. The cursor only moves
// on success.
int32_t MemoryPoolAllocate(MemoryPool* memory_pool, uint32_t size,
                           uint32_t alignment, void** block);

// p is a multiple of alignment (false for alignment 0).
bool VerifyMemoryAlignment(const void* p, uint32_t alignment);

// Allocates `size` bytes at `alignment` and the 2 guard bytes directly
// behind them (unaligned), and stores kScoreBufferGuard there. Codes as
// MemoryPoolAllocate; on failure the cursor is where it was before the call.
int32_t MemoryPoolAllocateGuarded(MemoryPool* memory_pool, uint32_t size,
                                  uint32_t alignment, void** block);

// 0 while the guard behind the `size`-byte block is intact, -22 when it has
// been overwritten, -4 for a null block.
int32_t CheckBlockGuard(const void* block, uint32_t size);

#endif  // KWS_ENGINE_MEMORY_POOL_H_
