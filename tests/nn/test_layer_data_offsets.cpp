// One rule for the data offsets of every layer class: an offset the layer
// does not read is not checked against the record, and an offset below -1 is
// refused wherever it stands. The records come from the builders; each case
// names a record that loads and one offset word that its layer does not read.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nn/layer.h"
#include "tests/support/affine_records.h"
#include "tests/support/layer_record_builder.h"
#include "tests/support/lstm_records.h"
#include "tests/support/recurrent_records.h"
#include "tests/support/tlv_builder.h"
#include "tests/support/trace_capture.h"

namespace {

using test_support::LayerRecordBuilder;

// Far past the end of any record here.
constexpr int32_t kOutside = 1 << 20;

struct Word {
  size_t at;
  const char* field;
};

struct UnusedOffset {
  const char* config;
  LayerRecordBuilder record;
  const char* function;
  Word word;
};

// A layer of the record's type loaded from an exact-size copy.
struct Loaded {
  explicit Loaded(const std::vector<uint8_t>& bytes) : blob(bytes) {
    layer.reset(NewLayerOfType(ReadRecordI32(bytes.data(), 0)));
    loaded = layer != nullptr && layer->Load(blob.data(), 4, true);
  }
  ExactBlob blob;
  std::unique_ptr<Layer> layer;
  bool loaded = false;
};

// One case per word of a record whose data the layer makes itself.
void AddEach(std::vector<UnusedOffset>& cases, const char* config, const LayerRecordBuilder& record,
             const char* function, const std::vector<Word>& words) {
  for (const Word& w : words) cases.push_back({config, record, function, w});
}

std::vector<UnusedOffset> UnusedOffsetCases() {
  using namespace test_support;
  using namespace test_support::lstm_words;
  std::vector<UnusedOffset> cases;
  const std::vector<Word> vectors = {{24, "block offset at 24"}, {28, "block offset at 28"}};
  const std::vector<Word> dense = {{24, "weightsOffset"}, {28, "biasOffset"}};
  const std::vector<Word> block = {{24, "blockOffset"}, {28, "biasOffset"}};
  const std::vector<Word> conv = {{36, "weightsOffset"}, {40, "biasOffset"}};
  const std::vector<Word> lists103 = {{36, "valuesOffset"}, {40, "indicesOffset"}};
  const std::vector<Word> recurrent = {{24, "stateOffset"},
                                       {28, "inputWeightsOffset"},
                                       {32, "recurrentWeightsOffset"},
                                       {36, "biasOffset"}};
  std::vector<Word> lstmDense = {{36, "inputWeightsOffset"},      {40, "recurrentWeightsOffset"},
                                 {44, "gateBiasOffset"},          {48, "inputPeepholeOffset"},
                                 {52, "forgetPeepholeOffset"},    {56, "outputPeepholeOffset"},
                                 {60, "projectionWeightsOffset"}};
  const std::vector<Word> lists303 = {
      {72, "inputIndicesOffset"},      {76, "inputValuesOffset"},
      {84, "recurrentIndicesOffset"},  {88, "recurrentValuesOffset"},
      {96, "projectionIndicesOffset"}, {100, "projectionValuesOffset"}};
  const std::vector<Word> lstm304 = {
      {32, "inputBlockOffset a"},     {36, "inputBlockOffset i"},
      {40, "inputBlockOffset f"},     {44, "inputBlockOffset o"},
      {48, "recurrentBlockOffset a"}, {52, "recurrentBlockOffset i"},
      {56, "recurrentBlockOffset f"}, {60, "recurrentBlockOffset o"},
      {64, "gateBiasOffset a"},       {68, "gateBiasOffset i"},
      {72, "gateBiasOffset f"},       {76, "gateBiasOffset o"},
      {80, "inputPeepholeOffset"},    {84, "forgetPeepholeOffset"},
      {88, "outputPeepholeOffset"},   {92, "projectionBlockOffset"}};

  // Batch normalisation: either vector offset -1 makes both vectors.
  AddEach(cases, "created", LayerRecordBuilder(600).Sizes(4, 4).AbsentBlock(24).AbsentBlock(28),
          "BatchNormFloatImpl::Load", vectors);
  AddEach(cases, "created",
          LayerRecordBuilder(601).Sizes(4, 4).AbsentBlock(24).AbsentBlock(28).Word(32, 2),
          "BatchNormI16Impl::Load", vectors);

  AddEach(cases, "created", MakeAffineCreatedRecord(101, 3, 2), "AffineLayerI16Impl::Load", dense);
  AddEach(cases, "created", MakeAffineCreatedRecord(102, 3, 2), "AffineLayerFloatImpl::Load",
          dense);
  // 103 reads its correction list only from a record that holds the data and
  // has corrections.
  const LayerRecordBuilder created103 = MakeAffineCreatedRecord(103, 3, 2, {2});
  AddEach(cases, "created", created103, "AffineLayerI16CImpl::Load", dense);
  AddEach(cases, "created", created103, "AffineLayerI16CImpl::Load", lists103);
  AddEach(cases, "no corrections",
          MakeAffineI16CRecord(3, 2, {1, 2, 3, 4, 5, 6}, {7, 8, 9}, {}, {}),
          "AffineLayerI16CImpl::Load", lists103);
  AddEach(cases, "created", MakeAffineCreatedRecord(104, 3, 2), "AffineLayerI8Impl::Load", block);
  AddEach(cases, "created", MakeAffineCreatedRecord(105, 3, 2), "AffineLayerI8ExtImpl::Load",
          block);
  AddEach(cases, "created", MakeAffineCreatedRecord(201, 3, 4, {1, 2, 4}),
          "ConvLayerI16Impl::Load", conv);
  AddEach(cases, "created", MakeAffineCreatedRecord(202, 3, 4, {1, 2, 4}),
          "ConvLayerFloatImpl::Load", conv);

  // LSTM: the projection bias is read whenever its offset is not -1, so it
  // stays out of these tables.
  LstmI16Data i16;
  i16.sizes = MakeLstmSizes(2, 2, 2, 2, 8);
  i16.createData = true;
  AddEach(cases, "created", MakeLstmI16Record(i16), "LstmLayerI16Impl::Load", lstmDense);
  LstmFloatData f32;
  f32.sizes = i16.sizes;
  f32.createData = true;
  AddEach(cases, "created", MakeLstmFloatRecord(f32), "LstmLayerFloatImpl::Load", lstmDense);
  LstmI16CData c16;
  c16.sizes = i16.sizes;
  c16.createData = true;
  c16.inputCorrections = {{-1}, {0}};
  AddEach(cases, "created", MakeLstmI16CRecord(c16), "LstmLayerI16CImpl::Load", lstmDense);
  AddEach(cases, "created", MakeLstmI16CRecord(c16), "LstmLayerI16CImpl::Load", lists303);
  LstmI16CData c16Data;
  c16Data.sizes = i16.sizes;
  c16Data.inputDense.assign(16, 1);
  c16Data.recurrentDense.assign(16, 2);
  c16Data.projectionDense.assign(4, 3);
  c16Data.gateBias.assign(8, 4);
  for (auto& p : c16Data.peepholes) p.assign(2, 5);
  AddEach(cases, "no corrections", MakeLstmI16CRecord(c16Data), "LstmLayerI16CImpl::Load",
          lists303);
  LstmI8Data i8;
  i8.sizes = i16.sizes;
  i8.createData = true;
  AddEach(cases, "created", MakeLstmI8Record(i8), "LstmLayerI8Impl::Load", lstm304);

  AddEach(cases, "created", MakeCreatedRecurrentRecord(400, 2, 3, 0), "RecurrentLayerFloatImpl::Load",
          recurrent);
  AddEach(cases, "created", MakeCreatedRecurrentRecord(402, 2, 3, 8), "RecurrentLayerI16Impl::Load",
          recurrent);
  const LayerRecordBuilder created403 = MakeCreatedRecurrentRecord(403, 2, 3, 8, 1, 1);
  AddEach(cases, "created", created403, "RecurrentLayerI16CImpl::Load", recurrent);
  AddEach(cases, "created", created403, "RecurrentLayerI16CImpl::Load",
          {{52, "recurrentMatrixOffset"}});
  // From the record, 403 takes its recurrent matrix at +52: +32 only tells
  // whether the data are there.
  RecurrentCompressedData r403;
  r403.n = 2;
  r403.u = 3;
  r403.wx = {3, 2, {1, 2, 3, 4, 5, 6}, {}, {}};
  r403.wh = {3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, {}};
  r403.bias = {1, 2, 3};
  r403.state = {4, 5, 6};
  AddEach(cases, "from the record", MakeRecurrentI16CRecord(r403, 8),
          "RecurrentLayerI16CImpl::Load", {{32, "recurrentWeightsOffset"}});
  return cases;
}

class LayerDataOffsetsTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::EnsureSdkTraceProviderRegistered(); }
  test_support::TraceCapture capture_;
};

