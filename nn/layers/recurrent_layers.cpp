#include "nn/layers/recurrent_layers.h"

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <new>

#include "common/sdk_logger.h"
#include "nn/layers/layer_load_checks.h"
#include "nn/weight_formats.h"

namespace {

constexpr size_t kStateOffsetAt = 24;
constexpr size_t kInputWeightsOffsetAt = 28;
constexpr size_t kRecurrentWeightsOffsetAt = 32;
constexpr size_t kBiasOffsetAt = 36;
constexpr size_t kInputCorrectionCountAt = 40;
constexpr size_t kRecurrentCorrectionCountAt = 48;
constexpr size_t kRecurrentMatrixOffsetAt = 52;

// 2F fraction bits feed the lookup, and 2^(F+15) must fit 32 bits.
constexpr int32_t kMaxFixedFractionBits = 15;

// What every recurrent Load reads and checks first.
struct RecurrentRecord {
  int32_t n = 0;
  int32_t u = 0;
  int32_t stateOffset = 0;
  int32_t inputWeightsOffset = 0;
  int32_t recurrentWeightsOffset = 0;
  int32_t biasOffset = 0;
  bool created = false;  // any of the four offsets is -1
};

bool ReadRecurrentRecord(const LoadChecks& checks, bool fixedPoint, RecurrentRecord& r) {
  const uint8_t* record = checks.record();
  r.u = ReadRecordI32(record, 8);
  r.n = ReadRecordI32(record, 12);
  if (!checks.NonNegative("inputSize", r.n) || !checks.NonNegative("outputSize", r.u)) {
    return false;
  }
  if (fixedPoint &&
      !checks.InRange("inputFractionBits", ReadRecordI32(record, 16), 0, kMaxFixedFractionBits)) {
    return false;
  }
  r.stateOffset = ReadRecordI32(record, kStateOffsetAt);
  r.inputWeightsOffset = ReadRecordI32(record, kInputWeightsOffsetAt);
  r.recurrentWeightsOffset = ReadRecordI32(record, kRecurrentWeightsOffsetAt);
  r.biasOffset = ReadRecordI32(record, kBiasOffsetAt);
  const struct {
    const char* field;
    int32_t offset;
  } offsets[] = {{"stateOffset", r.stateOffset},
                 {"inputWeightsOffset", r.inputWeightsOffset},
                 {"recurrentWeightsOffset", r.recurrentWeightsOffset},
                 {"biasOffset", r.biasOffset}};
  for (const auto& o : offsets) {
    if (!checks.OffsetOrAbsent(o.field, o.offset)) return false;
    if (o.offset == kBlockNotInRecord) r.created = true;
  }
  return true;
}

template <typename T>
std::unique_ptr<T[]> NewZeroed(int64_t count) {
  std::unique_ptr<T[]> p(new (std::nothrow) T[static_cast<size_t>(count)]());
  return p;
}

// The fixed-point step shared by 402 and 403: h = sigmoid(acc) with the
// accumulator in 2F fraction bits and the state in F.
void SigmoidToState(const int32_t* acc, int32_t fractionBits, int16_t* h, int32_t u) {
  SigmoidLutI32ToI16(acc, 2 * fractionBits, h, fractionBits, u);
}

// Hands out (own rows) or copies (caller's rows) the state row of frame f.
template <typename T>
void HandOut(T* state, void** outputs, int32_t f, int32_t u, bool ownOutputs) {
  if (ownOutputs) {
    outputs[f] = state;
  } else {
    std::memcpy(outputs[f], state, sizeof(T) * static_cast<size_t>(u));
  }
}

// The header as Save writes it for the 400 and 402 classes.
RecordHeaderWords RecurrentHeader(const Layer& layer, uint32_t recordSize, int64_t wxBytes,
                                  int64_t whBytes, int64_t biasBytes) {
  RecordHeaderWords h(layer, recordSize);
  h.SetI32(kInputWeightsOffsetAt, 0);
  h.SetI32(kRecurrentWeightsOffsetAt, static_cast<int32_t>(wxBytes));
  h.SetI32(kBiasOffsetAt, static_cast<int32_t>(wxBytes + whBytes));
  h.SetI32(kStateOffsetAt, static_cast<int32_t>(wxBytes + whBytes + biasBytes));
  return h;
}

}  // namespace

void RecurrentLayerBase::Reset() { frameCounter_ = 0; }

// ---- 400 ------------------------------------------------------------------

