// Records of the affine and convolution layers (types 101-105, 201, 202) and
// the in-record weight formats, built byte by byte from the record tables in
// the layout Save writes (blocks back to back, the first at 0). The makers
// return a LayerRecordBuilder, so a test can still break any field:
//
//   auto record = MakeAffineI8Record(8, 5, I8BlockData::FromRows(8, 5, w, 3, 2), bias, 1, 6)
//                     .SetI32(64 + 4, 12)   // the block's paddedColumns
//                     .Bytes();
//
// Header words of a block lie at 64 + its offset; the makers put each block
// at the offsets listed beside them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tests/support/layer_record_builder.h"

namespace test_support {

// An int8 matrix block: rows of paddedColumns weights (padding included).
struct I8BlockData {
  int32_t rows = 0;
  int32_t paddedColumns = 0;
  int32_t multiplier = 0;
  int32_t exponent = 0;
  std::vector<int8_t> weights;  // rows x paddedColumns

  // rows x columns weights, each row padded with zeros to a multiple of 8.
  static I8BlockData FromRows(int32_t rows, int32_t columns, const std::vector<int8_t>& weights,
                              int32_t multiplier, int32_t exponent);
  // Weight of row r, column c (c below the padded width).
  int8_t At(int32_t r, int32_t c) const { return weights[size_t(r) * paddedColumns + c]; }
};

// An int8 extended block: the rows and a correction list.
struct I8ExtBlockData {
  I8BlockData block;
  std::vector<int16_t> indices;
  std::vector<int8_t> values;
  std::optional<uint32_t> correctionCountField;  // the count word, when it should lie
};

// The 16-byte header, the rows, zeros to a multiple of 8.
std::vector<uint8_t> I8BlockRecordBytes(const I8BlockData& block);
// The 32-byte header, the rows, zeros to 8, indices, values, zeros to 8.
std::vector<uint8_t> I8ExtBlockRecordBytes(const I8ExtBlockData& block);
// A compressed matrix as WriteCompressedMatrix lays it out: dense part, zeros
// to 8, then (when there are corrections) indices, values, zeros to 8.
std::vector<uint8_t> CompressedMatrixRecordBytes(const std::vector<int8_t>& dense,
                                                 const std::vector<int16_t>& indices,
                                                 const std::vector<int8_t>& values);

// 101: weights (+24) out x in, bias (+28).
LayerRecordBuilder MakeAffineI16Record(int32_t outputSize, int32_t inputSize,
                                       const std::vector<int16_t>& weights,
                                       const std::vector<int32_t>& bias);
// 102: float weights (+24), float bias (+28).
LayerRecordBuilder MakeAffineFloatRecord(int32_t outputSize, int32_t inputSize,
                                         const std::vector<float>& weights,
                                         const std::vector<float>& bias);
// 103: dense part (+24), bias (+28), N at +32, indices (+40), values (+36),
// zeros to a multiple of 16 of the record.
LayerRecordBuilder MakeAffineI16CRecord(int32_t outputSize, int32_t inputSize,
                                        const std::vector<int8_t>& dense,
                                        const std::vector<int32_t>& bias,
                                        const std::vector<int16_t>& indices,
                                        const std::vector<int8_t>& values);
// 104: block (+24), bias (+28), weightShift at +32.
LayerRecordBuilder MakeAffineI8Record(int32_t outputSize, int32_t inputSize,
                                      const I8BlockData& block, const std::vector<int32_t>& bias,
                                      int32_t weightShift, int32_t outputFractionBits);
// 105: extended block (+24), bias (+28), weightShift at +32.
LayerRecordBuilder MakeAffineI8ExtRecord(int32_t outputSize, int32_t inputSize,
                                         const I8ExtBlockData& block,
                                         const std::vector<int32_t>& bias, int32_t weightShift,
                                         int32_t outputFractionBits);
// 201 and 202: stride +24, patchWidth +28, bandWidth +32, weights (+36)
// filters x patch length, bias (+40).
LayerRecordBuilder MakeConvI16Record(int32_t outputSize, int32_t inputSize, int32_t stride,
                                     int32_t patchWidth, int32_t bandWidth,
                                     const std::vector<int16_t>& weights,
                                     const std::vector<int32_t>& bias);
LayerRecordBuilder MakeConvFloatRecord(int32_t outputSize, int32_t inputSize, int32_t stride,
                                       int32_t patchWidth, int32_t bandWidth,
                                       const std::vector<float>& weights,
                                       const std::vector<float>& bias);

// A record of one of these types whose data the layer makes itself: both
// offset words -1 and no data (103's N at +32, 104/105's weightShift at +32,
// a convolution's geometry at +24..+32 from `words`).
LayerRecordBuilder MakeAffineCreatedRecord(int32_t typeId, int32_t outputSize, int32_t inputSize,
                                           const std::vector<int32_t>& words = {});

}  // namespace test_support
