// Batch normalisation: in x scale + offset, float and int16 (int32 offset,
// clamped and shifted back to int16).
#pragma once

#include <cstdint>

#include "nn/layer.h"
#include "nn/layers/elementwise_support.h"

class BatchNormFloatImpl final : public Layer {
 public:
  KWS_ELEMENTWISE_LAYER_OPERATIONS(BatchNormFloatImpl)
  int32_t InputElementCode() const override { return kElementF32; }

 private:
  nn_layers::ElementwiseState state_;
};

class BatchNormI16Impl final : public Layer {
 public:
  KWS_ELEMENTWISE_LAYER_OPERATIONS(BatchNormI16Impl)
  int32_t InputElementCode() const override { return kElementI16; }

 private:
  nn_layers::ElementwiseState state_;
  uint32_t shift_ = 0;
  nn_layers::ShiftBounds bounds_{0, 0};
};
