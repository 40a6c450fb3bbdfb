// Per-value bias addition: int16 (16-bit wrap), float and int32.
#pragma once

#include <cstdint>

#include "nn/layer.h"
#include "nn/layers/elementwise_support.h"

// Int16 form. The constructor, Load, Forward and the other methods defined in the .cpp file are
// declared by the macro, not written out here.
class AddShiftLayerI16Impl final : public Layer {
 public:
  KWS_ELEMENTWISE_LAYER_OPERATIONS(AddShiftLayerI16Impl)
  int32_t InputElementCode() const override { return kElementI16; }

 private:
  // Gives Forward the bias as vector 0 and holds the rows that Reset zeroes.
  nn_layers::ElementwiseState state_;
};

class AddShiftLayerFloatImpl final : public Layer {
 public:
  KWS_ELEMENTWISE_LAYER_OPERATIONS(AddShiftLayerFloatImpl)
  int32_t InputElementCode() const override { return kElementF32; }

 private:
  nn_layers::ElementwiseState state_;
};

class AddShiftLayerI32Impl final : public Layer {
 public:
  KWS_ELEMENTWISE_LAYER_OPERATIONS(AddShiftLayerI32Impl)
  int32_t InputElementCode() const override { return kElementI32; }

 private:
  nn_layers::ElementwiseState state_;
};