void RecurrentLayerFloatImpl::Release() {
  ownData_.reset();
  stateRows_.reset();
  accRows_.reset();
  inputWeights_ = recurrentWeights_ = bias_ = nullptr;
  ownsData = false;
  stateIndex_ = 0;
  maxFrames = 0;
  recordSize_ = 0;
}

bool RecurrentLayerFloatImpl::Load(const uint8_t* record, int32_t maxFrames_, bool ownOutputs_) {
  static constexpr char kFn[] = "RecurrentLayerFloatImpl::Load";
  Release();
  const LoadChecks checks(kFn, 400, record);
  if (!checks.Header(maxFrames_)) return false;
  RecurrentRecord r;
  if (!ReadRecurrentRecord(checks, false, r)) return false;
  const int64_t n = r.n, u = r.u;
  const int64_t wx = 4 * u * n, wh = 4 * u * u, bias = 4 * u, state = 4 * u;
  if (!checks.RecordSize(kLayerHeaderSize + wx + wh + bias + state)) return false;
  if (!r.created &&
      (!checks.Block("inputWeightsOffset", r.inputWeightsOffset, wx) ||
       !checks.Block("recurrentWeightsOffset", r.recurrentWeightsOffset, wh) ||
       !checks.Block("biasOffset", r.biasOffset, bias) ||
       !checks.Block("stateOffset", r.stateOffset, state))) {
    return false;
  }
  const int64_t rows = int64_t{maxFrames_} * u + u;  // state rows and the accumulator
  if (!checks.Memory(4 * rows + (r.created ? wx + wh + bias : 0))) return false;

  stateRows_ = NewZeroed<float>(int64_t{maxFrames_} * u);
  accRows_ = NewZeroed<float>(u);
  if (r.created) ownData_ = NewZeroed<float>(u * n + u * u + u);
  if (!stateRows_ || !accRows_ || (r.created && !ownData_)) {
    Release();
    return checks.OutOfMemory();
  }
  if (r.created) {
    ownsData = true;
    inputWeights_ = ownData_.get();
    recurrentWeights_ = inputWeights_ + u * n;
    bias_ = recurrentWeights_ + u * u;
  } else {
    const uint8_t* data = record + kLayerHeaderSize;
    inputWeights_ = reinterpret_cast<const float*>(data + r.inputWeightsOffset);
    recurrentWeights_ = reinterpret_cast<const float*>(data + r.recurrentWeightsOffset);
    bias_ = reinterpret_cast<const float*>(data + r.biasOffset);
    std::memcpy(stateRows_.get(), data + r.stateOffset, static_cast<size_t>(state));
  }
  checks.StoreHeader(*this, maxFrames_, ownOutputs_);
  rowStride_ = r.u;
  recordSize_ = static_cast<uint32_t>(kLayerHeaderSize + wx + wh + bias + state);
  Reset();
  return true;
}

void RecurrentLayerFloatImpl::Forward(void** inputs, void** outputs, int32_t frames) {
  const int32_t count = FramesToRun(frames);
  const int32_t n = inputSize, u = outputSize;
  float* acc = accRows_.get();
  for (int32_t f = 0; f < count; ++f) {
    const float* x = static_cast<const float*>(inputs[f]);
    const float* prev = stateRows_.get() + int64_t{f == 0 ? stateIndex_ : f - 1} * rowStride_;
    float* h = stateRows_.get() + int64_t{f} * rowStride_;
    std::memcpy(acc, bias_, sizeof(float) * static_cast<size_t>(u));
    MatVecF32(&x, inputWeights_, &acc, n, u, 1);
    MatVecF32(&prev, recurrentWeights_, &acc, u, u, 1);
    for (int32_t i = 0; i < u; ++i) h[i] = 1.0f / (std::exp(-acc[i]) + 1.0f);
    HandOut(h, outputs, f, u, ownOutputs);
  }
  if (count > 0) {
    stateIndex_ = count - 1;
    frameCounter_ += static_cast<uint64_t>(count);
  }
}

bool RecurrentLayerFloatImpl::Save(LayerRecordWriter& writer) {
  const int64_t n = inputSize, u = outputSize;
  const RecordHeaderWords h = RecurrentHeader(*this, recordSize_, 4 * u * n, 4 * u * u, 4 * u);
  return h.Write(writer) &&
         writer.Write(inputWeights_, static_cast<size_t>(4 * u * n)) &&
         writer.Write(recurrentWeights_, static_cast<size_t>(4 * u * u)) &&
         writer.Write(bias_, static_cast<size_t>(4 * u)) &&
         writer.Write(stateRows_.get() + int64_t{stateIndex_} * rowStride_,
                      static_cast<size_t>(4 * u));
}

