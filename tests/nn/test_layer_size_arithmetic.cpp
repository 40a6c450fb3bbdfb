// The loaders' size arithmetic on records whose sizes (or a caller's frame
// count) multiply or add past 2^63. Each record is the smallest that reached
// a wrapping sum or product: it must be refused with its one line, and under
// UndefinedBehaviorSanitizer nothing on the way may overflow.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nn/layer.h"
#include "nn/layer_record_checks.h"
#include "nn/layers/subsampling_layer_wrapper.h"
#include "tests/support/fuzz_seed_files.h"
#include "tests/support/layer_record_builder.h"
#include "tests/support/lstm_records.h"
#include "tests/support/recurrent_records.h"
#include "tests/support/tlv_builder.h"
#include "tests/support/trace_capture.h"

namespace {

using test_support::LayerRecordBuilder;
namespace words = test_support::lstm_words;

constexpr int32_t kFactoryFrames = LayerStack::kBatchSize;
constexpr int32_t kMostFrames = INT32_MAX;

TEST(CappedSizes, ProductsAndSumsStopAtTheCap) {
  EXPECT_EQ(CappedProduct(3, 5, 7), 105);
  EXPECT_EQ(CappedProduct(int64_t{1} << 30, int64_t{1} << 30), kSizeCap);
  EXPECT_EQ(CappedProduct(int64_t{1} << 30, int64_t{1} << 30, 2), kSizeCap);
  EXPECT_EQ(CappedProduct(INT64_MAX, INT64_MAX, INT64_MAX), kSizeCap);
  EXPECT_EQ(CappedProduct(INT64_MAX, 0, INT64_MAX), 0);
  EXPECT_EQ(CappedSum({64, 2, 3}), 69);
  EXPECT_EQ(CappedSum({kSizeCap, kSizeCap, INT64_MAX, INT64_MAX}), kSizeCap);
}

struct Oversized {
  const char* name;
  LayerRecordBuilder record;
  int32_t maxFrames;  // the factory passes 4; a direct caller may pass more
  const char* line;   // part of the one refusal line
};

// A 128-byte LSTM header with c = 2^29 cells, p = u = 1: work rows of
// 7 x 2^29 values for each of a caller's 2^31 frames.
LayerRecordBuilder WideCellRecord(int32_t typeId) {
  return LayerRecordBuilder(typeId)
      .Sizes(1, 0)
      .Word(words::kProjectionSize, 1)
      .Word(words::kCellCount, 1 << 29);
}

TEST(LayerSizeArithmetic, SizesPast2To63AreRefusedWithALine) {
  test_support::EnsureSdkTraceProviderRegistered();
  const std::vector<Oversized> cases = {
      // 2u^2 + 4u + 64 passes 2^63 (the fuzz finding).
      {"402 recurrent weights of 2^63 bytes", LayerRecordBuilder(402).Sizes(kMostFrames, 0),
       kFactoryFrames, "type 402: recurrentWeightsOffset = 0, block ends past the record size"},
      {"400 recurrent weights of 2^64 bytes", LayerRecordBuilder(400).Sizes(kMostFrames, 0),
       kFactoryFrames, "type 400: recurrentWeightsOffset = 0, block ends past the record size"},
      // Weights of 2^62 bytes pass, but 4 bytes of state per output times 2^31
      // frames do not.
      {"400 state rows of 2^63 bytes",
       test_support::MakeCreatedRecurrentRecord(400, 0, (1 << 30) + 1, 0), kMostFrames,
       "type 400: layer bytes = "},
      {"402 created weights of 2^63 bytes",
       test_support::MakeCreatedRecurrentRecord(402, 0, kMostFrames, 0), kFactoryFrames,
       "type 402: layer bytes = "},
      // Two dense parts of 2^62 bytes each.
      {"403 matrices of 2^63 bytes",
       LayerRecordBuilder(403).Sizes(kMostFrames, kMostFrames), kFactoryFrames,
       "type 403: inputCorrectionCount = 0, past the record size"},
      {"403 created matrices of 2^63 bytes",
       test_support::MakeCreatedRecurrentRecord(403, kMostFrames, kMostFrames, 0), kFactoryFrames,
       "type 403: layer bytes = "},
      // Rows of 2^33 bytes for 2^31 frames.
      {"700 own rows of 2^64 bytes", LayerRecordBuilder(700).Sizes(kMostFrames, kMostFrames),
       kMostFrames, "type 700: outputSize = 2147483647, needs "},
      // A 256-frame history beside rows of 2^32 bytes for 2^31 frames.
      {"502 history and rows of 2^63 bytes",
       test_support::MakeTimeConcatRecord((1 << 30) - 1, {-128, 127}), kMostFrames,
       "type 502: layer bytes = "},
      {"300 work rows of 2^65 bytes", WideCellRecord(300), kMostFrames,
       "type 300: recordBytes = "},
      {"302 work rows of 2^65 bytes", WideCellRecord(302), kMostFrames,
       "type 302: recordBytes = "},
      {"303 work rows of 2^65 bytes", WideCellRecord(303), kMostFrames,
       "type 303: recordBytes = "},
      // Output rows of 2^63 - 2^32 bytes beside work rows of 2^34.
      {"304 output rows and work rows past 2^63",
       LayerRecordBuilder(304)
           .Sizes(kMostFrames, 0)
           .Word(words::kI8ProjectionSize, 1)
           .Word(words::kI8CellCount, 1)
           .AbsentBlock(words::kI8InputBlocks),
       kMostFrames, "type 304: recordBytes = "},
  };
  for (const Oversized& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TraceCapture capture;
    const std::vector<uint8_t> bytes = c.record.Bytes();
    const ExactBlob blob(bytes);
    std::unique_ptr<Layer> layer(NewLayerOfType(ReadRecordI32(bytes.data(), 0)));
    ASSERT_TRUE(layer);
    EXPECT_FALSE(layer->Load(blob.data(), c.maxFrames, true));
    const std::vector<std::string> lines = capture.TakeTexts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[ERR] [KPD ]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
  }
}

TEST(LayerSizeArithmetic, AWrapperZeroRowOf2To64BytesIsRefused) {
  test_support::EnsureSdkTraceProviderRegistered();
  test_support::TraceCapture capture;
  const ExactBlob blob(test_support::MakeWrapperRecord(kMostFrames, kMostFrames, 0, 0, 0).Bytes());
  SubsamplingLayerWrapper wrapper(nullptr);
  EXPECT_FALSE(wrapper.Load(blob.data(), kMostFrames, true));
  const std::vector<std::string> lines = capture.TakeTexts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("type 666: a zero row of "), std::string::npos) << lines[0];
}

// The fuzz target's reading of its seed: the kernel-set byte, the layer
// count, then the records, which a time concatenation and the 402 record of
// the first case above make.
TEST(LayerSizeArithmetic, TheFuzzFindingIsRefused) {
  test_support::EnsureSdkTraceProviderRegistered();
  test_support::TraceCapture capture;
  const std::vector<uint8_t> input = test_support::ReadFuzzSeed(
      test_support::FuzzSeedPath("fuzz_nn_layers", "fuzz_nn_layers-recurrent-size-overflow"));
  ASSERT_GT(input.size(), 5u);
  const std::vector<uint8_t> records(input.begin() + 5, input.end());
  test_support::LoadedStack stack(records, ReadRecordI32(input.data(), 1),
                                  static_cast<int32_t>(records.size()));
  EXPECT_FALSE(stack);
  const std::vector<std::string> lines = capture.TakeTexts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("type 402: recurrentWeightsOffset = 48, block ends past"),
            std::string::npos)
      << lines[0];
}

}  // namespace
