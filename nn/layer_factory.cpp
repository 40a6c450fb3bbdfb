// Type id -> class. Each layer family registers its classes in its block.
#include <new>

#include "nn/layer.h"

// Element-wise layers
#include "nn/layers/activation_layers.h"
#include "nn/layers/add_shift_layers.h"
#include "nn/layers/batch_norm_layers.h"
#include "nn/layers/max_pooling_layers.h"
#include "nn/layers/renorm_layers.h"
#include "nn/layers/rescale_layers.h"
#include "nn/layers/shift_layer.h"

// Affine and convolution layers
#include "nn/layers/affine_layers.h"
#include "nn/layers/conv_layers.h"

// LSTM layers
#include "nn/layers/lstm_layers.h"

// Recurrent layers and time concatenation
#include "nn/layers/recurrent_layers.h"
#include "nn/layers/time_concat.h"

Layer* NewLayerOfType(int32_t typeId) {
  switch (typeId) {
    // Element-wise layers
    case 2: return new (std::nothrow) AddShiftLayerI16Impl;
    case 3: return new (std::nothrow) AddShiftLayerFloatImpl;
    case 4: return new (std::nothrow) AddShiftLayerI32Impl;
    case 8: return new (std::nothrow) RescaleLayerI16Impl;
    case 9: return new (std::nothrow) RescaleLayerFloatImpl;
    case 11: return new (std::nothrow) ShiftLayerI16Impl;
    case 31: return new (std::nothrow) MaxPoolingLayerI32Impl;
    case 32: return new (std::nothrow) MaxPoolingLayerFloatImpl;
    case 40: return new (std::nothrow) ActivationFunctionLayerI16Impl;
    case 42: return new (std::nothrow) ActivationFunctionLayerFloatImpl;
    case 600: return new (std::nothrow) BatchNormFloatImpl;
    case 601: return new (std::nothrow) BatchNormI16Impl;
    case 700: return new (std::nothrow) ReNormFloatImpl;
    case 711: return new (std::nothrow) ReNormI16Impl;

    // Affine and convolution layers
    case 101: return new (std::nothrow) AffineLayerI16Impl;
    case 102: return new (std::nothrow) AffineLayerFloatImpl;
    case 103: return new (std::nothrow) AffineLayerI16CImpl;
    case 104: return new (std::nothrow) AffineLayerI8Impl;
    case 105: return new (std::nothrow) AffineLayerI8ExtImpl;
    case 201: return new (std::nothrow) ConvLayerI16Impl;
    case 202: return new (std::nothrow) ConvLayerFloatImpl;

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
    case 400: return new (std::nothrow) RecurrentLayerFloatImpl();
    case 402: return new (std::nothrow) RecurrentLayerI16Impl();
    case 403: return new (std::nothrow) RecurrentLayerI16CImpl();
    case 502: return new (std::nothrow) TimeConcat<int16_t>();

    default:
      return nullptr;
  }
}
