// Type id -> class. Each layer family registers its classes in its block.
#include <new>

#include "nn/layer.h"

// Element-wise layers

// Affine and convolution layers

// LSTM layers

// Recurrent layers and time concatenation

Layer* NewLayerOfType(int32_t typeId) {
  switch (typeId) {
    // Element-wise layers

    // Affine and convolution layers

    // LSTM layers

    // Recurrent layers and time concatenation

    default:
      return nullptr;
  }
}
