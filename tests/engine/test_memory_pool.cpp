#include "engine/memory_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "engine/engine_status.h"

namespace {

uint64_t Addr(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

class MemoryPoolTest : public ::testing::Test {
 protected:
  alignas(64) unsigned char memory_[256] = {};
  MemoryPool pool_{};
  void* block_ = nullptr;

  // A pool of `size` bytes at memory_ + offset.
  void SetUpPool(uint32_t offset, uint32_t size) {
    ASSERT_EQ(MemoryPoolSetUp(&pool_, memory_ + offset, size), kEngineSuccess);
  }
  uint64_t Base() const { return Addr(memory_); }
};

TEST_F(MemoryPoolTest, SetUpWritesFieldsWithCursorAtBase) {
  SetUpPool(0, 200);
  EXPECT_EQ(pool_.base, Base());
  EXPECT_EQ(pool_.size, 200u);
  EXPECT_EQ(pool_.cursor, Base());

  MemoryPool untouched{1, 2, 3};
  EXPECT_EQ(MemoryPoolSetUp(nullptr, memory_, 16), kEngineInvalidParameter);
  EXPECT_EQ(MemoryPoolSetUp(&untouched, nullptr, 16), kEngineInvalidParameter);
  EXPECT_EQ(MemoryPoolSetUp(&untouched, memory_, 0), kEngineInvalidParameter);
  EXPECT_EQ(untouched.base, 1u);
  EXPECT_EQ(untouched.size, 2u);
  EXPECT_EQ(untouched.cursor, 3u);
}

TEST_F(MemoryPoolTest, AlignedBlockFitsExactlyOrLeavesCursor) {
  // 16-byte pool on a multiple of 8 with the cursor at base + 1.
  SetUpPool(0, 16);
  pool_.cursor = Base() + 1;
  EXPECT_EQ(MemoryPoolAllocate(&pool_, 9, 8, &block_), kEngineNoMemory);
  EXPECT_EQ(pool_.cursor, Base() + 1);
  EXPECT_EQ(block_, nullptr);

  EXPECT_EQ(MemoryPoolAllocate(&pool_, 8, 8, &block_), kEngineSuccess);
  EXPECT_EQ(Addr(block_), Base() + 8);
  EXPECT_EQ(pool_.cursor, Base() + 16);

  // Full: even one byte without alignment no longer fits.
  EXPECT_EQ(MemoryPoolAllocate(&pool_, 1, 1, &block_), kEngineNoMemory);
  EXPECT_EQ(pool_.cursor, Base() + 16);
}

TEST_F(MemoryPoolTest, BlocksFollowEachOtherAtTheirAlignment) {
  SetUpPool(1, 255);  // base deliberately odd
  void* a = nullptr;
  void* b = nullptr;
  void* c = nullptr;
  void* d = nullptr;
  ASSERT_EQ(MemoryPoolAllocate(&pool_, 3, 1, &a), kEngineSuccess);
  ASSERT_EQ(MemoryPoolAllocate(&pool_, 5, 4, &b), kEngineSuccess);
  ASSERT_EQ(MemoryPoolAllocate(&pool_, 7, 8, &c), kEngineSuccess);
  ASSERT_EQ(MemoryPoolAllocate(&pool_, 10, 64, &d), kEngineSuccess);
  EXPECT_EQ(Addr(a), Base() + 1);
  EXPECT_EQ(Addr(b), Base() + 4);
  EXPECT_EQ(Addr(c), Base() + 16);
  EXPECT_EQ(Addr(d), Base() + 64);
  EXPECT_EQ(pool_.cursor, Base() + 74);
  for (void* p : {b, c}) EXPECT_TRUE(VerifyMemoryAlignment(p, 4));
  EXPECT_TRUE(VerifyMemoryAlignment(d, 64));
}

TEST_F(MemoryPoolTest, StatusCodesForBadArgumentsAndPools) {
  SetUpPool(0, 64);
  EXPECT_EQ(MemoryPoolAllocate(nullptr, 4, 4, &block_), kEngineInvalidParameter);
  EXPECT_EQ(MemoryPoolAllocate(&pool_, 0, 4, &block_), kEngineInvalidParameter);
  EXPECT_EQ(MemoryPoolAllocate(&pool_, 4, 4, nullptr), kEngineInvalidParameter);
  EXPECT_EQ(MemoryPoolAllocate(&pool_, 4, 0, &block_), kEngineInvalidParameter);
  EXPECT_EQ(MemoryPoolAllocate(&pool_, 4, 12, &block_), kEngineInvalidParameter);
  EXPECT_EQ(pool_.cursor, Base());

  struct BadPool {
    uint64_t base;
    uint32_t size;
    uint64_t cursor;
  };
  const BadPool bad[] = {
      {0, 64, 0},                      // base not set
      {Base(), 0, Base()},             // size not set
      {Base(), 64, Base() + 65},       // cursor past the end
      {Base(), 64, Base() - 1},        // cursor below base
      {UINT64_MAX - 10, 64, UINT64_MAX - 10},  // end beyond the address space
  };
  for (const BadPool& b : bad) {
    MemoryPool pool{b.base, b.size, b.cursor};
    EXPECT_EQ(MemoryPoolAllocate(&pool, 4, 4, &block_), kEngineNotInitialized) << b.cursor;
    EXPECT_EQ(pool.cursor, b.cursor);
  }
  // Cursor exactly at the end is a full pool, not a broken one.
  MemoryPool full{Base(), 64, Base() + 64};
  EXPECT_EQ(MemoryPoolAllocate(&full, 1, 1, &block_), kEngineNoMemory);
}

TEST_F(MemoryPoolTest, FitTestDoesNotWrapNearTopOfAddressSpace) {
  // Never dereferenced: only the arithmetic is under test. Rounding the
  // cursor up to 64 would wrap to 0 here, and a wrapped "start + size" would
  // look like it fits.
  const uint64_t base = UINT64_MAX - 63;  // multiple of 64
  MemoryPool pool{base, 63, base + 1};
  EXPECT_EQ(MemoryPoolAllocate(&pool, 1, 64, &block_), kEngineNoMemory);
  EXPECT_EQ(MemoryPoolAllocate(&pool, UINT32_MAX, 1, &block_), kEngineNoMemory);
  EXPECT_EQ(pool.cursor, base + 1);
  EXPECT_EQ(block_, nullptr);
}

TEST(VerifyMemoryAlignment, MultipleOfAlignment) {
  alignas(8) unsigned char bytes[16] = {};
  EXPECT_TRUE(VerifyMemoryAlignment(bytes, 8));
  EXPECT_TRUE(VerifyMemoryAlignment(bytes + 2, 2));
  EXPECT_FALSE(VerifyMemoryAlignment(bytes + 1, 2));
  EXPECT_FALSE(VerifyMemoryAlignment(bytes + 2, 4));
  EXPECT_TRUE(VerifyMemoryAlignment(bytes + 3, 1));
  const uint32_t to_three = static_cast<uint32_t>((3 - Addr(bytes) % 3) % 3);
  EXPECT_TRUE(VerifyMemoryAlignment(bytes + to_three, 3));
  EXPECT_FALSE(VerifyMemoryAlignment(bytes + to_three + 1, 3));
  EXPECT_FALSE(VerifyMemoryAlignment(bytes, 0));
}

TEST_F(MemoryPoolTest, GuardedBlockStoresGuardBehindBlock) {
  SetUpPool(0, 64);
  pool_.cursor = Base() + 1;
  ASSERT_EQ(MemoryPoolAllocateGuarded(&pool_, 3, 4, &block_), kEngineSuccess);
  EXPECT_EQ(Addr(block_), Base() + 4);
  // Guard right behind the block, at an odd address, without alignment.
  EXPECT_EQ(pool_.cursor, Base() + 9);
  uint16_t stored = 0;
  std::memcpy(&stored, static_cast<unsigned char*>(block_) + 3, sizeof stored);
  EXPECT_EQ(stored, 0xBACA);
  EXPECT_EQ(CheckBlockGuard(block_, 3), kEngineSuccess);

  // Writes inside the block leave the guard alone; one byte past it does not.
  std::memset(block_, 0xFF, 3);
  EXPECT_EQ(CheckBlockGuard(block_, 3), kEngineSuccess);
  static_cast<unsigned char*>(block_)[4] ^= 0x01;
  EXPECT_EQ(CheckBlockGuard(block_, 3), kEngineGuardDamaged);
  EXPECT_EQ(CheckBlockGuard(nullptr, 3), kEngineInvalidParameter);
}

TEST_F(MemoryPoolTest, GuardedBlockFailureLeavesCursor) {
  SetUpPool(0, 17);
  void* first = nullptr;
  ASSERT_EQ(MemoryPoolAllocate(&pool_, 1, 1, &first), kEngineSuccess);
  // The 8-byte block at base + 8 fits, its guard (base + 16..17) does not.
  EXPECT_EQ(MemoryPoolAllocateGuarded(&pool_, 8, 8, &block_), kEngineNoMemory);
  EXPECT_EQ(pool_.cursor, Base() + 1);
  EXPECT_EQ(block_, nullptr);
  EXPECT_EQ(MemoryPoolAllocateGuarded(&pool_, 0, 8, &block_), kEngineInvalidParameter);
  EXPECT_EQ(MemoryPoolAllocateGuarded(nullptr, 8, 8, &block_), kEngineInvalidParameter);

  ASSERT_EQ(MemoryPoolAllocateGuarded(&pool_, 7, 8, &block_), kEngineSuccess);
  EXPECT_EQ(pool_.cursor, Base() + 17);
  EXPECT_EQ(CheckBlockGuard(block_, 7), kEngineSuccess);
}

}  // namespace
