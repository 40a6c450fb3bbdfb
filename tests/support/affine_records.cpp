#include "tests/support/affine_records.h"

#include <cstring>

namespace test_support {

namespace {

template <typename T>
void Append(std::vector<uint8_t>& bytes, const std::vector<T>& values) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(values.data());
  bytes.insert(bytes.end(), p, p + values.size() * sizeof(T));
}

void AppendWord(std::vector<uint8_t>& bytes, uint32_t value) {
  uint8_t b[4];
  std::memcpy(b, &value, 4);
  bytes.insert(bytes.end(), b, b + 4);
}

// The first four header words of both int8 block formats.
void AppendBlockShape(std::vector<uint8_t>& bytes, const I8BlockData& block) {
  AppendWord(bytes, static_cast<uint32_t>(block.rows));
  AppendWord(bytes, static_cast<uint32_t>(block.paddedColumns));
  AppendWord(bytes, static_cast<uint32_t>(block.multiplier));
  AppendWord(bytes, static_cast<uint32_t>(block.exponent));
}

void PadTo8(std::vector<uint8_t>& bytes, size_t from) {
  while ((bytes.size() - from) % 8 != 0) bytes.push_back(0);
}

void AppendCorrections(std::vector<uint8_t>& bytes, const std::vector<int16_t>& indices,
                       const std::vector<int8_t>& values) {
  if (indices.empty() && values.empty()) return;
  const size_t start = bytes.size();
  Append(bytes, indices);
  Append(bytes, values);
  PadTo8(bytes, start);
}

template <typename W, typename B>
LayerRecordBuilder DenseRecord(int32_t typeId, int32_t outputSize, int32_t inputSize,
                               const std::vector<W>& weights, const std::vector<B>& bias) {
  LayerRecordBuilder record(typeId);
  record.Sizes(outputSize, inputSize).Block(24, weights).Block(28, bias);
  return record;
}

template <typename W, typename B>
LayerRecordBuilder ConvRecord(int32_t typeId, int32_t outputSize, int32_t inputSize, int32_t stride,
                              int32_t patchWidth, int32_t bandWidth, const std::vector<W>& weights,
                              const std::vector<B>& bias) {
  LayerRecordBuilder record(typeId);
  record.Sizes(outputSize, inputSize)
      .Word(24, stride)
      .Word(28, patchWidth)
      .Word(32, bandWidth)
      .Block(36, weights)
      .Block(40, bias);
  return record;
}

// 104 and 105: the block's bytes (+24), bias (+28), weightShift at +32.
LayerRecordBuilder I8Record(int32_t typeId, int32_t outputSize, int32_t inputSize,
                            const std::vector<uint8_t>& block, const std::vector<int32_t>& bias,
                            int32_t weightShift, int32_t outputFractionBits) {
  LayerRecordBuilder record(typeId);
  record.Sizes(outputSize, inputSize)
      .FractionBits(0, outputFractionBits)
      .Block(24, block)
      .Block(28, bias)
      .Word(32, weightShift);
  return record;
}

}  // namespace

I8BlockData I8BlockData::FromRows(int32_t rows, int32_t columns, const std::vector<int8_t>& weights,
                                  int32_t multiplier, int32_t exponent) {
  I8BlockData block;
  block.rows = rows;
  block.paddedColumns = (columns + 7) / 8 * 8;
  block.multiplier = multiplier;
  block.exponent = exponent;
  block.weights.assign(size_t(rows) * block.paddedColumns, 0);
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < columns; ++c) {
      block.weights[size_t(r) * block.paddedColumns + c] = weights[size_t(r) * columns + c];
    }
  }
  return block;
}

std::vector<uint8_t> I8BlockRecordBytes(const I8BlockData& block) {
  std::vector<uint8_t> bytes;
  AppendBlockShape(bytes, block);
  Append(bytes, block.weights);
  PadTo8(bytes, 0);
  return bytes;
}

