/*
 * Builds small acoustic model files in memory, varies or damages them, and checks what two
 * loaders, the output trimmer, the buffer allocator and the writer make of them. The in-place
 * loader points its layers into the blob and takes only the layer table from a pool, while the
 * stream loader reads through a MemoryReader, closes it and returns a model with memory of its
 * own. Many tests pass the same bytes to both and compare the outcome with the test model behind
 * the file. Refusals are judged by status or null and often by captured log lines, so message
 * texts and their numbers are tested too.
 */
#include "engine/dnn_acoustic_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/sdk_logger.h"
#include "engine/engine_status.h"
#include "tests/support/dnn_model_builder.h"
#include "tests/support/trace_capture.h"

namespace {

using test_support::DnnFileBuilder;
using test_support::DnnRandomModelOptions;
using test_support::DnnTestModel;
using test_support::InPlaceDnnModel;
using test_support::LoadDnnModel;
using test_support::MakeRandomDnnModel;
using test_support::OwnedDnnModel;
using test_support::WriteDnnModelFile;

// 2^-24, which a float holds exactly. The scale test doubles it to get a header value that the
// in-place loader refuses.
constexpr float kScale24 = 1.0f / 16777216.0f;

// 13 inputs, layers of 8, 6 and 12 rows, with corrections on layers 1 and 2.
DnnTestModel SmallModel(uint32_t last_rows = 12) {
  // The resulting sizes recur as plain numbers below. Weights take 8 x 13 x 2 = 208, 6 x 8 = 48
  // and 12 x 6 = 72 bytes, 328 together; biases take (8 + 6 + 12) x 4 = 104; the corrections of
  // layers 1 and 2 take 2 x 4 x 8 = 64. Changing the shape or the correction count means changing
  // the expected messages as well.
  DnnRandomModelOptions options;
  options.seed = 3;
  options.corrections_per_layer = 4;
  return MakeRandomDnnModel({13, 8, 6, last_rows}, options);
}

class DnnModelTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::EnsureSdkTraceProviderRegistered(); }

  // Taking the texts also empties the capture, so a test that calls this between steps sees only
  // the lines of the latest step. The bad-header test counts the lines per case and depends on
  // that.
  std::vector<std::string> Lines() { return capture_.TakeTexts(); }

  // True when some captured line is an ERR line of component KPD from
  // function with exactly message.
  static bool HasLine(const std::vector<std::string>& lines, const std::string& function,
                      const std::string& message) {
    // The line is matched from its end, so whatever stands before the level tag is ignored. The
    // closing newline belongs to the suffix, so a longer message that merely starts with the same
    // words does not match.
    const std::string suffix = "[ERR] [KPD ] [" + function + "] " + message + "\n";
    for (const std::string& line : lines) {
      // The size test comes first because line.size() - suffix.size() is unsigned and would wrap
      // for a shorter line, and compare throws when its start lies past the end.
      if (line.size() >= suffix.size() &&
          line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return true;
      }
    }
    return false;
  }

  // Joins the lines for the output of a failed expectation; no separator is added because the
  // captured lines end with a newline.
  static std::string Dump(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line;
    return all;
  }

  // Constructed with the fixture, before SetUp runs, and separately for each test, so no lines
  // carry over from one test to the next.
  test_support::TraceCapture capture_;
};

// ---- MemoryReader -----------------------------------------------------------------

TEST(DnnMemoryReader, ReadsWholeElementsAndSeeksWithinTheBlock) {
  const uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  MemoryReader reader(data, sizeof data);
  uint8_t out[16] = {};
  EXPECT_EQ(reader.GetSize(), 10u);
  // 4 x 5 = 20 bytes are asked for and 10 are there. The result counts elements, not bytes, and
  // the position stops at 8 rather than 10, because a partial element is not consumed.
  EXPECT_EQ(reader.Read(out, 4, 5), 2u);  // two whole elements fit
  EXPECT_EQ(out[7], 7);
  uint64_t position = 0;
  EXPECT_EQ(reader.Tell(&position), 0);
  EXPECT_EQ(position, 8u);
  EXPECT_EQ(reader.Read(out, 4, 1), 0u);  // 2 bytes left: no whole element
  EXPECT_EQ(reader.Read(out, 0, 1), 0u);
  EXPECT_EQ(reader.Read(out, 1, 0), 0u);
  // All bits set marks an error, as opposed to 0, which means that no whole element could be read.
  // A caller has to tell the two apart.
  EXPECT_EQ(reader.Read(nullptr, 1, 1), ~uint64_t{0});
  EXPECT_EQ(reader.Tell(nullptr), -1);

  // The position is 8 at this point, so moving by -3 gives 5. The offset has to be treated as
  // signed although positions are unsigned.
  EXPECT_EQ(reader.Seek(-3, 1), 0);  // current, sign-extended
  reader.Tell(&position);
  EXPECT_EQ(position, 5u);
  EXPECT_EQ(reader.Seek(6, 1), -1);  // past the end: no move
  EXPECT_EQ(reader.Seek(-1, 0), -1);  // before the start wraps above size
  EXPECT_EQ(reader.Seek(0, 3), -1);   // unknown origin
  // The three refused moves must leave the position at 5, so a caller can go on reading after a
  // failed seek.
  reader.Tell(&position);
  EXPECT_EQ(position, 5u);
  // Seeking to exactly the size is allowed: position 10 is valid, and only reading from there
  // yields nothing.
  EXPECT_EQ(reader.Seek(0, 2), 0);
  reader.Tell(&position);
  EXPECT_EQ(position, 10u);
  EXPECT_EQ(reader.Read(out, 1, 1), 0u);  // at the end
  EXPECT_EQ(reader.Seek(-10, 2), 0);
  EXPECT_EQ(reader.Read(out, 1, 3), 3u);
  EXPECT_EQ(out[2], 2);

  // After Close the size, the position and the read count all report the error value. Later tests
  // use GetSize in this way to find out whether a loader closed its reader.
  EXPECT_EQ(reader.Close(), 0);
  EXPECT_EQ(reader.GetSize(), ~uint64_t{0});
  reader.Tell(&position);
  EXPECT_EQ(position, ~uint64_t{0});
  EXPECT_EQ(reader.Read(out, 1, 1), ~uint64_t{0});
}

// ---- Loading a well-formed file ------------------------------------------------