// ---- 402 ------------------------------------------------------------------

void RecurrentLayerI16Impl::Release() {
  ownWeights_.reset();
  ownBias_.reset();
  stateRows_.reset();
  accRows_.reset();
  inputWeights_ = recurrentWeights_ = nullptr;
  bias_ = nullptr;
  ownsData = false;
  stateIndex_ = 0;
  maxFrames = 0;
  recordSize_ = 0;
}

bool RecurrentLayerI16Impl::Load(const uint8_t* record, int32_t maxFrames_, bool ownOutputs_) {
  static constexpr char kFn[] = "RecurrentLayerI16Impl::Load";
  Release();
  const LoadChecks checks(kFn, 402, record);
  if (!checks.Header(maxFrames_)) return false;
  RecurrentRecord r;
  if (!ReadRecurrentRecord(checks, true, r)) return false;
  const int64_t n = r.n, u = r.u;
  const int64_t wx = 2 * u * n, wh = 2 * u * u, bias = 4 * u, state = 2 * u;
  if (!checks.RecordSize(kLayerHeaderSize + wx + wh + bias + state)) return false;
  if (!r.created &&
      (!checks.Block("inputWeightsOffset", r.inputWeightsOffset, wx) ||
       !checks.Block("recurrentWeightsOffset", r.recurrentWeightsOffset, wh) ||
       !checks.Block("biasOffset", r.biasOffset, bias) ||
       !checks.Block("stateOffset", r.stateOffset, state))) {
    return false;
  }
  const int64_t rowBytes = 2 * int64_t{maxFrames_} * u + 4 * u;
  if (!checks.Memory(rowBytes + (r.created ? wx + wh + bias : 0))) return false;

  stateRows_ = NewZeroed<int16_t>(int64_t{maxFrames_} * u);
  accRows_ = NewZeroed<int32_t>(u);
  if (r.created) {
    ownWeights_ = NewZeroed<int16_t>(u * n + u * u);
    ownBias_ = NewZeroed<int32_t>(u);
  }
  if (!stateRows_ || !accRows_ || (r.created && (!ownWeights_ || !ownBias_))) {
    Release();
    return checks.OutOfMemory();
  }
  if (r.created) {
    ownsData = true;
    inputWeights_ = ownWeights_.get();
    recurrentWeights_ = inputWeights_ + u * n;
    bias_ = reinterpret_cast<const uint8_t*>(ownBias_.get());
  } else {
    const uint8_t* data = record + kLayerHeaderSize;
    inputWeights_ = reinterpret_cast<const int16_t*>(data + r.inputWeightsOffset);
    recurrentWeights_ = reinterpret_cast<const int16_t*>(data + r.recurrentWeightsOffset);
    bias_ = data + r.biasOffset;
    std::memcpy(stateRows_.get(), data + r.stateOffset, static_cast<size_t>(state));
  }
  checks.StoreHeader(*this, maxFrames_, ownOutputs_);
  rowStride_ = r.u;
  recordSize_ = static_cast<uint32_t>(kLayerHeaderSize + wx + wh + bias + state);
  Reset();
  return true;
}

void RecurrentLayerI16Impl::Forward(void** inputs, void** outputs, int32_t frames) {
  const int32_t count = FramesToRun(frames);
  const int32_t n = inputSize, u = outputSize;
  int32_t* acc = accRows_.get();
  for (int32_t f = 0; f < count; ++f) {
    const int16_t* x = static_cast<const int16_t*>(inputs[f]);
    const int16_t* prev = stateRows_.get() + int64_t{f == 0 ? stateIndex_ : f - 1} * rowStride_;
    int16_t* h = stateRows_.get() + int64_t{f} * rowStride_;
    std::memcpy(acc, bias_, sizeof(int32_t) * static_cast<size_t>(u));
    MatVecI16(&x, inputWeights_, &acc, n, u, 1);
    MatVecI16(&prev, recurrentWeights_, &acc, u, u, 1);
    SigmoidToState(acc, inputFractionBits, h, u);
    HandOut(h, outputs, f, u, ownOutputs);
  }
  if (count > 0) {
    stateIndex_ = count - 1;
    frameCounter_ += static_cast<uint64_t>(count);
  }
}

