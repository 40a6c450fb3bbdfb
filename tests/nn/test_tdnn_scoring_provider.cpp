// The TDNN scoring provider: preparation against the front end's layout as
// one table of cases with their lines, and the callbacks' handle, frame
// index and failure paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/engine_status.h"
#include "nn/tdnn_scoring_provider.h"
#include "tests/support/affine_records.h"
#include "tests/support/morv_file_builder.h"
#include "tests/support/tlv_builder.h"
#include "tests/support/trace_capture.h"

namespace {

using test_support::HasLineEnding;
using test_support::LayerRecordList;
using test_support::MorvFileBuilder;
using test_support::TraceCapture;

constexpr const char* kPrepare = "[KpdTdnnScoringProvider::PrepareScoringDescriptor] ";

// One input value, `outputs` outputs each equal to it.
LayerRecordList CopyLayers(int32_t outputs) {
  LayerRecordList layers;
  // The weights form an `outputs` by 1 matrix of ones with zero biases. The layer keeps one input
  // whatever input size the file declares, so the length the provider reports comes from the
  // file's own parameters.
  layers.Add(test_support::MakeAffineI16Record(outputs, 1, std::vector<int16_t>(size_t(outputs), 1),
                                               std::vector<int32_t>(size_t(outputs), 0)));
  return layers;
}

// `scaling` is the factor stored in the input block, and `s` sets how many frames share one
// evaluation: with the default 3, frames 0, 1 and 2 give the same scores.
std::vector<uint8_t> File(uint32_t inputs, float scaling, uint32_t outputs = 1, int32_t s = 3) {
  MorvFileBuilder b(inputs, outputs);
  b.Parameters(0, -1, s);
  if (!std::isinf(scaling)) b.InputBlock(scaling);  // infinity: no input block
  return b.Network(CopyLayers(static_cast<int32_t>(outputs))).Bytes();
}

// Owns one provider and releases it on scope exit, so a test that returns early from an ASSERT
// still frees the cell and the handle.
struct Provider {
  KpdTdnnScoringProvider* p = KpdTdnnScoringProviderCreate();
  ~Provider() { TdnnScoringProvider::TdnnRelease(p); }
  bool Prepare(const std::vector<uint8_t>& file, uint32_t fs = 13, int32_t q = 8) {
    // The blob ends with this call, which is why initialisation is given the file bytes again.
    const ExactBlob blob(file, 1);
    return KpdTdnnScoringProvider::PrepareScoringDescriptor(
        p, blob.data(), static_cast<uint32_t>(blob.size()), fs, q);
  }
  void* cell() const { return p->scoring_provider.context; }
  // The callback context is a cell that holds the handle pointer, not the handle itself. The cell
  // is null until preparation succeeds, so this may be called only after that, and the handle
  // inside stays null until init fills it.
  MorvHandle* handle() const { return *static_cast<MorvHandle**>(cell()); }
  ScoringDataDescriptor descriptor() const { return p->record.descriptor; }
};

// `prepared` and `lines` are independent: a size mismatch can log and still prepare, so each row
// states both. `q` is the number of input fraction bits the front end expects.
struct PrepareCase {
  const char* name;
  std::vector<uint8_t> file;
  uint32_t fs;
  int32_t q;
  bool prepared;
  std::vector<std::string> lines;  // message texts, in order
};

// Two size checks show in the expected lines. The first compares the input size divided by 5,
// rounded down, with `fs`: 66 / 5 is 13 and passes, 39 / 5 is 7 and logs. The second wants a
// multiple of `fs` no larger than 11 times it: 39 passes, 66 is no multiple of 13, and 156 is one
// but exceeds 143. These lines alone don't refuse a file, whereas an `fs` of 0 does.
TEST(TdnnScoringProviderTest, PreparationChecksSizesScalingAndOutputs) {
  // A file without the block falls back to a scaling of 1/256, which gives no usable count of
  // fraction bits, so that case is refused like the malformed factors.
  const float kNoBlock = std::numeric_limits<float>::infinity();
  // The scaling has to be a power of two whose exponent equals `q`: 256 gives 8, 1 gives 0, and
  // 512 gives 9, which is reported as a mismatch. A factor with no such exponent yields -1 and
  // logs two lines, one for the failed lookup and one for comparing -1 with the expected count.
  // The output limit is inclusive, so 7000 passes and 7001 does not. A file the model can't read
  // stops at the first lookup with one line.
  const std::vector<PrepareCase> cases = {
      {"65_inputs_fs_13", File(65, 256.0f), 13, 8, true, {}},
      {"39_inputs_first_line_only",
       File(39, 256.0f),
       13,
       8,
       true,
       {"Input vector size is incorrect! NN Input size: 7 MFCC vector size provided by Algo "
        "Config: 13"}},
      {"143_inputs",
       File(143, 256.0f),
       13,
       8,
       true,
       {"Input vector size is incorrect! NN Input size: 28 MFCC vector size provided by Algo "
        "Config: 13"}},
      {"156_inputs_both_lines",
       File(156, 256.0f),
       13,
       8,
       true,
       {"Input vector size is incorrect! NN Input size: 31 MFCC vector size provided by Algo "
        "Config: 13",
        "Input vector size is incorrect! Value = 156 feature_vector_size = 13, Value expected to "
        "be <= 143 and divisible by 13"}},
      {"66_inputs_not_divisible",
       File(66, 256.0f),
       13,
       8,
       true,
       {"Input vector size is incorrect! Value = 66 feature_vector_size = 13, Value expected to "
        "be <= 143 and divisible by 13"}},
      {"fs_0",
       File(65, 256.0f),
       0,
       8,
       false,
       {"Input vector size is incorrect! NN Input size: 13 MFCC vector size provided by Algo "
        "Config: 0",
        "Input vector size is incorrect! Value = 65 feature_vector_size = 0, Value expected to be "
        "<= 0 and divisible by 0"}},
      {"scaling_256_q_8", File(65, 256.0f), 13, 8, true, {}},
      {"scaling_255_9",
       File(65, 255.9f),
       13,
       8,
       false,
       {"Getting input scaling factor failed, status = -1",
        "Input fraction bits count is incorrect, value = -1, expected = 8"}},
      {"scaling_1_q_0", File(65, 1.0f), 13, 0, true, {}},
      {"scaling_512_q_8",
       File(65, 512.0f),
       13,
       8,
       false,
       {"Input fraction bits count is incorrect, value = 9, expected = 8"}},
      {"default_scaling_1_256",
       File(65, kNoBlock),
       13,
       8,
       false,
       {"Getting input scaling factor failed, status = -1",
        "Input fraction bits count is incorrect, value = -1, expected = 8"}},
      {"scaling_nan",
       File(65, std::nanf("")),
       13,
       8,
       false,
       {"Getting input scaling factor failed, status = -1",
        "Input fraction bits count is incorrect, value = -1, expected = 8"}},
      {"scaling_beyond_int32",
       File(65, 4294967296.0f),
       13,
       8,
       false,
       {"Getting input scaling factor failed, status = -1",
        "Input fraction bits count is incorrect, value = -1, expected = 8"}},
      {"scaling_negative",
       File(65, -256.0f),
       13,
       8,
       false,
       {"Getting input scaling factor failed, status = -1",
        "Input fraction bits count is incorrect, value = -1, expected = 8"}},
      {"7000_outputs", File(65, 256.0f, 7000), 13, 8, true, {}},
      {"7001_outputs",
       File(65, 256.0f, 7001),
       13,
       8,
       false,
       {"Output vector size is over the limit, value = 7001, expected <= 7000 "}},
      {"no_network",
       MorvFileBuilder(65, 1).InputBlock(256.0f).Bytes(),
       13,
       8,
       false,
       {"Getting input vector size failed, status = -256"}},
      {"not_a_morv_file",
       std::vector<uint8_t>(200, 0),
       13,
       8,
       false,
       {"Getting input vector size failed, status = -256"}},
  };
  test_support::EnsureSdkTraceProviderRegistered();
  TraceCapture capture;
  for (const PrepareCase& c : cases) {
    SCOPED_TRACE(c.name);
    capture.TakeTexts();
    Provider provider;
    EXPECT_EQ(provider.Prepare(c.file, c.fs, c.q), c.prepared);
    const std::vector<std::string> lines = capture.TakeTexts();
    // This must stop the case on a mismatch, because the loop below indexes the expected lines by
    // the position of the captured ones.
    ASSERT_EQ(lines.size(), c.lines.size()) << (lines.empty() ? "" : lines.front());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(std::string("[ERR] [KPD ] ") + kPrepare + c.lines[i] + "\n"),
                std::string::npos)
          << lines[i];
    }
    // The widths, the score format and the record header are checked before the branch because
    // they hold after a refusal as well. Only the callbacks, the cell and the feature fraction
    // bits depend on success.
    const ScoringDataDescriptor d = provider.descriptor();
    EXPECT_EQ(d.feature_bit_width, 16);
    EXPECT_EQ(d.score_bit_width, 32);
    EXPECT_EQ(d.score_fraction_bits, 24);
    EXPECT_EQ(d.mode_flag, 1);
    const TlvHeader h = TlvLoadHeader(provider.p->descriptor_record());
    EXPECT_EQ(h.magic, kTlvMagic);
    EXPECT_EQ(h.type, kTlvTypeScoringDescriptor);
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.length, 16u);
    if (c.prepared) {
      ASSERT_NE(provider.cell(), nullptr);
      EXPECT_EQ(provider.handle(), nullptr);
      EXPECT_EQ(d.feature_fraction_bits, c.q);
      EXPECT_TRUE(provider.p->scoring_provider.init == TdnnScoringProvider::TdnnInit);
      EXPECT_TRUE(provider.p->scoring_provider.score == TdnnScoringProvider::TdnnScore);
      EXPECT_TRUE(provider.p->scoring_provider.reset == TdnnScoringProvider::TdnnResetCallback);
    } else {
      // A refused file leaves no cell behind, so the callbacks have no context to work on.
      EXPECT_EQ(provider.cell(), nullptr);
    }
  }
}