// Compares the model's first t.layers.size() layers (all of them when
// exact_count) with the test model.
void ExpectLayersMatch(const DnnAcousticModel& m, const DnnTestModel& t, bool corrections_of_layer0,
                       bool exact_count = true) {
  // An ASSERT in this helper leaves only the helper, not the calling test. It still keeps the loop
  // below from indexing layers that the model lacks. The looser comparison serves the trim test,
  // which compares the front layers of a longer model.
  if (exact_count) {
    ASSERT_EQ(m.layer_count, static_cast<int16_t>(t.layers.size()));
  } else {
    ASSERT_GE(m.layer_count, static_cast<int16_t>(t.layers.size()));
  }
  for (size_t i = 0; i < t.layers.size(); ++i) {
    const DnnLayer& layer = m.layers[i];
    const test_support::DnnTestLayer& expected = t.layers[i];
    SCOPED_TRACE("layer " + std::to_string(i));
    EXPECT_EQ(layer.rows, expected.rows);
    EXPECT_EQ(layer.cols, expected.cols);
    // Layer 0 holds int16 weights and the later layers int8 ones. The byte count and the choice
    // between weights16 and weights8 below follow the same split.
    EXPECT_EQ(layer.weight_bits, i == 0 ? 16u : 8u);
    EXPECT_EQ(layer.weight_fraction_bits, expected.weight_fraction_bits);
    EXPECT_EQ(layer.bias_fraction_bits, expected.bias_fraction_bits);
    const size_t weight_bytes = size_t{expected.rows} * expected.cols * (i == 0 ? 2 : 1);
    const void* weights = i == 0 ? static_cast<const void*>(expected.weights16.data())
                                 : static_cast<const void*>(expected.weights8.data());
    // Bytes are compared instead of values because a blob may start at an odd address, where the
    // weights and biases are not aligned for their types.
    EXPECT_EQ(std::memcmp(layer.weights, weights, weight_bytes), 0);
    EXPECT_EQ(std::memcmp(layer.biases, expected.biases.data(), expected.rows * 4u), 0);
    // Layer 0's corrections do not reach the file, so with the flag false none are expected for it
    // even if the test model has some.
    const size_t corrections = i == 0 && !corrections_of_layer0 ? 0 : expected.corrections.size();
    // Has to stop the helper on a mismatch: the comparison below reads as many 8-byte records from
    // the layer as the test model holds.
    ASSERT_EQ(layer.correction_count, corrections);
    if (corrections > 0) {
      EXPECT_EQ(std::memcmp(layer.corrections, expected.corrections.data(), corrections * 8), 0);
    } else {
      EXPECT_EQ(layer.corrections, nullptr);
    }
    // The helper therefore suits only files whose extra chunk is absent or not kept. For the
    // writer's output it also shows that the extra data of the loaded model was not written.
    EXPECT_EQ(layer.extra, nullptr);
  }
}

TEST_F(DnnModelTest, WrittenModelLoadsInPlaceAndThroughTheReader) {
  DnnTestModel t = SmallModel();
  // Two marked header bytes that carry no meaning for the loaders but must come through both of
  // them unchanged.
  t.reserved[0] = 0x11;
  t.reserved[91] = 0x99;
  const std::vector<uint8_t> file = WriteDnnModelFile(t);

  // Offsets 1 and 2 put the file at addresses that are not aligned for 32-bit data, which the
  // loader has to accept because it does not copy the payloads.
  for (size_t misalign : {0u, 1u, 2u}) {
    InPlaceDnnModel in_place(file, misalign);
    ASSERT_EQ(in_place.status(), kEngineSuccess);
    const DnnAcousticModel& m = *in_place.model();
    ExpectLayersMatch(m, t, false);
    EXPECT_EQ(m.input_frames, 1);
    EXPECT_EQ(m.output_count, 12);
    EXPECT_EQ(m.trimmed, 0);
    // Before any trimming, output i is found in row i of the last layer, so the map is the
    // identity.
    for (int32_t i = 0; i < 12; ++i) EXPECT_EQ(m.output_index[i], i);
    EXPECT_EQ(m.scaling_source, kDnnScalingFromI16);
    EXPECT_EQ(std::memcmp(m.feature_scaling, t.scaling.data(), t.scaling.size() * 2), 0);
    EXPECT_EQ(m.header.reserved[0], 0x11);
    EXPECT_EQ(m.header.reserved[91], 0x99);
    // Null here and non-null for the stream-loaded model below: this pointer tells a model that
    // uses the caller's memory from one with memory of its own.
    EXPECT_EQ(m.pool_memory, nullptr);
    // Nothing but the layer table is copied: the layers point into the blob.
    EXPECT_GE(m.layers[1].weights, in_place.blob());
    // Together with the line above this places the weights within the file's bytes. The pool check
    // that follows confirms it from the other side, since the pool grew by three layer records and
    // nothing more.
    EXPECT_LT(m.layers[1].weights, in_place.blob() + file.size());
    EXPECT_EQ(in_place.pool()->cursor - in_place.pool()->base, 3 * sizeof(DnnLayer));
  }

  OwnedDnnModel owned = LoadDnnModel(file);
  ASSERT_NE(owned, nullptr);
  ExpectLayersMatch(*owned, t, false);
  EXPECT_EQ(owned->output_count, 12);
  EXPECT_EQ(owned->scaling_source, kDnnScalingFromI16);
  EXPECT_NE(owned->pool_memory, nullptr);
  EXPECT_EQ(owned->header.reserved[91], 0x99);
  // Successful loads through either path must not log anything at the captured level.
  EXPECT_TRUE(Lines().empty());
}

TEST_F(DnnModelTest, HeaderOnlyBlobLoadsWithoutLayers) {
  // A builder without chunks yields just the 116-byte header. Both loaders accept it and report
  // zero layers, unlike the InputsWithoutLayersOrScaling case, where the chunks are dropped but
  // the header still counts 13 inputs.
  const std::vector<uint8_t> file = DnnFileBuilder().Bytes();
  ASSERT_EQ(file.size(), 116u);
  InPlaceDnnModel in_place(file);
  EXPECT_EQ(in_place.status(), kEngineSuccess);
  EXPECT_EQ(in_place.model()->layer_count, 0);
  EXPECT_EQ(in_place.model()->output_count, 0);
  OwnedDnnModel owned = LoadDnnModel(file);
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(owned->layer_count, 0);
}

TEST_F(DnnModelTest, ScaleFieldIsCheckedInPlaceOnly) {
  const std::vector<uint8_t> file =
      DnnFileBuilder::FromModel(SmallModel()).SetScale(2 * kScale24).Bytes();
  // Twice 2^-24 is refused here, while the stream loader below takes the same bytes and builds the
  // three layers.
  EXPECT_EQ(InPlaceDnnModel(file).status(), kEngineDnnFormat);
  OwnedDnnModel owned = LoadDnnModel(file);
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(owned->layer_count, 3);
}

