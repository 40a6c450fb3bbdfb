// LSTM layers: one step of a peephole LSTM with cell clip and projection per
// frame, in four storage variants (types 300, 302, 303, 304; 128-byte record
// headers).
//
// Gate order everywhere: cell input a, input gate i, forget gate f, output
// gate o, each a block of c rows or values. The peepholes (c values each)
// feed the input, forget and output gates. The cell state and the first p
// projected values (the recurrent output) carry over from frame to frame.
//
// Fixed-point classes: gate sums and the cell sum carry 2F fraction bits,
// gate values, cell state, cell outputs and layer output F fraction bits.
#pragma once

#include <cstdint>

#include "nn/kernels.h"
#include "nn/layer.h"

namespace lstm_detail {

struct RecordReader;

// A zeroed, 64-byte-aligned block allocated without throwing.
class AlignedBlock {
 public:
  AlignedBlock() = default;
  ~AlignedBlock() { Free(); }
  AlignedBlock(const AlignedBlock&) = delete;
  AlignedBlock& operator=(const AlignedBlock&) = delete;

  bool Allocate(int64_t bytes);
  void Free();
  void Zero();
  template <typename T>
  T* As() const {
    return static_cast<T*>(data_);
  }
  int64_t bytes() const { return bytes_; }

 private:
  void* data_ = nullptr;
  int64_t bytes_ = 0;
};

// Sizes shared by the classes after Load's size rules.
struct LstmShape {
  int32_t n = 0;  // inputSize
  int32_t u = 0;  // outputSize
  int32_t c = 0;  // cellCount
  int32_t p = 0;  // projectionSize
  // Values per work row, rounded so each row starts 64-byte aligned.
  int64_t RowStride() const { return (int64_t{7} * c + u + 15) & ~int64_t{15}; }
  int64_t RingStride() const { return (int64_t{c} + u + 15) & ~int64_t{15}; }
};

// Byte counts of the work rows of the classes that batch the input products
// (300, 303): maxFrames int32 rows G and int16 rows H, and the ring.
struct BatchedRowBytes {
  int64_t g = 0, h = 0, ring = 0;
  BatchedRowBytes(const LstmShape& s, int32_t maxFrames);
  int64_t Total() const { return g + h + ring; }
};

// Those work rows.
struct BatchedRows {
  AlignedBlock g, h, ring;

  // All three or none.
  bool Allocate(const BatchedRowBytes& bytes);
  void Free();
  // Clears H and the ring; G is rewritten every frame.
  void Zero();
  // Hands out the projected rows of frames 0..frames-1.
  void HandOut(void** outputs, int32_t frames, bool ownOutputs, const LstmShape& s) const;
};

}  // namespace lstm_detail

// What the four classes share: the sizes, the self-made data and the frame
// count since the last reset.
class LstmLayerBase : public Layer {
 public:
  // The dense products of the shape (4c x n input, 4c x p recurrent, u x c
  // projection) and the gate, cell and output steps.
  int64_t WorkPerFrame() const override;

 protected:
  // Takes the shape and the Layer fields of a record that loaded: sizes,
  // fraction bits, type id, frames and ownOutputs.
  void SetLoaded(const lstm_detail::RecordReader& reader, const lstm_detail::LstmShape& shape,
                 int32_t maxFrames, bool ownOutputs);
  // Frees the self-made data and forgets the shape (after the class's own
  // data, which may ask ownsData_).
  void ReleaseShared() {
    created_.Free();
    ownsData_ = false;
    shape_ = lstm_detail::LstmShape{};
  }

  lstm_detail::LstmShape shape_;
  bool ownsData_ = false;
  int64_t framesSinceReset_ = 0;
  lstm_detail::AlignedBlock created_;
};

// Type 300: dense int16 weights.
class LstmLayerI16Impl : public LstmLayerBase {
 public:
  ~LstmLayerI16Impl() override;
  void Forward(void** inputs, void** outputs, int32_t frames) override;
  bool Load(const uint8_t* record, int32_t maxFrames, bool ownOutputs) override;
  void Reset() override;
  bool Save(LayerRecordWriter& writer) override;
  uint32_t GetRecordSize() override;
  int32_t InputElementCode() const override { return kElementI16; }

