// Type id -> class. Each layer family registers its classes in its block.
#include <new>

#include "nn/layer.h"

// Element-wise layers

// Affine and convolution layers

// LSTM layers

// Recurrent layers and time concatenation
#include "nn/layers/recurrent_layers.h"
#include "nn/layers/time_concat.h"

Layer* NewLayerOfType(int32_t typeId) {
  switch (typeId) {
    // Element-wise layers

    // Affine and convolution layers

    // LSTM layers

    // Recurrent layers and time concatenation
    case 400: return new (std::nothrow) RecurrentLayerFloatImpl();
    case 402: return new (std::nothrow) RecurrentLayerI16Impl();
    case 403: return new (std::nothrow) RecurrentLayerI16CImpl();
    case 502: return new (std::nothrow) TimeConcat<int16_t>();

    default:
      return nullptr;
  }
}