TEST_F(DnnModelTest, FirstScalingChunkDecidesAndF32PairsConvert) {
  const DnnTestModel t = SmallModel();
  // 13 f32 pairs; pair 0 is {-1.5/8192, 1.0}.
  std::vector<float> pairs;
  // Pair i starts at index 2 * i. Converted with a factor of 8192, its first value becomes i and
  // its second 0.5 x 8192 = 4096; the first eight floats are then replaced by rounding cases.
  for (int i = 0; i < 13; ++i) {
    pairs.push_back(static_cast<float>(i) / 8192.0f);
    pairs.push_back(0.5f);
  }
  pairs[0] = -1.5f / 8192.0f;
  pairs[1] = 1.0f;
  pairs[2] = 0.5f / 8192.0f;   // half away from zero: 1
  pairs[3] = 1.5f / 8192.0f;   // trunc(1.5 + 0.5): 2
  pairs[4] = -0.5f / 8192.0f;  // -1
  pairs[5] = -1.2f / 8192.0f;  // trunc(-1.2 + 0.5): 0
  pairs[6] = std::nanf("");    // undefined conversions give 0 bits
  pairs[7] = 1e30f;

  const std::vector<uint8_t> f32_file = DnnFileBuilder::FromModel(t).UseF32Scaling(pairs).Bytes();
  // Both models are built in each round, and the index only selects which of them the value checks
  // look at.
  for (int loader = 0; loader < 2; ++loader) {
    InPlaceDnnModel in_place(f32_file);
    OwnedDnnModel owned = LoadDnnModel(f32_file);
    const DnnAcousticModel* m = loader == 0 ? in_place.model() : owned.get();
    ASSERT_EQ(in_place.status(), kEngineSuccess);
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(m->scaling_source, kDnnScalingFromF32);
    EXPECT_EQ(m->feature_scaling_f32_count, 13u);
    // The floats stay reachable in their original form beside the converted values, so 1.0 is
    // expected here and 8192 in feature_scaling[1].
    EXPECT_EQ(m->feature_scaling_f32[1], 1.0f);
    // Exact halves move away from zero: -1.5 gives -2 and -0.5 gives -1. The value -1.2 instead
    // becomes trunc(-0.7) = 0. NaN and 1e30 x 8192 do not fit an int16 and give 0.
    const int16_t expected[8] = {-2, 8192, 1, 2, -1, 0, 0, 0};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(m->feature_scaling[k], expected[k]) << k;
    EXPECT_EQ(m->feature_scaling[9], 4096);  // 0.5
  }

  // An int16 chunk after the f32 one is skipped, and the other way round.
  const std::vector<uint8_t> f32_then_i16 =
      DnnFileBuilder::FromModel(t).UseF32Scaling(pairs)
          .AddChunk(kDnnChunkScalingI16, test_support::DnnScalingPayload(t.scaling)).Bytes();
  InPlaceDnnModel first_f32(f32_then_i16);
  ASSERT_EQ(first_f32.status(), kEngineSuccess);
  EXPECT_EQ(first_f32.model()->scaling_source, kDnnScalingFromF32);
  // -2 comes from the float pair -1.5 / 8192, so the int16 chunk that follows has not overwritten
  // the converted values.
  EXPECT_EQ(first_f32.model()->feature_scaling[0], -2);

  std::vector<uint8_t> i16_then_f32 =
      DnnFileBuilder::FromModel(t).AddChunk(kDnnChunkScalingF32,
                                             test_support::DnnF32ScalingPayload(pairs)).Bytes();
  InPlaceDnnModel first_i16(i16_then_f32);
  ASSERT_EQ(first_i16.status(), kEngineSuccess);
  EXPECT_EQ(first_i16.model()->scaling_source, kDnnScalingFromI16);
  EXPECT_EQ(first_i16.model()->feature_scaling[0], t.scaling[0]);
  OwnedDnnModel owned = LoadDnnModel(i16_then_f32);
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(owned->scaling_source, kDnnScalingFromI16);
  // The later float chunk leaves no trace in the model, not even a pointer to its payload.
  EXPECT_EQ(owned->feature_scaling_f32, nullptr);

  // Too few f32 pairs.
  pairs.resize(24);
  const std::vector<uint8_t> short_f32 = DnnFileBuilder::FromModel(t).UseF32Scaling(pairs).Bytes();
  EXPECT_EQ(InPlaceDnnModel(short_f32).status(), kEngineInvalidParameter);
  EXPECT_TRUE(HasLine(Lines(), "DnnAcousticModelProcessFileChunk",
                      "Feature Scaling factor (12) size is not expected (13)"));
}

TEST_F(DnnModelTest, SkipsUnknownAndEmptyChunksAndKeepsExtraWithLayer0) {
  const DnnTestModel t = SmallModel();
  const std::vector<uint8_t> extra = {1, 2, 3};
  DnnFileBuilder builder = DnnFileBuilder::FromModel(t);
  // The empty layer chunk is placed ahead of the weights, where a layer table with content would
  // be refused, so loading succeeds only if empty chunks are passed over. The empty extra chunk at
  // the end must not displace the three bytes kept from the one before it.
  builder.InsertChunk(0, 0x12345, {9, 9, 9, 9})
      .InsertChunk(1, kDnnChunkLayers, {})
      .AddChunk(kDnnChunkExtra, extra)
      .AddChunk(kDnnChunkExtra, {});
  const std::vector<uint8_t> file = builder.Bytes();
  InPlaceDnnModel in_place(file);
  ASSERT_EQ(in_place.status(), kEngineSuccess);
  ASSERT_NE(in_place.model()->layers[0].extra, nullptr);
  EXPECT_EQ(in_place.model()->layers[0].extra[2], 3);
  OwnedDnnModel owned = LoadDnnModel(file);
  ASSERT_NE(owned, nullptr);
  ASSERT_NE(owned->layers[0].extra, nullptr);
  EXPECT_EQ(owned->layers[0].extra[1], 2);

  // Before the layer table, nothing keeps it (and the reader's copy is freed).
  const std::vector<uint8_t> early =
      DnnFileBuilder::FromModel(t).InsertChunk(0, kDnnChunkExtra, extra).Bytes();
  OwnedDnnModel early_owned = LoadDnnModel(early);
  ASSERT_NE(early_owned, nullptr);
  // The extra bytes are attached to layer 0, which does not exist yet when the chunk is met, and
  // they are not picked up later. The file still loads.
  EXPECT_EQ(early_owned->layers[0].extra, nullptr);
}

TEST_F(DnnModelTest, DuplicateChunksLoadAndAreReleased) {
  const DnnTestModel t = SmallModel();
  // Later copies of the data chunks replace the model's pointers; the layers
  // keep pointing at the copies that were checked with the layer table.
  for (uint32_t type : {kDnnChunkWeights, kDnnChunkBiases, kDnnChunkCorrections, kDnnChunkLayers}) {
    // A repeated layer table makes the loader process the table twice, so this covers building the
    // layers again over an existing set as well as the replaced data pointers.
    const std::vector<uint8_t> file = DnnFileBuilder::FromModel(t).DuplicateChunk(type).Bytes();
    InPlaceDnnModel in_place(file);
    ASSERT_EQ(in_place.status(), kEngineSuccess) << type;
    ExpectLayersMatch(*in_place.model(), t, false);
    OwnedDnnModel owned = LoadDnnModel(file);
    ASSERT_NE(owned, nullptr) << type;
    ExpectLayersMatch(*owned, t, false);
  }
}

// ---- Stream loader messages ----------------------------------------------------

TEST_F(DnnModelTest, StreamLoaderRefusesBadHeadersAndClosesTheReader) {
  const std::vector<uint8_t> good = WriteDnnModelFile(SmallModel());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<std::string, std::string>> lines;
  };
  // Read bytes = 0 for 115 bytes fits a reader that counts whole elements: the header is one
  // element of 116. The size 0xFFFFFF90 plus 116 is 2^32 + 4 and would wrap to 4 in 32 bits. The
  // model type case yields two lines, one from the creation step and one from the loader that
  // called it.
  const Case cases[] = {
      {"short header", std::vector<uint8_t>(good.begin(), good.begin() + 115),
       {{"DnnAcousticModelLoad", "Reading AcousticModelFileHeader failed. Read bytes = 0"}}},
      {"magic", DnnFileBuilder::Parse(good).SetMagic(0x12345678).Bytes(),
       {{"DnnAcousticModelLoad", "AcousticModelFileHeader has unknown magic = 305419896"}}},
      {"morv type", DnnFileBuilder::Parse(good).SetModelType(kAcousticModelTypeMorv).Bytes(),
       {{"DnnAcousticModelCreateAcousticModel", "Unknown model type = 196608"},
        {"DnnAcousticModelLoad", "Acoustic model creation failed"}}},
      {"chunk bytes overflow", DnnFileBuilder::Parse(good).SetChunkBytes(0xFFFFFF90u).Bytes(),
       {{"DnnAcousticModelLoad", "AcousticModelFileHeader has invalid chunk bytes = 4294967184"}}},
  };
  for (const Case& c : cases) {
    MemoryReader reader(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(DnnAcousticModelLoad(&reader), nullptr) << c.name;
    // The loader has to close the reader on failure as well, whichever step failed; the caller
    // only destroys the object.
    EXPECT_EQ(reader.GetSize(), ~uint64_t{0}) << c.name << ": reader not closed";
    const std::vector<std::string> lines = Lines();
    // Comparing the counts catches extra lines, which the search for the expected ones would miss.
    EXPECT_EQ(lines.size(), c.lines.size()) << c.name << "\n" << Dump(lines);
    for (const auto& [function, message] : c.lines) {
      EXPECT_TRUE(HasLine(lines, function, message)) << c.name << "\n" << Dump(lines);
    }
  }
  EXPECT_EQ(DnnAcousticModelLoad(nullptr), nullptr);

  MemoryReader reader(good.data(), good.size());
  OwnedDnnModel model(DnnAcousticModelLoad(&reader));
  EXPECT_NE(model, nullptr);
  // Closed on success too, while the model is still in use, so the model does not depend on the
  // reader after loading.
  EXPECT_EQ(reader.GetSize(), ~uint64_t{0});
}