// Pointing far outside the record, the unused offset changes nothing: the
// layer loads and Save writes what the record without it gives. At -2 the
// same offset is refused with its own line.
TEST_F(LayerDataOffsetsTest, UnusedOffsetsAreNotCheckedButBelowMinusOneIsRefused) {
  for (const UnusedOffset& c : UnusedOffsetCases()) {
    const std::vector<uint8_t> base = c.record.Bytes();
    const int32_t type = ReadRecordI32(base.data(), 0);
    SCOPED_TRACE(std::to_string(type) + " " + c.config + ", " + c.word.field);
    Loaded plain(base);
    ASSERT_TRUE(plain.loaded);
    const auto expected = test_support::SaveLayer(*plain.layer);
    ASSERT_TRUE(expected.has_value());
    capture_.TakeTexts();

    LayerRecordBuilder outside = c.record;
    Loaded far(outside.SetI32(c.word.at, kOutside).Bytes());
    EXPECT_TRUE(far.loaded);
    EXPECT_TRUE(capture_.TakeTexts().empty());
    if (far.loaded) {
      EXPECT_EQ(test_support::SaveLayer(*far.layer), expected);
    }

    LayerRecordBuilder belowMinusOne = c.record;
    Loaded refused(belowMinusOne.SetI32(c.word.at, -2).Bytes());
    EXPECT_FALSE(refused.loaded);
    const std::vector<std::string> lines = capture_.TakeTexts();
    if (lines.size() != 1u) {
      ADD_FAILURE() << lines.size() << " lines";
      continue;
    }
    const std::string line = std::string("[") + c.function + "] type " + std::to_string(type) +
                             ": " + c.word.field + " = -2, below -1";
    EXPECT_NE(lines[0].find(line), std::string::npos) << lines[0];
  }
}

