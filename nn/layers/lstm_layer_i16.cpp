// Type 300: dense int16 weights, int32 biases, int16 peepholes.
#include <cstring>

#include "nn/kernels.h"
#include "nn/layers/lstm_common.h"
#include "nn/layers/lstm_layers.h"

using namespace lstm_detail;

namespace {

constexpr int32_t kTypeId = 300;
constexpr const char* kLoad = "LstmLayerI16Impl::Load";

}  // namespace

LstmLayerI16Impl::~LstmLayerI16Impl() { Release(); }

void LstmLayerI16Impl::Release() {
  rows_.Free();
  inputWeights_ = recurrentWeights_ = projectionWeights_ = nullptr;
  gateBias_ = projectionBias_ = nullptr;
  peepholes_[0] = peepholes_[1] = peepholes_[2] = nullptr;
  ReleaseShared();
}

bool LstmLayerI16Impl::Load(const uint8_t* record, int32_t maxFrames, bool ownOutputs) {
  Release();
  RecordReader r;
  if (!OpenRecord(record, kTypeId, maxFrames, kLoad, r)) return false;
  LstmShape s;
  // With substitution on, stored sizes below 1 give way to u. Save therefore writes the sizes the
  // layer runs with, which may differ from those it was loaded from.
  if (!ReadShape(r, r.I32(28), r.I32(32), true, true, s)) return false;
  const int32_t F = r.I32(16);
  const int32_t inputShift = r.I32(24);
  const int32_t stateMultiplier = r.I16(68);
  const int32_t stateShift = r.I16(70);
  // Forward passes -stateShift_ to RequantizeI32, so the negated value is what gets checked:
  // -32..31 for the kernel means -31..32 in the record. The check applies even when a multiplier
  // of 0 leaves the shift unused.
  if (!CheckShift(r, "inputShift", inputShift, -31, 31, "outside -31..31") ||
      !CheckShift(r, "stateShift", -int64_t{stateShift}, -32, 31, "outside -31..32")) {
    return false;
  }
  const float storedClip = r.F32(72);

  const DenseBlockSizes sizes(s, 2, 2);
  bool create = false;
  if (!ReadDenseOffsetWords(r, create)) return false;
  const BatchedRowBytes rowBytes(s, maxFrames);
  const int64_t createdBytes = create ? sizes.Sum(7) : 0;
  if (!CheckSizes(r, kLstmLayerHeaderSize + sizes.Sum(kDenseBlocks),
                  rowBytes.Total() + createdBytes)) {
    return false;
  }

  const uint8_t* blocks[kDenseBlocks] = {};
  if (!TakeDenseBlocks(r, sizes, create, false, created_, blocks)) {
    Release();
    return false;
  }
  ownsData_ = create;
  if (!rows_.Allocate(rowBytes)) {
    Release();
    return r.Refuse("rowBytes", rowBytes.Total(), "no memory");
  }

  inputWeights_ = reinterpret_cast<const int16_t*>(blocks[0]);
  recurrentWeights_ = reinterpret_cast<const int16_t*>(blocks[1]);
  gateBias_ = reinterpret_cast<const int32_t*>(blocks[2]);
  for (int32_t k = 0; k < 3; ++k) peepholes_[k] = reinterpret_cast<const int16_t*>(blocks[3 + k]);
  projectionWeights_ = reinterpret_cast<const int16_t*>(blocks[6]);
  projectionBias_ = reinterpret_cast<const int32_t*>(blocks[7]);

  // Reached once nothing can fail any more; the refusals above leave through Release or before any
  // block has been taken.
  SetLoaded(r, s, maxFrames, ownOutputs);
  inputShift_ = inputShift;
  stateMultiplier_ = stateMultiplier;
  stateShift_ = stateShift;
  // The comparison also sends a NaN to 30. With F = 11, a clip of 8 becomes 8 x 2^22 = 33554432,
  // while 30 would be 125829120 and is held at 2^26 - 1 = 67108863, the highest value that narrows
  // to int16.
  cellClipFixed_ = CellClipFixed(storedClip > 0.0f ? storedClip : 30.0f, F);
  Reset();
  return true;
}

void LstmLayerI16Impl::Reset() {
  framesSinceReset_ = 0;
  rows_.Zero();
}