TEST(TdnnScoringProviderTest, TheDescriptorCarriesTheNetworkLayout) {
  Provider provider;
  ASSERT_TRUE(provider.Prepare(File(65, 256.0f, 5)));
  const ScoringDataDescriptor d = provider.descriptor();
  EXPECT_EQ(d.feature_vector_length, 65);
  EXPECT_EQ(d.output_vector_length, 5);
  EXPECT_EQ(d.feature_fraction_bits, 8);
  uint8_t tail[6];
  // The header gives the descriptor 16 bytes, and this copies bytes 10 to 15, which must stay
  // zero.
  std::memcpy(tail, reinterpret_cast<const uint8_t*>(&provider.p->record.descriptor) + 10, 6);
  for (uint8_t b : tail) EXPECT_EQ(b, 0);
  // Prepared again (as after a reconfiguration), the earlier cell and its
  // handle are released (the leak checker watches).
  const std::vector<uint8_t> file = File(65, 256.0f, 5);
  ASSERT_EQ(provider.p->scoring_provider.init(provider.cell(), file.data(),
                                              static_cast<uint32_t>(file.size()), &d),
            0);
  ASSERT_NE(provider.handle(), nullptr);
  // With 13 inputs the first size check sees 13 / 5 = 2 and logs, but the file still prepares. The
  // new cell starts with a null handle, so init has to be called again before scoring.
  ASSERT_TRUE(provider.Prepare(File(13, 256.0f, 2), 13, 8));
  EXPECT_EQ(provider.handle(), nullptr);
  EXPECT_EQ(provider.descriptor().output_vector_length, 2);
}

class TdnnCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::EnsureSdkTraceProviderRegistered();
    capture_.Enable(0, TraceCapture::kAllKeywords, 0);
    // One input, two outputs and three frames per evaluation. Preparing it with a feature size of
    // 1 logs a size line, since 1 / 5 is 0, so the capture is drained at the end of the set-up.
    file_ = File(1, 256.0f, 2, 3);
    ASSERT_TRUE(provider_.Prepare(file_, 1, 8));
    descriptor_ = provider_.descriptor();
    capture_.TakeTexts();
  }
  int Init() {
    return TdnnScoringProvider::TdnnInit(provider_.cell(), file_.data(),
                                         static_cast<uint32_t>(file_.size()), &descriptor_);
  }
  // Reading the capture empties it, so each check sees only the lines written since the one
  // before, and two checks can't share one line.
  bool LastLine(const std::string& message) {
    return HasLineEnding(capture_.TakeTexts(), "] " + message + "\n");
  }

  // Members are destroyed in reverse order, so the provider and any handle in it are released
  // while the file bytes still exist.
  std::vector<uint8_t> file_;
  Provider provider_;
  ScoringDataDescriptor descriptor_{};
  TraceCapture capture_;
};

TEST_F(TdnnCallbackTest, FrameIndexesRunFromZeroAfterEveryReset) {
  ASSERT_EQ(Init(), 0);
  MorvHandle* handle = provider_.handle();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->tag, kMorvHandleTag);
  EXPECT_EQ(handle->frame, 0);
  for (int round = 0; round < 3; ++round) {
    // In round 1, frame 4 feeds 104 but expects 103, the input of frame 3 where its group of three
    // began. Seven frames end partway through a group, so the next round also shows that a reset
    // starts a fresh group instead of finishing the old one.
    for (int16_t k = 0; k < 7; ++k) {
      const int16_t input = static_cast<int16_t>(100 * round + k);
      int32_t out[3] = {0, 0, 0x7777};
      ASSERT_EQ(TdnnScoringProvider::TdnnScore(provider_.cell(), &input, out), 0);
      EXPECT_EQ(handle->frame, k + 1);
      // S = 3: frame k reads the input of frame k - k % 3.
      const int32_t expected = 100 * round + (k - k % 3);
      EXPECT_EQ(out[0], expected);
      EXPECT_EQ(out[1], expected);
      EXPECT_EQ(out[2], 0x7777);  // exactly outputVectorSize scores
    }
    EXPECT_EQ(TdnnScoringProvider::TdnnResetCallback(provider_.cell()), 0);
    EXPECT_EQ(handle->frame, 0);
  }
  EXPECT_TRUE(capture_.TakeTexts().empty());
  // A second init releases the first handle (the leak checker watches).
  ASSERT_EQ(Init(), 0);
  // The local `handle` is stale after the second init, so the pointer is fetched from the cell
  // again.
  EXPECT_NE(provider_.handle(), nullptr);
}

