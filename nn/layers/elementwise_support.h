// What the element-wise layer classes share: own rows, data vectors, the
// checked steps of Load and the record Save writes. The classes hold an
// ElementwiseState as a member and keep their own arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/fixed_point.h"
#include "nn/layer.h"
#include "nn/layer_record_checks.h"

namespace nn_layers {

constexpr int64_t RoundUp16(int64_t n) { return (n + 15) & ~int64_t{15}; }

// Work of a frame that passes over `values` values perValue times.
inline int64_t RowWork(int32_t values, int64_t perValue) { return WorkProduct(values, perValue); }

// Words of the header after the common 24 bytes (offsets 24..63).
constexpr int kParamWords = 10;

// The fixed shape of one class: its record and its rows.
struct ElementwiseShape {
  int32_t typeId;
  const char* function;            // names the class's Load in its log lines
  int32_t minSize;                 // inputSize = outputSize >= minSize; -1: no equality rule
  int32_t vectorCount;             // data vectors of outputSize values (0..2)
  int32_t vectorWords[2];          // record offsets of their block offsets
  uint32_t vectorElementBytes[2];  // bytes per value of each vector
  uint32_t rowElementBytes;        // bytes per value of an own row
};

// Reads one record during Load and logs the refusals.
class RecordLoad {
 public:
  RecordLoad(const ElementwiseShape& shape, const uint8_t* record)
      : shape_(shape), record_(record) {}

  int32_t I32(size_t offset) const { return ReadRecordI32(record_, offset); }
  uint32_t U32(size_t offset) const { return ReadRecordU32(record_, offset); }
  float F32(size_t offset) const { return ReadRecordF32(record_, offset); }
  const uint8_t* record() const { return record_; }

  // Logs "type T: field = value, <why>" as one ERR line; returns false.
  bool Refuse(const char* field, int64_t value, const char* why, ...) const
      __attribute__((format(printf, 4, 5)));
  // value within lo..hi, else refused as out of range.
  bool CheckRange(const char* field, int64_t value, int64_t lo, int64_t hi) const;

 private:
  const ElementwiseShape& shape_;
  const uint8_t* record_;
};

// A data vector: a block of the record used in place, or zeros the layer made.
class DataVector {
 public:
  DataVector() = default;
  ~DataVector() { Release(); }
  DataVector(const DataVector&) = delete;
  DataVector& operator=(const DataVector&) = delete;

  void UseRecord(const uint8_t* data, size_t bytes);
  bool Create(size_t bytes);
  void Release();

  template <typename T>
  const T* As() const {
    return reinterpret_cast<const T*>(data_);
  }
  const uint8_t* bytes() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_ = nullptr;
  uint8_t* owned_ = nullptr;
  size_t size_ = 0;
};

// Own output rows: one 64-byte aligned block of rows of round16(n) values.
class RowBlock {
 public:
  RowBlock() = default;
  ~RowBlock() { Release(); }
  RowBlock(const RowBlock&) = delete;
  RowBlock& operator=(const RowBlock&) = delete;

  // Zero-filled; false when the block can't be had.
  bool Allocate(int32_t rows, size_t rowBytes);
  void Release();
  void Zero();
  uint8_t* Row(int32_t f) const { return block_ + static_cast<size_t>(f) * rowBytes_; }

 private:
  uint8_t* block_ = nullptr;
  size_t rowBytes_ = 0;
  int32_t rows_ = 0;
};

class ElementwiseState {
 public:
  explicit ElementwiseState(const ElementwiseShape& shape) : shape_(shape) {}

  // The Load every class runs: type id, Layer fields, size rule, then
  // readParams(RecordLoad&) for the class's own words, then the data vectors
  // (all made by the layer when any offset is -1) and the own rows. Every
  // refusal logs one line and leaves nothing allocated.
  template <typename ReadParams>
  bool Load(Layer& layer, const uint8_t* record, int32_t maxFrames, bool ownOutputs,
            ReadParams&& readParams) {
    Release();
    RecordLoad load(shape_, record);
    if (!Begin(layer, load, maxFrames, ownOutputs)) return false;
    if (!readParams(load)) return false;
    return Finish(layer, load);
  }
  void Release();

  // Forward runs frames 1..maxFrames of a loaded layer; other counts run nothing.
  bool Runs(const Layer& layer, int32_t frames) const {
    return loaded_ && frames >= 1 && frames <= layer.maxFrames;
  }
  // Where frame f goes: own row f, or the caller's row.
  template <typename T>
  T* Dst(const Layer& layer, void** outputs, int32_t f) const {
    return reinterpret_cast<T*>(layer.ownOutputs ? rows_.Row(f) : outputs[f]);
  }
  // After the last frame: own rows replace the output pointers.
  void HandOut(const Layer& layer, void** outputs, int32_t frames) const;
  // A whole Forward: fn(input row, output row) for each frame of a count
  // that runs, then the own rows are handed out.
  template <typename In, typename Out, typename Fn>
  void ForEachFrame(const Layer& layer, void** inputs, void** outputs, int32_t frames,
                    Fn&& fn) const {
    if (!Runs(layer, frames)) return;
    for (int32_t f = 0; f < frames; ++f) {
      fn(static_cast<const In*>(inputs[f]), Dst<Out>(layer, outputs, f));
    }
    HandOut(layer, outputs, frames);
  }
  void ZeroRows() { rows_.Zero(); }

  const DataVector& vector(int i) const { return vectors_[i]; }

  uint32_t RecordSize(const Layer& layer) const;
  // Header with the class's words (vector offsets recomputed, first block at
  // 0), then the vectors in header order.
  bool Save(const Layer& layer, LayerRecordWriter& writer,
            const uint32_t (&params)[kParamWords]) const;

 private:
  bool Begin(Layer& layer, const RecordLoad& load, int32_t maxFrames, bool ownOutputs);
  bool Finish(const Layer& layer, const RecordLoad& load);

  const ElementwiseShape& shape_;
  DataVector vectors_[2];
  RowBlock rows_;
  bool loaded_ = false;
};

// Clamp bounds of a narrowing shift by s (0..31): -32768 x 2^s and
// 32767 x 2^s formed in 64 bits and saturated to int32, so they stay the
// 32-bit products up to s = 16 and never wrap above.
struct ShiftBounds {
  int32_t lo;
  int32_t hi;
};
inline ShiftBounds Int16ShiftBounds(uint32_t s) {
  const int64_t scale = int64_t{1} << s;
  return {FxSaturateToInt32(int64_t{-32768} * scale), FxSaturateToInt32(int64_t{32767} * scale)};
}

// Reads a narrowing shift (0..31) at word and its clamp bounds.
bool ReadNarrowingShift(RecordLoad& load, size_t word, uint32_t* shift, ShiftBounds* bounds);

// Bit pattern of a float header word.
inline uint32_t FloatWord(float v) {
  uint32_t w;
  std::memcpy(&w, &v, sizeof w);
  return w;
}

}  // namespace nn_layers

// The Layer operations every element-wise class declares.
#define KWS_ELEMENTWISE_LAYER_OPERATIONS(Class)                                  \
  Class();                                                                       \
  void Forward(void** inputs, void** outputs, int32_t frames) override;          \
  bool Load(const uint8_t* record, int32_t maxFrames, bool ownOutputs) override; \
  void Reset() override;                                                         \
  bool Save(LayerRecordWriter& writer) override;                                 \
  uint32_t GetRecordSize() override;                                             \
  int64_t WorkPerFrame() const override;
