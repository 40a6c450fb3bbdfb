/*
 * Fills a record builder for each element-wise layer type by placing sizes, parameter words and
 * data vectors at fixed byte offsets. Private helpers hold the layouts that several types share,
 * and the public makers supply the type number and any extra word. Arguments are not checked here,
 * so keeping them consistent is up to the caller.
 */
#include "tests/support/elementwise_records.h"

namespace test_support {

namespace {

// T, deduced from the maker's argument, sets the element width of the block. The compiler does not
// tie it to the type number, so each maker must pair the two correctly.
template <typename T>
LayerRecordBuilder OneVector(int32_t type, const std::vector<T>& values) {
  // Counts elements, not bytes: three int16_t values give sizes 3 and 3 although they fill 6
  // bytes. An empty vector gives 0 and 0.
  const int32_t n = static_cast<int32_t>(values.size());
  LayerRecordBuilder b(type);
  b.Sizes(n, n).Block(24, values);
  return b;
}

// Both sizes are passed in because pooling may change the length. Nothing here derives one from
// the other or from step, window and width.
LayerRecordBuilder MaxPooling(int32_t type, int32_t outputSize, int32_t inputSize, int32_t step,
                              int32_t window, int32_t width) {
  LayerRecordBuilder b(type);
  b.Sizes(outputSize, inputSize).Word(24, step).Word(28, window).Word(32, width);
  return b;
}

// Two element types are needed because type 601 pairs int32_t offsets with int16_t scales. The
// size comes from offset alone, so scale must have the same length.
template <typename O, typename S>
LayerRecordBuilder BatchNorm(int32_t type, const std::vector<O>& offset,
                             const std::vector<S>& scale) {
  const int32_t n = static_cast<int32_t>(offset.size());
  LayerRecordBuilder b(type);
  b.Sizes(n, n).Block(24, offset).Block(28, scale);
  return b;
}

}  // namespace

LayerRecordBuilder MakeAddShiftI16Record(const std::vector<int16_t>& bias) {
  return OneVector(2, bias);
}
LayerRecordBuilder MakeAddShiftFloatRecord(const std::vector<float>& bias) {
  return OneVector(3, bias);
}
LayerRecordBuilder MakeAddShiftI32Record(const std::vector<int32_t>& bias) {
  return OneVector(4, bias);
}
LayerRecordBuilder MakeRescaleI16Record(const std::vector<int16_t>& scale) {
  return OneVector(8, scale);
}
LayerRecordBuilder MakeRescaleFloatRecord(const std::vector<float>& scale) {
  return OneVector(9, scale);
}

LayerRecordBuilder MakeShiftI16Record(int32_t size, uint32_t shift) {
  LayerRecordBuilder b(11);
  b.Sizes(size, size).Word(32, shift);
  return b;
}

LayerRecordBuilder MakeMaxPoolingI32Record(int32_t outputSize, int32_t inputSize, int32_t step,
                                           int32_t window, int32_t width) {
  return MaxPooling(31, outputSize, inputSize, step, window, width);
}
LayerRecordBuilder MakeMaxPoolingFloatRecord(int32_t outputSize, int32_t inputSize, int32_t step,
                                             int32_t window, int32_t width) {
  return MaxPooling(32, outputSize, inputSize, step, window, width);
}

LayerRecordBuilder MakeActivationI16Record(int32_t size, int32_t kind, int32_t inputFractionBits,
                                           int32_t outputFractionBits) {
  LayerRecordBuilder b(40);
  b.Sizes(size, size).FractionBits(inputFractionBits, outputFractionBits).Word(24, kind);
  return b;
}
LayerRecordBuilder MakeActivationFloatRecord(int32_t size, int32_t kind) {
  LayerRecordBuilder b(42);
  b.Sizes(size, size).Word(24, kind);
  return b;
}

LayerRecordBuilder MakeBatchNormFloatRecord(const std::vector<float>& offset,
                                            const std::vector<float>& scale) {
  return BatchNorm(600, offset, scale);
}
LayerRecordBuilder MakeBatchNormI16Record(const std::vector<int32_t>& offset,
                                          const std::vector<int16_t>& scale, uint32_t shift) {
  LayerRecordBuilder b = BatchNorm(601, offset, scale);
  // Goes after the two words at 24 and 28 that BatchNorm uses; type 600 has no such word.
  b.Word(32, shift);
  return b;
}

LayerRecordBuilder MakeReNormFloatRecord(int32_t size, float normFactor) {
  LayerRecordBuilder b(700);
  b.Sizes(size, size).WordF32(24, normFactor);
  return b;
}
LayerRecordBuilder MakeReNormI16Record(int32_t size, float normFactor, int32_t inputFractionBits,
                                       int32_t outputFractionBits) {
  LayerRecordBuilder b(711);
  // The factor stays a float even for this 16-bit type, which differs from type 700 by its
  // fraction bits.
  b.Sizes(size, size).FractionBits(inputFractionBits, outputFractionBits).WordF32(24, normFactor);
  return b;
}

}  // namespace test_support