TEST_F(DnnModelTest, StreamEndingInsideTheChunksIsAFailure) {
  const DnnTestModel t = SmallModel();
  const std::vector<uint8_t> good = WriteDnnModelFile(t);
  DnnFileBuilder parsed = DnnFileBuilder::Parse(good);
  // Taken from the parsed file so that the expected message follows the model's shape; for
  // SmallModel it is 328.
  const uint32_t weights_size = static_cast<uint32_t>(parsed.Chunk(kDnnChunkWeights).payload.size());

  // The header's chunk bytes are right, but the stream ends early.
  {
    // 116 header bytes, 8 bytes of type and size, then 10 of the 328 weight bytes. The weights are
    // the first chunk in the file.
    std::vector<uint8_t> cut(good.begin(), good.begin() + 116 + 8 + 10);  // inside the weights
    EXPECT_EQ(LoadDnnModel(cut), nullptr);
    EXPECT_TRUE(HasLine(Lines(), "DnnAcousticModelLoad",
                        "Reading data chunk failed. Type = 131073 , size = " +
                            std::to_string(weights_size)));
  }
  {
    // Ends inside an unknown chunk that is skipped.
    std::vector<uint8_t> skipped =
        DnnFileBuilder::Parse(good).AddChunk(0x777, std::vector<uint8_t>(64)).Bytes();
    // One byte is missing from the 64 of the unknown chunk. Skipping must notice this by itself,
    // since no payload is read that could come up short.
    skipped.resize(skipped.size() - 1);
    EXPECT_EQ(LoadDnnModel(skipped), nullptr);
    EXPECT_TRUE(
        HasLine(Lines(), "DnnAcousticModelLoad", "Skipping data chunk failed. Type = 1911 , size = 64"));
  }
  {
    // Ends on a chunk boundary, before the chunks the header counts.
    std::vector<uint8_t> whole_chunks =
        DnnFileBuilder::Parse(good).SetChunkBytes(static_cast<uint32_t>(good.size() - 116 + 8)).Bytes();
    // The count promises 8 bytes more than there are, which is exactly the size of a chunk header.
    // The loader therefore tries to read one more header after the last chunk and finds the stream
    // at its end.
    EXPECT_EQ(LoadDnnModel(whole_chunks), nullptr);
    EXPECT_TRUE(HasLine(Lines(), "DnnAcousticModelLoad",
                        "Reading acoustic model chunk header failed. Read data(" +
                            std::to_string(good.size() - 116) + "), model size(" +
                            std::to_string(good.size() - 116 + 8) + ")"));
  }
  // A payload that would run past chunk bytes; the second size also wraps a
  // 32-bit sum with its offset back inside the chunks.
  for (uint32_t size : {0x10000000u, 0xFFFFFFF8u}) {
    // The first payload starts 8 bytes into the chunks. 8 + 0xFFFFFFF8 is 2^32, which is 0 in 32
    // bits, so a 32-bit comparison with the chunk bytes would let this size through.
    const std::vector<uint8_t> past =
        DnnFileBuilder::Parse(good).SetChunkSizeField(kDnnChunkWeights, size).Bytes();
    EXPECT_EQ(InPlaceDnnModel(past).status(), kEngineDnnFormat) << size;
    EXPECT_EQ(LoadDnnModel(past), nullptr) << size;
    EXPECT_TRUE(HasLine(Lines(), "DnnAcousticModelLoad",
                        "Reading acoustic model chunk failed: read data(8) + chunk size(" +
                            std::to_string(size) + ") > model size(" +
                            std::to_string(good.size() - 116) + ")"))
        << size;
  }
  {
    // Chunk bytes beyond the blob, and a trailing partial chunk header
    // inside chunk bytes (ignored by both loaders).
    std::vector<uint8_t> longer = DnnFileBuilder::Parse(good).SetChunkBytes(
        static_cast<uint32_t>(good.size() - 116 + 1)).Bytes();
    // The header counts one byte more than the blob has. Adding that byte below makes the count
    // right, and the single byte left over is too short for an 8-byte chunk header.
    EXPECT_EQ(InPlaceDnnModel(longer).status(), kEngineDnnFormat);
    longer.push_back(0);
    EXPECT_EQ(InPlaceDnnModel(longer).status(), kEngineSuccess);
    EXPECT_NE(LoadDnnModel(longer), nullptr);
  }
}

// ---- Refusals that keep the forward pass inside its data -----------------------

struct Refusal {
  const char* name;
  // Applied to the file of a fresh SmallModel, so a case starts from a loadable file and describes
  // only its own damage.
  std::function<void(DnnFileBuilder&)> edit;
  int32_t status;       // of the in-place loader (the stream loader returns null)
  const char* message;  // ERR line of DnnAcousticModelProcessFileChunk, or null
};

// Takes the log capture and its helpers from DnnModelTest and adds the case as the parameter.
class DnnRefusalTest : public DnnModelTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(DnnRefusalTest, BothLoadersRefuse) {
  const Refusal& c = GetParam();
  DnnFileBuilder builder = DnnFileBuilder::FromModel(SmallModel());
  c.edit(builder);
  const std::vector<uint8_t> file = builder.Bytes();

  InPlaceDnnModel in_place(file);
  EXPECT_EQ(in_place.status(), c.status);
  // Taken before the stream loader runs, so that the message has to appear once for each loader
  // and a line of the first cannot stand in for the second.
  std::vector<std::string> lines = Lines();
  if (c.message != nullptr) {
    // The message may come from the step that handles a chunk or from the check of the model as a
    // whole. The test accepts either, so moving a rule between the two does not break it.
    EXPECT_TRUE(HasLine(lines, "DnnAcousticModelProcessFileChunk", c.message) ||
                HasLine(lines, "DnnAcousticModelCheck", c.message))
        << Dump(lines);
  }

  EXPECT_EQ(LoadDnnModel(file), nullptr);
  lines = Lines();
  if (c.message != nullptr) {
    EXPECT_TRUE(HasLine(lines, "DnnAcousticModelProcessFileChunk", c.message) ||
                HasLine(lines, "DnnAcousticModelCheck", c.message))
        << Dump(lines);
  }
}

std::vector<uint8_t> Descriptors(size_t count) {
  // The descriptors are left at their defaults, because the count alone has to get the table
  // refused.
  return test_support::DnnLayerTablePayload(std::vector<DnnLayerDescriptor>(count));
}

