#include "tests/support/recurrent_records.h"

#include <random>

#include "tests/support/affine_records.h"
#include "tests/support/elementwise_records.h"

namespace test_support {

namespace {

template <typename Data>
LayerRecordBuilder DenseRecurrentRecord(int32_t typeId, const Data& d, int32_t fractionBits) {
  LayerRecordBuilder b(typeId);
  b.Sizes(d.u, d.n).FractionBits(fractionBits, fractionBits);
  b.Block(kRecurrentInputWeightsOffsetAt, d.wx)
      .Block(kRecurrentWeightsOffsetAt, d.wh)
      .Block(kRecurrentBiasOffsetAt, d.bias)
      .Block(kRecurrentStateOffsetAt, d.state);
  return b;
}

}  // namespace

std::vector<uint8_t> CompressedMatrixLayout(const CompressedWeights& m) {
  return CompressedMatrixRecordBytes(m.dense, m.indices, m.values);
}

LayerRecordBuilder MakeRecurrentFloatRecord(const RecurrentFloatData& d) {
  return DenseRecurrentRecord(400, d, 0);
}

LayerRecordBuilder MakeRecurrentI16Record(const RecurrentI16Data& d, int32_t fractionBits) {
  return DenseRecurrentRecord(402, d, fractionBits);
}

LayerRecordBuilder MakeRecurrentI16CRecord(const RecurrentCompressedData& d,
                                           int32_t fractionBits) {
  const std::vector<uint8_t> wx = CompressedMatrixLayout(d.wx);
  LayerRecordBuilder b(403);
  b.Sizes(d.u, d.n).FractionBits(fractionBits, fractionBits);
  // +32 flags the recurrent weights as present and repeats +52.
  b.Block(kRecurrentInputWeightsOffsetAt, wx)
      .Word(kRecurrentWeightsOffsetAt, static_cast<int32_t>(wx.size()))
      .Block(kRecurrentMatrixOffsetAt, CompressedMatrixLayout(d.wh))
      .Block(kRecurrentBiasOffsetAt, d.bias)
      .Block(kRecurrentStateOffsetAt, d.state)
      .Word(kRecurrentInputCorrectionCountAt, static_cast<int32_t>(d.wx.indices.size()))
      .Word(kRecurrentRecurrentCorrectionCountAt, static_cast<int32_t>(d.wh.indices.size()));
  return b;
}

LayerRecordBuilder MakeCreatedRecurrentRecord(int32_t typeId, int32_t n, int32_t u,
                                              int32_t fractionBits, int32_t inputCorrections,
                                              int32_t recurrentCorrections) {
  LayerRecordBuilder b(typeId);
  b.Sizes(u, n).FractionBits(fractionBits, fractionBits);
  b.AbsentBlock(kRecurrentStateOffsetAt)
      .AbsentBlock(kRecurrentInputWeightsOffsetAt)
      .AbsentBlock(kRecurrentWeightsOffsetAt)
      .AbsentBlock(kRecurrentBiasOffsetAt);
  if (typeId == 403) {
    b.Word(kRecurrentInputCorrectionCountAt, inputCorrections)
        .Word(kRecurrentRecurrentCorrectionCountAt, recurrentCorrections);
  }
  return b;
}

LayerRecordBuilder MakeTimeConcatRecord(int32_t n, const std::vector<int8_t>& offsets,
                                        int32_t typeId, int32_t fractionBits) {
  const int32_t k = static_cast<int32_t>(offsets.size());
  LayerRecordBuilder b(typeId);
  b.Sizes(k * n, n).FractionBits(fractionBits, fractionBits).Word(kTimeConcatCountAt, k);
  for (size_t j = 0; j < offsets.size(); ++j) {
    b.SetByte(kTimeConcatOffsetsAt + j, static_cast<uint8_t>(offsets[j]));
  }
  return b;
}

LayerRecordList MakeTdnnStackRecords(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> weight(-64, 64), bias(-4096, 4096);
  const auto affine = [&](int32_t outputs, int32_t inputs) {
    std::vector<int16_t> w(size_t(outputs) * size_t(inputs));
    for (auto& v : w) v = static_cast<int16_t>(weight(rng));
    std::vector<int32_t> b(static_cast<size_t>(outputs));
    for (auto& v : b) v = bias(rng);
    LayerRecordBuilder r = MakeAffineI16Record(outputs, inputs, w, b);
    r.FractionBits(8, 8);
    return r;
  };
  const auto shift = [](int32_t size) {
    LayerRecordBuilder r = MakeShiftI16Record(size, 8);
    r.FractionBits(8, 8);
    return r;
  };
  LayerRecordList list;
  list.Add(MakeTimeConcatRecord(40, {-2, -1, 0, 1, 2}, 502, 8));
  int32_t inputs = 200;
  for (int i = 0; i < 4; ++i) {
    list.Add(affine(512, inputs)).Add(shift(512));
    inputs = 512;
  }
  list.Add(affine(1000, 512));
  return list;
}

}  // namespace test_support
