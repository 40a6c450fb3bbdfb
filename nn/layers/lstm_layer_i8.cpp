// Type 304: int8 matrix blocks per gate for the input and recurrent
// weights, an int8 block for the projection, int32 biases per gate, int16
// peepholes. Each frame runs completely before the next.
#include <cstdio>
#include <cstring>

#include "nn/kernels.h"
#include "nn/layer_record_checks.h"
#include "nn/layers/lstm_common.h"
#include "nn/layers/lstm_layers.h"
#include "nn/weight_formats.h"

using namespace lstm_detail;

namespace {

constexpr int32_t kTypeId = 304;
constexpr const char* kLoad = "LstmLayerI8Impl::Load";
constexpr int32_t kBlocks = 9;  // input a, i, f, o; recurrent a, i, f, o; projection
// Block numbers carry meaning throughout: below 4 is an input block, 4..7 a recurrent block and 8
// the projection, with the gate given by b or b - 4.
constexpr int32_t kProjectionIndex = 8;
// Every data offset word: the nine blocks in block order, the four gate
// biases, the three peepholes, the projection bias. -1 in any but the last
// makes the layer create its data; -1 in the last: no projection bias.
constexpr LayerOffsetWord kOffsetWords[] = {
    {32, "inputBlockOffset a", true},     {36, "inputBlockOffset i", true},
    {40, "inputBlockOffset f", true},     {44, "inputBlockOffset o", true},
    {48, "recurrentBlockOffset a", true}, {52, "recurrentBlockOffset i", true},
    {56, "recurrentBlockOffset f", true}, {60, "recurrentBlockOffset o", true},
    {92, "projectionBlockOffset", true},  {64, "gateBiasOffset a", true},
    {68, "gateBiasOffset i", true},       {72, "gateBiasOffset f", true},
    {76, "gateBiasOffset o", true},       {80, "inputPeepholeOffset", true},
    {84, "forgetPeepholeOffset", true},   {88, "outputPeepholeOffset", true},
    {96, "projectionBiasOffset", false}};
// These four names are slices of kOffsetWords by position: entries 0..8, 9..12, 13..15 and 16.
// Moving or inserting a row in the table shifts what they refer to.
constexpr const LayerOffsetWord* kBlockWords = kOffsetWords;
constexpr const LayerOffsetWord* kGateBiasWords = kOffsetWords + kBlocks;
constexpr const LayerOffsetWord* kPeepholeWords = kOffsetWords + kBlocks + 4;
constexpr const LayerOffsetWord& kProjectionBiasWord = kOffsetWords[kBlocks + 7];

// Rows and true column count of block b.
void BlockShape(const LstmShape& s, int32_t b, int32_t& rows, int32_t& columns) {
  // The projection has one row per output, u, while the gate blocks have c. The column counts are
  // those of the vector each block multiplies: input, recurrent input or cell outputs.
  rows = b == kProjectionIndex ? s.u : s.c;
  columns = b < 4 ? s.n : (b < kProjectionIndex ? s.p : s.c);
}

// The record's block b, checked against the shape the layer needs.
bool TakeBlock(const RecordReader& r, const LstmShape& s, int32_t b, Int8MatrixBlock& block) {
  const int32_t offset = r.I32(kBlockWords[b].position);
  const uint8_t* data = nullptr;
  // Checks just the block header's extent. The length of the weights is known once that header is
  // read, so ReadI8MatrixBlock gets the bytes left from offset to the end of the data part.
  if (!r.Block(offset, kI8BlockHeaderBytes, kBlockWords[b].field, data)) return false;
  int32_t rows, columns;
  BlockShape(s, b, rows, columns);
  WeightFormatFault fault;
  if (!ReadI8MatrixBlock(data, r.dataBytes - offset, rows, columns, block, fault)) {
    char field[64];
    // Joins the name of the offset word with that of the field inside the block, so the refusal
    // tells which of the nine blocks is meant. snprintf cuts a longer name to fit the buffer.
    std::snprintf(field, sizeof field, "%s %s", kBlockWords[b].field, fault.field);
    return r.Refuse(field, fault.value, fault.why != nullptr ? fault.why : "refused");
  }
  return true;
}

}  // namespace