// The entries change a size, an offset, a count or the order of chunks so that using the file
// would read outside its data or give an unusable model. Messages quote SmallModel's numbers: with
// offset 121, layer 0's weights end at 121 + 208 = 329, one past 328, and five corrections from
// offset 32 end at 72, past 64. A null message leaves only the refusal to be checked.
const Refusal kRefusals[] = {
    {"LayersBeforeWeights", [](DnnFileBuilder& b) { b.MoveChunkToFront(kDnnChunkLayers); },
     kEngineDnnFormat, nullptr},
    {"LayersBeforeBiases",
     [](DnnFileBuilder& b) { b.MoveChunkToBack(kDnnChunkBiases).MoveChunkToBack(kDnnChunkScalingI16); },
     kEngineDnnFormat, nullptr},
    {"TwentyOneLayers", [](DnnFileBuilder& b) { b.Chunk(kDnnChunkLayers).payload = Descriptors(21); },
     kEngineNoMemory, "Layers count(21) exceeds maximal value(20)"},
    {"NoWholeLayer", [](DnnFileBuilder& b) { b.Chunk(kDnnChunkLayers).payload.resize(8); },
     kEngineInvalidParameter, "DNN model context allocation failed with status = -4"},
    {"CountPastChunk", [](DnnFileBuilder& b) { b.Chunk(kDnnChunkLayers).payload.resize(110); },
     kEngineDnnFormat, "Layers count(3) does not fit the layers chunk size(110)"},
    {"NegativeCount", [](DnnFileBuilder& b) { b.Chunk(kDnnChunkLayers).payload.resize(40000); },
     kEngineDnnFormat, "Layers count(-638) does not fit the layers chunk size(40000)"},
    {"TooManyNodes",
     [](DnnFileBuilder& b) { b.SetLayerField(1, test_support::kDnnFieldRows, 7001); },
     kEngineNoMemory, "Nodes count (7001) for layer 1 exceeded max expected value (7000)"},
    {"TooManyInputs",
     [](DnnFileBuilder& b) { b.SetLayerField(0, test_support::kDnnFieldCols, 0x80000000u); },
     kEngineNoMemory, "Nodes count (-2147483648) for layer 0 exceeded max expected value (7000)"},
    // A layer without rows or columns could not be written and loaded again.
    {"LastLayerWithoutRows",
     [](DnnFileBuilder& b) { b.SetLayerField(2, test_support::kDnnFieldRows, 0); },
     kEngineDnnFormat, "Layer 2 rows(0) and columns(6) must both be non-zero"},
    {"HiddenLayerWithoutRows",
     [](DnnFileBuilder& b) {
       // Layer 2's columns are set to 0 along with layer 1's rows, so the two still chain and the
       // refusal has to come from the zero itself.
       b.SetLayerField(1, test_support::kDnnFieldRows, 0).SetLayerField(2, test_support::kDnnFieldCols, 0);
     },
     kEngineDnnFormat, "Layer 1 rows(0) and columns(8) must both be non-zero"},
    {"Layer0WithoutColumns",
     [](DnnFileBuilder& b) { b.SetLayerField(0, test_support::kDnnFieldCols, 0); },
     kEngineDnnFormat, "Layer 0 rows(8) and columns(0) must both be non-zero"},
    {"Layer0WithoutColumnsOrInputs",
     [](DnnFileBuilder& b) {
       // Input size and layer 0's columns are both 0 and so agree, which means that comparing
       // widths finds nothing wrong; the expected message names the zero columns.
       b.UseF32Scaling({}).SetInputSize(0).SetLayerField(0, test_support::kDnnFieldCols, 0);
     },
     kEngineDnnFormat, "Layer 0 rows(8) and columns(0) must both be non-zero"},
    {"Layer0NarrowerThanInput", [](DnnFileBuilder& b) { b.SetLayerField(0, test_support::kDnnFieldCols, 12); },
     kEngineDnnFormat, "Layer 0 columns(12) are fewer than the input size(13)"},
    {"LayersDoNotChain", [](DnnFileBuilder& b) { b.SetLayerField(2, test_support::kDnnFieldCols, 5); },
     kEngineDnnFormat, "Layer 2 columns(5) differ from layer 1 rows(6)"},
    {"Layer0FractionBits",
     [](DnnFileBuilder& b) { b.SetLayerField(0, test_support::kDnnFieldWeightFractionBits, 19); },
     kEngineDnnFormat, "Layer 0 weight fraction bits(19) exceed maximal value(18)"},
    {"WeightsPastChunk",
     [](DnnFileBuilder& b) { b.SetLayerField(2, test_support::kDnnFieldWeightsOffset, 0xFFFFFFF0u); },
     kEngineDnnFormat,
     "Layer 2 weights (offset 4294967280, 72 bytes) exceed the weights chunk size(328)"},
    {"Layer0WeightsPastChunk",
     [](DnnFileBuilder& b) { b.SetLayerField(0, test_support::kDnnFieldWeightsOffset, 121); },
     kEngineDnnFormat, "Layer 0 weights (offset 121, 208 bytes) exceed the weights chunk size(328)"},
    {"BiasesPastChunk",
     [](DnnFileBuilder& b) { b.SetLayerField(1, test_support::kDnnFieldBiasesOffset, 84); },
     kEngineDnnFormat, "Layer 1 biases (offset 84, 24 bytes) exceed the biases chunk size(104)"},
    {"CorrectionsPastChunk",
     [](DnnFileBuilder& b) { b.SetLayerField(2, test_support::kDnnFieldCorrectionCount, 5); },
     kEngineDnnFormat, "Layer 2 corrections (offset 32, count 5) exceed the corrections chunk size(64)"},
    // Offsets and counts whose 32-bit sum with the run's bytes would wrap
    // back inside the chunk.
    {"BiasesOffsetWraps",
     [](DnnFileBuilder& b) { b.SetLayerField(1, test_support::kDnnFieldBiasesOffset, 0xFFFFFFF0u); },
     kEngineDnnFormat,
     "Layer 1 biases (offset 4294967280, 24 bytes) exceed the biases chunk size(104)"},
    {"CorrectionsOffsetWraps",
     [](DnnFileBuilder& b) {
       // Four corrections take 32 bytes, and 0xFFFFFFE0 + 32 is 2^32, or 0 in 32 bits.
       b.SetLayerField(2, test_support::kDnnFieldCorrectionsOffset, 0xFFFFFFE0u);
     },
     kEngineDnnFormat,
     "Layer 2 corrections (offset 4294967264, count 4) exceed the corrections chunk size(64)"},
    {"CorrectionCountWraps",
     [](DnnFileBuilder& b) {
       // 0x20000000 records of 8 bytes are 2^32 bytes, which is 0 in 32 bits, so a wrapped end
       // would be offset 32 and lie inside the 64-byte chunk.
       b.SetLayerField(2, test_support::kDnnFieldCorrectionCount, 0x20000000u);
     },
     kEngineDnnFormat,
     "Layer 2 corrections (offset 32, count 536870912) exceed the corrections chunk size(64)"},
    {"CorrectionsWithoutChunk", [](DnnFileBuilder& b) { b.RemoveChunks(kDnnChunkCorrections); },
     kEngineDnnFormat, nullptr},
    {"CorrectionRowOutside",
     [](DnnFileBuilder& b) {
       // The chunk starts with layer 1's first record, and a record starts with its row. Rows 0 to
       // 5 exist, so 6 is the first value outside.
       std::vector<uint8_t>& p = b.Chunk(kDnnChunkCorrections).payload;
       const int16_t row = 6;  // layer 1 has 6 rows
       std::memcpy(p.data(), &row, 2);
     },
     kEngineDnnFormat, nullptr},
    {"CorrectionColNegative",
     [](DnnFileBuilder& b) {
       std::vector<uint8_t>& p = b.Chunk(kDnnChunkCorrections).payload;
       const int16_t col = -1;
       // Layer 1's four records fill the first 32 bytes, so this is layer 2's first record, with
       // the column 2 bytes in. A signed test against the upper limit alone would accept -1.
       std::memcpy(p.data() + 32 + 2, &col, 2);
     },
     kEngineDnnFormat, nullptr},
    {"ScalingI16TooShort",
     [](DnnFileBuilder& b) { b.Chunk(kDnnChunkScalingI16).payload.resize(48); },
     kEngineInvalidParameter, "Feature Scaling factor (12) size is not expected (13)"},
    // Four pairs for an input size whose byte count (x 4) wraps to 16.
    {"ScalingI16InputSizeWraps",
     [](DnnFileBuilder& b) {
       // With the other chunks gone, the scaling chunk is what remains to be checked. 0x40000004 x
       // 4 is 2^32 + 16, so a 32-bit byte count would match its 16 bytes.
       b.chunks().clear();
       b.AddChunk(kDnnChunkScalingI16, std::vector<uint8_t>(16)).SetInputSize(0x40000004u);
     },
     kEngineInvalidParameter, "Feature Scaling factor (4) size is not expected (1073741828)"},
    {"ScalingI16TooLong",
     [](DnnFileBuilder& b) { b.Chunk(kDnnChunkScalingI16).payload.resize(56); },
     kEngineInvalidParameter, "Feature Scaling factor (14) size is not expected (13)"},
    {"NoScaling", [](DnnFileBuilder& b) { b.RemoveChunks(kDnnChunkScalingI16); }, kEngineDnnFormat,
     "Feature Scaling factor is missing"},
    // Without layers too: the writer needs the pairs of every input.
    {"InputsWithoutLayersOrScaling", [](DnnFileBuilder& b) { b.chunks().clear(); },
     kEngineDnnFormat, "Feature Scaling factor is missing"},
    {"NoInputs",
     [](DnnFileBuilder& b) { b.UseF32Scaling(std::vector<float>(26, 0.5f)).SetInputSize(0); },
     kEngineDnnFormat, "Input size is 0 in a model with 3 layers"},
    {"ChunkBytesOverflow", [](DnnFileBuilder& b) { b.SetChunkBytes(0xFFFFFFF0u); }, kEngineDnnFormat,
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(Malformed, DnnRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           // GoogleTest builds the test name from this string, so names in the
                           // table must be unique and consist of letters, digits and underscores.
                           return std::string(info.param.name);
                         });

TEST_F(DnnModelTest, RefusalMessagesForCorrectionsName) {
  DnnFileBuilder builder = DnnFileBuilder::FromModel(SmallModel());
  std::vector<uint8_t>& p = builder.Chunk(kDnnChunkCorrections).payload;
  // The whole record is overwritten, not just the row, so that the column in the message is known.
  // The table's case changes only the row and leaves its message open.
  const DnnCorrection first = {6, 1, 2};
  std::memcpy(p.data(), &first, sizeof first);
  EXPECT_EQ(InPlaceDnnModel(builder.Bytes()).status(), kEngineDnnFormat);
  EXPECT_TRUE(HasLine(Lines(), "DnnAcousticModelProcessFileChunk",
                      "Layer 1 correction 0 at row 6, col 1 lies outside the layer (6 x 8)"));
}

TEST_F(DnnModelTest, Layer0FractionBitsUpTo18Load) {
  DnnTestModel t = SmallModel();
  // 18 is the highest accepted value; the Layer0FractionBits case shows that 19 is refused.
  t.layers[0].weight_fraction_bits = 18;
  EXPECT_EQ(InPlaceDnnModel(WriteDnnModelFile(t)).status(), kEngineSuccess);
}

// ---- Buffers ---------------------------------------------------------------------

TEST_F(DnnModelTest, AllocBuffersSizesRowsFromTheWidestLayer) {
  // The widths are chosen so that rounding shows: 13 columns become 16, and the widest layer
  // output, 9, becomes 12. Neither is a multiple of 4 already.
  InPlaceDnnModel in_place(WriteDnnModelFile(MakeRandomDnnModel({13, 9, 6, 5})));
  ASSERT_EQ(in_place.status(), kEngineSuccess);
  DnnAcousticModel* m = in_place.model();
  MemoryPool* pool = in_place.pool();
  const uint64_t before = pool->cursor;
  DnnInputBuffer buffer{};
  ASSERT_EQ(DnnAcousticModelAllocBuffers(m, pool, &buffer), kEngineSuccess);
  EXPECT_EQ(m->widest_output, 12u);  // 9 rounded up to 4
  // The block begins with a row pointer, so it needs 8-byte alignment.
  EXPECT_EQ(reinterpret_cast<uint64_t>(buffer.block) % 8, 0u);
  EXPECT_EQ(static_cast<void*>(buffer.rows), buffer.block);
  // The samples follow directly after the single row pointer, which takes 8 bytes, or four int16
  // values.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(buffer.rows[0]), static_cast<uint8_t*>(buffer.block) + 8);
  // (16 columns + 4) int16: one row pointer and one row of 16 values.
  EXPECT_EQ(pool->cursor - reinterpret_cast<uint64_t>(buffer.block), 40u);
  // The block may start after the old cursor, since aligning it can cost padding. That is why the
  // size above is measured from the block and not from the cursor.
  EXPECT_GE(reinterpret_cast<uint64_t>(buffer.block), before);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(buffer.rows[0][i], 0);

  EXPECT_EQ(DnnAcousticModelAllocBuffers(m, nullptr, &buffer), kEngineInvalidParameter);
  MemoryPool not_set_up{};
  EXPECT_EQ(DnnAcousticModelAllocBuffers(m, &not_set_up, &buffer), kEngineNotInitialized);
  uint8_t tiny_memory[16];
  MemoryPool tiny{};
  MemoryPoolSetUp(&tiny, tiny_memory, sizeof tiny_memory);
  // The pool is set up properly here but has 16 bytes where 40 are needed.
  EXPECT_EQ(DnnAcousticModelAllocBuffers(m, &tiny, &buffer), kEngineNoMemory);
}

// ---- Trimming ------------------------------------------------------------------

struct ModelSnapshot {
  // Copies of the last layer's bytes, the output map and the header count, which are the parts a
  // successful trim changes. Being copies, they also reveal changes made in place behind unchanged
  // pointers.
  std::vector<uint8_t> weights, biases, corrections;
  std::vector<int32_t> output_index;
  uint32_t rows, correction_count, header_outputs;

  explicit ModelSnapshot(const DnnAcousticModel& m) {
    // The model must have at least one layer, otherwise the index is -1.
    const DnnLayer& last = m.layers[m.layer_count - 1];
    // In a model of one layer the last layer is also layer 0, whose weights are two bytes wide.
    const size_t row_bytes = last.cols * (m.layer_count == 1 ? 2u : 1u);
    weights.assign(last.weights, last.weights + last.rows * row_bytes);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(last.biases);
    biases.assign(b, b + last.rows * 4);
    const uint8_t* c = reinterpret_cast<const uint8_t*>(last.corrections);
    // A layer without corrections has a null pointer here and leaves the vector empty.
    if (c != nullptr) corrections.assign(c, c + last.correction_count * 8);
    output_index.assign(m.output_index, m.output_index + m.output_count);
    rows = last.rows;
    correction_count = last.correction_count;
    header_outputs = m.header.output_count;
  }
  bool operator==(const ModelSnapshot& o) const {
    return weights == o.weights && biases == o.biases && corrections == o.corrections &&
           output_index == o.output_index && rows == o.rows &&
           correction_count == o.correction_count && header_outputs == o.header_outputs;
  }
};

TEST_F(DnnModelTest, TrimKeepsChosenOutputsAndRenumbersCorrections) {
  DnnTestModel t = SmallModel(12);
  // Corrections on kept rows 5 and 9, on a dropped row, and a second one on row 9.
  t.layers[2].corrections = {{9, 1, 3}, {4, 0, -2}, {5, 5, 1}, {9, 2, -1}};
  OwnedDnnModel m = LoadDnnModel(WriteDnnModelFile(t));
  ASSERT_NE(m, nullptr);
  // Strictly ascending output numbers below 12. The position in this list becomes the new row:
  // output 5 moves to row 1 and output 9 to row 2.
  const uint16_t kept[] = {0, 5, 9};
  ASSERT_EQ(DnnAcousticModelTrimOutputs(m.get(), kept, 3), kEngineSuccess);

  const DnnLayer& last = m->layers[2];
  EXPECT_EQ(last.rows, 3u);
  EXPECT_EQ(m->header.output_count, 3u);
  // The model's own count stays at 12, because callers go on using the old output numbers, and
  // output_index translates them into the three remaining rows or -1. Only the header and the last
  // layer shrink.
  EXPECT_EQ(m->output_count, 12);
  EXPECT_EQ(m->trimmed, 1);
  for (int32_t i = 0; i < 12; ++i) {
    EXPECT_EQ(m->output_index[i], i == 0 ? 0 : i == 5 ? 1 : i == 9 ? 2 : -1) << i;
  }
  for (size_t j = 0; j < 3; ++j) {
    // Rows of layer 2 are 6 bytes long, so for j = 2 the bytes at offset 12 must equal the
    // original ones at 9 x 6 = 54.
    EXPECT_EQ(std::memcmp(last.weights + j * 6, t.layers[2].weights8.data() + kept[j] * 6, 6), 0);
    int32_t bias = 0;
    // Copied out byte by byte, so the check does not rely on the biases being aligned for 32-bit
    // reads.
    std::memcpy(&bias, reinterpret_cast<const uint8_t*>(last.biases) + j * 4, 4);
    EXPECT_EQ(bias, t.layers[2].biases[kept[j]]);
  }
  ASSERT_EQ(last.correction_count, 3u);
  // Rows 9, 5 and 9 become 2, 1 and 2, and the record on dropped row 4 is gone. The order of the
  // others is kept, as are their columns and weights.
  const DnnCorrection expected[] = {{2, 1, 3}, {1, 5, 1}, {2, 2, -1}};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(last.corrections[k].row, expected[k].row);
    EXPECT_EQ(last.corrections[k].col, expected[k].col);
    EXPECT_EQ(last.corrections[k].weight, expected[k].weight);
  }
  // The layers before are untouched.
  ExpectLayersMatch(*m, [&] {
    DnnTestModel front = t;
    // The trimmed layer is taken out of the expected model. The real one still has three layers,
    // hence the comparison without an exact count.
    front.layers.pop_back();
    return front;
  }(), false, false);

  // A second trim is refused even with the same list, as the numbers in it refer to the untrimmed
  // rows.
  EXPECT_EQ(DnnAcousticModelTrimOutputs(m.get(), kept, 3), kEngineFailure);
}