bool RecurrentLayerI16Impl::Save(LayerRecordWriter& writer) {
  const int64_t n = inputSize, u = outputSize;
  const RecordHeaderWords h = RecurrentHeader(*this, recordSize_, 2 * u * n, 2 * u * u, 4 * u);
  return h.Write(writer) &&
         writer.Write(inputWeights_, static_cast<size_t>(2 * u * n)) &&
         writer.Write(recurrentWeights_, static_cast<size_t>(2 * u * u)) &&
         writer.Write(bias_, static_cast<size_t>(4 * u)) &&
         writer.Write(stateRows_.get() + int64_t{stateIndex_} * rowStride_,
                      static_cast<size_t>(2 * u));
}

// ---- 403 ------------------------------------------------------------------

namespace {

// Takes a compressed matrix laid out as WriteCompressedMatrix writes it from
// the record at offset; its bytes must lie inside the record and every
// correction inside the matrix.
bool TakeCompressedMatrix(const LoadChecks& checks, const char* offsetField,
                          const char* countField, const char* indexField, int32_t offset,
                          int32_t rows, int32_t cols, int32_t count, CompressedMatrix& m) {
  if (!checks.Block(offsetField, offset, 0)) return false;
  WeightFormatFault fault;
  if (ReadCompressedMatrix(checks.record() + kLayerHeaderSize + offset,
                           checks.DataBytes() - offset, rows, cols, count, m, fault)) {
    return true;
  }
  const bool badIndex = std::strcmp(fault.field, "correctionIndex") == 0;
  return checks.Refuse(badIndex ? indexField : countField, fault.value);
}

}  // namespace

void RecurrentLayerI16CImpl::Release() {
  if (ownsData) {
    FreeCompressedMatrix(inputMatrix_);
    FreeCompressedMatrix(recurrentMatrix_);
  }
  inputMatrix_ = CompressedMatrix();
  recurrentMatrix_ = CompressedMatrix();
  ownBias_.reset();
  stateRows_.reset();
  accRows_.reset();
  bias_ = nullptr;
  ownsData = false;
  stateIndex_ = 0;
  maxFrames = 0;
  recordSize_ = 0;
}

bool RecurrentLayerI16CImpl::Load(const uint8_t* record, int32_t maxFrames_, bool ownOutputs_) {
  static constexpr char kFn[] = "RecurrentLayerI16CImpl::Load";
  Release();
  const LoadChecks checks(kFn, 403, record);
  if (!checks.Header(maxFrames_)) return false;
  RecurrentRecord r;
  if (!ReadRecurrentRecord(checks, true, r)) return false;
  const int32_t nx = ReadRecordI32(record, kInputCorrectionCountAt);
  const int32_t nh = ReadRecordI32(record, kRecurrentCorrectionCountAt);
  if (!checks.NonNegative("inputCorrectionCount", nx) ||
      !checks.NonNegative("recurrentCorrectionCount", nh)) {
    return false;
  }
  const int64_t n = r.n, u = r.u;
  const int64_t wx = CompressedMatrixBytes(u, n, nx), wh = CompressedMatrixBytes(u, u, nh);
  const int64_t bias = 4 * u, state = 2 * u;
  if (!checks.RecordSize(kLayerHeaderSize + wx + wh + bias + state)) return false;
  const int32_t recurrentMatrixOffset = ReadRecordI32(record, kRecurrentMatrixOffsetAt);
  if (!r.created &&
      (!TakeCompressedMatrix(checks, "inputWeightsOffset", "inputCorrectionCount",
                             "inputCorrectionIndex", r.inputWeightsOffset, r.u, r.n, nx,
                             inputMatrix_) ||
       !TakeCompressedMatrix(checks, "recurrentMatrixOffset", "recurrentCorrectionCount",
                             "recurrentCorrectionIndex", recurrentMatrixOffset, r.u, r.u, nh,
                             recurrentMatrix_) ||
       !checks.Block("biasOffset", r.biasOffset, bias) ||
       !checks.Block("stateOffset", r.stateOffset, state))) {
    Release();
    return false;
  }
  // A created list walks (index 0, value 0) entries: harmless, but they
  // still touch row 0 and input 0, which an empty matrix does not have.
  if (r.created && ((nx > 0 && (r.u == 0 || r.n == 0) &&
                     !checks.Refuse("inputCorrectionCount", nx)) ||
                    (nh > 0 && r.u == 0 && !checks.Refuse("recurrentCorrectionCount", nh)))) {
    return false;
  }
  // Created matrices hold the dense parts and the correction lists only.
  const int64_t createdBytes = u * n + 3 * int64_t{nx} + u * u + 3 * int64_t{nh} + bias;
  const int64_t rowBytes = 2 * int64_t{maxFrames_} * u + 4 * u;
  if (!checks.Memory(rowBytes + (r.created ? createdBytes : 0))) {
    Release();
    return false;
  }

  stateRows_ = NewZeroed<int16_t>(int64_t{maxFrames_} * u);
  accRows_ = NewZeroed<int32_t>(u);
  if (r.created) {
    // Zeroed: every weight 0 and every correction (index 0, value 0) a no-op.
    ownsData = true;
    ownBias_ = NewZeroed<int32_t>(u);
    if (!AllocCompressedMatrix(inputMatrix_, r.u, r.n, nx) ||
        !AllocCompressedMatrix(recurrentMatrix_, r.u, r.u, nh)) {
      Release();
      return checks.OutOfMemory();
    }
    bias_ = reinterpret_cast<const uint8_t*>(ownBias_.get());
  }
  if (!stateRows_ || !accRows_ || (r.created && !ownBias_)) {
    Release();
    return checks.OutOfMemory();
  }
  if (!r.created) {
    const uint8_t* data = record + kLayerHeaderSize;
    bias_ = data + r.biasOffset;
    std::memcpy(stateRows_.get(), data + r.stateOffset, static_cast<size_t>(state));
  }
  checks.StoreHeader(*this, maxFrames_, ownOutputs_);
  rowStride_ = r.u;
  recordSize_ = static_cast<uint32_t>(kLayerHeaderSize + wx + wh + bias + state);
  Reset();
  return true;
}

