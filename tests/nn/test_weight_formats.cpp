/*
 * Checks the writers, size functions and readers of the weight records against byte layouts built
 * by test helpers. Random matrices go through a writer into memory, its bytes are compared with
 * the helper's bytes, and those helper bytes are then handed to the reader. The other tests cover
 * failing writes, allocation, corrections that point outside the matrix, and records that do not
 * fit the sizes asked for. The matrix structs hold bare pointers, so the vectors or record bytes
 * behind them must outlive them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nn/weight_formats.h"
#include "tests/nn/affine_test_util.h"
#include "tests/support/affine_records.h"
#include "tests/support/layer_record_builder.h"

namespace {

using affine_test::Rng;
using test_support::I8BlockData;
using test_support::I8ExtBlockData;
using test_support::MemoryRecordWriter;

// The writers' bytes equal the layouts built by hand, for sizes with and
// without padding and with and without corrections.
TEST(WeightFormatsTest, WritersFollowTheLayouts) {
  Rng rng(1);
  for (int32_t rows : {1, 3, 5}) {
    for (int32_t cols : {1, 7, 8, 13}) {
      for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{8}}) {
        const auto dense = rng.I8s(size_t(rows) * cols);
        std::vector<int16_t> indices(n);
        // A negative index leads to a row, the others to a column, so 5 rows and 7 columns give a
        // draw from -4 to 6. Each value is valid by itself, which the successful reads below
        // depend on.
        for (auto& i : indices) i = static_cast<int16_t>(rng.Uniform(-rows + 1, cols - 1));
        const auto values = rng.I8s(n);
        CompressedMatrix m{rows, cols, int32_t(n), dense.data(), indices.data(), values.data()};
        MemoryRecordWriter compressed;
        ASSERT_TRUE(WriteCompressedMatrix(m, compressed.writer()));
        const auto expected = test_support::CompressedMatrixRecordBytes(dense, indices, values);
        EXPECT_EQ(compressed.Bytes(), expected);
        EXPECT_EQ(compressed.writer().bytesWritten, expected.size());
        EXPECT_EQ(CompressedMatrixBytes(rows, cols, int64_t(n)), int64_t(expected.size()));

        // C++ leaves the order of the two I32 draws open, so they may swap between compilers. The
        // checks compare with what blockData holds and do not depend on the order.
        const I8BlockData blockData = I8BlockData::FromRows(rows, cols, dense, rng.I32(), rng.I32());
        Int8MatrixBlock block;
        block.rows = blockData.rows;
        // The block carries the padded width alone. The readers below get the true column count
        // from their caller and must accept the padded record.
        block.paddedColumns = blockData.paddedColumns;
        block.multiplier = blockData.multiplier;
        block.exponent = blockData.exponent;
        block.weights = blockData.weights.data();
        MemoryRecordWriter i8;
        ASSERT_TRUE(WriteI8MatrixBlock(block, i8.writer()));
        EXPECT_EQ(i8.Bytes(), test_support::I8BlockRecordBytes(blockData));
        EXPECT_EQ(I8MatrixBlockBytes(rows, blockData.paddedColumns), int64_t(i8.Bytes().size()));

        const I8ExtBlockData extData{blockData, indices, values, {}};
        Int8ExtMatrixBlock ext{blockData.rows,       blockData.paddedColumns,
                               blockData.multiplier, blockData.exponent,
                               int32_t(n),           blockData.weights.data(),
                               indices.data(),       values.data()};
        MemoryRecordWriter extWriter;
        ASSERT_TRUE(WriteI8ExtMatrixBlock(ext, extWriter.writer()));
        const auto extBytes = test_support::I8ExtBlockRecordBytes(extData);
        EXPECT_EQ(extWriter.Bytes(), extBytes);
        EXPECT_EQ(I8ExtMatrixBlockBytes(rows, blockData.paddedColumns, int64_t(n)),
                  int64_t(extBytes.size()));

        // The readers take back what the writers wrote.
        WeightFormatFault fault;
        CompressedMatrix read;
        ASSERT_TRUE(ReadCompressedMatrix(expected.data(), int64_t(expected.size()), rows, cols,
                                         int32_t(n), read, fault));
        // The reader copies nothing here: dense is the first byte of the record itself, so the
        // record must stay alive and unmoved while the matrix is used.
        EXPECT_EQ(read.dense, reinterpret_cast<const int8_t*>(expected.data()));
        // With no corrections data() may be null, and memcmp must not get a null pointer even for
        // zero bytes.
        if (n > 0) {
          EXPECT_EQ(0, std::memcmp(read.indices, indices.data(), 2 * n));
          EXPECT_EQ(0, std::memcmp(read.values, values.data(), n));
        }
        Int8ExtMatrixBlock readExt;
        ASSERT_TRUE(ReadI8ExtMatrixBlock(extBytes.data(), int64_t(extBytes.size()), rows, cols,
                                         readExt, fault));
        EXPECT_EQ(readExt.correctionCount, int32_t(n));
        EXPECT_EQ(readExt.multiplier, blockData.multiplier);
        Int8MatrixBlock readBlock;
        const auto blockBytes = test_support::I8BlockRecordBytes(blockData);
        ASSERT_TRUE(ReadI8MatrixBlock(blockBytes.data(), int64_t(blockBytes.size()), rows, cols,
                                      readBlock, fault));
        EXPECT_EQ(readBlock.exponent, blockData.exponent);
      }
    }
  }
}

TEST(WeightFormatsTest, WritersFailOnShortWritesAndWithoutAFile) {
  const std::vector<int8_t> dense(21, 1);
  const std::vector<int16_t> indices = {1, -2};
  const std::vector<int8_t> values = {3, 4};
  CompressedMatrix m{3, 7, 2, dense.data(), indices.data(), values.data()};
  // The arrays take 21 + 2 * 2 + 2 = 27 bytes, yet 31 bytes of room still fail: the record holds
  // more than its arrays. The sizes stop the writer at different points.
  for (size_t capacity : {size_t{0}, size_t{5}, size_t{21}, size_t{25}, size_t{31}}) {
    MemoryRecordWriter memory(capacity);
    EXPECT_FALSE(WriteCompressedMatrix(m, memory.writer())) << capacity;
    EXPECT_EQ(memory.writer().bytesWritten, memory.Bytes().size());
  }
  LayerRecordWriter none;
  EXPECT_FALSE(WriteCompressedMatrix(m, none));
  EXPECT_FALSE(WriteI8MatrixBlock(Int8MatrixBlock{}, none));
  EXPECT_FALSE(WriteI8ExtMatrixBlock(Int8ExtMatrixBlock{}, none));
}

TEST(WeightFormatsTest, AllocCompressedMatrixZeroesAndRefusesNegativeCounts) {
  CompressedMatrix m;
  ASSERT_TRUE(AllocCompressedMatrix(m, 3, 5, 4));
  EXPECT_EQ(m.rows, 3);
  EXPECT_EQ(m.cols, 5);
  EXPECT_EQ(m.correctionCount, 4);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(m.dense[i], 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m.indices[i] | m.values[i], 0);
  ASSERT_TRUE(AllocCompressedMatrix(m, 2, 2, 0));  // frees the earlier arrays
  EXPECT_EQ(m.indices, nullptr);
  // A refused allocation does not keep the earlier matrix: dense is null afterwards, although the
  // 2 by 2 arrays were there before the call.
  EXPECT_FALSE(AllocCompressedMatrix(m, -1, 2, 0));
  EXPECT_EQ(m.dense, nullptr);
  EXPECT_FALSE(AllocCompressedMatrix(m, 2, 2, -1));
  FreeCompressedMatrix(m);
}

TEST(WeightFormatsTest, CorrectionsOutsideTheMatrixAreFound) {
  struct Case {
    std::vector<int16_t> indices;
    int32_t rows, cols;
    // The position in indices of the correction at fault, or -1 if there is none. In {2, -3, 6}
    // with 4 rows and 6 columns, 2 is a column, -3 leads to row 3, and 6 is one past the last
    // column, so the answer is position 2.
    int64_t bad;
  } cases[] = {
      {{2, -3, 5}, 4, 6, -1}, {{2, -3, 6}, 4, 6, 2},  // column 6 of 6
      {{-4}, 4, 6, 0},                                // row 4 of 4
      {{-32768}, 4, 6, 0},                            // -(-32768) needs 32 bits
      {{0}, 0, 6, 0},                                 // no row 0 to correct
      {{-1}, 4, 0, 0},  // a jump corrects column 0, which is not there
      {{3, -1, 2}, 2, 4, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindBadCorrection(c.indices.data(), int64_t(c.indices.size()), c.rows, c.cols),
              c.bad);
  }
}

TEST(WeightFormatsTest, ReadersRefuseBlocksThatDoNotFit) {
  const I8BlockData blockData = I8BlockData::FromRows(2, 5, std::vector<int8_t>(10, 1), 1, 0);
  auto bytes = test_support::I8BlockRecordBytes(blockData);
  // Shared by the calls below. The first three refusals expect alternating field names, so a
  // reader that left the fault untouched would be caught by the name of the call before.
  WeightFormatFault fault;
  Int8MatrixBlock block;
  EXPECT_FALSE(ReadI8MatrixBlock(bytes.data(), int64_t(bytes.size()) - 1, 2, 5, block, fault));
  EXPECT_STREQ(fault.field, "paddedColumns");
  EXPECT_FALSE(ReadI8MatrixBlock(bytes.data(), int64_t(bytes.size()), 3, 5, block, fault));
  EXPECT_STREQ(fault.field, "rows");
  EXPECT_FALSE(ReadI8MatrixBlock(bytes.data(), int64_t(bytes.size()), 2, 9, block, fault));
  EXPECT_STREQ(fault.field, "paddedColumns");
  // The empty extended block a layer makes for itself reads back.
  const auto empty = test_support::I8ExtBlockRecordBytes(I8ExtBlockData{});
  Int8ExtMatrixBlock ext;
  // The layer asks for 4 rows and 9 columns, yet a block with 0 rows is accepted and keeps its 0
  // rows.
  EXPECT_TRUE(ReadI8ExtMatrixBlock(empty.data(), int64_t(empty.size()), 4, 9, ext, fault));
  EXPECT_EQ(ext.rows, 0);
  // A compressed matrix whose corrections pass the end is refused.
  const auto matrix =
      test_support::CompressedMatrixRecordBytes(std::vector<int8_t>(6, 0), {1, -1}, {1, 1});
  CompressedMatrix m;
  EXPECT_FALSE(ReadCompressedMatrix(matrix.data(), int64_t(matrix.size()), 2, 3, 3, m, fault));
  EXPECT_TRUE(ReadCompressedMatrix(matrix.data(), int64_t(matrix.size()), 2, 3, 2, m, fault));
  EXPECT_FALSE(ReadCompressedMatrix(matrix.data(), int64_t(matrix.size()), 1, 3, 2, m, fault));
  EXPECT_STREQ(fault.field, "correctionIndex");
}

}  // namespace