TEST_F(DnnModelTest, FailedTrimLeavesTheModelAsItWas) {
  OwnedDnnModel m = LoadDnnModel(WriteDnnModelFile(SmallModel(12)));
  ASSERT_NE(m, nullptr);
  const ModelSnapshot before(*m);
  // Outputs run from 0 to 11, so 12 is the first one outside. It gives a different status from a
  // list that is out of order or holds a duplicate.
  const uint16_t beyond[] = {0, 5, 12};
  const uint16_t unsorted[] = {5, 0, 9};
  const uint16_t duplicate[] = {0, 5, 5};
  EXPECT_EQ(DnnAcousticModelTrimOutputs(m.get(), beyond, 3), kEngineNoMemory);
  EXPECT_EQ(DnnAcousticModelTrimOutputs(m.get(), unsorted, 3), kEngineInvalidParameter);
  EXPECT_EQ(DnnAcousticModelTrimOutputs(m.get(), duplicate, 3), kEngineInvalidParameter);
  EXPECT_EQ(DnnAcousticModelTrimOutputs(m.get(), beyond, 0), kEngineInvalidParameter);
  EXPECT_EQ(DnnAcousticModelTrimOutputs(m.get(), nullptr, 1), kEngineInvalidParameter);
  EXPECT_EQ(DnnAcousticModelTrimOutputs(nullptr, beyond, 1), kEngineInvalidParameter);
  // Compared once after the six refused calls, so a change made by any of them on this model would
  // show.
  EXPECT_TRUE(ModelSnapshot(*m) == before);
  EXPECT_EQ(m->trimmed, 0);

  OwnedDnnModel empty = LoadDnnModel(DnnFileBuilder().Bytes());
  ASSERT_NE(empty, nullptr);
  // Without layers there are no outputs to keep, and the status is that of a number out of range.
  EXPECT_EQ(DnnAcousticModelTrimOutputs(empty.get(), beyond, 1), kEngineNoMemory);
}