// Works in two passes: the input sums of all frames go into their own rows of G, then the frames
// run in order, passing cell state and recurrent input on through the single ring row. That row
// also carries the state into the next call.
void LstmLayerI16Impl::Forward(void** inputs, void** outputs, int32_t frames) {
  if (frames < 1 || frames > maxFrames || rows_.g.As<int32_t>() == nullptr) return;
  const LstmShape& s = shape_;
  const int32_t c = s.c, u = s.u, p = s.p, F = inputFractionBits;
  const int64_t stride = s.RowStride();
  int32_t* const G0 = rows_.g.As<int32_t>();
  int16_t* const H0 = rows_.h.As<int16_t>();

  // Input products of all frames first: one pass over the input weights.
  BatchedInputSums(inputs, frames, s, gateBias_, inputShift_, G0,
                   [&](const int16_t* const* x, int32_t* const* g, int32_t count) {
                     MatVecI16(x, inputWeights_, g, s.n, 4 * c, count);
                   });

  for (int32_t f = 0; f < frames; ++f) {
    int32_t* G = G0 + f * stride;
    int16_t* H = H0 + f * stride;
    int16_t* ringRow = rows_.ring.As<int16_t>();
    const int16_t* cPrev = ringRow;
    const int16_t* rPrev = ringRow + c;
    // Must come after BatchedInputSums: inputShift_ applies to the gate bias and the input
    // products, but not to these recurrent products.
    MatVecI16(&rPrev, recurrentWeights_, &G, p, 4 * c, 1);
    GateActivations(s, F, cPrev, peepholes_, G, H);
    CellSum(s, cPrev, G, H);
    int32_t* cell = G + kCellBlock * c;
    // tanh reads the cell sum, with its 2F fraction bits, before the rescaling below. Swapping the
    // two steps would let stateMultiplier_ change this frame's outputs through tanh as well as
    // through the stored state.
    TanhLutI32ToI16(cell, 2 * F, H + kTanhBlock * c, F, c);
    // A multiplier of 0 means no rescaling, not a state of zero.
    if (stateMultiplier_ != 0) RequantizeI32(cell, stateMultiplier_, -stateShift_, cell, c);
    ClampShiftI32ToI16(cell, H + kCellBlock * c, -cellClipFixed_, cellClipFixed_, F, c);
    OutputGateAndCellOutputs(s, F, peepholes_[2], -cellClipFixed_, cellClipFixed_ - 1, G, H);

    int32_t* Y = G + kProjectionBlock * c;
    const int16_t* m = H + kOutputBlock * c;
    CopyOrZero(Y, projectionBias_, u);
    MatVecI16(&m, projectionWeights_, &Y, c, u, 1);
    // The row handed out takes all u values at the full int16 range, before the rescaling and
    // without the cell clip. What goes back into the ring is rescaled and clipped: with F = 11, a
    // clip of 8 and no multiplier, Y = 40000000 gives an output of 19531 but a recurrent input of
    // 16384.
    ClampShiftI32ToI16(Y, H + kProjectionBlock * c, NarrowLo(F), NarrowHi(F), F, u);
    if (stateMultiplier_ != 0) RequantizeI32(Y, stateMultiplier_, -stateShift_, Y, p);
    // The cell state of the frame before is no longer needed.
    ClampShiftI32ToI16(Y, ringRow + c, -cellClipFixed_, cellClipFixed_, F, p);
    // cPrev and rPrev point into this same ring row, so neither half may be written until the
    // gates, the cell sum and the recurrent products have read it.
    std::memcpy(ringRow, H + kCellBlock * c, static_cast<size_t>(c) * sizeof(int16_t));
    if (framesSinceReset_ < INT64_MAX) ++framesSinceReset_;
  }

  rows_.HandOut(outputs, frames, ownOutputs, s);
}

uint32_t LstmLayerI16Impl::GetRecordSize() {
  return static_cast<uint32_t>(kLstmLayerHeaderSize +
                               DenseBlockSizes(shape_, 2, 2).Sum(kDenseBlocks));
}

bool LstmLayerI16Impl::Save(LayerRecordWriter& writer) {
  if (writer.file == nullptr) return false;
  const DenseBlockSizes sizes(shape_, 2, 2);
  HeaderWriter header(*this, GetRecordSize());
  header.I32(24, inputShift_);
  header.I32(28, shape_.p);
  header.I32(32, shape_.c);
  SetDenseOffsets(header, sizes);
  header.I16(68, static_cast<int16_t>(stateMultiplier_));
  header.I16(70, static_cast<int16_t>(stateShift_));
  // The float clip of the record is not kept, so it is rebuilt from the fixed value with the same
  // threshold of 0 that Load tests. A clip of 20 at F = 11 was held at 67108863 and is saved as
  // 16, which loads to 67108863 again.
  header.F32(72, SavedCellClip(cellClipFixed_, inputFractionBits, 0.0f));
  const void* const data[kDenseBlocks] = {inputWeights_,      recurrentWeights_, gateBias_,
                                          peepholes_[0],      peepholes_[1],     peepholes_[2],
                                          projectionWeights_, projectionBias_};
  return header.Write(writer) && WriteDenseBlocks(writer, sizes, data);
}
