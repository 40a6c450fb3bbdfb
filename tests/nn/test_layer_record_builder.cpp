// The record builders and the memory writer that the layer tests rely on.
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/layer_record_builder.h"

namespace {

using namespace test_support;

// Pins the byte layout that the record builders, the record list and the memory writer produce, by
// comparing slices of their output with bytes spelled out here. Le32() gives a word's four bytes,
// lowest first, so expected words don't depend on the host's byte order, and Slice() cuts out the
// range to compare.
std::vector<uint8_t> Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// The range must lie inside b, as nothing checks it; the tests therefore assert a record's size
// before they slice it.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& b, size_t at, size_t n) {
  return std::vector<uint8_t>(b.begin() + static_cast<long>(at),
                              b.begin() + static_cast<long>(at + n));
}

TEST(LayerRecordBuilderTest, LaysOutHeaderAndBlocksAsSaveDoes) {
  const std::vector<uint8_t> r = LayerRecordBuilder(601)
                                     .Sizes(3, 2)
                                     .FractionBits(-1, 7)
                                     .Block(24, std::vector<int32_t>{1, 2, 3})
                                     .Block(28, std::vector<int16_t>{-1, -2, -3})
                                     .Word(32, 5)
                                     .Bytes();
  // Three int32 values and three int16 values make 12 + 6 = 18 data bytes behind the 64-byte
  // header, hence the 82 in the size field.
  ASSERT_EQ(r.size(), 64u + 18u);
  EXPECT_EQ(Slice(r, 0, 4), Le32(601));
  EXPECT_EQ(Slice(r, 4, 4), Le32(82));
  EXPECT_EQ(Slice(r, 8, 4), Le32(3));
  EXPECT_EQ(Slice(r, 12, 4), Le32(2));
  EXPECT_EQ(Slice(r, 16, 4), Le32(0xFFFFFFFFu));
  EXPECT_EQ(Slice(r, 20, 4), Le32(7));
  EXPECT_EQ(Slice(r, 24, 4), Le32(0));   // first block at the header end
  EXPECT_EQ(Slice(r, 28, 4), Le32(12));  // right after it
  EXPECT_EQ(Slice(r, 32, 4), Le32(5));
  EXPECT_EQ(Slice(r, 36, 28), std::vector<uint8_t>(28, 0));
  EXPECT_EQ(Slice(r, 64, 4), Le32(1));
  // The second block starts at 64 + 12 = 76, and its first value, -1, is two 0xFF bytes.
  EXPECT_EQ(Slice(r, 76, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
}

TEST(LayerRecordBuilderTest, LstmHeadersAndOverrides) {
  const LayerRecordBuilder lstm = LayerRecordBuilder(302).Block(100, std::vector<float>{1.0f});
  // Type 302 gets the longer header without a HeaderSize() call, so its word at 100 is still a
  // header word and the data starts at 128.
  EXPECT_EQ(lstm.headerSize(), 128u);
  std::vector<uint8_t> r = lstm.Bytes();
  ASSERT_EQ(r.size(), 132u);
  EXPECT_EQ(Slice(r, 100, 4), Le32(0));
  EXPECT_EQ(Slice(r, 128, 4), Le32(0x3F800000u));

  // Overrides come after the layout, truncation last.
  r = LayerRecordBuilder(2)
          .HeaderSize(128)
          .Block(24, std::vector<int16_t>{4})
          .AbsentBlock(28)
          .SizeField(7)
          .Set(24, 99)
          .SetByte(129, 0xAB)
          .Set(140, 1)
          .Truncate(142)
          .Bytes();
  // The data ends at 130. Set(140, 1) grows the record to 144 bytes, and the cut at 142 leaves the
  // low half of that word.
  ASSERT_EQ(r.size(), 142u);
  // The overridden size field stays 7 whatever the real length is.
  EXPECT_EQ(Slice(r, 4, 4), Le32(7));
  EXPECT_EQ(Slice(r, 24, 4), Le32(99));
  EXPECT_EQ(Slice(r, 28, 4), Le32(0xFFFFFFFFu));
  EXPECT_EQ(r[128], 4);
  // SetByte() replaces only the high byte of the int16 value 4 at 128.
  EXPECT_EQ(r[129], 0xAB);
  EXPECT_EQ(Slice(r, 140, 2), (std::vector<uint8_t>{1, 0}));
}

TEST(LayerRecordListTest, RecordsCountBoundAndFuzzInput) {
  LayerRecordList list;
  list.Add(LayerRecordBuilder(2).Data(std::vector<int16_t>{1, 2}))
      .Add(MakeWrapperRecord(1, 1, 2, 3, 4));
  EXPECT_EQ(list.recordCount(), 2u);
  // The first record takes 64 + 2 x 2 = 68 bytes, and the second follows with no padding.
  EXPECT_EQ(list.RecordStart(1), 68u);
  EXPECT_EQ(list.layerCount(), 2);
  // Unless overridden, the bound is the length of all records: 68 + 64 = 132.
  EXPECT_EQ(list.bound(), 132);
  const std::vector<uint8_t> wrapper = Slice(list.Bytes(), 68, 64);
  EXPECT_EQ(Slice(wrapper, 0, 4), Le32(666));
  EXPECT_EQ(Slice(wrapper, 4, 4), Le32(64));
  EXPECT_EQ(Slice(wrapper, 24, 12), (std::vector<uint8_t>{2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}));
  list.LayerCount(-2).Bound(5);
  EXPECT_EQ(list.layerCount(), -2);
  EXPECT_EQ(list.bound(), 5);
  const std::vector<uint8_t> fuzz = list.FuzzInput();
  EXPECT_EQ(Slice(fuzz, 0, 4), Le32(0xFFFFFFFEu));
  // The count goes in front of the records, and the bound of 5 doesn't shorten them.
  EXPECT_EQ(Slice(fuzz, 4, 132), list.Bytes());
  const ExactBlob blob = list.Blob(3);
  EXPECT_EQ(blob.size(), 132u);
  // The argument of Blob() is the data's distance from a 16-byte boundary, which lets a test load
  // records from misaligned addresses.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(blob.data()) % 16, 3u);
}

TEST(MemoryRecordWriterTest, CountsBytesAndComesUpShortPastItsCapacity) {
  MemoryRecordWriter growing;
  EXPECT_TRUE(growing.writer().Write("abc", 3));
  EXPECT_TRUE(growing.writer().WriteZeros(1000));
  EXPECT_EQ(growing.writer().bytesWritten, 1003u);
  std::vector<uint8_t> expected = {'a', 'b', 'c'};
  expected.resize(1003, 0);
  EXPECT_EQ(growing.Bytes(), expected);

  MemoryRecordWriter fixed(5);
  EXPECT_TRUE(fixed.writer().Write("abcd", 4));
  EXPECT_FALSE(fixed.writer().Write("ef", 2));  // does not fit whole
  // One byte is still free when the two-byte write fails. The checks accept a writer that fills it
  // as well as one that leaves it, but the first four bytes must survive.
  EXPECT_LE(fixed.writer().bytesWritten, 5u);
  const std::vector<uint8_t> kept = fixed.Bytes();
  ASSERT_GE(kept.size(), 4u);
  EXPECT_LE(kept.size(), 5u);
  EXPECT_EQ(Slice(kept, 0, 4), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
  MemoryRecordWriter full(2);
  EXPECT_TRUE(full.writer().Write("ab", 2));
  EXPECT_FALSE(full.writer().WriteZeros(1));

  LayerRecordWriter none;
  EXPECT_FALSE(none.Write("a", 1));
  // A writer with no target fails even when asked for zero bytes.
  EXPECT_FALSE(none.WriteZeros(0));
  EXPECT_EQ(none.bytesWritten, 0u);
}

}  // namespace
