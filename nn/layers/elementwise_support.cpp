/*
 * Holds the loading, saving and output rows that elementwise layers share, driven by a shape that
 * gives the type id, the offset words and the element sizes. Begin fills in the layer's fields and
 * checks its sizes; Finish relies on those sizes to check the vector blocks, then borrows or
 * creates the vectors and allocates the rows. Borrowed vectors point into the record, which must
 * outlive their use. Save rebuilds a record from the layer's fields, the caller's parameter words
 * and the vectors.
 */
#include "nn/layers/elementwise_support.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "common/sdk_logger.h"
#include "nn/layer_record_checks.h"

namespace nn_layers {

namespace {

constexpr std::align_val_t kRowAlignment{64};

}  // namespace

// Takes why as a printf format for the arguments after it and cuts the text to 159 characters. The
// result is always false, so a check can log and fail in one return statement.
bool RecordLoad::Refuse(const char* field, int64_t value, const char* why, ...) const {
  char reason[160];
  va_list args;
  va_start(args, why);
  std::vsnprintf(reason, sizeof reason, why, args);
  va_end(args);
  SDK_LOG(kLogError, kLogKpd, shape_.function, "type %d: %s = %lld, %s", shape_.typeId, field,
          static_cast<long long>(value), reason);
  return false;
}

// Both ends belong to the range.
bool RecordLoad::CheckRange(const char* field, int64_t value, int64_t lo, int64_t hi) const {
  if (value >= lo && value <= hi) return true;
  return Refuse(field, value, "outside %lld..%lld", static_cast<long long>(lo),
                static_cast<long long>(hi));
}

// The word is read unsigned, so a stored -1 arrives as 4294967295 and is refused instead of
// passing as a small number. Shifting a 32-bit value by 32 or more is undefined, hence the limit
// of 31. On refusal *shift already holds the bad value, while *bounds is untouched.
bool ReadNarrowingShift(RecordLoad& load, size_t word, uint32_t* shift, ShiftBounds* bounds) {
  *shift = load.U32(word);
  if (!load.CheckRange("shift", *shift, 0, 31)) return false;
  *bounds = Int16ShiftBounds(*shift);
  return true;
}

// Borrows the bytes: owned_ stays null after the release, so a later Release does not try to free
// record memory.
void DataVector::UseRecord(const uint8_t* data, size_t bytes) {
  Release();
  data_ = data;
  size_ = bytes;
}

bool DataVector::Create(size_t bytes) {
  Release();
  // An empty vector still gets one byte, so its pointer is not null; the trailing parentheses zero
  // the array.
  owned_ = new (std::nothrow) uint8_t[bytes != 0 ? bytes : 1]();
  if (owned_ == nullptr) return false;
  data_ = owned_;
  size_ = bytes;
  return true;
}

void DataVector::Release() {
  delete[] owned_;
  owned_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

bool RowBlock::Allocate(int32_t rows, size_t rowBytes) {
  Release();
  const size_t bytes = static_cast<size_t>(rows) * rowBytes;
  // A request for no bytes still takes 64, so null means only that the allocation failed.
  block_ = static_cast<uint8_t*>(
      ::operator new(bytes != 0 ? bytes : 64, kRowAlignment, std::nothrow));
  if (block_ == nullptr) return false;
  rows_ = rows;
  rowBytes_ = rowBytes;
  // Zero takes its length from rows_ and rowBytes_, so both must be set before this call.
  Zero();
  return true;
}

void RowBlock::Release() {
  // Memory from the aligned operator new has to go back through the aligned delete with the same
  // alignment.
  if (block_ != nullptr) ::operator delete(block_, kRowAlignment);
  block_ = nullptr;
  rows_ = 0;
  rowBytes_ = 0;
}

void RowBlock::Zero() {
  if (block_ != nullptr) std::memset(block_, 0, static_cast<size_t>(rows_) * rowBytes_);
}

void ElementwiseState::Release() {
  loaded_ = false;
  vectors_[0].Release();
  vectors_[1].Release();
  rows_.Release();
}

// The fields are stored before they are checked, so a refused load can leave rejected sizes in the
// layer; loaded_ becomes true only at the end of Finish.
bool ElementwiseState::Begin(Layer& layer, const RecordLoad& load, int32_t maxFrames,
                             bool ownOutputs) {
  const int32_t type = load.I32(0);
  if (type != shape_.typeId) return load.Refuse("type id", type, "not this class's");
  layer.typeId = type;
  layer.maxFrames = maxFrames;
  layer.ownOutputs = ownOutputs;
  layer.outputSize = load.I32(8);
  layer.inputSize = load.I32(12);
  layer.inputFractionBits = load.I32(16);
  layer.outputFractionBits = load.I32(20);
  // The frame limit matters here only when it sizes the layer's own rows.
  if (ownOutputs && maxFrames < 1) return load.Refuse("maxFrames", maxFrames, "below 1");
  // A negative minSize marks a shape whose input and output sizes may differ; other shapes need
  // them equal.
  if (shape_.minSize < 0) {
    if (layer.outputSize < 0) return load.Refuse("outputSize", layer.outputSize, "negative");
    if (layer.inputSize < 0) return load.Refuse("inputSize", layer.inputSize, "negative");
    return true;
  }
  if (layer.inputSize != layer.outputSize) {
    return load.Refuse("inputSize", layer.inputSize, "differs from outputSize %d",
                       layer.outputSize);
  }
  if (layer.outputSize < shape_.minSize) {
    return load.Refuse("outputSize", layer.outputSize, "below %d", shape_.minSize);
  }
  return true;
}

bool ElementwiseState::Finish(const Layer& layer, const RecordLoad& load) {
  const int64_t n = layer.outputSize;
  const int64_t recordSize = load.U32(4);
  char fields[2][32];
  LayerOffsetWord words[2];
  for (int i = 0; i < shape_.vectorCount; ++i) {
    std::snprintf(fields[i], sizeof fields[i], "block offset at %d", shape_.vectorWords[i]);
    // The entry keeps a pointer to the text in fields, which is therefore declared outside the
    // loop.
    words[i] = {static_cast<uint32_t>(shape_.vectorWords[i]), fields[i], true};
  }
  // Either offset -1: the layer makes both vectors and reads neither.
  bool anyMissing = false;
  if (!ReadLayerOffsetWords(shape_.function, shape_.typeId, load.record(), words,
                            static_cast<size_t>(shape_.vectorCount), &anyMissing)) {
    return false;
  }
  int64_t vectorBytes[2] = {0, 0};
  int64_t createdBytes = 0;
  for (int i = 0; i < shape_.vectorCount; ++i) {
    const int32_t offset = load.I32(static_cast<size_t>(shape_.vectorWords[i]));
    const char* const field = fields[i];
    vectorBytes[i] = n * shape_.vectorElementBytes[i];
    createdBytes += vectorBytes[i];
    if (anyMissing) continue;
    // Summed in 64 bits so that a large offset cannot wrap. For 40 values of 4 bytes at offset
    // 160, the block ends 320 bytes after the header; ending exactly at the record size is
    // accepted.
    const int64_t end = int64_t{kLayerHeaderSize} + offset + vectorBytes[i];
    if (end > recordSize) {
      return load.Refuse(field, offset, "block of %lld bytes ends past the record size %lld",
                         static_cast<long long>(vectorBytes[i]),
                         static_cast<long long>(recordSize));
    }
  }
  // Save writes the vectors back to back; their sum must fit a size field.
  if (int64_t{kLayerHeaderSize} + createdBytes > int64_t{UINT32_MAX}) {
    return load.Refuse("outputSize", n, "gives a record of %lld bytes, more than a size field holds",
                       static_cast<long long>(int64_t{kLayerHeaderSize} + createdBytes));
  }
  // Up to here the sum stood for the vectors in a saved record. From here it counts memory to
  // allocate, and borrowed vectors need none.
  if (!anyMissing) createdBytes = 0;
  // Rows are padded to whole groups of 16 values: 20 values of 4 bytes take 32 x 4 = 128 bytes.
  const int64_t rowBytes = RoundUp16(n) * shape_.rowElementBytes;
  const int64_t ownBytes = layer.ownOutputs ? CappedProduct(rowBytes, layer.maxFrames) : 0;
  if (ownBytes + createdBytes > kMaxLayerBytes) {
    return load.Refuse("outputSize", n, "needs %lld bytes of rows and data, more than %lld",
                       static_cast<long long>(ownBytes + createdBytes),
                       static_cast<long long>(kMaxLayerBytes));
  }
  // Storage changes only from this point, after the last size check, so the failures below have to
  // release what was already taken.
  for (int i = 0; i < shape_.vectorCount; ++i) {
    const size_t bytes = static_cast<size_t>(vectorBytes[i]);
    if (!anyMissing) {
      const int32_t offset = load.I32(static_cast<size_t>(shape_.vectorWords[i]));
      vectors_[i].UseRecord(load.record() + kLayerHeaderSize + offset, bytes);
    } else if (!vectors_[i].Create(bytes)) {
      Release();
      return load.Refuse("outputSize", n, "a data vector of %lld bytes could not be allocated",
                         static_cast<long long>(bytes));
    }
  }
  if (layer.ownOutputs && !rows_.Allocate(layer.maxFrames, static_cast<size_t>(rowBytes))) {
    Release();
    return load.Refuse("outputSize", n, "own rows of %lld bytes could not be allocated",
                       static_cast<long long>(ownBytes));
  }
  loaded_ = true;
  return true;
}

void ElementwiseState::HandOut(const Layer& layer, void** outputs, int32_t frames) const {
  // Without own rows the caller's output pointers stay as they are.
  if (!layer.ownOutputs) return;
  for (int32_t f = 0; f < frames; ++f) outputs[f] = rows_.Row(f);
}

// Values per vector as Save writes them (none for a layer never loaded).
static uint32_t VectorValues(const Layer& layer) {
  // Begin can leave a negative outputSize after a refusal; cast directly, it would become a huge
  // count.
  return layer.outputSize > 0 ? static_cast<uint32_t>(layer.outputSize) : 0;
}

// For a loaded layer the sum fits 32 bits, because Finish refuses larger ones.
uint32_t ElementwiseState::RecordSize(const Layer& layer) const {
  uint32_t size = kLayerHeaderSize;
  for (int i = 0; i < shape_.vectorCount; ++i) {
    size += VectorValues(layer) * shape_.vectorElementBytes[i];
  }
  return size;
}

bool ElementwiseState::Save(const Layer& layer, LayerRecordWriter& writer,
                            const uint32_t (&params)[kParamWords]) const {
  uint32_t words[kLayerHeaderSize / 4] = {};
  words[0] = static_cast<uint32_t>(shape_.typeId);
  words[1] = RecordSize(layer);
  words[2] = static_cast<uint32_t>(layer.outputSize);
  words[3] = static_cast<uint32_t>(layer.inputSize);
  words[4] = static_cast<uint32_t>(layer.inputFractionBits);
  words[5] = static_cast<uint32_t>(layer.outputFractionBits);
  // Parameter i lands at byte 24 + 4 x i, so a shift kept at byte 32 is params[2]. The vector
  // offsets share this range and are written afterwards, replacing whatever params held there.
  for (int i = 0; i < kParamWords; ++i) words[6 + i] = params[i];
  uint32_t offset = 0;
  for (int i = 0; i < shape_.vectorCount; ++i) {
    // With 40 values in a 4-byte and then a 2-byte vector, the offsets become 0 and 160, and the
    // data ends at 240.
    words[shape_.vectorWords[i] / 4] = offset;
    offset += VectorValues(layer) * shape_.vectorElementBytes[i];
  }
  uint8_t header[kLayerHeaderSize];
  for (size_t i = 0; i < kLayerHeaderSize / 4; ++i) {
    // Writes the low byte first whatever the host's byte order: 601 becomes 0x59, 0x02, 0, 0.
    for (size_t b = 0; b < 4; ++b) header[i * 4 + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  }
  if (!writer.Write(header, sizeof header)) return false;
  for (int i = 0; i < shape_.vectorCount; ++i) {
    const size_t bytes = size_t{VectorValues(layer)} * shape_.vectorElementBytes[i];
    if (bytes == 0) continue;
    // A vector whose size does not match outputSize, such as one never loaded, is written as
    // zeros, so the record keeps the length its header states.
    const bool ok = vectors_[i].size() == bytes ? writer.Write(vectors_[i].bytes(), bytes)
                                                : writer.WriteZeros(bytes);
    if (!ok) return false;
  }
  return true;
}

}  // namespace nn_layers
