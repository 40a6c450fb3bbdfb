/*
 * Splices input frames from several moments into one output row. Load turns the record's signed
 * context offsets into distances from the oldest row of a ring of spanFrames_ input rows. For each
 * frame, Forward overwrites the oldest row, moves oldest_ on and copies one ring row per offset.
 * The ring lasts between calls, so a frame sees those of earlier calls until Reset zeroes it.
 */
#include "nn/layers/time_concat.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "nn/layer_record_checks.h"
#include "nn/layers/layer_buffers.h"

namespace {

constexpr size_t kContextOffsetCountAt = 24;
constexpr size_t kContextOffsetsAt = 28;
// Ids the class reads (the factory makes it for 502 only).
constexpr int32_t kFirstTimeConcatType = 500;
constexpr int32_t kLastTimeConcatType = 502;

}  // namespace

template <typename T>
void TimeConcat<T>::Release() {
  history_.reset();
  outputRows_.reset();
  contextOffsetCount_ = 0;
  spanFrames_ = 0;
  oldest_ = 0;
  // With maxFrames at 0 Forward returns at once, so it does not touch the buffers released above.
  maxFrames = 0;
}

template <typename T>
bool TimeConcat<T>::Load(const uint8_t* record, int32_t maxFrames_, bool ownOutputs_) {
  static constexpr char kFn[] = "TimeConcat::Load";
  Release();
  // A null record counts as type 502 here and goes on to LoadLayerHeader, which has to refuse it
  // before the reads that follow.
  const int32_t type = record != nullptr ? ReadRecordI32(record, 0) : kLastTimeConcatType;
  if (type < kFirstTimeConcatType || type > kLastTimeConcatType) {
    return RefuseLayerField(kFn, kLastTimeConcatType, "type id", type, "not this class's");
  }
  int64_t dataBytes = 0;
  if (!LoadLayerHeader(*this, record, type, maxFrames_, kFn, dataBytes)) return false;
  const int32_t k = ReadRecordI32(record, kContextOffsetCountAt);
  // This bound protects the fixed offsets array in the copy below; 32 one-byte offsets from 28 end
  // at 60, inside the 64-byte header.
  if (k < 1 || k > kMaxContextOffsets) {
    return RefuseLayerField(kFn, type, "contextOffsetCount", k, "outside 1..32");
  }
  // The splice writes K rows of n values into the output row.
  if (int64_t{outputSize} != int64_t{k} * inputSize) {
    return RefuseLayerField(kFn, type, "outputSize", outputSize,
                            "not contextOffsetCount x inputSize");
  }
  int8_t offsets[kMaxContextOffsets];
  std::memcpy(offsets, record + kContextOffsetsAt, static_cast<size_t>(k));
  const int8_t lo = *std::min_element(offsets, offsets + k);
  const int8_t hi = *std::max_element(offsets, offsets + k);
  // Offsets -2, 0, 2 give a span of 5 rows and are stored as 0, 2, 4. Only differences matter: the
  // highest offset means the newest frame, so offset 0 here lags two frames behind the input. The
  // widest span is 127 + 128 + 1 = 256, whose largest distance, 255, still fits uint8.
  const int32_t span = int32_t{hi} - lo + 1;
  const int64_t historyValues = int64_t{span} * inputSize;
  const int64_t rowValues = ownOutputs_ ? CappedProduct(maxFrames_, outputSize) : 0;
  const int64_t layerBytes = CappedProduct(sizeof(T), CappedSum({historyValues, rowValues}));
  if (!CheckLayerBytes(layerBytes, kLayerHeaderSize, type, kFn)) return false;
  history_.reset(new (std::nothrow) T[static_cast<size_t>(historyValues)]());
  if (ownOutputs_) outputRows_.reset(new (std::nothrow) T[static_cast<size_t>(rowValues)]());
  if (!history_ || (ownOutputs_ && !outputRows_)) {
    Release();
    return RefuseLayerField(kFn, type, "allocation", layerBytes, "no memory");
  }
  for (int32_t j = 0; j < k; ++j) contextOffsets_[j] = static_cast<uint8_t>(offsets[j] - lo);
  contextOffsetCount_ = k;
  spanFrames_ = span;
  maxFrames = maxFrames_;
  ownOutputs = ownOutputs_;
  Reset();
  return true;
}

template <typename T>
void TimeConcat<T>::Reset() {
  if (history_) {
    // Until spanFrames_ - 1 frames have come in after this, the older context rows read as zeros.
    std::fill(history_.get(), history_.get() + int64_t{spanFrames_} * inputSize, T{});
  }
  oldest_ = 0;
  frameCounter_ = 0;
}

template <typename T>
void TimeConcat<T>::Forward(void** inputs, void** outputs, int32_t frames) {
  if (frames < 1 || frames > maxFrames) return;
  const size_t rowBytes = sizeof(T) * static_cast<size_t>(inputSize);
  for (int32_t f = 0; f < frames; ++f) {
    // The oldest row becomes the newest.
    std::memcpy(history_.get() + int64_t{oldest_} * inputSize, inputs[f], rowBytes);
    oldest_ = oldest_ + 1 == spanFrames_ ? 0 : oldest_ + 1;
    T* out = ownOutputs ? outputRows_.get() + int64_t{f} * outputSize : static_cast<T*>(outputs[f]);
    for (int32_t j = 0; j < contextOffsetCount_; ++j) {
      // Runs after oldest_ has moved on, so distance 0 is the oldest row and spanFrames_ - 1 the
      // one just written. With span 3 and oldest_ now 1, distance 2 gives row 3 - 3 = 0. Both
      // terms are below the span, so one subtraction is enough.
      int32_t row = oldest_ + contextOffsets_[j];
      if (row >= spanFrames_) row -= spanFrames_;
      std::memcpy(out + int64_t{j} * inputSize, history_.get() + int64_t{row} * inputSize,
                  rowBytes);
    }
  }
  if (ownOutputs) {
    for (int32_t f = 0; f < frames; ++f) outputs[f] = outputRows_.get() + int64_t{f} * outputSize;
  }
  frameCounter_ += static_cast<uint64_t>(frames);
}

template <typename T>
bool TimeConcat<T>::Save(LayerRecordWriter& writer) {
  int32_t words[10] = {};
  words[0] = contextOffsetCount_;
  // Normalised offsets past 127 do not fit the int8 fields; those are written
  // from -128 up, which loads as the same layer.
  const int32_t base = spanFrames_ > 128 ? -128 : 0;
  int8_t offsets[kMaxContextOffsets] = {};
  for (int32_t j = 0; j < contextOffsetCount_; ++j) {
    // Offsets -100 and 100 are held as 0 and 200 with span 201, and saved as -128 and 72; loading
    // subtracts -128 and gets 0 and 200 back.
    offsets[j] = static_cast<int8_t>(contextOffsets_[j] + base);
  }
  std::memcpy(&words[1], offsets, sizeof offsets);
  return WriteLayerHeader(writer, *this, GetRecordSize(), words);
}

// The newest row goes into the history, then K rows into the output.
template <typename T>
int64_t TimeConcat<T>::WorkPerFrame() const {
  return WorkSum(inputSize, outputSize);
}

// The member bodies live here, not in the header, so another element type needs its own
// instantiation line.
template class TimeConcat<int16_t>;
