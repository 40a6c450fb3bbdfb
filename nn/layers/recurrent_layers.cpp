#include "nn/layers/recurrent_layers.h"

#include <cmath>
#include <cstring>
#include <new>

#include "nn/layer_record_checks.h"
#include "nn/layers/layer_buffers.h"
#include "nn/weight_formats.h"

namespace {

constexpr size_t kStateOffsetAt = 24;
constexpr size_t kInputWeightsOffsetAt = 28;
constexpr size_t kRecurrentWeightsOffsetAt = 32;
constexpr size_t kBiasOffsetAt = 36;
constexpr size_t kInputCorrectionCountAt = 40;
constexpr size_t kRecurrentCorrectionCountAt = 48;
constexpr size_t kRecurrentMatrixOffsetAt = 52;
constexpr size_t WordIndex(size_t at) { return (at - 24) / 4; }

// 2F fraction bits feed the lookup, and 2^(F+15) must fit 32 bits.
constexpr int32_t kMaxFixedFractionBits = 15;

// What every recurrent Load reads and checks first.
struct RecurrentRecord {
  int64_t dataBytes = 0;
  int32_t stateOffset = 0;
  int32_t inputWeightsOffset = 0;
  int32_t recurrentWeightsOffset = 0;
  int32_t biasOffset = 0;
  bool created = false;  // any of the four offsets is -1
};

bool ReadRecurrentRecord(Layer& layer, const uint8_t* record, int32_t typeId, int32_t maxFrames,
                         const char* function, RecurrentRecord& r) {
  if (!LoadLayerHeader(layer, record, typeId, maxFrames, function, r.dataBytes)) return false;
  if (typeId != 400 &&
      (layer.inputFractionBits < 0 || layer.inputFractionBits > kMaxFixedFractionBits)) {
    return RefuseLayerField(function, typeId, "inputFractionBits", layer.inputFractionBits,
                            "outside 0..15");
  }
  // Any of the first four -1: the layer makes its data and reads no block.
  // 403 takes its recurrent matrix from +52 (+32 only says whether it is
  // there), and reads +52 only from a record that holds the data.
  static const LayerOffsetWord kWords[] = {
      {kStateOffsetAt, "stateOffset", true},
      {kInputWeightsOffsetAt, "inputWeightsOffset", true},
      {kRecurrentWeightsOffsetAt, "recurrentWeightsOffset", true},
      {kBiasOffsetAt, "biasOffset", true},
      {kRecurrentMatrixOffsetAt, "recurrentMatrixOffset", false}};
  const size_t count = typeId == 403 ? 5 : 4;
  if (!ReadLayerOffsetWords(function, typeId, record, kWords, count, &r.created)) return false;
  r.stateOffset = ReadRecordI32(record, kStateOffsetAt);
  r.inputWeightsOffset = ReadRecordI32(record, kInputWeightsOffsetAt);
  r.recurrentWeightsOffset = ReadRecordI32(record, kRecurrentWeightsOffsetAt);
  r.biasOffset = ReadRecordI32(record, kBiasOffsetAt);
  return true;
}

template <typename T>
std::unique_ptr<T[]> NewZeroed(int64_t count) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[static_cast<size_t>(count)]());
}

bool OutOfMemory(int32_t typeId, const char* function) {
  return RefuseLayerField(function, typeId, "allocation", 0, "no memory");
}

// Offset words of the record Save writes: W_x at 0, W_h, bias, state.
void SetBlockWords(int32_t (&words)[10], int64_t wxBytes, int64_t whBytes, int64_t biasBytes) {
  words[WordIndex(kInputWeightsOffsetAt)] = 0;
  words[WordIndex(kRecurrentWeightsOffsetAt)] = static_cast<int32_t>(wxBytes);
  words[WordIndex(kBiasOffsetAt)] = static_cast<int32_t>(wxBytes + whBytes);
  words[WordIndex(kStateOffsetAt)] = static_cast<int32_t>(wxBytes + whBytes + biasBytes);
}

}  // namespace

void RecurrentLayerBase::Reset() { frameCounter_ = 0; }

void RecurrentLayerBase::ClearBase() {
  ownsData = false;
  stateIndex_ = 0;
  recordSize_ = 0;
  maxFrames = 0;
}

// ---- 400 and 402 ------------------------------------------------------------

template <typename W, typename A, typename S>
void DenseRecurrentLayer<W, A, S>::Release() {
  ownWeights_.reset();
  ownBias_.reset();
  stateRows_.reset();
  acc_.reset();
  inputWeights_ = recurrentWeights_ = nullptr;
  bias_ = nullptr;
  ClearBase();
}

