/*
 * Turns plain structs of sizes and weights into the byte records of four LSTM layer types. Each
 * maker starts from Header, writes the size words by offset, adds the data blocks in header order
 * and ends with the words special to its type. Types 300, 302 and 303 share DataBlocks because
 * their first eight block offsets coincide, while 304 has a layout of its own with one block per
 * gate.
 */
#include "tests/support/lstm_records.h"

namespace test_support {

using namespace lstm_words;

namespace {

// Sizes takes u before n, the reverse of the argument order of MakeLstmSizes.
LayerRecordBuilder Header(int32_t typeId, const LstmSizes& s) {
  LayerRecordBuilder b(typeId);
  b.Sizes(s.u, s.n).FractionBits(s.inputFractionBits, s.outputFractionBits);
  return b;
}

// Two int16 values in one header word (low half first).
uint32_t HalfWords(int16_t low, int16_t high) {
  // The casts through uint16_t stop sign extension: a low of -1 widened directly would set the
  // upper 16 bits and wipe out high. For example, 20000 (0x4E20) and 15 give 0x000F4E20.
  return static_cast<uint32_t>(static_cast<uint16_t>(low)) |
         (static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16);
}

// -1 in the offset words first..last.
void AbsentBlocks(LayerRecordBuilder& b, size_t first, size_t last) {
  // Both ends are included and the offsets are bytes, so 36..60 marks seven words and 32..92 marks
  // sixteen.
  for (size_t word = first; word <= last; word += 4) b.AbsentBlock(word);
}

// The projection bias, or -1 when there is none.
template <typename B>
void ProjectionBias(LayerRecordBuilder& b, size_t word, const std::vector<B>& bias) {
  if (bias.empty()) {
    b.AbsentBlock(word);
  } else {
    b.Block(word, bias);
  }
}

// The eight blocks of 300, 302 and 303 in header order, or -1 for the seven
// data offsets; the projection bias is absent when empty.
template <typename W, typename B, typename P>
void DataBlocks(LayerRecordBuilder& b, bool createData, const std::vector<W>& input,
                const std::vector<W>& recurrent, const std::vector<B>& gateBias,
                const std::vector<P> (&peepholes)[3], const std::vector<W>& projection,
                const std::vector<B>& projectionBias) {
  if (createData) {
    AbsentBlocks(b, kInputWeights, kProjectionWeights);
  } else {
    b.Block(kInputWeights, input).Block(kRecurrentWeights, recurrent);
    b.Block(kGateBias, gateBias);
    for (int k = 0; k < 3; ++k) b.Block(kPeepholes + 4 * k, peepholes[k]);
    b.Block(kProjectionWeights, projection);
  }
  // Outside the branch on purpose of the layout: createData does not suppress a projection bias,
  // only an empty vector does.
  ProjectionBias(b, kProjectionBias, projectionBias);
}

// Deduction accepts LstmI16Data through its base class. The 303 data has int8 weights but int16
// peepholes, so it calls DataBlocks directly.
template <typename W, typename B>
void DenseBlocks(LayerRecordBuilder& b, const LstmDenseData<W, B>& d) {
  DataBlocks(b, d.createData, d.inputWeights, d.recurrentWeights, d.gateBias, d.peepholes,
             d.projectionWeights, d.projectionBias);
}

}  // namespace

LayerRecordBuilder MakeLstmI16Record(const LstmI16Data& d) {
  LayerRecordBuilder b = Header(300, d.sizes);
  b.Word(kInputShift, d.inputShift).Word(kProjectionSize, d.sizes.p).Word(kCellCount, d.sizes.c);
  DenseBlocks(b, d);
  b.Word(kStateMultiplier, HalfWords(d.stateMultiplier, d.stateShift));
  b.WordF32(kCellClip, d.cellClip);
  return b;
}

LayerRecordBuilder MakeLstmFloatRecord(const LstmFloatData& d) {
  LayerRecordBuilder b = Header(302, d.sizes);
  b.Word(kProjectionSize, d.sizes.p).Word(kCellCount, d.sizes.c);
  DenseBlocks(b, d);
  b.WordF32(kCellClip, d.cellClip);
  return b;
}

LayerRecordBuilder MakeLstmI16CRecord(const LstmI16CData& d) {
  LayerRecordBuilder b = Header(303, d.sizes);
  b.Word(kInputShift, d.inputShift).Word(kProjectionSize, d.sizes.p).Word(kCellCount, d.sizes.c);
  const Corrections* lists[3] = {&d.inputCorrections, &d.recurrentCorrections,
                                 &d.projectionCorrections};
  DataBlocks(b, d.createData, d.inputDense, d.recurrentDense, d.gateBias, d.peepholes,
             d.projectionDense, d.projectionBias);
  // In 303 the words from 68 on describe the correction lists, so no state multiplier or cell clip
  // is written.
  for (int m = 0; m < 3; ++m) {
    const Corrections& list = *lists[m];
    // The count is written even with createData, when the lists themselves are left out. It comes
    // from indices, so values needs the same length.
    b.Word(kCorrectionWords[m][0], static_cast<int32_t>(list.indices.size()));
    if (d.createData) continue;
    b.Block(kCorrectionWords[m][1], list.indices).Block(kCorrectionWords[m][2], list.values);
    // Values are single bytes: after 5 of them one more byte keeps the int16 indices of the next
    // list off an odd offset.
    if (list.values.size() % 2 != 0) b.Padding(1);
  }
  // The outer modulo keeps an aligned record unchanged: a size of 100 gets 12 bytes, a size of 96
  // gets 0 and not 16.
  b.Padding((16 - b.RecordSize() % 16) % 16);
  return b;
}

LayerRecordBuilder MakeLstmI8Record(const LstmI8Data& d) {
  LayerRecordBuilder b = Header(304, d.sizes);
  b.Word(kI8ProjectionSize, d.sizes.p).Word(kI8CellCount, d.sizes.c);
  if (d.createData) {
    AbsentBlocks(b, kI8InputBlocks, kI8ProjectionBlock);
  } else {
    for (int g = 0; g < 4; ++g) b.Block(kI8InputBlocks + 4 * g, I8BlockRecordBytes(d.inputBlocks[g]));
    // A second loop, since all four input blocks precede the first recurrent block; one merged
    // loop would interleave them.
    for (int g = 0; g < 4; ++g) {
      b.Block(kI8RecurrentBlocks + 4 * g, I8BlockRecordBytes(d.recurrentBlocks[g]));
    }
    for (int g = 0; g < 4; ++g) b.Block(kI8GateBias + 4 * g, d.gateBias[g]);
    for (int k = 0; k < 3; ++k) b.Block(kI8Peepholes + 4 * k, d.peepholes[k]);
    b.Block(kI8ProjectionBlock, I8BlockRecordBytes(d.projectionBlock));
  }
  ProjectionBias(b, kI8ProjectionBias, d.projectionBias);
  b.Word(kI8WeightShift, d.weightShift);
  b.Word(kI8StateMultiplier, HalfWords(d.stateMultiplier, d.stateShift));
  b.WordF32(kI8CellClip, d.cellClip);
  return b;
}

}  // namespace test_support