  int32_t cellClipFixed() const { return cellClipFixed_; }

 private:
  void Release();

  int32_t inputShift_ = 0;
  int32_t stateMultiplier_ = 0;
  int32_t stateShift_ = 0;
  int32_t cellClipFixed_ = 0;
  lstm_detail::BatchedRows rows_;
  const int16_t* inputWeights_ = nullptr;
  const int16_t* recurrentWeights_ = nullptr;
  const int32_t* gateBias_ = nullptr;
  const int16_t* peepholes_[3] = {nullptr, nullptr, nullptr};
  const int16_t* projectionWeights_ = nullptr;
  const int32_t* projectionBias_ = nullptr;  // null: no projection bias
};

// Type 302: float weights, no ring (the previous frame's work row).
class LstmLayerFloatImpl : public LstmLayerBase {
 public:
  ~LstmLayerFloatImpl() override;
  void Forward(void** inputs, void** outputs, int32_t frames) override;
  bool Load(const uint8_t* record, int32_t maxFrames, bool ownOutputs) override;
  void Reset() override;
  bool Save(LayerRecordWriter& writer) override;
  uint32_t GetRecordSize() override;
  int32_t InputElementCode() const override { return kElementF32; }

  float cellClip() const { return cellClip_; }

 private:
  void Release();

  float cellClip_ = 0.0f;
  lstm_detail::AlignedBlock rows_;  // maxFrames + 1 rows; the last is the spare
  int64_t previousRow_ = 0;
  const float* inputWeights_ = nullptr;
  const float* recurrentWeights_ = nullptr;
  const float* gateBias_ = nullptr;
  const float* peepholes_[3] = {nullptr, nullptr, nullptr};
  const float* projectionWeights_ = nullptr;
  const float* projectionBias_ = nullptr;
};

// Type 303: compressed weights (int8 dense part plus corrections).
class LstmLayerI16CImpl : public LstmLayerBase {
 public:
  ~LstmLayerI16CImpl() override;
  void Forward(void** inputs, void** outputs, int32_t frames) override;
  bool Load(const uint8_t* record, int32_t maxFrames, bool ownOutputs) override;
  void Reset() override;
  bool Save(LayerRecordWriter& writer) override;
  uint32_t GetRecordSize() override;
  int32_t InputElementCode() const override { return kElementI16; }
  // The dense parts plus every correction walked.
  int64_t WorkPerFrame() const override;

 private:
  void Release();

  int32_t inputShift_ = 0;
  int32_t sumBound_ = 0;       // 30 x 2^(2F), limited to int32
  int32_t cellClipFixed_ = 0;  // of a clip of 30
  lstm_detail::BatchedRows rows_;
  CompressedMatrix input_, recurrent_, projection_;
  const int32_t* gateBias_ = nullptr;
  const int16_t* peepholes_[3] = {nullptr, nullptr, nullptr};
  const int32_t* projectionBias_ = nullptr;
};

// Type 304: int8 matrix blocks per gate.
class LstmLayerI8Impl : public LstmLayerBase {
 public:
  ~LstmLayerI8Impl() override;
  void Forward(void** inputs, void** outputs, int32_t frames) override;
  bool Load(const uint8_t* record, int32_t maxFrames, bool ownOutputs) override;
  void Reset() override;
  bool Save(LayerRecordWriter& writer) override;
  uint32_t GetRecordSize() override;
  int32_t InputElementCode() const override { return kElementI16; }

  int32_t cellClipFixed() const { return cellClipFixed_; }

 private:
  void Release();

  int32_t weightShift_ = 0;
  int32_t stateMultiplier_ = 0;
  int32_t stateShift_ = 0;
  int32_t cellClipFixed_ = 0;
  lstm_detail::AlignedBlock gRow_, hRow_, ring_, outRows_, scratch_;
  int64_t outStride_ = 0;
  // Input blocks a, i, f, o; recurrent blocks a, i, f, o; projection.
  Int8MatrixBlock blocks_[9];
  const int32_t* gateBias_[4] = {nullptr, nullptr, nullptr, nullptr};
  const int16_t* peepholes_[3] = {nullptr, nullptr, nullptr};
  const int32_t* projectionBias_ = nullptr;
  int16_t* requantized_ = nullptr;  // scratch: one block's int16 results
};