// The callbacks return 1 on failure, and the line carries the inner status: -256 where there is no
// usable handle, -257 for a null buffer, 0 where the network took no frame. TdnnReset itself
// returns -1, and TdnnResetCallback turns that into 1 under the same line.
TEST_F(TdnnCallbackTest, FailuresGiveTheirLinesAndNonZeroResults) {
  const int16_t input = 1;
  int32_t out[2];
  // Before init: no handle.
  EXPECT_EQ(TdnnScoringProvider::TdnnScore(provider_.cell(), &input, out), 1);
  EXPECT_TRUE(LastLine("TdnnScoringProvider returned -256! TdnnScore failed!"));
  EXPECT_EQ(TdnnScoringProvider::TdnnScore(nullptr, &input, out), 1);
  EXPECT_TRUE(LastLine("TdnnScoringProvider returned -256! TdnnScore failed!"));
  EXPECT_EQ(TdnnScoringProvider::TdnnReset(provider_.cell()), -1);
  EXPECT_TRUE(LastLine("TdnnScoringProvider returned -256! TdnnReset failed!"));
  EXPECT_EQ(TdnnScoringProvider::TdnnResetCallback(nullptr), 1);
  EXPECT_TRUE(LastLine("TdnnScoringProvider returned -256! TdnnReset failed!"));

  ASSERT_EQ(Init(), 0);
  EXPECT_EQ(TdnnScoringProvider::TdnnScore(provider_.cell(), nullptr, out), 1);
  EXPECT_TRUE(LastLine("TdnnScoringProvider returned -257! TdnnScore failed!"));
  EXPECT_EQ(TdnnScoringProvider::TdnnScore(provider_.cell(), &input, nullptr), 1);
  EXPECT_TRUE(LastLine("TdnnScoringProvider returned -257! TdnnScore failed!"));
  // A frame index outside the network's window: nothing accepted.
  provider_.handle()->frame = 100;
  EXPECT_EQ(TdnnScoringProvider::TdnnScore(provider_.cell(), &input, out), 1);
  EXPECT_TRUE(LastLine("TdnnScoringProvider returned 0! TdnnScore failed!"));
  // A refused frame must not advance the index.
  EXPECT_EQ(provider_.handle()->frame, 100);

  // A network whose layout differs from the descriptor the decoder sized its
  // buffers from.
  ScoringDataDescriptor other = descriptor_;
  // The file has two outputs, so a descriptor claiming three would have the decoder and the
  // network disagree on the score buffer. Init refuses, and the handle from the earlier successful
  // init is gone afterwards.
  other.output_vector_length = 3;
  EXPECT_EQ(TdnnScoringProvider::TdnnInit(provider_.cell(), file_.data(),
                                          static_cast<uint32_t>(file_.size()), &other),
            1);
  EXPECT_TRUE(LastLine("TdnnScoringProvider returned -256! TdnnInit failed!"));
  EXPECT_EQ(provider_.handle(), nullptr);
  // Starting again from the good descriptor leaves the feature length as the only field that
  // differs.
  other = descriptor_;
  other.feature_vector_length = 65;
  EXPECT_EQ(TdnnScoringProvider::TdnnInit(provider_.cell(), file_.data(),
                                          static_cast<uint32_t>(file_.size()), &other),
            1);
  EXPECT_EQ(provider_.handle(), nullptr);
  // A payload the model refuses.
  EXPECT_EQ(TdnnScoringProvider::TdnnInit(provider_.cell(), file_.data(), 116, &descriptor_), 1);
  EXPECT_TRUE(LastLine("TdnnScoringProvider returned -256! TdnnReset failed!"));
  EXPECT_EQ(TdnnScoringProvider::TdnnInit(nullptr, file_.data(),
                                          static_cast<uint32_t>(file_.size()), &descriptor_),
            1);
}