void RecurrentLayerI16CImpl::Forward(void** inputs, void** outputs, int32_t frames) {
  const int32_t count = FramesToRun(frames);
  const int32_t u = outputSize;
  int32_t* acc = accRows_.get();
  for (int32_t f = 0; f < count; ++f) {
    const int16_t* x = static_cast<const int16_t*>(inputs[f]);
    const int16_t* prev = stateRows_.get() + int64_t{f == 0 ? stateIndex_ : f - 1} * rowStride_;
    int16_t* h = stateRows_.get() + int64_t{f} * rowStride_;
    std::memcpy(acc, bias_, sizeof(int32_t) * static_cast<size_t>(u));
    CompressedMatVec(inputMatrix_, x, acc);
    CompressedMatVec(recurrentMatrix_, prev, acc);
    SigmoidToState(acc, inputFractionBits, h, u);
    HandOut(h, outputs, f, u, ownOutputs);
  }
  if (count > 0) {
    stateIndex_ = count - 1;
    frameCounter_ += static_cast<uint64_t>(count);
  }
}

bool RecurrentLayerI16CImpl::Save(LayerRecordWriter& writer) {
  const int64_t u = outputSize;
  const int64_t wx = CompressedMatrixBytes(u, inputSize, inputMatrix_.correctionCount);
  const int64_t wh = CompressedMatrixBytes(u, u, recurrentMatrix_.correctionCount);
  RecordHeaderWords h(*this, recordSize_);
  h.SetI32(kInputWeightsOffsetAt, 0);
  h.SetI32(kRecurrentWeightsOffsetAt, static_cast<int32_t>(wx));
  h.SetI32(kRecurrentMatrixOffsetAt, static_cast<int32_t>(wx));
  h.SetI32(kBiasOffsetAt, static_cast<int32_t>(wx + wh));
  h.SetI32(kStateOffsetAt, static_cast<int32_t>(wx + wh + 4 * u));
  h.SetI32(kInputCorrectionCountAt, inputMatrix_.correctionCount);
  h.SetI32(kRecurrentCorrectionCountAt, recurrentMatrix_.correctionCount);
  return h.Write(writer) && WriteCompressedMatrix(inputMatrix_, writer) &&
         WriteCompressedMatrix(recurrentMatrix_, writer) &&
         writer.Write(bias_, static_cast<size_t>(4 * u)) &&
         writer.Write(stateRows_.get() + int64_t{stateIndex_} * rowStride_,
                      static_cast<size_t>(2 * u));
}
