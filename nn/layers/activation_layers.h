// Activation functions: table sigmoid, table tanh or ReLU from int32 to int16,
// and their float forms. Kind 0 sigmoid, 1 tanh, 2 ReLU.
#pragma once

#include <cstdint>

#include "nn/layer.h"
#include "nn/layers/elementwise_support.h"

class ActivationFunctionLayerI16Impl final : public Layer {
 public:
  KWS_ELEMENTWISE_LAYER_OPERATIONS(ActivationFunctionLayerI16Impl)
  int32_t InputElementCode() const override { return kElementI32; }

 private:
  nn_layers::ElementwiseState state_;
  int32_t kind_ = -1;
  int32_t reluShift_ = 0;
  int32_t reluHi_ = 0;
};

class ActivationFunctionLayerFloatImpl final : public Layer {
 public:
  KWS_ELEMENTWISE_LAYER_OPERATIONS(ActivationFunctionLayerFloatImpl)
  int32_t InputElementCode() const override { return kElementF32; }

 private:
  nn_layers::ElementwiseState state_;
  int32_t kind_ = -1;
};
