/*
 * Writes, sizes, allocates and reads back the weight matrices held in layer records. A writer
 * sends any header words, the dense rows and an optional correction list through one
 * LayerRecordWriter, pads sections to 8 bytes and stops at the first failed write. A reader goes
 * the other way over a byte range: it checks counts, shape and room, walks the correction list
 * where the format has one, and fills its output only once every check has passed. That output
 * points into the record, which must outlive it, whereas AllocCompressedMatrix makes arrays that
 * the matrix owns.
 */
#include "nn/weight_formats.h"

#include <cstring>
#include <new>

#include "nn/layer_record_checks.h"

namespace {

bool WriteWord(LayerRecordWriter& writer, int32_t value) {
  uint8_t bytes[4];
  std::memcpy(bytes, &value, sizeof bytes);
  return writer.Write(bytes, sizeof bytes);
}

// Writes count bytes from data (zeros where data is null).
bool WriteBytes(LayerRecordWriter& writer, const void* data, int64_t count) {
  // An empty section writes nothing but still fails when there is no file.
  if (count <= 0) return writer.file != nullptr;
  if (data == nullptr) return writer.WriteZeros(static_cast<size_t>(count));
  return writer.Write(data, static_cast<size_t>(count));
}

// The padding follows from the section's own length, not the file position: 15 bytes get 1 zero,
// 16 get none and the writer is not touched.
bool WritePaddingTo8(LayerRecordWriter& writer, int64_t written) {
  const int64_t pad = RoundUpTo(written, 8) - written;
  return pad == 0 || writer.WriteZeros(static_cast<size_t>(pad));
}

// Writes the N indices and N values of a correction list, then zeros to a
// multiple of 8 of the 3N bytes.
bool WriteCorrections(LayerRecordWriter& writer, const int16_t* indices, const int8_t* values,
                      int64_t corrections) {
  // Without corrections there is neither list nor padding, matching the 0 bytes
  // CompressedMatrixBytes counts for them.
  if (corrections <= 0) return true;
  return WriteBytes(writer, indices, 2 * corrections) && WriteBytes(writer, values, corrections) &&
         WritePaddingTo8(writer, 3 * corrections);
}

}  // namespace

// Must stay in step with WriteCompressedMatrix: 3 x 5 with 2 corrections is 15 rounded to 16 plus
// 6 rounded to 8, so 24 bytes.
int64_t CompressedMatrixBytes(int64_t rows, int64_t cols, int64_t corrections) {
  return RoundUpTo(rows * cols, 8) + (corrections > 0 ? RoundUpTo(3 * corrections, 8) : 0);
}

int64_t I8MatrixBlockBytes(int64_t rows, int64_t paddedColumns) {
  return kI8BlockHeaderBytes + CompressedMatrixBytes(rows, paddedColumns, 0);
}

// For example, 4 rows of 16 with 3 corrections take 32 + 64 + 16 = 112 bytes, the 9 correction
// bytes rounding up to 16.
int64_t I8ExtMatrixBlockBytes(int64_t rows, int64_t paddedColumns, int64_t corrections) {
  return kI8ExtBlockHeaderBytes + CompressedMatrixBytes(rows, paddedColumns, corrections);
}

bool WriteCompressedMatrix(const CompressedMatrix& matrix, LayerRecordWriter& writer) {
  if (writer.file == nullptr) return false;
  // Widened before the multiplication, because int32 counts such as 70000 x 40000 would overflow a
  // 32-bit product.
  const int64_t dense = int64_t{matrix.rows} * matrix.cols;
  return WriteBytes(writer, matrix.dense, dense) && WritePaddingTo8(writer, dense) &&
         WriteCorrections(writer, matrix.indices, matrix.values, matrix.correctionCount);
}

bool WriteI8MatrixBlock(const Int8MatrixBlock& block, LayerRecordWriter& writer) {
  if (writer.file == nullptr) return false;
  const int64_t bytes = int64_t{block.rows} * block.paddedColumns;
  return WriteWord(writer, block.rows) && WriteWord(writer, block.paddedColumns) &&
         WriteWord(writer, block.multiplier) && WriteWord(writer, block.exponent) &&
         WriteBytes(writer, block.weights, bytes) && WritePaddingTo8(writer, bytes);
}

// Five words and 12 zero bytes make up the 32-byte header. As 32 is a multiple of 8, padding
// counted from the rows ends at the same place as padding counted from the block start.
bool WriteI8ExtMatrixBlock(const Int8ExtMatrixBlock& block, LayerRecordWriter& writer) {
  if (writer.file == nullptr) return false;
  const int64_t bytes = int64_t{block.rows} * block.paddedColumns;
  return WriteWord(writer, block.rows) && WriteWord(writer, block.paddedColumns) &&
         WriteWord(writer, block.multiplier) && WriteWord(writer, block.exponent) &&
         WriteWord(writer, block.correctionCount) && writer.WriteZeros(12) &&
         WriteBytes(writer, block.weights, bytes) && WritePaddingTo8(writer, bytes) &&
         WriteCorrections(writer, block.indices, block.values, block.correctionCount);
}

