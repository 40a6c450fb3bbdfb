// One-dimensional convolution layers (type ids 201, 202). The input row is a
// run of bands of bandWidth values; a patch takes patchWidth values at the
// same position of every band. positions P = (bandWidth - patchWidth) /
// stride + 1, filters F = outputSize / P, patch length L = (inputSize /
// bandWidth) x patchWidth; output element p x F + j is filter j at position
// p. No state between frames; rows are zeroed when made, so the outputSize -
// P x F values never written read 0.
#pragma once

#include <cstdint>
#include <type_traits>

#include "nn/layer.h"
#include "nn/layers/layer_buffers.h"

template <typename T>
class ConvLayerImpl : public Layer {
 public:
  ~ConvLayerImpl() override { Release(); }
  void Forward(void** inputs, void** outputs, int32_t frames) override;
  bool Load(const uint8_t* record, int32_t maxFrames, bool ownOutputs) override;
  // Every Forward rewrites the rows; nothing to clear.
  void Reset() override {}
  bool Save(LayerRecordWriter& writer) override;
  uint32_t GetRecordSize() override;
  int32_t InputElementCode() const override;
  int64_t WorkPerFrame() const override;
  void Release();

  int64_t positions() const { return positions_; }
  int32_t filters() const { return filters_; }
  int32_t patchLength() const { return patchLength_; }

 private:
  int32_t bandWidth_ = 0;
  int32_t stride_ = 0;
  int32_t patchWidth_ = 0;
  int64_t positions_ = 0;  // 2^31 for patchWidth 0 at stride 1 over 2^31 - 1
  int32_t filters_ = 0;
  int32_t patchLength_ = 0;
  const T* weights_ = nullptr;
  const uint8_t* bias_ = nullptr;  // int32 or float x filters, any address
  using Out = typename std::conditional<std::is_same<T, float>::value, float, int32_t>::type;
  LayerRows<Out> rows_;
  LayerRows<T> patches_;
  bool ownsData_ = false;
  uint8_t* owned_ = nullptr;
};

// 201: int16 input and weights, int32 bias and output.
using ConvLayerI16Impl = ConvLayerImpl<int16_t>;
// 202: float throughout.
using ConvLayerFloatImpl = ConvLayerImpl<float>;
