// Block maximum over a window of input blocks: int32 and float.
#pragma once

#include <cstdint>

#include "nn/layer.h"
#include "nn/layers/elementwise_support.h"

// Record words at 24, 28 and 32.
struct MaxPoolingWords {
  int32_t step = 0;
  int32_t window = 0;
  int32_t width = 0;
};

class MaxPoolingLayerI32Impl final : public Layer {
 public:
  KWS_ELEMENTWISE_LAYER_OPERATIONS(MaxPoolingLayerI32Impl)
  int32_t InputElementCode() const override { return kElementI32; }

 private:
  nn_layers::ElementwiseState state_;
  MaxPoolingWords pool_;
};

class MaxPoolingLayerFloatImpl final : public Layer {
 public:
  KWS_ELEMENTWISE_LAYER_OPERATIONS(MaxPoolingLayerFloatImpl)
  int32_t InputElementCode() const override { return kElementF32; }

 private:
  nn_layers::ElementwiseState state_;
  MaxPoolingWords pool_;
};
