// Narrowing shift: int32 values clamped and shifted into int16.
#pragma once

#include <cstdint>

#include "nn/layer.h"
#include "nn/layers/elementwise_support.h"

class ShiftLayerI16Impl final : public Layer {
 public:
  KWS_ELEMENTWISE_LAYER_OPERATIONS(ShiftLayerI16Impl)
  int32_t InputElementCode() const override { return kElementI32; }

 private:
  nn_layers::ElementwiseState state_;
  uint32_t shift_ = 0;
  nn_layers::ShiftBounds bounds_{0, 0};
};