LstmLayerI8Impl::~LstmLayerI8Impl() { Release(); }

void LstmLayerI8Impl::Release() {
  gRow_.Free();
  hRow_.Free();
  ring_.Free();
  outRows_.Free();
  scratch_.Free();
  // The blocks hold pointers into the record or created_ for their weights and into scratch_ for
  // their accumulators, so they are emptied together with that memory. requantized_ points into
  // scratch_ as well.
  for (Int8MatrixBlock& b : blocks_) b = Int8MatrixBlock{};
  for (const int32_t*& b : gateBias_) b = nullptr;
  peepholes_[0] = peepholes_[1] = peepholes_[2] = nullptr;
  projectionBias_ = nullptr;
  requantized_ = nullptr;
  ReleaseShared();
}

bool LstmLayerI8Impl::Load(const uint8_t* record, int32_t maxFrames, bool ownOutputs) {
  Release();
  RecordReader r;
  if (!OpenRecord(record, kTypeId, maxFrames, kLoad, r)) return false;
  LstmShape s;
  // This type stores p at byte 24 and c at byte 28, unlike types 300, 302 and 303 with 28 and 32;
  // Save uses the same two positions.
  if (!ReadShape(r, r.I32(24), r.I32(28), true, true, s)) return false;
  const int32_t F = r.I32(16);
  const int32_t weightShift = r.I32(100);
  const int32_t stateMultiplier = r.I16(104);
  const int32_t stateShift = r.I16(106);
  if (!CheckShift(r, "stateShift", -int64_t{stateShift}, -32, 31, "outside -31..32")) return false;
  const float storedClip = r.F32(108);
  bool create = false;
  if (!r.OffsetWords(kOffsetWords, &create)) return false;

  // Blocks first (the record size depends on their paddedColumns).
  int64_t blockBytes = 0;
  for (int32_t b = 0; b < kBlocks; ++b) {
    // The member is filled in directly, before the remaining checks. From here on every refusal
    // has to go through Release, or a layer that failed to load would keep blocks.
    Int8MatrixBlock& block = blocks_[b];
    if (create) {
      int32_t rows, columns;
      BlockShape(s, b, rows, columns);
      // Columns are padded to a multiple of 8, so 10 become 16. The largest column counts would
      // round up to 2^31, which the int32 field cannot hold, hence the 64-bit value and the test.
      const int64_t padded = RoundUpTo(columns, 8);
      if (padded > INT32_MAX) {
        Release();
        return r.Refuse(kBlockWords[b].field, padded, "paddedColumns beyond int32");
      }
      block.rows = rows;
      block.paddedColumns = static_cast<int32_t>(padded);
      block.multiplier = 0;
      block.exponent = 0;
    } else if (!TakeBlock(r, s, b, block)) {
      Release();
      return false;
    }
    blockBytes += SizeProduct(block.rows, block.paddedColumns);
    // Requantisation shifts: F - exponent - weightShift for the input
    // products, -exponent for the recurrent and projection products.
    const int64_t shift =
        b < 4 ? int64_t{F} - block.exponent - weightShift : -int64_t{block.exponent};
    if (!CheckShift(r, b < 4 ? "inputRequantizeShift" : "blockRequantizeShift", shift, -48, 15,
                    "outside -48..15")) {
      Release();
      return false;
    }
  }

  // Blocks give c or u results, so the scratch vectors are sized for the larger of the two and
  // serve all nine.
  const int64_t widest = s.c > s.u ? s.c : s.u;
  const int64_t stride = s.RowStride();
  const int64_t gBytes = stride * 4;
  const int64_t hBytes = stride * 2;
  const int64_t ringBytes = s.RingStride() * 2;
  // Output rows start 32 values, or 64 bytes, apart or a multiple of that: u = 40 gives a stride
  // of 64.
  const int64_t outStride = (int64_t{s.u} + 31) & ~int64_t{31};
  // Capped: a caller's 2^31 frames of 2^31 values come close to 2^63 alone.
  const int64_t outBytes = CappedProduct(maxFrames, outStride, 2);
  // int32 accumulators followed by int16 results, the latter rounded up to 64 bytes. With widest =
  // 40 that is 160 + 128 = 288 bytes.
  const int64_t scratchBytes = widest * 4 + ((widest * 2 + 63) & ~int64_t{63});
  // Four gate biases of int32 and three peepholes of int16, c values each, 22c bytes in all.
  const int64_t smallBytes = 16 * int64_t{s.c} + 6 * int64_t{s.c};
  const int64_t createdBytes = create ? blockBytes + smallBytes : 0;
  const int64_t recordBytes = kLstmLayerHeaderSize + kBlocks * kI8BlockHeaderBytes + blockBytes +
                              smallBytes + 4 * int64_t{s.u};
  if (!CheckSizes(r, recordBytes,
                  gBytes + hBytes + ringBytes + outBytes + scratchBytes + createdBytes)) {
    Release();
    return false;
  }

  const uint8_t* small[7] = {};  // four gate biases, three peepholes
  if (create) {
    if (!created_.Allocate(createdBytes)) {
      Release();
      return r.Refuse("createdBytes", createdBytes, "no memory");
    }
    // Lays out the weights, then the biases, then the peepholes, which adds up to createdBytes.
    // Padded columns make each weight block a multiple of 8 bytes long, so the int32 biases behind
    // them stay aligned; putting the peepholes first could break that.
    uint8_t* at = created_.As<uint8_t>();
    for (Int8MatrixBlock& block : blocks_) {
      block.weights = reinterpret_cast<const int8_t*>(at);
      at += int64_t{block.rows} * block.paddedColumns;
    }
    for (int32_t k = 0; k < 7; ++k) {
      small[k] = at;
      at += k < 4 ? 4 * int64_t{s.c} : 2 * int64_t{s.c};
    }
    ownsData_ = true;
  } else {
    for (int32_t g = 0; g < 4; ++g) {
      const LayerOffsetWord& word = kGateBiasWords[g];
      if (!r.Block(r.I32(word.position), 4 * int64_t{s.c}, word.field, small[g])) {
        Release();
        return false;
      }
    }
    for (int32_t k = 0; k < 3; ++k) {
      const LayerOffsetWord& word = kPeepholeWords[k];
      if (!r.Block(r.I32(word.position), 2 * int64_t{s.c}, word.field, small[4 + k])) {
        Release();
        return false;
      }
    }
  }
  const uint8_t* bias = nullptr;
  const int32_t biasOffset = r.I32(kProjectionBiasWord.position);
  // Looked up in the record even when the other data is created. Without an offset bias stays
  // null, and Forward starts the projection sums from zero.
  if (biasOffset != kBlockNotInRecord &&
      !r.Block(biasOffset, 4 * int64_t{s.u}, kProjectionBiasWord.field, bias)) {
    Release();
    return false;
  }
  // Allocation stops at the first failure; Release then frees whatever was obtained.
  if (!gRow_.Allocate(gBytes) || !hRow_.Allocate(hBytes) || !ring_.Allocate(ringBytes) ||
      !outRows_.Allocate(outBytes) || !scratch_.Allocate(scratchBytes)) {
    Release();
    return r.Refuse("rowBytes", gBytes + hBytes + ringBytes + outBytes + scratchBytes, "no memory");
  }

  int32_t* accumulators = scratch_.As<int32_t>();
  requantized_ = reinterpret_cast<int16_t*>(scratch_.As<uint8_t>() + widest * 4);
  // All nine blocks share one accumulator vector, which works because Forward multiplies by one
  // block at a time. Two products of the same layer must not run at once.
  for (Int8MatrixBlock& block : blocks_) block.accumulators = accumulators;
  for (int32_t g = 0; g < 4; ++g) gateBias_[g] = reinterpret_cast<const int32_t*>(small[g]);
  for (int32_t k = 0; k < 3; ++k) peepholes_[k] = reinterpret_cast<const int16_t*>(small[4 + k]);
  projectionBias_ = reinterpret_cast<const int32_t*>(bias);

  SetLoaded(r, s, maxFrames, ownOutputs);
  outStride_ = outStride;
  weightShift_ = weightShift;
  stateMultiplier_ = stateMultiplier;
  stateShift_ = stateShift;
  // Clips of 0.1 or less, and NaN, are replaced by 30. Save has to use the same threshold for its
  // clip to survive a reload.
  cellClipFixed_ = CellClipFixed(storedClip > 0.1f ? storedClip : 30.0f, F);
  Reset();
  return true;
}