template <typename W, typename A, typename S>
bool DenseRecurrentLayer<W, A, S>::LoadDense(const uint8_t* record, int32_t maxFrames_,
                                             bool ownOutputs_, int32_t typeId,
                                             const char* function) {
  Release();
  RecurrentRecord r;
  if (!ReadRecurrentRecord(*this, record, typeId, maxFrames_, function, r)) return false;
  const int64_t n = inputSize, u = outputSize;
  // Sizes near 2^31 square past 2^63: capped, so the checks below refuse them.
  const int64_t wx = CappedProduct(sizeof(W), u, n), wh = CappedProduct(sizeof(W), u, u);
  const int64_t bias = int64_t{sizeof(A)} * u, state = int64_t{sizeof(S)} * u;
  const int64_t recordSize = CappedSum({kLayerHeaderSize, wx, wh, bias, state});
  if (!r.created &&
      (!CheckBlock(r.inputWeightsOffset, wx, r.dataBytes, typeId, function,
                   "inputWeightsOffset") ||
       !CheckBlock(r.recurrentWeightsOffset, wh, r.dataBytes, typeId, function,
                   "recurrentWeightsOffset") ||
       !CheckBlock(r.biasOffset, bias, r.dataBytes, typeId, function, "biasOffset") ||
       !CheckBlock(r.stateOffset, state, r.dataBytes, typeId, function, "stateOffset"))) {
    return false;
  }
  // State rows, the accumulator row and what the layer creates.
  const int64_t layerBytes = CappedSum(
      {CappedProduct(maxFrames_, state), bias, r.created ? CappedSum({wx, wh, bias}) : 0});
  if (!CheckLayerBytes(layerBytes, recordSize, typeId, function)) return false;

  stateRows_ = NewZeroed<S>(maxFrames_ * u);
  acc_ = NewZeroed<A>(u);
  if (r.created) {
    ownWeights_ = NewZeroed<W>(u * n + u * u);
    ownBias_ = NewZeroed<A>(u);
  }
  if (!stateRows_ || !acc_ || (r.created && (!ownWeights_ || !ownBias_))) {
    Release();
    return OutOfMemory(typeId, function);
  }
  if (r.created) {
    ownsData = true;
    inputWeights_ = ownWeights_.get();
    recurrentWeights_ = inputWeights_ + u * n;
    bias_ = reinterpret_cast<const uint8_t*>(ownBias_.get());
  } else {
    const uint8_t* data = record + kLayerHeaderSize;
    inputWeights_ = reinterpret_cast<const W*>(data + r.inputWeightsOffset);
    recurrentWeights_ = reinterpret_cast<const W*>(data + r.recurrentWeightsOffset);
    bias_ = data + r.biasOffset;
    std::memcpy(stateRows_.get(), data + r.stateOffset, static_cast<size_t>(state));
  }
  maxFrames = maxFrames_;
  ownOutputs = ownOutputs_;
  recordSize_ = static_cast<uint32_t>(recordSize);
  Reset();
  return true;
}

template <typename W, typename A, typename S>
bool DenseRecurrentLayer<W, A, S>::Save(LayerRecordWriter& writer) {
  const int64_t n = inputSize, u = outputSize;
  const int64_t wx = int64_t{sizeof(W)} * u * n, wh = int64_t{sizeof(W)} * u * u;
  const int64_t bias = int64_t{sizeof(A)} * u, state = int64_t{sizeof(S)} * u;
  int32_t words[10] = {};
  SetBlockWords(words, wx, wh, bias);
  return WriteLayerHeader(writer, *this, recordSize_, words) &&
         WriteRecordBytes(writer, inputWeights_, wx) &&
         WriteRecordBytes(writer, recurrentWeights_, wh) &&
         WriteRecordBytes(writer, bias_, bias) &&
         WriteRecordBytes(writer, stateRows_.get() + int64_t{stateIndex_} * u, state);
}

// Both products, then the bias and the activation per value.
template <typename W, typename A, typename S>
int64_t DenseRecurrentLayer<W, A, S>::WorkPerFrame() const {
  return WorkSum(WorkProduct(outputSize, inputSize), WorkProduct(outputSize, outputSize),
                 WorkProduct(outputSize, 1 + kActivationWork));
}

template class DenseRecurrentLayer<float, float, float>;
template class DenseRecurrentLayer<int16_t, int32_t, int16_t>;

bool RecurrentLayerFloatImpl::Load(const uint8_t* record, int32_t maxFrames_, bool ownOutputs_) {
  return LoadDense(record, maxFrames_, ownOutputs_, 400, "RecurrentLayerFloatImpl::Load");
}

