// Records of the four LSTM layer types (300, 302, 303, 304), written byte by
// byte from the record layout in the order Save lays it out, never through
// Save. Each maker returns the builder, so a test can still break any field
// (offsets, sizes, counts, block header words, correction indices, c, p).
//
// Vectors are in gate order (a, i, f, o), c rows or values per gate. An empty
// projection bias gives offset -1 (no bias); `createData` gives -1 for every
// weight, bias and peephole offset (the layer makes zeroed data itself).
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/affine_records.h"  // I8BlockData
#include "tests/support/layer_record_builder.h"

namespace test_support {

// Header offsets of the LSTM records.
namespace lstm_words {
constexpr size_t kInputShift = 24;  // 300, 303
constexpr size_t kProjectionSize = 28;
constexpr size_t kCellCount = 32;
constexpr size_t kInputWeights = 36;
constexpr size_t kRecurrentWeights = 40;
constexpr size_t kGateBias = 44;
constexpr size_t kPeepholes = 48;  // input, forget, output: 48, 52, 56
constexpr size_t kProjectionWeights = 60;
constexpr size_t kProjectionBias = 64;
constexpr size_t kStateMultiplier = 68;  // i16; stateShift i16 at 70 (300)
constexpr size_t kCellClip = 72;         // 300, 302
// 303: input, recurrent, projection correction lists (count, indices, values).
constexpr size_t kCorrectionWords[3][3] = {{68, 72, 76}, {80, 84, 88}, {92, 96, 100}};
// 304.
constexpr size_t kI8ProjectionSize = 24;
constexpr size_t kI8CellCount = 28;
constexpr size_t kI8InputBlocks = 32;      // a, i, f, o: 32..44
constexpr size_t kI8RecurrentBlocks = 48;  // a, i, f, o: 48..60
constexpr size_t kI8GateBias = 64;         // a, i, f, o: 64..76
constexpr size_t kI8Peepholes = 80;        // input, forget, output: 80..88
constexpr size_t kI8ProjectionBlock = 92;
constexpr size_t kI8ProjectionBias = 96;
constexpr size_t kI8WeightShift = 100;
constexpr size_t kI8StateMultiplier = 104;  // i16; stateShift i16 at 106
constexpr size_t kI8CellClip = 108;
}  // namespace lstm_words

// Sizes shared by all four makers (c and p as stored).
struct LstmSizes {
  int32_t n = 0, u = 0, c = 0, p = 0;
  int32_t inputFractionBits = 0, outputFractionBits = 0;
};

inline LstmSizes MakeLstmSizes(int32_t n, int32_t u, int32_t c, int32_t p, int32_t fractionBits) {
  LstmSizes s;
  s.n = n, s.u = u, s.c = c, s.p = p;
  s.inputFractionBits = s.outputFractionBits = fractionBits;
  return s;
}

template <typename W, typename B>
struct LstmDenseData {
  LstmSizes sizes;
  std::vector<W> inputWeights;       // 4c x n
  std::vector<W> recurrentWeights;   // 4c x p
  std::vector<B> gateBias;           // 4c
  std::vector<W> peepholes[3];       // input, forget, output; c each
  std::vector<W> projectionWeights;  // u x c
  std::vector<B> projectionBias;     // u, or empty: none
  float cellClip = 0.0f;
  bool createData = false;
};

struct LstmI16Data : LstmDenseData<int16_t, int32_t> {
  int32_t inputShift = 0;
  int16_t stateMultiplier = 0;
  int16_t stateShift = 0;
};
using LstmFloatData = LstmDenseData<float, float>;

// A correction list of a compressed matrix.
struct Corrections {
  std::vector<int16_t> indices;
  std::vector<int8_t> values;
};

struct LstmI16CData {
  LstmSizes sizes;
  int32_t inputShift = 0;
  std::vector<int8_t> inputDense, recurrentDense, projectionDense;  // 4c x n, 4c x p, u x c
  Corrections inputCorrections, recurrentCorrections, projectionCorrections;
  std::vector<int32_t> gateBias;
  std::vector<int16_t> peepholes[3];
  std::vector<int32_t> projectionBias;
  bool createData = false;
};

struct LstmI8Data {
  LstmSizes sizes;
  I8BlockData inputBlocks[4], recurrentBlocks[4], projectionBlock;
  std::vector<int32_t> gateBias[4];
  std::vector<int16_t> peepholes[3];
  std::vector<int32_t> projectionBias;
  int32_t weightShift = 0;
  int16_t stateMultiplier = 0;
  int16_t stateShift = 0;
  float cellClip = 0.0f;
  bool createData = false;
};

LayerRecordBuilder MakeLstmI16Record(const LstmI16Data& data);
LayerRecordBuilder MakeLstmFloatRecord(const LstmFloatData& data);
LayerRecordBuilder MakeLstmI16CRecord(const LstmI16CData& data);
LayerRecordBuilder MakeLstmI8Record(const LstmI8Data& data);

}  // namespace test_support
