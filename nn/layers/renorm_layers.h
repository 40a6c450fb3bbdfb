// Norm rescaling: float frames to unit length, int16 frames to a root mean
// square of the record's norm factor.
#pragma once

#include <cstdint>

#include "nn/layer.h"
#include "nn/layers/elementwise_support.h"

class ReNormFloatImpl final : public Layer {
 public:
  KWS_ELEMENTWISE_LAYER_OPERATIONS(ReNormFloatImpl)
  int32_t InputElementCode() const override { return kElementF32; }

 private:
  nn_layers::ElementwiseState state_;
  float normFactor_ = 0.0f;
};

class ReNormI16Impl final : public Layer {
 public:
  KWS_ELEMENTWISE_LAYER_OPERATIONS(ReNormI16Impl)
  int32_t InputElementCode() const override { return kElementI16; }

 private:
  nn_layers::ElementwiseState state_;
  float normFactor_ = 0.0f;
  float inverseInputScale_ = 1.0f;  // 1 / 2^inputFractionBits
  float outputScale_ = 1.0f;        // 2^outputFractionBits / 2^inputFractionBits, in float
};