void RecurrentLayerFloatImpl::Forward(void** inputs, void** outputs, int32_t frames) {
  const int32_t n = inputSize, u = outputSize;
  float* acc = acc_.get();
  RunFrames(inputs, outputs, frames, stateRows_.get(),
            [&](const void* in, const float* prev, float* h) {
              const float* x = static_cast<const float*>(in);
              CopyBias(acc, bias_, int64_t{4} * u);
              MatVecF32(&x, inputWeights_, &acc, n, u, 1);
              MatVecF32(&prev, recurrentWeights_, &acc, u, u, 1);
              for (int32_t i = 0; i < u; ++i) h[i] = 1.0f / (std::exp(-acc[i]) + 1.0f);
            });
}

bool RecurrentLayerI16Impl::Load(const uint8_t* record, int32_t maxFrames_, bool ownOutputs_) {
  return LoadDense(record, maxFrames_, ownOutputs_, 402, "RecurrentLayerI16Impl::Load");
}

void RecurrentLayerI16Impl::Forward(void** inputs, void** outputs, int32_t frames) {
  const int32_t n = inputSize, u = outputSize, f = inputFractionBits;
  int32_t* acc = acc_.get();
  RunFrames(inputs, outputs, frames, stateRows_.get(),
            [&](const void* in, const int16_t* prev, int16_t* h) {
              const int16_t* x = static_cast<const int16_t*>(in);
              CopyBias(acc, bias_, int64_t{4} * u);
              MatVecI16(&x, inputWeights_, &acc, n, u, 1);
              MatVecI16(&prev, recurrentWeights_, &acc, u, u, 1);
              SigmoidLutI32ToI16(acc, 2 * f, h, f, u);
            });
}

// ---- 403 ------------------------------------------------------------------