TEST_F(DnnModelTest, AModelLoadedInPlaceIsNotTrimmed) {
  const std::vector<uint8_t> file = WriteDnnModelFile(SmallModel(12));
  InPlaceDnnModel in_place(file);
  ASSERT_EQ(in_place.status(), kEngineSuccess);
  // The layers point into this memory, so trimming would rewrite the file itself. The copy taken
  // beforehand proves that the refusal comes before anything is moved.
  const std::vector<uint8_t> blob(in_place.blob(), in_place.blob() + file.size());
  const uint16_t kept[] = {0, 5, 9};
  EXPECT_EQ(DnnAcousticModelTrimOutputs(in_place.model(), kept, 3), kEngineInvalidParameter);
  EXPECT_TRUE(HasLine(Lines(), "DnnAcousticModelTrimOutputs",
                      "Only a model loaded from a stream can be trimmed"));
  EXPECT_EQ(std::memcmp(in_place.blob(), blob.data(), blob.size()), 0);  // the caller's bytes
  EXPECT_EQ(in_place.model()->trimmed, 0);
}

TEST_F(DnnModelTest, TrimOfASingleLayerModelMovesInt16Rows) {
  const DnnTestModel t = MakeRandomDnnModel({13, 7});
  OwnedDnnModel m = LoadDnnModel(WriteDnnModelFile(t));
  ASSERT_NE(m, nullptr);
  const uint16_t kept[] = {2, 6};
  ASSERT_EQ(DnnAcousticModelTrimOutputs(m.get(), kept, 2), kEngineSuccess);
  // A row is 13 int16 values, or 26 bytes. Rows 2 and 6 must now lie at bytes 0 and 26; moving one
  // byte per weight, as for later layers, would give wrong data.
  EXPECT_EQ(std::memcmp(m->layers[0].weights, t.layers[0].weights16.data() + 2 * 13, 26), 0);
  EXPECT_EQ(std::memcmp(m->layers[0].weights + 26, t.layers[0].weights16.data() + 6 * 13, 26), 0);
}

