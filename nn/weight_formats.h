// Weight storage formats carried by layer records: the compressed matrix
// (int8 dense part plus sparse corrections in units of 128), the int8 matrix
// block and the int8 extended matrix block; their writers, sizes and bounded
// readers of the in-record forms.
//
// Written compressed matrix (no header; the counts live in the record words):
//   dense part rows x cols bytes, zeros to a multiple of 8, then when N > 0
//   N int16 indices and N int8 values, zeros to a multiple of 8.
// Int8 matrix block: u32 rows, u32 paddedColumns, i32 multiplier,
//   i32 exponent, then rows x paddedColumns int8, zeros to a multiple of 8.
// Int8 extended block: u32 rows, u32 paddedColumns, i32 multiplier,
//   i32 exponent, u32 correctionCount, 3 reserved zero words, the rows, zeros
//   to a multiple of 8 from the block start, N int16 indices, N int8 values,
//   zeros to a multiple of 8. The reader takes the indices directly behind
//   the rows (paddedColumns is a multiple of 8, so that is the same place).
#pragma once

#include <cstdint>

#include "nn/kernels.h"
#include "nn/layer.h"

// In-memory int8 extended block; the arrays may lie at any address.
struct Int8ExtMatrixBlock {
  int32_t rows = 0;
  int32_t paddedColumns = 0;
  int32_t multiplier = 0;
  int32_t exponent = 0;
  int32_t correctionCount = 0;
  const int8_t* weights = nullptr;   // rows x paddedColumns
  const int16_t* indices = nullptr;  // correctionCount entries
  const int8_t* values = nullptr;    // correctionCount entries, units of 128
};

constexpr int64_t kI8BlockHeaderBytes = 16;
constexpr int64_t kI8ExtBlockHeaderBytes = 32;

// Written sizes in bytes, 64-bit (counts are non-negative).
int64_t CompressedMatrixBytes(int64_t rows, int64_t cols, int64_t corrections);
int64_t I8MatrixBlockBytes(int64_t rows, int64_t paddedColumns);
int64_t I8ExtMatrixBlockBytes(int64_t rows, int64_t paddedColumns, int64_t corrections);

// The writers return false without a file or on a short write; the writer's
// byte count holds what was written.
bool WriteCompressedMatrix(const CompressedMatrix& matrix, LayerRecordWriter& writer);
bool WriteI8MatrixBlock(const Int8MatrixBlock& block, LayerRecordWriter& writer);
bool WriteI8ExtMatrixBlock(const Int8ExtMatrixBlock& block, LayerRecordWriter& writer);

// Sets the three counts and allocates the dense part and, when corrections >
// 0, the index and value arrays, all zeroed, without throwing. False (with
// nothing allocated and the matrix emptied) for a negative count or a failed
// allocation. Free with FreeCompressedMatrix.
bool AllocCompressedMatrix(CompressedMatrix& matrix, int32_t rows, int32_t cols,
                           int32_t corrections);
// Frees what AllocCompressedMatrix allocated and empties the matrix.
void FreeCompressedMatrix(CompressedMatrix& matrix);

// What a reader refused: the field and its value.
struct WeightFormatFault {
  const char* field = nullptr;
  int64_t value = 0;
  const char* why = nullptr;
};

// Position of the first correction whose walk would read past `cols` input
// values or write past `rows` output rows (column c of the current row for
// an index i >= 0, column 0 of row -i for i < 0); -1 when all are inside.
// Indices may lie at any address.
int64_t FindBadCorrection(const int16_t* indices, int64_t corrections, int32_t rows, int32_t cols);

// The same as a reader's check: false with the bad index in fault.
bool CheckCorrectionList(const uint8_t* indices, int64_t corrections, int32_t rows, int32_t cols,
                         WeightFormatFault& fault);

// Reads a compressed matrix laid out as WriteCompressedMatrix writes it from
// data[0, available), with the counts from the record. Refuses negative
// counts, data beyond `available` and corrections outside the matrix.
bool ReadCompressedMatrix(const uint8_t* data, int64_t available, int32_t rows, int32_t cols,
                          int32_t corrections, CompressedMatrix& out, WeightFormatFault& fault);

// Reads an int8 block from data[0, available), the caller having checked
// that its 16-byte header lies there. The block must have expectedRows rows
// and paddedColumns a multiple of 8 not below `columns` (the true column
// count its products run over). out.accumulators is left as it was.
bool ReadI8MatrixBlock(const uint8_t* data, int64_t available, int32_t expectedRows,
                       int32_t columns, Int8MatrixBlock& out, WeightFormatFault& fault);

// Reads an int8 extended block from data[0, available), the caller having
// checked its 32-byte header. Negative rows, paddedColumns or N are refused;
// otherwise the block must have expectedRows rows, paddedColumns a multiple of
// 8 not below `columns` and corrections inside the matrix, or be the empty
// block (0 rows, 0 columns, 0 corrections) a layer makes for itself and saves.
bool ReadI8ExtMatrixBlock(const uint8_t* data, int64_t available, int32_t expectedRows,
                          int32_t columns, Int8ExtMatrixBlock& out, WeightFormatFault& fault);
