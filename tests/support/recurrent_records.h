// Records of the recurrent layers (400, 402, 403) and of the time
// concatenation (500-502), laid out as their Save lays them out: W_x at data
// offset 0, W_h, bias, then the state row. Each maker returns the builder, so
// a test can still break any field.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/layer_record_builder.h"

namespace test_support {

// Header words of the recurrent records.
constexpr size_t kRecurrentStateOffsetAt = 24;
constexpr size_t kRecurrentInputWeightsOffsetAt = 28;
constexpr size_t kRecurrentWeightsOffsetAt = 32;
constexpr size_t kRecurrentBiasOffsetAt = 36;
constexpr size_t kRecurrentInputCorrectionCountAt = 40;
constexpr size_t kRecurrentRecurrentCorrectionCountAt = 48;
constexpr size_t kRecurrentMatrixOffsetAt = 52;
constexpr size_t kTimeConcatCountAt = 24;
constexpr size_t kTimeConcatOffsetsAt = 28;

// Weights, bias and state of a recurrent layer with n inputs and u outputs:
// wx u x n, wh u x u, bias and state u values each.
template <typename W, typename B, typename S>
struct RecurrentData {
  int32_t n = 0;
  int32_t u = 0;
  std::vector<W> wx, wh;
  std::vector<B> bias;
  std::vector<S> state;
};
using RecurrentFloatData = RecurrentData<float, float, float>;
using RecurrentI16Data = RecurrentData<int16_t, int32_t, int16_t>;

// A compressed matrix: dense int8 rows x cols, and the correction list.
struct CompressedWeights {
  int32_t rows = 0;
  int32_t cols = 0;
  std::vector<int8_t> dense;
  std::vector<int16_t> indices;
  std::vector<int8_t> values;
};
// The matrix as WriteCompressedMatrix lays it out: dense part, zeros to a
// multiple of 8, then (with corrections) the indices and the values, zeros to
// a multiple of 8.
std::vector<uint8_t> CompressedMatrixLayout(const CompressedWeights& m);

struct RecurrentCompressedData {
  int32_t n = 0;
  int32_t u = 0;
  CompressedWeights wx, wh;
  std::vector<int32_t> bias;
  std::vector<int16_t> state;
};

LayerRecordBuilder MakeRecurrentFloatRecord(const RecurrentFloatData& d);
LayerRecordBuilder MakeRecurrentI16Record(const RecurrentI16Data& d, int32_t fractionBits);
LayerRecordBuilder MakeRecurrentI16CRecord(const RecurrentCompressedData& d,
                                           int32_t fractionBits);
// A record with all four offsets -1: the layer makes its own zeroed data (403
// with the given correction counts).
LayerRecordBuilder MakeCreatedRecurrentRecord(int32_t typeId, int32_t n, int32_t u,
                                              int32_t fractionBits,
                                              int32_t inputCorrections = 0,
                                              int32_t recurrentCorrections = 0);

// TimeConcat: u = K x n, the K offsets from +28.
LayerRecordBuilder MakeTimeConcatRecord(int32_t n, const std::vector<int8_t>& offsets,
                                        int32_t typeId = 502, int32_t fractionBits = 0);

// A TDNN-sized stack: TimeConcat of 5 frames of 40 features, four 512-wide
// int16 affine layers (101) each followed by a shift layer (11), and an
// affine layer of 1000 outputs. Random weights small enough that the shifted
// rows stay in range.
LayerRecordList MakeTdnnStackRecords(uint32_t seed = 1);
// Multiply-accumulates of one frame through that stack.
constexpr int64_t kTdnnStackMacsPerFrame = 200 * 512 + 3 * 512 * 512 + 512 * 1000;

}  // namespace test_support
