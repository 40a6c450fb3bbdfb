// Type 302: float weights, biases and peepholes; single-precision
// activations; no ring: each frame reads the work row of the frame before,
// and the last row of a call is kept in a spare row for the next call.
#include <cmath>
#include <cstring>

#include "nn/kernels.h"
#include "nn/layer_record_checks.h"
#include "nn/layers/lstm_common.h"
#include "nn/layers/lstm_layers.h"

using namespace lstm_detail;

namespace {

constexpr int32_t kTypeId = 302;
constexpr const char* kLoad = "LstmLayerFloatImpl::Load";
// Clip of a layer that makes its own data; a record that holds its data brings its clip as the
// float at byte 72 instead.
constexpr float kCreatedClip = 30.0f;

// x = 1 / (e^(-x) + 1) in single precision.
void Sigmoid(float* x, int32_t n) {
  for (int32_t i = 0; i < n; ++i) x[i] = 1.0f / (std::exp(-x[i]) + 1.0f);
}
// Works element by element, so in and out may be the same block: Forward runs it in place on gate
// a, and from the cell block into the tanh block.
void Tanh(const float* in, float* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = std::tanh(in[i]);
}

// A null src gives zeros, which is how a layer without a projection bias starts its sums. Counts
// below 1 return before the cast to size_t, which would turn a negative count into a huge one.
void CopyOrZeroF(float* dst, const float* src, int32_t count) {
  if (count <= 0) return;
  const size_t bytes = static_cast<size_t>(count) * sizeof(float);
  if (src == nullptr) {
    std::memset(dst, 0, bytes);
  } else {
    std::memcpy(dst, src, bytes);
  }
}

}  // namespace

LstmLayerFloatImpl::~LstmLayerFloatImpl() { Release(); }

// Runs from the destructor, at the start of Load and after a failed Load, so it has to cope with a
// half-filled layer. The weight pointers are cleared, not freed, because they point into the
// record or into created_.
void LstmLayerFloatImpl::Release() {
  rows_.Free();
  inputWeights_ = recurrentWeights_ = projectionWeights_ = nullptr;
  gateBias_ = projectionBias_ = nullptr;
  peepholes_[0] = peepholes_[1] = peepholes_[2] = nullptr;
  ReleaseShared();
}

// Weights are used where they lie in the record, so the record's bytes must stay in place as long
// as the layer is loaded.
bool LstmLayerFloatImpl::Load(const uint8_t* record, int32_t maxFrames, bool ownOutputs) {
  Release();
  RecordReader r;
  if (!OpenRecord(record, kTypeId, maxFrames, kLoad, r)) return false;
  LstmShape s;
  if (!ReadShape(r, r.I32(28), r.I32(32), false, false, s)) return false;

  const DenseBlockSizes sizes(s, 4, 4);
  bool create = false;
  if (!ReadDenseOffsetWords(r, create)) return false;
  const int64_t stride = s.RowStride();
  // One row more than maxFrames: with maxFrames 10, rows 0..9 take the frames and row 10 carries
  // the state between calls. Widening before the + 1 keeps a count of INT32_MAX from overflowing.
  const int64_t rowBytes = CappedProduct(int64_t{maxFrames} + 1, stride, 4);
  // Sum(7) stops before the projection bias, which comes from the record or is absent, even when
  // the other blocks are created.
  const int64_t createdBytes = create ? sizes.Sum(7) : 0;
  if (!CheckSizes(r, kLstmLayerHeaderSize + sizes.Sum(kDenseBlocks), rowBytes + createdBytes))
    return false;

  const uint8_t* blocks[kDenseBlocks] = {};
  if (!TakeDenseBlocks(r, sizes, create, false, created_, blocks)) {
    Release();
    return false;
  }
  ownsData_ = create;
  if (!rows_.Allocate(rowBytes)) {
    Release();
    return r.Refuse("rowBytes", rowBytes, "no memory");
  }

  inputWeights_ = reinterpret_cast<const float*>(blocks[0]);
  recurrentWeights_ = reinterpret_cast<const float*>(blocks[1]);
  gateBias_ = reinterpret_cast<const float*>(blocks[2]);
  for (int32_t k = 0; k < 3; ++k) peepholes_[k] = reinterpret_cast<const float*>(blocks[3 + k]);
  projectionWeights_ = reinterpret_cast<const float*>(blocks[6]);
  projectionBias_ = reinterpret_cast<const float*>(blocks[7]);

  SetLoaded(r, s, maxFrames, ownOutputs);
  cellClip_ = create ? kCreatedClip : r.F32(72);
  previousRow_ = maxFrames;
  Reset();
  return true;
}

// Zero rows give the next frame a zero cell state and zero recurrent input. Output pointers handed
// out by Forward point into these rows, so their values are wiped as well.
void LstmLayerFloatImpl::Reset() {
  framesSinceReset_ = 0;
  previousRow_ = maxFrames;
  rows_.Zero();
}

