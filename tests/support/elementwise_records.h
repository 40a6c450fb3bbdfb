// Records of the element-wise layer types, written from their layouts (not
// through Save). Sizes come from the vectors (inputSize = outputSize unless
// stated); every maker returns the builder, so a test can override any field.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/layer_record_builder.h"

namespace test_support {

// Types 2, 3, 4: the bias vector at data offset 0 (offset word 24).
LayerRecordBuilder MakeAddShiftI16Record(const std::vector<int16_t>& bias);
LayerRecordBuilder MakeAddShiftFloatRecord(const std::vector<float>& bias);
LayerRecordBuilder MakeAddShiftI32Record(const std::vector<int32_t>& bias);
// Types 8, 9: the scale vector at data offset 0 (offset word 24).
LayerRecordBuilder MakeRescaleI16Record(const std::vector<int16_t>& scale);
LayerRecordBuilder MakeRescaleFloatRecord(const std::vector<float>& scale);
// Type 11: shift at 24.
LayerRecordBuilder MakeShiftI16Record(int32_t size, uint32_t shift);
// Types 31, 32: step at 24, window at 28, width at 32.
LayerRecordBuilder MakeMaxPoolingI32Record(int32_t outputSize, int32_t inputSize, int32_t step,
                                           int32_t window, int32_t width);
LayerRecordBuilder MakeMaxPoolingFloatRecord(int32_t outputSize, int32_t inputSize, int32_t step,
                                             int32_t window, int32_t width);
// Types 40, 42: kind at 24 (0 sigmoid, 1 tanh, 2 ReLU).
LayerRecordBuilder MakeActivationI16Record(int32_t size, int32_t kind, int32_t inputFractionBits,
                                           int32_t outputFractionBits);
LayerRecordBuilder MakeActivationFloatRecord(int32_t size, int32_t kind);
// Types 600, 601: the offset vector (word 24) at 0, the scale vector (word 28)
// after it; 601's shift at 32.
LayerRecordBuilder MakeBatchNormFloatRecord(const std::vector<float>& offset,
                                            const std::vector<float>& scale);
LayerRecordBuilder MakeBatchNormI16Record(const std::vector<int32_t>& offset,
                                          const std::vector<int16_t>& scale, uint32_t shift);
// Types 700, 711: the norm factor (f32) at 24.
LayerRecordBuilder MakeReNormFloatRecord(int32_t size, float normFactor);
LayerRecordBuilder MakeReNormI16Record(int32_t size, float normFactor, int32_t inputFractionBits,
                                       int32_t outputFractionBits);

}  // namespace test_support