namespace {

// Takes a compressed matrix laid out as WriteCompressedMatrix writes it from
// the record at offset; its bytes must lie inside the record and every
// correction inside the matrix.
bool TakeCompressedMatrix(const uint8_t* record, int64_t dataBytes, const char* function,
                          const char* offsetField, const char* countField,
                          const char* indexField, int32_t offset, int32_t rows, int32_t cols,
                          int32_t count, CompressedMatrix& m) {
  if (!CheckBlock(offset, 0, dataBytes, 403, function, offsetField)) return false;
  WeightFormatFault fault;
  if (ReadCompressedMatrix(record + kLayerHeaderSize + offset, dataBytes - offset, rows, cols,
                           count, m, fault)) {
    return true;
  }
  const bool badIndex = std::strcmp(fault.field, "correctionIndex") == 0;
  return RefuseLayerField(function, 403, badIndex ? indexField : countField, fault.value,
                          badIndex ? "outside the matrix" : "past the record size");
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
  acc_.reset();
  bias_ = nullptr;
  ClearBase();
}

bool RecurrentLayerI16CImpl::Load(const uint8_t* record, int32_t maxFrames_, bool ownOutputs_) {
  static constexpr char kFn[] = "RecurrentLayerI16CImpl::Load";
  Release();
  RecurrentRecord r;
  if (!ReadRecurrentRecord(*this, record, 403, maxFrames_, kFn, r)) return false;
  const int32_t nx = ReadRecordI32(record, kInputCorrectionCountAt);
  const int32_t nh = ReadRecordI32(record, kRecurrentCorrectionCountAt);
  if (nx < 0) return RefuseLayerField(kFn, 403, "inputCorrectionCount", nx, "negative");
  if (nh < 0) return RefuseLayerField(kFn, 403, "recurrentCorrectionCount", nh, "negative");
  const int64_t n = inputSize, u = outputSize;
  const int64_t wx = CompressedMatrixBytes(u, n, nx), wh = CompressedMatrixBytes(u, u, nh);
  const int64_t bias = 4 * u, state = 2 * u;
  const int64_t recordSize = CappedSum({kLayerHeaderSize, wx, wh, bias, state});
  const int32_t recurrentMatrixOffset = ReadRecordI32(record, kRecurrentMatrixOffsetAt);
  if (!r.created &&
      (!TakeCompressedMatrix(record, r.dataBytes, kFn, "inputWeightsOffset",
                             "inputCorrectionCount", "inputCorrectionIndex",
                             r.inputWeightsOffset, outputSize, inputSize, nx, inputMatrix_) ||
       !TakeCompressedMatrix(record, r.dataBytes, kFn, "recurrentMatrixOffset",
                             "recurrentCorrectionCount", "recurrentCorrectionIndex",
                             recurrentMatrixOffset, outputSize, outputSize, nh,
                             recurrentMatrix_) ||
       !CheckBlock(r.biasOffset, bias, r.dataBytes, 403, kFn, "biasOffset") ||
       !CheckBlock(r.stateOffset, state, r.dataBytes, 403, kFn, "stateOffset"))) {
    Release();
    return false;
  }
  // A created list walks (index 0, value 0) entries: harmless, but they
  // still touch row 0 and input 0, which an empty matrix does not have.
  if (r.created && nx > 0 && (u == 0 || n == 0)) {
    return RefuseLayerField(kFn, 403, "inputCorrectionCount", nx, "in an empty matrix");
  }
  if (r.created && nh > 0 && u == 0) {
    return RefuseLayerField(kFn, 403, "recurrentCorrectionCount", nh, "in an empty matrix");
  }
  // State rows, the accumulator row and, when created, the dense parts, the
  // correction lists and the bias.
  const int64_t createdBytes =
      CappedSum({CappedProduct(u, n), 3 * int64_t{nx}, CappedProduct(u, u), 3 * int64_t{nh}, bias});
  const int64_t layerBytes =
      CappedSum({CappedProduct(maxFrames_, state), bias, r.created ? createdBytes : 0});
  if (!CheckLayerBytes(layerBytes, recordSize, 403, kFn)) {
    Release();
    return false;
  }

  stateRows_ = NewZeroed<int16_t>(maxFrames_ * u);
  acc_ = NewZeroed<int32_t>(u);
  if (r.created) {
    // Zeroed: every weight 0 and every correction (index 0, value 0) a no-op.
    ownsData = true;
    ownBias_ = NewZeroed<int32_t>(u);
    bias_ = reinterpret_cast<const uint8_t*>(ownBias_.get());
    if (!AllocCompressedMatrix(inputMatrix_, outputSize, inputSize, nx) ||
        !AllocCompressedMatrix(recurrentMatrix_, outputSize, outputSize, nh)) {
      Release();
      return OutOfMemory(403, kFn);
    }
  } else {
    bias_ = record + kLayerHeaderSize + r.biasOffset;
  }
  if (!stateRows_ || !acc_ || (r.created && !ownBias_)) {
    Release();
    return OutOfMemory(403, kFn);
  }
  if (!r.created) {
    std::memcpy(stateRows_.get(), record + kLayerHeaderSize + r.stateOffset,
                static_cast<size_t>(state));
  }
  maxFrames = maxFrames_;
  ownOutputs = ownOutputs_;
  recordSize_ = static_cast<uint32_t>(recordSize);
  Reset();
  return true;
}

void RecurrentLayerI16CImpl::Forward(void** inputs, void** outputs, int32_t frames) {
  const int32_t u = outputSize, f = inputFractionBits;
  int32_t* acc = acc_.get();
  RunFrames(inputs, outputs, frames, stateRows_.get(),
            [&](const void* in, const int16_t* prev, int16_t* h) {
              CopyBias(acc, bias_, int64_t{4} * u);
              CompressedMatVec(inputMatrix_, static_cast<const int16_t*>(in), acc);
              CompressedMatVec(recurrentMatrix_, prev, acc);
              SigmoidLutI32ToI16(acc, 2 * f, h, f, u);
            });
}

bool RecurrentLayerI16CImpl::Save(LayerRecordWriter& writer) {
  const int64_t u = outputSize;
  const int64_t wx = CompressedMatrixBytes(u, inputSize, inputMatrix_.correctionCount);
  const int64_t wh = CompressedMatrixBytes(u, u, recurrentMatrix_.correctionCount);
  int32_t words[10] = {};
  SetBlockWords(words, wx, wh, 4 * u);
  words[WordIndex(kRecurrentMatrixOffsetAt)] = static_cast<int32_t>(wx);
  words[WordIndex(kInputCorrectionCountAt)] = inputMatrix_.correctionCount;
  words[WordIndex(kRecurrentCorrectionCountAt)] = recurrentMatrix_.correctionCount;
  return WriteLayerHeader(writer, *this, recordSize_, words) &&
         WriteCompressedMatrix(inputMatrix_, writer) &&
         WriteCompressedMatrix(recurrentMatrix_, writer) &&
         WriteRecordBytes(writer, bias_, 4 * u) &&
         WriteRecordBytes(writer, stateRows_.get() + int64_t{stateIndex_} * u, 2 * u);
}

// Both dense parts and every correction walked (a created list walks its
// zeros too), then the bias and the activation per value.
int64_t RecurrentLayerI16CImpl::WorkPerFrame() const {
  const int64_t dense =
      WorkSum(WorkProduct(outputSize, inputSize), WorkProduct(outputSize, outputSize));
  return WorkSum(dense, WorkSum(inputMatrix_.correctionCount, recurrentMatrix_.correctionCount),
                 WorkProduct(outputSize, 1 + kActivationWork));
}