TEST(TdnnScoringProviderTest, ReleaseWithoutInitLogsAndFreesEverything) {
  test_support::EnsureSdkTraceProviderRegistered();
  TraceCapture capture;
  KpdTdnnScoringProvider* p = KpdTdnnScoringProviderCreate();
  const ExactBlob blob(File(65, 256.0f), 0);
  ASSERT_TRUE(KpdTdnnScoringProvider::PrepareScoringDescriptor(
      p, blob.data(), static_cast<uint32_t>(blob.size()), 13, 8));
  // Drops what preparation may have logged, so that the line found next comes from the release.
  capture.TakeTexts();
  // The cell exists but its handle is null, so the release logs a failure and must still free the
  // cell and the provider.
  TdnnScoringProvider::TdnnRelease(p);
  EXPECT_TRUE(HasLineEnding(capture.TakeTexts(),
                            "[TdnnScoringProvider::TdnnRelease] TdnnScoringProvider returned -256! "
                            "TdnnRelease failed!\n"));
  // A provider that was never prepared has no cell: nothing to log.
  TdnnScoringProvider::TdnnRelease(KpdTdnnScoringProviderCreate());
  TdnnScoringProvider::TdnnRelease(nullptr);
  EXPECT_TRUE(capture.TakeTexts().empty());
}

TEST(TdnnScoringProviderTest, HandlesOfNothingAreNull) {
  const std::vector<uint8_t> file = File(65, 256.0f);
  // A null pointer, a zero size and a truncated file each give a null handle and not a half-built
  // one. Releasing null is reported as false.
  EXPECT_EQ(MorvHandleCreate(nullptr, static_cast<uint32_t>(file.size())), nullptr);
  EXPECT_EQ(MorvHandleCreate(file.data(), 0), nullptr);
  EXPECT_EQ(MorvHandleCreate(file.data(), 116), nullptr);
  MorvHandle* handle = MorvHandleCreate(file.data(), static_cast<uint32_t>(file.size()));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->frame, 0);
  EXPECT_EQ(handle->network->inputVectorSize(), 65);
  EXPECT_TRUE(MorvHandleRelease(handle));
  EXPECT_FALSE(MorvHandleRelease(nullptr));
}

}  // namespace