// The ring alone carries state from frame to frame. The work rows are refilled in each frame, and
// outputs already handed out keep their values.
void LstmLayerI8Impl::Reset() {
  framesSinceReset_ = 0;
  ring_.Zero();
}

// One row of G and one of H serve every frame in turn, so nothing in them may be relied on after
// the frame ends; outRows_ alone has a row per frame.
void LstmLayerI8Impl::Forward(void** inputs, void** outputs, int32_t frames) {
  if (frames < 1 || frames > maxFrames || gRow_.As<int32_t>() == nullptr) return;
  const LstmShape& s = shape_;
  const int32_t c = s.c, u = s.u, p = s.p, n = s.n, F = inputFractionBits;
  int32_t* const G = gRow_.As<int32_t>();
  int16_t* const H = hRow_.As<int16_t>();
  int16_t* const t = requantized_;

  for (int32_t f = 0; f < frames; ++f) {
    const int16_t* x = static_cast<const int16_t*>(inputs[f]);
    int16_t* ringRow = ring_.As<int16_t>();
    const int16_t* cPrev = ringRow;
    const int16_t* rPrev = ringRow + c;
    for (int32_t g = 0; g < 4; ++g) {
      int32_t* sum = G + g * c;
      // The sum starts from the gate bias and then takes the input and the recurrent product. Both
      // products pass through the same buffer t, so each must be added before the next call
      // overwrites it.
      CopyOrZero(sum, gateBias_[g], c);
      MatVecI8Requantize(blocks_[g], x, n, weightShift_, t, F);
      AccumulateShiftedI16(t, F, sum, c);
      // Passing F where the input product passes weightShift_ makes the shift F - exponent - F =
      // -exponent, the value Load checked for blocks 4..8.
      MatVecI8Requantize(blocks_[4 + g], rPrev, p, F, t, F);
      AccumulateShiftedI16(t, F, sum, c);
    }
    GateActivations(s, F, cPrev, peepholes_, G, H);
    CellSum(s, cPrev, G, H);
    int32_t* cell = G + kCellBlock * c;
    // Unlike type 300, the sum is clipped before tanh. The clamp at the narrowing step is still
    // needed, since the rescaling in between can push a value past the clip again.
    ClampI32(cell, cell, -cellClipFixed_, cellClipFixed_, c);
    TanhLutI32ToI16(cell, 2 * F, H + kTanhBlock * c, F, c);
    if (stateMultiplier_ != 0) RequantizeI32(cell, stateMultiplier_, -stateShift_, cell, c);
    ClampShiftI32ToI16(cell, H + kCellBlock * c, -cellClipFixed_, cellClipFixed_, F, c);
    OutputGateAndCellOutputs(s, F, peepholes_[2], NarrowLo(F), NarrowHi(F), G, H);

    int32_t* Y = G + kProjectionBlock * c;
    CopyOrZero(Y, projectionBias_, u);
    MatVecI8Requantize(blocks_[kProjectionIndex], H + kOutputBlock * c, c, F, t, F);
    AccumulateShiftedI16(t, F, Y, u);
    int16_t* y = outRows_.As<int16_t>() + f * outStride_;
    // The output row is taken from Y before the rescaling. The first p values get the cell clip,
    // the rest the int16 range; stateMultiplier_ then changes only what the next frame reads back.
    ClampShiftI32ToI16(Y, y, -cellClipFixed_, cellClipFixed_, F, p);
    ClampShiftI32ToI16(Y + p, y + p, NarrowLo(F), NarrowHi(F), F, u - p);
    if (stateMultiplier_ != 0) RequantizeI32(Y, stateMultiplier_, -stateShift_, Y, p);
    // Overwrites rPrev, and the copy after it cPrev. Both are views of the ring row, so these
    // writes have to stay behind all reads of the old state.
    ClampShiftI32ToI16(Y, ringRow + c, -cellClipFixed_, cellClipFixed_, F, p);
    std::memcpy(ringRow, H + kCellBlock * c, static_cast<size_t>(c) * sizeof(int16_t));
    if (framesSinceReset_ < INT64_MAX) ++framesSinceReset_;
    HandOutRow(outputs, f, ownOutputs, y, int64_t{u} * sizeof(int16_t));
  }
}

