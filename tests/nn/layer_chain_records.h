// Fixed-point element-wise records with random data that chain the way the
// factory accepts, for the stack's tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "tests/support/elementwise_records.h"
#include "tests/support/layer_record_builder.h"
#include "tests/support/random_values.h"

namespace test_support {

// int16 -> int32: out = in x scale.
inline LayerRecordBuilder Rescale16(int32_t n, uint32_t seed = 1) {
  return MakeRescaleI16Record(RandomValues<int16_t>(static_cast<size_t>(n), -300, 300, seed))
      .FractionBits(8, 12);
}
// int32 -> int16: narrowing shift.
inline LayerRecordBuilder Shift16(int32_t n, uint32_t shift) {
  return MakeShiftI16Record(n, shift).FractionBits(12, 8);
}
// int16 -> int16: bias.
inline LayerRecordBuilder AddShift16(int32_t n, uint32_t seed = 2) {
  return MakeAddShiftI16Record(RandomValues<int16_t>(static_cast<size_t>(n), -50, 50, seed))
      .FractionBits(8, 8);
}
// int32 -> int32: bias.
inline LayerRecordBuilder AddShift32(int32_t n, uint32_t seed = 3) {
  return MakeAddShiftI32Record(RandomValues<int32_t>(static_cast<size_t>(n), -5000, 5000, seed))
      .FractionBits(12, 12);
}
// int16 -> int16: batch norm with a shift.
inline LayerRecordBuilder BatchNorm16(int32_t n, uint32_t shift, uint32_t seed = 4) {
  return MakeBatchNormI16Record(RandomValues<int32_t>(static_cast<size_t>(n), -2000, 2000, seed),
                                RandomValues<int16_t>(static_cast<size_t>(n), -100, 100, seed + 1),
                                shift)
      .FractionBits(8, 8);
}
// int32 -> int32: max pooling over blocks of width values.
inline LayerRecordBuilder MaxPool32(int32_t out, int32_t in, int32_t step, int32_t window,
                                    int32_t width) {
  return MakeMaxPoolingI32Record(out, in, step, window, width).FractionBits(12, 12);
}
// int32 -> int16: activation of a kind (0 sigmoid, 1 tanh, 2 ReLU).
inline LayerRecordBuilder Activation16(int32_t n, int32_t kind) {
  return MakeActivationI16Record(n, kind, 12, 8);
}
// int16 -> int16: RMS normalisation.
inline LayerRecordBuilder ReNorm16(int32_t n, float factor) {
  return MakeReNormI16Record(n, factor, 8, 8);
}

// Five records: rescale, shift, a wrapper around the shift, bias, batch norm.
inline LayerRecordList FiveRecordList(int32_t n = 8) {
  LayerRecordList list;
  list.Add(Rescale16(n))
      .Add(Shift16(n, 3))
      .Add(MakeWrapperRecord(n, n, 1, 2, 1, 12, 8))
      .Add(AddShift16(n))
      .Add(BatchNorm16(n, 2));
  return list;
}

// Every fixed-point element-wise type and a wrapper, chained; int16 out.
inline LayerRecordList EveryTypeList() {
  LayerRecordList list;
  list.Add(Rescale16(16))
      .Add(AddShift32(16))
      .Add(MaxPool32(8, 16, 2, 2, 1))
      .Add(Activation16(8, 1))
      .Add(MakeWrapperRecord(8, 8, 0, 3, 5, 12, 8))
      .Add(AddShift16(8))
      .Add(BatchNorm16(8, 2))
      .Add(ReNorm16(8, 1.0f))
      .Add(Rescale16(8, 9))
      .Add(Activation16(8, 2))
      .Add(Rescale16(8, 10))
      .Add(Shift16(8, 4));
  return list;
}

}  // namespace test_support