// The old arrays are freed first, so the matrix must be empty or own its arrays. One filled by
// ReadCompressedMatrix points into a record and must be reset before it is passed here.
bool AllocCompressedMatrix(CompressedMatrix& matrix, int32_t rows, int32_t cols,
                           int32_t corrections) {
  FreeCompressedMatrix(matrix);
  if (rows < 0 || cols < 0 || corrections < 0) return false;
  const size_t dense = static_cast<size_t>(int64_t{rows} * cols);
  int8_t* denseData = new (std::nothrow) int8_t[dense]();
  int16_t* indices = nullptr;
  int8_t* values = nullptr;
  if (corrections > 0) {
    indices = new (std::nothrow) int16_t[static_cast<size_t>(corrections)]();
    values = new (std::nothrow) int8_t[static_cast<size_t>(corrections)]();
  }
  // A zero-length new still returns a non-null pointer, so a null dense pointer means failure even
  // for 0 rows. The arrays that did succeed are released, and deleting the null ones does nothing.
  if (denseData == nullptr || (corrections > 0 && (indices == nullptr || values == nullptr))) {
    delete[] denseData;
    delete[] indices;
    delete[] values;
    return false;
  }
  matrix.rows = rows;
  matrix.cols = cols;
  matrix.correctionCount = corrections;
  matrix.dense = denseData;
  matrix.indices = indices;
  matrix.values = values;
  return true;
}

// Only for arrays from new[]. Resetting the matrix makes a second call harmless.
void FreeCompressedMatrix(CompressedMatrix& matrix) {
  delete[] matrix.dense;
  delete[] matrix.indices;
  delete[] matrix.values;
  matrix = CompressedMatrix{};
}

// The row carries over from entry to entry and starts at 0, so row 0 needs no marker. With 3 rows
// and 5 columns, the indices 2, -1, 4, -3 visit (0,2), (1,0), (1,4) and then row 3, which is
// outside, so the result is 3.
int64_t FindBadCorrection(const int16_t* indices, int64_t corrections, int32_t rows, int32_t cols) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(indices);
  int32_t row = 0;
  for (int64_t e = 0; e < corrections; ++e) {
    int16_t index;
    // Copied bytewise because the list may start at an odd address.
    std::memcpy(&index, bytes + 2 * e, sizeof index);
    int32_t col = index;
    if (index < 0) {
      // int32 can hold 32768, the negation of the lowest int16.
      row = -int32_t{index};
      col = 0;
    }
    if (row >= rows || col >= cols) return e;
  }
  return -1;
}

namespace {

// The result is always false, so a reader can record the fault and refuse in one return statement.
bool Fault(WeightFormatFault& fault, const char* field, int64_t value, const char* why) {
  fault.field = field;
  fault.value = value;
  fault.why = why;
  return false;
}

}  // namespace

// The caller must already know that 2 * corrections bytes are readable at data, since the walk
// itself has no byte limit.
bool CheckCorrectionList(const uint8_t* data, int64_t corrections, int32_t rows, int32_t cols,
                         WeightFormatFault& fault) {
  const int64_t bad =
      FindBadCorrection(reinterpret_cast<const int16_t*>(data), corrections, rows, cols);
  if (bad < 0) return true;
  int16_t index;
  std::memcpy(&index, data + 2 * bad, sizeof index);
  return Fault(fault, "correctionIndex", index, "outside the matrix");
}

namespace {

// rows and paddedColumns of an int8 block against what the layer needs.
bool CheckBlockShape(int64_t rows, int64_t paddedColumns, int32_t expectedRows, int32_t columns,
                     WeightFormatFault& fault) {
  if (rows != expectedRows) return Fault(fault, "rows", rows, "not the rows the layer needs");
  // For 13 columns, 16 and 24 pass, 20 fails as no multiple of 8 and 8 fails as too narrow.
  if (paddedColumns < 0 || paddedColumns % 8 != 0 || paddedColumns < columns) {
    return Fault(fault, "paddedColumns", paddedColumns,
                 "not a multiple of 8 at or above the columns");
  }
  return true;
}

}  // namespace

