// Per-value scaling: int16 times int16 into int32, and float.
#pragma once

#include <cstdint>

#include "nn/layer.h"
#include "nn/layers/elementwise_support.h"

// Keeps no scale pointer of its own: Forward asks state_ for the vector on each call, so a second
// Load cannot leave an old pointer in use here.
class RescaleLayerI16Impl final : public Layer {
 public:
  KWS_ELEMENTWISE_LAYER_OPERATIONS(RescaleLayerI16Impl)
  int32_t InputElementCode() const override { return kElementI16; }

 private:
  nn_layers::ElementwiseState state_;
};

class RescaleLayerFloatImpl final : public Layer {
 public:
  KWS_ELEMENTWISE_LAYER_OPERATIONS(RescaleLayerFloatImpl)
  int32_t InputElementCode() const override { return kElementF32; }

 private:
  nn_layers::ElementwiseState state_;
};
