// Pieces the four LSTM layer classes share: reading and checking the record,
// the cell clip, the 64-bit size sums, the gate steps of the fixed-point
// classes and the header writer of Save.
#pragma once

#include <cstdint>

#include "nn/layer.h"
#include "nn/layer_record_checks.h"
#include "nn/layers/lstm_layers.h"

namespace lstm_detail {

// Gate blocks of a four-gate row, in gate order.
enum Gate : int32_t { kGateA = 0, kGateI = 1, kGateF = 2, kGateO = 3 };
// Blocks of c values in a work row after the gates.
constexpr int32_t kCellBlock = 4;
constexpr int32_t kTanhBlock = 5;
constexpr int32_t kOutputBlock = 6;  // cell outputs m
constexpr int32_t kProjectionBlock = 7;

// The record being loaded: its bytes, the bytes behind the header, and who
// refuses (function name and type id of the ERR line).
struct RecordReader {
  const uint8_t* record = nullptr;
  int64_t dataBytes = 0;
  const char* function = nullptr;
  int32_t typeId = 0;

  int32_t I32(int32_t at) const { return ReadRecordI32(record, static_cast<size_t>(at)); }
  int16_t I16(int32_t at) const;
  float F32(int32_t at) const;
  // False with the ERR line "type <id>: <field> = <value>, <why>".
  bool Refuse(const char* field, int64_t value, const char* why) const;
  // The block [offset, offset + length) of the data part; refuses an offset
  // outside the record (-1 included: callers handle it first).
  bool Block(int32_t offset, int64_t length, const char* field, const uint8_t*& out) const;
  // Refuses an offset word below -1, read or not (ReadLayerOffsetWords).
  template <size_t N>
  bool OffsetWords(const LayerOffsetWord (&words)[N], bool* createsData) const {
    return ReadLayerOffsetWords(function, typeId, record, words, createsData);
  }
};

// Checks the common part of a record: not null, own type id, at least the
// 128-byte header, maxFrames at least 1. Fills the reader.
bool OpenRecord(const uint8_t* record, int32_t typeId, int32_t maxFrames, const char* function,
                RecordReader& reader);

// n, u, F of the header; with sizes of the fixed-point classes: F 0..15, the
// stored c and p (below 1 both become u when `substitute`), p at most u.
bool ReadShape(const RecordReader& reader, int32_t storedP, int32_t storedC, bool substitute,
               bool fixedPoint, LstmShape& shape);

// min(2^(F+15) - 1, trunc(clip x 2^(2F))), the product in single precision; a
// product beyond int32 gives the bound.
int32_t CellClipFixed(float clip, int32_t fractionBits);

// The clip Save writes: cellClipFixed / 2^(2F), or, where that would not
// pass the class's threshold (0; 0.1 for 304) and the reload would take 30
// instead, the smallest float above the threshold, which gives the same
// cellClipFixed.
float SavedCellClip(int32_t cellClipFixed, int32_t fractionBits, float threshold);

// a x b for non-negative counts, capped at 2^40, far above any valid size:
// Load scales and sums these by small factors and never overflows.
int64_t SizeProduct(int64_t a, int64_t b);

// Refuses a record size beyond 2^31 - 1 or own memory beyond the layer limit.
bool CheckSizes(const RecordReader& reader, int64_t recordBytes, int64_t ownBytes);

// A shift s of a kernel whose range is lo..hi.
bool CheckShift(const RecordReader& reader, const char* field, int64_t s, int64_t lo, int64_t hi,
                const char* range);

// Gate steps of the fixed-point classes on work rows G (int32) and H
// (int16): peepholes from cPrev into i and f, then the lookups of a, i, f.
void GateActivations(const LstmShape& shape, int32_t fractionBits, const int16_t* cPrev,
                     const int16_t* const peepholes[3], int32_t* G, int16_t* H);
// Cell sum G[cell] = i x a + cPrev x f.
void CellSum(const LstmShape& shape, const int16_t* cPrev, int32_t* G, const int16_t* H);
// Output gate from the new cell state H[cell], then m = tanh x o, clamped to
// [lo, hi] and shifted by F into H[m].
void OutputGateAndCellOutputs(const LstmShape& shape, int32_t fractionBits,
                              const int16_t* outputPeephole, int32_t lo, int32_t hi, int32_t* G,
                              int16_t* H);

// Lowest and highest value that narrows by F bits to int16.
inline int32_t NarrowLo(int32_t fractionBits) { return -(int32_t{1} << (fractionBits + 15)); }
inline int32_t NarrowHi(int32_t fractionBits) {
  return static_cast<int32_t>((int64_t{1} << (fractionBits + 15)) - 1);
}

// Applies the input shift to n gate sums: right for a positive shift, a
// saturating left shift for a negative one.
void ShiftInputSums(int32_t* sums, int32_t shift, int32_t n);

// Copies count int32 values, or zeros when src is null.
void CopyOrZero(int32_t* dst, const int32_t* src, int32_t count);

// Frames whose input products share one pass over the input weights.
constexpr int32_t kFrameChunk = 8;

// Gate sums of the input products of all frames of the classes that batch
// them (300, 303), before any frame runs: the gate bias into each frame's row
// G, then `products(x, g, count)` adds the products of up to kFrameChunk
// frames at once, then the input shift.
template <typename Products>
void BatchedInputSums(void** inputs, int32_t frames, const LstmShape& s, const int32_t* gateBias,
                      int32_t inputShift, int32_t* G0, Products products) {
  const int32_t gates = 4 * s.c;
  const int64_t stride = s.RowStride();
  for (int32_t f0 = 0; f0 < frames; f0 += kFrameChunk) {
    const int32_t count = frames - f0 < kFrameChunk ? frames - f0 : kFrameChunk;
    const int16_t* x[kFrameChunk];
    int32_t* g[kFrameChunk];
    for (int32_t k = 0; k < count; ++k) {
      x[k] = static_cast<const int16_t*>(inputs[f0 + k]);
      g[k] = G0 + (f0 + k) * stride;
      CopyOrZero(g[k], gateBias, gates);
    }
    products(x, g, count);
    for (int32_t k = 0; k < count; ++k) ShiftInputSums(g[k], inputShift, gates);
  }
}

// Hands out frame f's row: an own row replaces outputs[f], else its bytes are
// copied into the caller's row.
void HandOutRow(void** outputs, int32_t f, bool ownOutputs, void* row, int64_t rowBytes);

// The 128-byte header Save writes.
class HeaderWriter {
 public:
  HeaderWriter(const Layer& layer, uint32_t recordSize);
  void I32(int32_t at, int32_t value);
  void I16(int32_t at, int16_t value);
  void F32(int32_t at, float value);
  bool Write(LayerRecordWriter& writer) const;