bool ReadCompressedMatrix(const uint8_t* data, int64_t available, int32_t rows, int32_t cols,
                          int32_t corrections, CompressedMatrix& out, WeightFormatFault& fault) {
  if (rows < 0) return Fault(fault, "rows", rows, "negative");
  if (cols < 0) return Fault(fault, "cols", cols, "negative");
  if (corrections < 0) return Fault(fault, "correctionCount", corrections, "negative");
  const int64_t dense = int64_t{rows} * cols;
  // For 3 x 5 with 2 corrections the indices start at 16, the values at 20 and end is 22; the
  // closing zeros up to 24 are not demanded. Without corrections end is 15, so the dense padding
  // is not demanded either.
  const int64_t indicesAt = corrections > 0 ? RoundUpTo(dense, 8) : dense;
  const int64_t end = indicesAt + 3 * int64_t{corrections};
  if (end > available) {
    return Fault(fault, "correctionCount", corrections, "matrix ends past the record");
  }
  // Must follow the size check above, as it reads the indices.
  if (!CheckCorrectionList(data + indicesAt, corrections, rows, cols, fault)) return false;
  out.rows = rows;
  out.cols = cols;
  out.correctionCount = corrections;
  out.dense = reinterpret_cast<const int8_t*>(data);
  out.indices = corrections > 0 ? reinterpret_cast<const int16_t*>(data + indicesAt) : nullptr;
  out.values = corrections > 0
                   ? reinterpret_cast<const int8_t*>(data + indicesAt + 2 * int64_t{corrections})
                   : nullptr;
  return true;
}

// No padding needs checking: paddedColumns is a multiple of 8, so the rows end on one too.
bool ReadI8MatrixBlock(const uint8_t* data, int64_t available, int32_t expectedRows,
                       int32_t columns, Int8MatrixBlock& out, WeightFormatFault& fault) {
  const int32_t rows = ReadRecordI32(data, 0);
  const int32_t paddedColumns = ReadRecordI32(data, 4);
  if (!CheckBlockShape(rows, paddedColumns, expectedRows, columns, fault)) return false;
  if (int64_t{rows} * paddedColumns > available - kI8BlockHeaderBytes) {
    return Fault(fault, "paddedColumns", paddedColumns, "rows end past the record");
  }
  out.rows = rows;
  out.paddedColumns = paddedColumns;
  out.multiplier = ReadRecordI32(data, 8);
  out.exponent = ReadRecordI32(data, 12);
  out.weights = reinterpret_cast<const int8_t*>(data + kI8BlockHeaderBytes);
  return true;
}

bool ReadI8ExtMatrixBlock(const uint8_t* data, int64_t available, int32_t expectedRows,
                          int32_t columns, Int8ExtMatrixBlock& out, WeightFormatFault& fault) {
  const int32_t rows = ReadRecordI32(data, 0);
  const int32_t paddedColumns = ReadRecordI32(data, 4);
  const int32_t corrections = ReadRecordI32(data, 16);
  // Signs are tested before the product below, where two negative counts would give a plausible
  // positive size.
  if (rows < 0) return Fault(fault, "rows", rows, "negative");
  if (paddedColumns < 0) return Fault(fault, "paddedColumns", paddedColumns, "negative");
  if (corrections < 0) return Fault(fault, "correctionCount", corrections, "negative");
  // The empty block skips the shape check, which would refuse its 0 rows whenever the layer
  // expects more.
  const bool empty = rows == 0 && paddedColumns == 0 && corrections == 0;
  if (!empty && !CheckBlockShape(rows, paddedColumns, expectedRows, columns, fault)) {
    return false;
  }
  const int64_t bytes = int64_t{rows} * paddedColumns;
  const int64_t room = available - kI8ExtBlockHeaderBytes;
  if (bytes > room) return Fault(fault, "paddedColumns", paddedColumns, "rows end past the record");
  // The rows are known to fit by now, so room - bytes cannot be negative.
  if (3 * int64_t{corrections} > room - bytes) {
    return Fault(fault, "correctionCount", corrections, "corrections end past the record");
  }
  const uint8_t* rowsData = data + kI8ExtBlockHeaderBytes;
  // Bounded by the true columns, not the padded ones: with 13 columns padded to 16, a correction
  // in column 14 is refused.
  if (!CheckCorrectionList(rowsData + bytes, corrections, rows, columns, fault)) return false;
  out.rows = rows;
  out.paddedColumns = paddedColumns;
  out.multiplier = ReadRecordI32(data, 8);
  out.exponent = ReadRecordI32(data, 12);
  out.correctionCount = corrections;
  out.weights = reinterpret_cast<const int8_t*>(rowsData);
  out.indices = corrections > 0 ? reinterpret_cast<const int16_t*>(rowsData + bytes) : nullptr;
  out.values = corrections > 0
                   ? reinterpret_cast<const int8_t*>(rowsData + bytes + 2 * int64_t{corrections})
                   : nullptr;
  return true;
}
