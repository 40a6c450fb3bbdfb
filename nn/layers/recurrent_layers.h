// Simple recurrent layers: h = sigmoid(W_x x + W_h h_prev + bias) per frame,
// h_prev being the layer's own output of the frame before.
//
//   400 RecurrentLayerFloatImpl  float rows, float weights and bias
//   402 RecurrentLayerI16Impl    int16 rows and weights, int32 bias
//   403 RecurrentLayerI16CImpl   int16 rows, compressed weights, int32 bias
//
// Record words (offsets from the end of the 64-byte header):
//   +24 stateOffset  +28 inputWeightsOffset  +32 recurrentWeightsOffset
//   +36 biasOffset; 403 only: +40 inputCorrectionCount,
//   +48 recurrentCorrectionCount, +52 recurrentMatrixOffset (the recurrent
//   matrix; +32 only says whether the data is in the record).
// Any of +24..+36 being -1 makes the layer create zeroed weights, bias and
// state itself.
//
// The state rows are the layer's own: Load copies the record's state block in
// and Save writes the current state back, so the record is only read. Frames
// of one call run one after the other, each from the frame before, so k
// frames in one call equal k one-frame calls. Reset keeps the state: the last
// hidden state is the h_prev of the frame after a reset.
#pragma once

#include <cstdint>
#include <memory>

#include "nn/kernels.h"
#include "nn/layer.h"

// What the three recurrent classes share: sizes, the state and accumulator
// rows, and the frame bookkeeping.
class RecurrentLayerBase : public Layer {
 public:
  void Reset() override;
  uint32_t GetRecordSize() override { return recordSize_; }

 protected:
  // Row stride (values) of the state and accumulator rows.
  int32_t RowStride() const { return rowStride_; }
  // Frames the call may run: 0 when outside 1..maxFrames.
  int32_t FramesToRun(int32_t frames) const {
    return frames >= 1 && frames <= maxFrames ? frames : 0;
  }

  uint32_t recordSize_ = 0;
  int32_t rowStride_ = 0;
  // State row holding the hidden state of the last frame computed.
  int32_t stateIndex_ = 0;
  // Counts frames; nothing reads it.
  uint64_t frameCounter_ = 0;
  bool ownsData = false;
};

class RecurrentLayerFloatImpl : public RecurrentLayerBase {
 public:
  void Forward(void** inputs, void** outputs, int32_t frames) override;
  bool Load(const uint8_t* record, int32_t maxFrames, bool ownOutputs) override;
  bool Save(LayerRecordWriter& writer) override;
  int32_t InputElementCode() const override { return kElementF32; }

 private:
  void Release();

  std::unique_ptr<float[]> ownData_;  // W_x, W_h, bias when created
  std::unique_ptr<float[]> stateRows_;
  std::unique_ptr<float[]> accRows_;
  const float* inputWeights_ = nullptr;
  const float* recurrentWeights_ = nullptr;
  const float* bias_ = nullptr;
};

class RecurrentLayerI16Impl : public RecurrentLayerBase {
 public:
  void Forward(void** inputs, void** outputs, int32_t frames) override;
  bool Load(const uint8_t* record, int32_t maxFrames, bool ownOutputs) override;
  bool Save(LayerRecordWriter& writer) override;
  int32_t InputElementCode() const override { return kElementI16; }

 private:
  void Release();

  std::unique_ptr<int16_t[]> ownWeights_;  // W_x then W_h when created
  std::unique_ptr<int32_t[]> ownBias_;
  std::unique_ptr<int16_t[]> stateRows_;
  std::unique_ptr<int32_t[]> accRows_;
  const int16_t* inputWeights_ = nullptr;
  const int16_t* recurrentWeights_ = nullptr;
  const uint8_t* bias_ = nullptr;  // u int32 values at any address
};

class RecurrentLayerI16CImpl : public RecurrentLayerBase {
 public:
  ~RecurrentLayerI16CImpl() override { Release(); }
  void Forward(void** inputs, void** outputs, int32_t frames) override;
  bool Load(const uint8_t* record, int32_t maxFrames, bool ownOutputs) override;
  bool Save(LayerRecordWriter& writer) override;
  int32_t InputElementCode() const override { return kElementI16; }

 private:
  void Release();

  CompressedMatrix inputMatrix_;
  CompressedMatrix recurrentMatrix_;
  std::unique_ptr<int32_t[]> ownBias_;  // the matrices are made by AllocCompressedMatrix
  std::unique_ptr<int16_t[]> stateRows_;
  std::unique_ptr<int32_t[]> accRows_;
  const uint8_t* bias_ = nullptr;  // u int32 values at any address
};