// ---- Writer ---------------------------------------------------------------------

TEST_F(DnnModelTest, WriterRoundTripsThroughBothLoaders) {
  DnnTestModel t = SmallModel();
  t.layers[0].corrections = {{1, 1, 1}};  // layer 0's corrections are not written
  const std::vector<uint8_t> file = DnnFileBuilder::FromModel(t)
                                        .AddChunk(kDnnChunkExtra, {7, 7})
                                        .Bytes();
  OwnedDnnModel loaded = LoadDnnModel(file);
  ASSERT_NE(loaded, nullptr);

  std::ostringstream stream(std::ios::binary);
  // Text already in the stream shows that the writer appends at the current position and that the
  // size it returns covers only its own bytes.
  stream << "prefix";
  uint32_t size = 0;
  ASSERT_EQ(DnnAcousticModelWrite(loaded.get(), stream, &size), kEngineSuccess);
  const std::string all = stream.str();
  ASSERT_EQ(all.substr(0, 6), "prefix");
  const std::vector<uint8_t> written(all.begin() + 6, all.end());
  ASSERT_EQ(written.size(), size);

  DnnFileBuilder parsed = DnnFileBuilder::Parse(written);
  // The header's chunk byte count leaves out the 116 bytes of the header itself.
  EXPECT_EQ(parsed.header().chunk_bytes, size - 116);
  std::vector<uint32_t> types;
  for (const auto& chunk : parsed.chunks()) types.push_back(chunk.type);
  // Weights and biases have to come before the layer table, because the loaders refuse a table
  // whose data has not been seen. The extra chunk added above is absent from the output.
  EXPECT_EQ(types, (std::vector<uint32_t>{kDnnChunkWeights, kDnnChunkBiases, kDnnChunkCorrections,
                                          kDnnChunkLayers, kDnnChunkScalingI16}));
  // Layer 0 padded to 8 bytes (8 x 13 x 2 = 208), layer 1 (48) and layer 2 (72).
  EXPECT_EQ(parsed.Chunk(kDnnChunkWeights).payload.size(), 208u + 48u + 72u);
  const auto table = test_support::DnnParseLayerTable(parsed.Chunk(kDnnChunkLayers).payload);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].weight_bits, 16u);
  EXPECT_EQ(table[0].correction_count, 0u);
  // Offsets count from the start of the matching payload and add up the layers before: 208, then
  // 208 + 48 = 256 for the weights. Layer 2's corrections start at 32, after layer 1's four
  // records, as layer 0 contributes none.
  EXPECT_EQ(table[1].weights_offset, 208u);
  EXPECT_EQ(table[2].weights_offset, 256u);
  EXPECT_EQ(table[2].biases_offset, (8u + 6u) * 4u);
  EXPECT_EQ(table[2].corrections_offset, 32u);

  InPlaceDnnModel again(written);
  ASSERT_EQ(again.status(), kEngineSuccess);
  ExpectLayersMatch(*again.model(), t, false);
  // 13 pairs of two int16 values make 52 bytes.
  EXPECT_EQ(std::memcmp(again.model()->feature_scaling, t.scaling.data(), 13 * 4), 0);
  OwnedDnnModel reloaded = LoadDnnModel(written);
  ASSERT_NE(reloaded, nullptr);
  ExpectLayersMatch(*reloaded, t, false);

  // Writing what came from the writer gives the same bytes again.
  std::ostringstream second(std::ios::binary);
  ASSERT_EQ(DnnAcousticModelWrite(reloaded.get(), second, &size), kEngineSuccess);
  // Holds only if the output depends on nothing but the model's content, such as uninitialised
  // padding or leftovers of the first load.
  EXPECT_EQ(second.str(), std::string(written.begin(), written.end()));
}

TEST_F(DnnModelTest, WriterStoresConvertedF32ScalingAsInt16) {
  const DnnTestModel t = SmallModel();
  std::vector<float> pairs;
  for (int i = 0; i < 13; ++i) {
    // Converts to -i exactly, as 8192 is a power of two, while 0.25 becomes 2048.
    pairs.push_back(static_cast<float>(-i) / 8192.0f);
    pairs.push_back(0.25f);
  }
  OwnedDnnModel loaded = LoadDnnModel(DnnFileBuilder::FromModel(t).UseF32Scaling(pairs).Bytes());
  ASSERT_NE(loaded, nullptr);
  std::ostringstream stream(std::ios::binary);
  uint32_t size = 0;
  ASSERT_EQ(DnnAcousticModelWrite(loaded.get(), stream, &size), kEngineSuccess);
  const std::string bytes = stream.str();
  InPlaceDnnModel again(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  ASSERT_EQ(again.status(), kEngineSuccess);
  // The written file carries the converted pairs, so loading it again reports int16 as the source
  // although the first file held floats.
  EXPECT_EQ(again.model()->scaling_source, kDnnScalingFromI16);
  EXPECT_EQ(again.model()->feature_scaling[2 * 5], -5);
  EXPECT_EQ(again.model()->feature_scaling[2 * 5 + 1], 2048);
}

TEST_F(DnnModelTest, WriterRefusesALayerWithoutRowsOrColumns) {
  struct Case {
    size_t layer;
    uint32_t rows;
    uint32_t cols;
  };
  // SmallModel: 13 inputs, layers of 8, 6 and 12 rows.
  for (const Case& c : {Case{0, 0, 13}, Case{0, 8, 0}, Case{1, 0, 8}, Case{2, 12, 0}}) {
    SCOPED_TRACE("layer " + std::to_string(c.layer));
    DnnTestModel t = SmallModel();
    // The view presents the test model as a model without going through a file, which is needed
    // because both loaders refuse such layers.
    test_support::DnnModelView view(t);
    view.get()->layers[c.layer].rows = c.rows;
    view.get()->layers[c.layer].cols = c.cols;
    std::ostringstream stream(std::ios::binary);
    // An arbitrary non-zero value, so that a refused write which still stored a size, even 0,
    // would be noticed.
    uint32_t size = 7;
    EXPECT_EQ(DnnAcousticModelWrite(view.get(), stream, &size), kEngineInvalidParameter);
    // The layers must be checked before the first byte goes out: a zero in layer 2 leaves the
    // stream as empty as one in layer 0.
    EXPECT_TRUE(stream.str().empty());
    EXPECT_EQ(size, 7u);
    const std::string message = "Layer " + std::to_string(c.layer) + " rows(" +
                                std::to_string(c.rows) + ") and columns(" + std::to_string(c.cols) +
                                ") must both be non-zero";
    const std::vector<std::string> lines = Lines();
    EXPECT_TRUE(HasLine(lines, "DnnAcousticModelWrite", message)) << Dump(lines);
  }
}

TEST_F(DnnModelTest, WriterRefusesWhatItCannotWrite) {
  std::ostringstream stream;
  uint32_t size = 0;
  EXPECT_EQ(DnnAcousticModelWrite(nullptr, stream, &size), kEngineInvalidParameter);
  DnnTestModel t = SmallModel();
  test_support::DnnModelView view(t);
  EXPECT_EQ(DnnAcousticModelWrite(view.get(), stream, nullptr), kEngineInvalidParameter);
  // The writer needs the int16 pairs for the scaling chunk, and a file without them would be
  // refused on loading for a model that has inputs.
  view.get()->feature_scaling = nullptr;
  EXPECT_EQ(DnnAcousticModelWrite(view.get(), stream, &size), kEngineInvalidParameter);
  EXPECT_TRUE(stream.str().empty());
}

}  // namespace