 private:
  uint8_t bytes_[kLstmLayerHeaderSize] = {};
};

// The eight blocks of types 300, 302 and 303 in header order (input
// weights, recurrent weights, gate bias, three peepholes, projection
// weights, projection bias), their offset words and byte counts.
constexpr int32_t kDenseBlocks = 8;
constexpr int32_t kProjectionBiasBlock = 7;
// -1 in any of the first seven makes the layer create its data; -1 in the
// projection bias's means there is none.
extern const LayerOffsetWord kDenseOffsetWords[kDenseBlocks];
struct DenseBlockSizes {
  int64_t bytes[kDenseBlocks];
  // Weights and peepholes of weightBytes and peepholeBytes per value; the
  // biases take 4 bytes per value.
  DenseBlockSizes(const LstmShape& s, int64_t weightBytes, int64_t peepholeBytes);
  int64_t Sum(int32_t count) const;
};

// Points blocks[0..7) at the record's blocks or, when any of their offsets is
// -1, at zeroed data made in `created` (ownsData then true), and blocks[7] at
// the projection bias (null for -1). With `skipWeights` the three weight
// matrices are left to the caller. createdBytes: what `created` holds.
bool TakeDenseBlocks(const RecordReader& reader, const DenseBlockSizes& sizes, bool create,
                     bool skipWeights, AlignedBlock& created, const uint8_t* blocks[]);
// Refuses any of the eight offsets below -1; create: whether any of the
// first seven is -1.
bool ReadDenseOffsetWords(const RecordReader& reader, bool& create);

// Sets the eight offset words for blocks back to back; returns the end.
int64_t SetDenseOffsets(HeaderWriter& header, const DenseBlockSizes& sizes);
// Writes the eight blocks (a null block as zeros).
bool WriteDenseBlocks(LayerRecordWriter& writer, const DenseBlockSizes& sizes,
                      const void* const data[kDenseBlocks]);

// Writes bytes of data, zeros when data is null.
bool WriteBlock(LayerRecordWriter& writer, const void* data, int64_t bytes);

}  // namespace lstm_detail