std::vector<uint8_t> I8ExtBlockRecordBytes(const I8ExtBlockData& blockData) {
  const I8BlockData& block = blockData.block;
  std::vector<uint8_t> bytes;
  AppendBlockShape(bytes, block);
  AppendWord(bytes, blockData.correctionCountField.value_or(static_cast<uint32_t>(blockData.indices.size())));
  for (int i = 0; i < 3; ++i) AppendWord(bytes, 0);
  Append(bytes, block.weights);
  PadTo8(bytes, 0);
  AppendCorrections(bytes, blockData.indices, blockData.values);
  return bytes;
}

std::vector<uint8_t> CompressedMatrixRecordBytes(const std::vector<int8_t>& dense,
                                                 const std::vector<int16_t>& indices,
                                                 const std::vector<int8_t>& values) {
  std::vector<uint8_t> bytes;
  Append(bytes, dense);
  PadTo8(bytes, 0);
  AppendCorrections(bytes, indices, values);
  return bytes;
}

LayerRecordBuilder MakeAffineI16Record(int32_t outputSize, int32_t inputSize,
                                       const std::vector<int16_t>& weights,
                                       const std::vector<int32_t>& bias) {
  return DenseRecord(101, outputSize, inputSize, weights, bias);
}

LayerRecordBuilder MakeAffineFloatRecord(int32_t outputSize, int32_t inputSize,
                                         const std::vector<float>& weights,
                                         const std::vector<float>& bias) {
  return DenseRecord(102, outputSize, inputSize, weights, bias);
}

LayerRecordBuilder MakeAffineI16CRecord(int32_t outputSize, int32_t inputSize,
                                        const std::vector<int8_t>& dense,
                                        const std::vector<int32_t>& bias,
                                        const std::vector<int16_t>& indices,
                                        const std::vector<int8_t>& values) {
  LayerRecordBuilder record(103);
  record.Sizes(outputSize, inputSize)
      .Block(24, dense)
      .Block(28, bias)
      .Word(32, static_cast<uint32_t>(indices.size()))
      .Block(40, indices)
      .Block(36, values);
  const uint32_t size = record.RecordSize();
  record.Padding((16 - size % 16) % 16);
  return record;
}

LayerRecordBuilder MakeAffineI8Record(int32_t outputSize, int32_t inputSize,
                                      const I8BlockData& block, const std::vector<int32_t>& bias,
                                      int32_t weightShift, int32_t outputFractionBits) {
  return I8Record(104, outputSize, inputSize, I8BlockRecordBytes(block), bias, weightShift,
                  outputFractionBits);
}

LayerRecordBuilder MakeAffineI8ExtRecord(int32_t outputSize, int32_t inputSize,
                                         const I8ExtBlockData& block,
                                         const std::vector<int32_t>& bias, int32_t weightShift,
                                         int32_t outputFractionBits) {
  return I8Record(105, outputSize, inputSize, I8ExtBlockRecordBytes(block), bias, weightShift,
                  outputFractionBits);
}

LayerRecordBuilder MakeConvI16Record(int32_t outputSize, int32_t inputSize, int32_t stride,
                                     int32_t patchWidth, int32_t bandWidth,
                                     const std::vector<int16_t>& weights,
                                     const std::vector<int32_t>& bias) {
  return ConvRecord(201, outputSize, inputSize, stride, patchWidth, bandWidth, weights, bias);
}

LayerRecordBuilder MakeConvFloatRecord(int32_t outputSize, int32_t inputSize, int32_t stride,
                                       int32_t patchWidth, int32_t bandWidth,
                                       const std::vector<float>& weights,
                                       const std::vector<float>& bias) {
  return ConvRecord(202, outputSize, inputSize, stride, patchWidth, bandWidth, weights, bias);
}

LayerRecordBuilder MakeAffineCreatedRecord(int32_t typeId, int32_t outputSize, int32_t inputSize,
                                           const std::vector<int32_t>& words) {
  LayerRecordBuilder record(typeId);
  record.Sizes(outputSize, inputSize);
  const bool conv = typeId == 201 || typeId == 202;
  for (size_t i = 0; i < words.size(); ++i) record.Word(conv ? 24 + 4 * i : 32 + 4 * i, words[i]);
  const size_t first = conv ? 36 : 24;
  record.AbsentBlock(first).AbsentBlock(first + 4);
  return record;
}

}  // namespace test_support