// A batch normalisation whose offset vector is made by the layer ignores a
// scale offset past the record and saves the two zero vectors it made.
TEST_F(LayerDataOffsetsTest, BatchNormWithOneVectorMadeSavesZeroVectors) {
  const std::vector<uint8_t> record = LayerRecordBuilder(601)
                                          .Sizes(4, 4)
                                          .AbsentBlock(24)
                                          .Word(28, 0)  // 8 bytes the record lacks
                                          .Word(32, 2)
                                          .Bytes();
  Loaded layer(record);
  ASSERT_TRUE(layer.loaded);
  std::vector<int16_t> x = {100, -100, 7, 32767};
  void* io[1] = {x.data()};
  layer.layer->Forward(io, io, 1);
  const int16_t* y = static_cast<const int16_t*>(io[0]);
  EXPECT_EQ(std::vector<int16_t>(y, y + 4), std::vector<int16_t>(4, 0));
  const auto saved = test_support::SaveLayer(*layer.layer);
  const std::vector<uint8_t> zeros = LayerRecordBuilder(601)
                                         .Sizes(4, 4)
                                         .Block(24, std::vector<int32_t>(4, 0))
                                         .Block(28, std::vector<int16_t>(4, 0))
                                         .Word(32, 2)
                                         .Bytes();
  EXPECT_EQ(saved, zeros);
}

// Offsets the layer does read are still checked, also beside a -1: the LSTM
// projection bias is taken from the record whatever the other offsets say.
TEST_F(LayerDataOffsetsTest, ReadOffsetsBesideMadeDataAreStillChecked) {
  using namespace test_support;
  using namespace test_support::lstm_words;
  const LstmSizes sizes = MakeLstmSizes(2, 2, 2, 2, 8);
  LstmI16Data i16;
  i16.sizes = sizes;
  i16.createData = true;
  LstmI8Data i8;
  i8.sizes = sizes;
  i8.createData = true;
  struct Case {
    LayerRecordBuilder record;
    size_t at;
    const char* function;
    int32_t type;
  };
  const Case cases[] = {
      {MakeLstmI16Record(i16), kProjectionBias, "LstmLayerI16Impl::Load", 300},
      {MakeLstmI8Record(i8), kI8ProjectionBias, "LstmLayerI8Impl::Load", 304},
  };
  for (const Case& c : cases) {
    for (const int32_t offset : {kOutside, -2}) {
      LayerRecordBuilder record = c.record;
      capture_.TakeTexts();
      Loaded layer(record.SetI32(c.at, offset).Bytes());
      EXPECT_FALSE(layer.loaded) << c.type << " " << offset;
      const std::vector<std::string> lines = capture_.TakeTexts();
      ASSERT_EQ(lines.size(), 1u) << c.type << " " << offset;
      const std::string line = std::string("[") + c.function + "] type " + std::to_string(c.type) +
                               ": projectionBiasOffset = " + std::to_string(offset) +
                               (offset < 0 ? ", below -1" : ", block outside the record");
      EXPECT_NE(lines[0].find(line), std::string::npos) << lines[0];
    }
  }
}

}  // namespace
