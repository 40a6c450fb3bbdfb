// Type id -> class. Each layer family registers its classes in its block.
#include <new>

#include "nn/layer.h"

// Element-wise layers

// Affine and convolution layers

// LSTM layers
#include "nn/layers/lstm_layers.h"

// Recurrent layers and time concatenation

Layer* NewLayerOfType(int32_t typeId) {
  switch (typeId) {
    // Element-wise layers

    // Affine and convolution layers

    // LSTM layers
    case 300:
      return new (std::nothrow) LstmLayerI16Impl();
    case 302:
      return new (std::nothrow) LstmLayerFloatImpl();
    case 303:
      return new (std::nothrow) LstmLayerI16CImpl();
    case 304:
      return new (std::nothrow) LstmLayerI8Impl();

    // Recurrent layers and time concatenation

    default:
      return nullptr;
  }
}
