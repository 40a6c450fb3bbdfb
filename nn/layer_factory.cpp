// Type id -> class. Each layer family registers its classes in its block.
#include <new>

#include "nn/layer.h"

// Element-wise layers

// Affine and convolution layers
#include "nn/layers/affine_layers.h"
#include "nn/layers/conv_layers.h"

// LSTM layers

// Recurrent layers and time concatenation

Layer* NewLayerOfType(int32_t typeId) {
  switch (typeId) {
    // Element-wise layers

    // Affine and convolution layers
    case 101: return new (std::nothrow) AffineLayerI16Impl;
    case 102: return new (std::nothrow) AffineLayerFloatImpl;
    case 103: return new (std::nothrow) AffineLayerI16CImpl;
    case 104: return new (std::nothrow) AffineLayerI8Impl;
    case 105: return new (std::nothrow) AffineLayerI8ExtImpl;
    case 201: return new (std::nothrow) ConvLayerI16Impl;
    case 202: return new (std::nothrow) ConvLayerFloatImpl;

    // LSTM layers

    // Recurrent layers and time concatenation

    default:
      return nullptr;
  }
}