void LstmLayerFloatImpl::Forward(void** inputs, void** outputs, int32_t frames) {
  if (frames < 1 || frames > maxFrames || rows_.As<float>() == nullptr) return;
  const LstmShape& s = shape_;
  const int32_t c = s.c, u = s.u, p = s.p;
  const int64_t stride = s.RowStride();
  float* const rows = rows_.As<float>();
  const float clip = cellClip_;

  // Bias and input products do not depend on earlier frames, so they are summed ahead in chunks:
  // 20 frames go as 8, 8 and 4. This overwrites the rows of the last call, which is why its final
  // state sits in the spare row.
  for (int32_t f0 = 0; f0 < frames; f0 += kFrameChunk) {
    const int32_t count = frames - f0 < kFrameChunk ? frames - f0 : kFrameChunk;
    const float* x[kFrameChunk];
    float* g[kFrameChunk];
    for (int32_t k = 0; k < count; ++k) {
      x[k] = static_cast<const float*>(inputs[f0 + k]);
      g[k] = rows + (f0 + k) * stride;
      CopyOrZeroF(g[k], gateBias_, 4 * c);
    }
    MatVecF32(x, inputWeights_, g, s.n, 4 * c, count);
  }

  for (int32_t f = 0; f < frames; ++f) {
    float* R = rows + f * stride;
    const float* prev = rows + (f == 0 ? previousRow_ : f - 1) * stride;
    const float* cPrev = prev + kCellBlock * c;
    const float* rPrev = prev + kProjectionBlock * c;
    // Adds to the bias and input products already in R. The peepholes of i and f must follow
    // before the activations replace the sums in place.
    MatVecF32(&rPrev, recurrentWeights_, &R, p, 4 * c, 1);
    MulAccF32(cPrev, peepholes_[0], R + kGateI * c, c);
    MulAccF32(cPrev, peepholes_[1], R + kGateF * c, c);
    // Gates i and f are neighbouring blocks, so one call over 2c values covers both. Gate o has to
    // wait, since its peephole reads the new cell state.
    Sigmoid(R + kGateI * c, 2 * c);
    Tanh(R + kGateA * c, R + kGateA * c, c);
    float* cell = R + kCellBlock * c;
    MulF32(R + kGateI * c, R + kGateA * c, cell, c);
    MulAccF32(cPrev, R + kGateF * c, cell, c);
    // Clipping comes before tanh and the output peephole, so both of them and the next frame see
    // the same limited state: with a clip of 30, a sum of 31.5 counts as 30.
    ClampF32(cell, cell, -clip, clip, c);
    Tanh(cell, R + kTanhBlock * c, c);
    MulAccF32(cell, peepholes_[2], R + kGateO * c, c);
    Sigmoid(R + kGateO * c, c);
    float* m = R + kOutputBlock * c;
    MulF32(R + kTanhBlock * c, R + kGateO * c, m, c);
    float* y = R + kProjectionBlock * c;
    CopyOrZeroF(y, projectionBias_, u);
    MatVecF32(&m, projectionWeights_, &y, c, u, 1);
    ClampF32(y, y, -clip, clip, u);
    if (framesSinceReset_ < INT64_MAX) ++framesSinceReset_;
  }
  // The next call's first frame reads this call's last frame.
  std::memcpy(rows + previousRow_ * stride, rows + (frames - 1) * stride,
              static_cast<size_t>(stride) * sizeof(float));

  for (int32_t f = 0; f < frames; ++f) outputs[f] = rows + f * stride + kProjectionBlock * c;
}

uint32_t LstmLayerFloatImpl::GetRecordSize() {
  return static_cast<uint32_t>(kLstmLayerHeaderSize +
                               DenseBlockSizes(shape_, 4, 4).Sum(kDenseBlocks));
}

// An absent projection bias is written as zeros with a real offset, so the reloaded layer has a
// bias of zeros and adds nothing, as before. The record size counts those 4u bytes too.
bool LstmLayerFloatImpl::Save(LayerRecordWriter& writer) {
  if (writer.file == nullptr) return false;
  const DenseBlockSizes sizes(shape_, 4, 4);
  HeaderWriter header(*this, GetRecordSize());
  header.I32(28, shape_.p);
  header.I32(32, shape_.c);
  SetDenseOffsets(header, sizes);
  header.F32(72, cellClip_);
  const void* const data[kDenseBlocks] = {inputWeights_,      recurrentWeights_, gateBias_,
                                          peepholes_[0],      peepholes_[1],     peepholes_[2],
                                          projectionWeights_, projectionBias_};
  return header.Write(writer) && WriteDenseBlocks(writer, sizes, data);
}
