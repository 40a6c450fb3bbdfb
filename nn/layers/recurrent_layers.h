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
// state itself. The fixed-point classes take F = inputFractionBits from 0 to
// 15: the accumulator carries 2F fraction bits, the state F.
//
// The state rows are the layer's own: Load copies the record's state block in
// and Save writes the current state back, so the record is only read. Frames
// of one call run one after the other, each from the frame before, so k
// frames in one call equal k one-frame calls. Reset keeps the state: the last
// hidden state is the h_prev of the frame after a reset.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "nn/kernels.h"
#include "nn/layer.h"

// What the three recurrent classes share: the state bookkeeping and the
// frame loop.
class RecurrentLayerBase : public Layer {
 public:
  void Reset() override;
  uint32_t GetRecordSize() override { return recordSize_; }

 protected:
  // Runs step(x, hPrev, h) for each frame, h being state row f and hPrev the
  // row of the frame before (of the last call for frame 0), then hands out or
  // copies h. Nothing runs outside 1..maxFrames.
  template <typename S, typename Step>
  void RunFrames(void** inputs, void** outputs, int32_t frames, S* stateRows, Step step) {
    if (frames < 1 || frames > maxFrames || stateRows == nullptr) return;
    const int64_t u = outputSize;
    for (int32_t f = 0; f < frames; ++f) {
      const S* prev = stateRows + (f == 0 ? stateIndex_ : f - 1) * u;
      S* h = stateRows + f * u;
      step(inputs[f], prev, h);
      if (ownOutputs) {
        outputs[f] = h;
      } else {
        std::memcpy(outputs[f], h, sizeof(S) * static_cast<size_t>(u));
      }
    }
    stateIndex_ = frames - 1;
    frameCounter_ += static_cast<uint64_t>(frames);
  }
  // Forgets the loaded record (Forward then runs nothing).
  void ClearBase();

  uint32_t recordSize_ = 0;
  // State row holding the hidden state of the last frame computed.
  int32_t stateIndex_ = 0;
  // Counts frames; nothing reads it.
  uint64_t frameCounter_ = 0;
  bool ownsData = false;
};

// 400 and 402: dense weights W (float or int16), accumulator and bias A
// (float or int32), state S.
template <typename W, typename A, typename S>
class DenseRecurrentLayer : public RecurrentLayerBase {
 public:
  bool Save(LayerRecordWriter& writer) override;
  int64_t WorkPerFrame() const override;

 protected:
  bool LoadDense(const uint8_t* record, int32_t maxFrames, bool ownOutputs, int32_t typeId,
                 const char* function);
  void Release();

  std::unique_ptr<W[]> ownWeights_;  // W_x then W_h, when created
  std::unique_ptr<A[]> ownBias_;
  std::unique_ptr<S[]> stateRows_;
  std::unique_ptr<A[]> acc_;
  const W* inputWeights_ = nullptr;
  const W* recurrentWeights_ = nullptr;
  const uint8_t* bias_ = nullptr;  // u values at any address
};

extern template class DenseRecurrentLayer<float, float, float>;
extern template class DenseRecurrentLayer<int16_t, int32_t, int16_t>;

class RecurrentLayerFloatImpl : public DenseRecurrentLayer<float, float, float> {
 public:
  void Forward(void** inputs, void** outputs, int32_t frames) override;
  bool Load(const uint8_t* record, int32_t maxFrames, bool ownOutputs) override;
  int32_t InputElementCode() const override { return kElementF32; }
};

class RecurrentLayerI16Impl : public DenseRecurrentLayer<int16_t, int32_t, int16_t> {
 public:
  void Forward(void** inputs, void** outputs, int32_t frames) override;
  bool Load(const uint8_t* record, int32_t maxFrames, bool ownOutputs) override;
  int32_t InputElementCode() const override { return kElementI16; }
};

class RecurrentLayerI16CImpl : public RecurrentLayerBase {
 public:
  ~RecurrentLayerI16CImpl() override { Release(); }
  void Forward(void** inputs, void** outputs, int32_t frames) override;
  bool Load(const uint8_t* record, int32_t maxFrames, bool ownOutputs) override;
  bool Save(LayerRecordWriter& writer) override;
  int32_t InputElementCode() const override { return kElementI16; }
  int64_t WorkPerFrame() const override;

 private:
  void Release();

  CompressedMatrix inputMatrix_;
  CompressedMatrix recurrentMatrix_;
  std::unique_ptr<int32_t[]> ownBias_;  // the matrices are made by AllocCompressedMatrix
  std::unique_ptr<int16_t[]> stateRows_;
  std::unique_ptr<int32_t[]> acc_;
  const uint8_t* bias_ = nullptr;  // u int32 values at any address
};