// Adds up to the recordBytes that Load checked, where 22c stands for the biases and peepholes. The
// cast is therefore lossless for a loaded layer.
uint32_t LstmLayerI8Impl::GetRecordSize() {
  int64_t total = kLstmLayerHeaderSize + kBlocks * kI8BlockHeaderBytes + 22 * int64_t{shape_.c} +
                  4 * int64_t{shape_.u};
  for (const Int8MatrixBlock& b : blocks_) total += SizeProduct(b.rows, b.paddedColumns);
  return static_cast<uint32_t>(total);
}

// Puts the projection block behind the peepholes, although it is the ninth entry of the offset
// table. The writes at the end must follow the order in which the offsets are handed out here. c
// is widened so that the byte counts do not overflow.
bool LstmLayerI8Impl::Save(LayerRecordWriter& writer) {
  if (writer.file == nullptr) return false;
  const int64_t c = shape_.c;
  HeaderWriter header(*this, GetRecordSize());
  header.I32(24, shape_.p);
  header.I32(28, shape_.c);
  int64_t offset = 0;
  for (int32_t b = 0; b < 8; ++b) {
    // Offsets count from the end of the header, so the first block is at 0.
    header.I32(kBlockWords[b].position, static_cast<int32_t>(offset));
    offset += I8MatrixBlockBytes(blocks_[b].rows, blocks_[b].paddedColumns);
  }
  for (int32_t g = 0; g < 4; ++g) {
    header.I32(kGateBiasWords[g].position, static_cast<int32_t>(offset));
    offset += 4 * c;
  }
  for (int32_t k = 0; k < 3; ++k) {
    header.I32(kPeepholeWords[k].position, static_cast<int32_t>(offset));
    offset += 2 * c;
  }
  header.I32(kBlockWords[kProjectionIndex].position, static_cast<int32_t>(offset));
  offset +=
      I8MatrixBlockBytes(blocks_[kProjectionIndex].rows, blocks_[kProjectionIndex].paddedColumns);
  // Set even when the layer has no projection bias: WriteBlock then writes 4u zero bytes, and the
  // reloaded layer adds zeros.
  header.I32(kProjectionBiasWord.position, static_cast<int32_t>(offset));
  header.I32(100, weightShift_);
  header.I16(104, static_cast<int16_t>(stateMultiplier_));
  header.I16(106, static_cast<int16_t>(stateShift_));
  // Dividing the fixed clip back can land at or below 0.1, which Load would turn into 30. With F =
  // 0 a clip of 0.5 is kept as 0, so the smallest float above 0.1 is written, and that loads as 0
  // again.
  header.F32(108, SavedCellClip(cellClipFixed_, inputFractionBits, 0.1f));
  if (!header.Write(writer)) return false;
  for (int32_t b = 0; b < 8; ++b) {
    if (!WriteI8MatrixBlock(blocks_[b], writer)) return false;
  }
  for (const int32_t* bias : gateBias_) {
    if (!WriteBlock(writer, bias, 4 * c)) return false;
  }
  for (const int16_t* peephole : peepholes_) {
    if (!WriteBlock(writer, peephole, 2 * c)) return false;
  }
  return WriteI8MatrixBlock(blocks_[kProjectionIndex], writer) &&
         WriteBlock(writer, projectionBias_, 4 * int64_t{shape_.u});
}
