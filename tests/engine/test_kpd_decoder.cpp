#include "engine/kpd_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/sdk_logger.h"
#include "engine/engine_status.h"
#include "engine/fixed_point.h"
#include "tests/support/dnn_model_builder.h"
#include "tests/support/scripted_scorer.h"
#include "tests/support/tlv_builder.h"
#include "tests/support/trace_capture.h"

namespace {

using test_support::HasLineEnding;

using test_support::MakeScoringDescriptor;
using test_support::ScriptedScorer;
using test_support::TraceCapture;

constexpr AlgoConfigKpd kMode0{0, 13};

// Feature vector of frame f: distinct values per frame and element.
std::vector<int16_t> FrameFeatures(int32_t f, uint16_t size = 13) {
  std::vector<int16_t> v(size);
  for (uint16_t i = 0; i < size; ++i) v[i] = static_cast<int16_t>(f * 100 + i);
  return v;
}

class KpdDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::EnsureSdkTraceProviderRegistered();
    pool_memory_.assign(kSessionMemoryPoolSize, 0);
    MemoryPoolSetUp(&pool_, pool_memory_.data(), kSessionMemoryPoolSize);
  }

  void TearDown() override { KpdDecoderRelease(decoder_.get()); }

  int32_t InitExternal(const ScoringDataDescriptor& descriptor, AlgoConfigKpd config = kMode0,
                       const std::vector<uint8_t>& payload = {}) {
    provider_ = scorer_.Provider();
    const void* data = nullptr;
    if (!payload.empty()) {
      blob_ = std::make_unique<ExactBlob>(payload);
      data = blob_->data();
    }
    return KpdDecoderInit(decoder_.get(), data, payload.size(), &pool_, &config, &provider_,
                          &descriptor);
  }

  int32_t InitDnn(const std::vector<uint8_t>& file, AlgoConfigKpd config = kMode0) {
    blob_ = std::make_unique<ExactBlob>(file);
    return KpdDecoderInit(decoder_.get(), blob_->data(), blob_->size(), &pool_, &config, nullptr,
                          nullptr);
  }

  int32_t Load(int32_t index, const std::vector<int16_t>& features) {
    return KpdDecoderLoadFrame(decoder_.get(), index, features.data());
  }

  std::vector<int32_t> Selected(uint32_t count) const {
    return std::vector<int32_t>(decoder_->scores_selected, decoder_->scores_selected + count);
  }

  std::vector<uint8_t> pool_memory_;
  MemoryPool pool_{};
  std::unique_ptr<KpdDecoderContext> decoder_ = std::make_unique<KpdDecoderContext>();
  ScriptedScorer scorer_;
  ScoringProviderContext provider_{};
  std::unique_ptr<ExactBlob> blob_;
  TraceCapture capture_;
};

// ---- Initialisation ------------------------------------------------------------

TEST_F(KpdDecoderTest, ExternalScorerSetUp) {
  const std::vector<uint8_t> payload(40, 0x11);
  ASSERT_EQ(InitExternal(MakeScoringDescriptor(39, 6, 20), kMode0, payload), kEngineSuccess);
  EXPECT_EQ(decoder_->rejection_weight, 204);
  EXPECT_EQ(decoder_->rejection_shift, 28);
  EXPECT_EQ(decoder_->morv_network, 0);
  EXPECT_EQ(decoder_->external_scorer, 1);
  EXPECT_EQ(decoder_->ring_length, 39u);
  EXPECT_EQ(decoder_->ring_missing, 39u);
  EXPECT_EQ(decoder_->frame_size, 13u);
  EXPECT_EQ(decoder_->outputs_count, 6u);
  EXPECT_EQ(decoder_->input_fraction_bits, 8);
  EXPECT_EQ(decoder_->output_fraction_bits, 20);
  EXPECT_TRUE(VerifyMemoryAlignment(decoder_->linear_input, 64));
  EXPECT_TRUE(VerifyMemoryAlignment(decoder_->scores_current, 64));
  EXPECT_TRUE(VerifyMemoryAlignment(decoder_->scores_previous, 64));
  EXPECT_EQ(decoder_->scores_selected, decoder_->scores_current);
  EXPECT_EQ(CheckBlockGuard(decoder_->scores_current, 24), kEngineSuccess);
  EXPECT_EQ(CheckBlockGuard(decoder_->scores_previous, 24), kEngineSuccess);
  // The scorer was initialised with the payload and the descriptor.
  EXPECT_EQ(scorer_.init_calls(), 1u);
  EXPECT_EQ(scorer_.init_payload(), blob_->data());
  EXPECT_EQ(scorer_.init_payload_size(), 40u);
  EXPECT_EQ(scorer_.init_descriptor().output_vector_length, 6);
}

TEST_F(KpdDecoderTest, MorvPayloadSelectsItsWeightsAfterLeadingPadding) {
  for (size_t padding : {0, 3}) {
    SCOPED_TRACE(padding);
    SetUp();
    decoder_ = std::make_unique<KpdDecoderContext>();
    ASSERT_EQ(InitExternal(MakeScoringDescriptor(13, 4), AlgoConfigKpd{3, 13},
                           test_support::MorvPayloadStub(padding)),
              kEngineSuccess);
    EXPECT_EQ(decoder_->morv_network, 1);
    EXPECT_EQ(decoder_->rejection_weight, 1);
    EXPECT_EQ(decoder_->rejection_shift, 16);
  }
}

struct InitFailure {
  const char* name;
  int32_t expected;
  const char* log_tail;  // nullptr: no line
};

TEST_F(KpdDecoderTest, RefusesBadConfigurationsAndDescriptors) {
  struct Case {
    InitFailure f;
    ScoringDataDescriptor descriptor;
    AlgoConfigKpd config;
  };
  auto d = [](auto edit) {
    ScoringDataDescriptor descriptor = MakeScoringDescriptor(39, 8);
    edit(descriptor);
    return descriptor;
  };
  auto same = [](ScoringDataDescriptor&) {};
  const Case cases[] = {
      {{"ring not whole frames", kEngineInvalidParameter, nullptr},
       d([](ScoringDataDescriptor& x) { x.feature_vector_length = 20; }), kMode0},
      {{"more than 11 frames", kEngineInvalidParameter, nullptr},
       d([](ScoringDataDescriptor& x) { x.feature_vector_length = 12 * 13; }), kMode0},
      {{"no outputs", kEngineInvalidParameter, nullptr},
       d([](ScoringDataDescriptor& x) { x.output_vector_length = 0; }), kMode0},
      {{"8-bit features", kEngineInvalidParameter, nullptr},
       d([](ScoringDataDescriptor& x) { x.feature_bit_width = 8; }), kMode0},
      {{"16-bit scores", kEngineInvalidParameter, nullptr},
       d([](ScoringDataDescriptor& x) { x.score_bit_width = 16; }), kMode0},
      {{"score fraction bits 56", kEngineInvalidParameter, nullptr},
       d([](ScoringDataDescriptor& x) { x.score_fraction_bits = 56; }), kMode0},
      {{"mode flag 2", kEngineInvalidParameter, nullptr},
       d([](ScoringDataDescriptor& x) { x.mode_flag = 2; }), kMode0},
      {{"frame skipping mode 1", kEngineInvalidParameter, nullptr}, d(same), AlgoConfigKpd{1, 13}},
      {{"frame skipping mode 4", kEngineInvalidParameter, nullptr}, d(same), AlgoConfigKpd{4, 13}},
      {{"feature vector size 0", kEngineInvalidParameter,
        "] Attempt to configure KPD with feature vector size 0 (KpdDecoderInit failed)!\n"},
       d(same), AlgoConfigKpd{0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.f.name);
    SetUp();
    decoder_ = std::make_unique<KpdDecoderContext>();
    capture_.TakeTexts();
    EXPECT_EQ(InitExternal(c.descriptor, c.config), c.f.expected);
    const std::vector<std::string> lines = capture_.TakeTexts();
    if (c.f.log_tail == nullptr) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_TRUE(HasLineEnding(lines, c.f.log_tail));
    }
  }
  // The accepted extremes of the same checks.
  SetUp();
  decoder_ = std::make_unique<KpdDecoderContext>();
  ScoringDataDescriptor edge = MakeScoringDescriptor(11 * 13, 1, 55);
  edge.mode_flag = 0;
  EXPECT_EQ(InitExternal(edge), kEngineSuccess);
}

TEST_F(KpdDecoderTest, RefusesMissingPiecesWithTheirLines) {
  const ScoringDataDescriptor descriptor = MakeScoringDescriptor(13, 4);
  capture_.TakeTexts();
  // No descriptor and no configuration.
  provider_ = scorer_.Provider();
  EXPECT_EQ(KpdDecoderInit(decoder_.get(), nullptr, 0, &pool_, nullptr, &provider_, nullptr),
            kEngineInvalidParameter);
  EXPECT_TRUE(HasLineEnding(capture_.TakeTexts(),
                            "] Attempt to use external scoring provider without valid algo config "
                            "(KpdDecoderInit failed)!\n"));
  // A scorer without a descriptor.
  EXPECT_EQ(KpdDecoderInit(decoder_.get(), nullptr, 0, &pool_, &kMode0, &provider_, nullptr),
            kEngineInvalidParameter);
  EXPECT_TRUE(HasLineEnding(capture_.TakeTexts(),
                            "] Attempt to use external scoring provider without valid descriptor "
                            "(KpdDecoderInit failed)!\n"));
  // The built-in layout needs 13 features.
  const AlgoConfigKpd forty{0, 40};
  EXPECT_EQ(KpdDecoderInit(decoder_.get(), nullptr, 0, &pool_, &forty, nullptr, nullptr),
            kEngineInvalidParameter);
  EXPECT_TRUE(HasLineEnding(capture_.TakeTexts(),
                            "] Attempt to configure KPD with DNN and wrong algo config - feature "
                            "vector size mismatch (KpdDecoderInit failed)!\n"));
  // Null init or score callback; a null reset is allowed.
  for (int which = 0; which < 3; ++which) {
    ScoringProviderContext p = scorer_.Provider();
    if (which == 0) p.init = nullptr;
    if (which == 1) p.score = nullptr;
    if (which == 2) p.reset = nullptr;
    const int32_t status =
        KpdDecoderInit(decoder_.get(), nullptr, 0, &pool_, &kMode0, &p, &descriptor);
    if (which < 2) {
      EXPECT_EQ(status, kEngineInvalidParameter);
      EXPECT_TRUE(HasLineEnding(
          capture_.TakeTexts(),
          "] Scoring provider context has a null callback (KpdDecoderInit failed)!\n"));
    } else {
      EXPECT_EQ(status, kEngineSuccess);
    }
  }
  // A failing init callback.
  scorer_.FailInit(7);
  provider_ = scorer_.Provider();
  EXPECT_EQ(KpdDecoderInit(decoder_.get(), nullptr, 0, &pool_, &kMode0, &provider_, &descriptor),
            kEngineFailure);
}

TEST_F(KpdDecoderTest, PoolFailuresPassThrough) {
  const ScoringDataDescriptor descriptor = MakeScoringDescriptor(13, 4);
  provider_ = scorer_.Provider();
  EXPECT_EQ(KpdDecoderInit(decoder_.get(), nullptr, 0, nullptr, &kMode0, &provider_, &descriptor),
            kEngineInvalidParameter);
  MemoryPool unset{};
  EXPECT_EQ(KpdDecoderInit(decoder_.get(), nullptr, 0, &unset, &kMode0, &provider_, &descriptor),
            kEngineNotInitialized);
  // Room for the ring only, then also for the linear input, then one score
  // buffer: every later allocation reports -2.
  for (uint32_t size : {26u, 64u + 26u, 128u + 17u, 192u + 17u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> memory(size + 64);
    MemoryPool small{};
    // 64-byte aligned base so that the sizes above are exact.
    uint8_t* base = memory.data() + (64 - reinterpret_cast<uintptr_t>(memory.data()) % 64) % 64;
    MemoryPoolSetUp(&small, base, size);
    EXPECT_EQ(KpdDecoderInit(decoder_.get(), nullptr, 0, &small, &kMode0, &provider_, &descriptor),
              kEngineNoMemory);
  }
}

TEST_F(KpdDecoderTest, MorvNetworkWithExtrapolationIsRefused) {
  capture_.TakeTexts();
  EXPECT_EQ(InitExternal(MakeScoringDescriptor(13, 4), AlgoConfigKpd{2, 13},
                         test_support::MorvPayloadStub()),
            kEngineInvalidParameter);
  EXPECT_TRUE(HasLineEnding(capture_.TakeTexts(),
                            "] Frame skipping mode 2 is not supported with a Morv network "
                            "(KpdDecoderInit failed)!\n"));
}

TEST_F(KpdDecoderTest, PayloadEndingBeforeItsModelTypeIsRefused) {
  struct Case {
    std::vector<uint8_t> payload;
    int32_t expected;
  };
  std::vector<uint8_t> all_padding(64, 0xBB);
  std::vector<uint8_t> short_after_padding(20, 0xBB);
  short_after_padding.resize(31, 0);  // 11 bytes after the padding
  std::vector<uint8_t> exact_after_padding(20, 0xBB);
  exact_after_padding.resize(32, 0);  // the type word ends at the payload end
  const Case cases[] = {
      {all_padding, kEngineDnnFormat},
      {std::vector<uint8_t>(5, 0), kEngineDnnFormat},
      {short_after_padding, kEngineDnnFormat},
      {exact_after_padding, kEngineSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.size());
    SetUp();
    decoder_ = std::make_unique<KpdDecoderContext>();
    capture_.TakeTexts();
    EXPECT_EQ(InitExternal(MakeScoringDescriptor(13, 4), kMode0, c.payload), c.expected);
    if (c.expected != kEngineSuccess) {
      EXPECT_TRUE(HasLineEnding(capture_.TakeTexts(),
                                "ends before its model type (KpdDecoderInit failed)!\n"));
    }
  }
}

TEST_F(KpdDecoderTest, BuiltInDnnSetUp) {
  const test_support::DnnTestModel model = test_support::MakeRandomDnnModel({143, 30, 16, 10});
  ASSERT_EQ(InitDnn(test_support::WriteDnnModelFile(model)), kEngineSuccess);
  EXPECT_EQ(decoder_->external_scorer, 0);
  EXPECT_EQ(decoder_->ring_length, 143u);
  EXPECT_EQ(decoder_->frame_size, 13u);
  EXPECT_EQ(decoder_->outputs_count, 32u);  // widest layer rounded up to 4
  EXPECT_EQ(decoder_->input_fraction_bits, 8);
  EXPECT_EQ(decoder_->output_fraction_bits, 24);
  EXPECT_EQ(KpdDecoderAcousticOutputs(decoder_.get()), 10u);
  EXPECT_TRUE(VerifyMemoryAlignment(decoder_->scores_current, 4));
  EXPECT_EQ(CheckBlockGuard(decoder_->scores_current, 32 * 4), kEngineSuccess);
}

// A DNN with f32 input scaling owns its converted pairs: a second
// initialisation and the release free them (LeakSanitizer checks).
TEST_F(KpdDecoderTest, DnnWithF32ScalingIsReleased) {
  const test_support::DnnTestModel model = test_support::MakeRandomDnnModel({143, 8, 4});
  std::vector<float> pairs;
  for (uint32_t i = 0; i < 143; ++i) {
    pairs.push_back(0.0f);
    pairs.push_back(1.0f);
  }
  const std::vector<uint8_t> file =
      test_support::DnnFileBuilder::FromModel(model).UseF32Scaling(pairs).Bytes();
  ASSERT_EQ(InitDnn(file), kEngineSuccess);
  ASSERT_EQ(decoder_->dnn.scaling_source, kDnnScalingFromF32);
  SetUp();
  ASSERT_EQ(InitDnn(file), kEngineSuccess);
  KpdDecoderRelease(decoder_.get());
  EXPECT_EQ(decoder_->dnn.feature_scaling, nullptr);
  KpdDecoderRelease(decoder_.get());  // twice is harmless
}

TEST_F(KpdDecoderTest, RefusesDnnsThatDoNotFitTheDecoder) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    int32_t expected;
    const char* log_tail;
  };
  test_support::DnnTestModel wide_input = test_support::MakeRandomDnnModel({156, 8, 4});
  test_support::DnnTestModel many_outputs = test_support::MakeRandomDnnModel({143, 8, 4});
  many_outputs.output_count = 9;  // beyond the widest layer (8)
  test_support::DnnTestModel fits = test_support::MakeRandomDnnModel({143, 8, 4});
  fits.output_count = 8;
  const Case cases[] = {
      {"input beyond the window", test_support::WriteDnnModelFile(wide_input), kEngineDnnFormat,
       "] DNN input size (156) exceeds the feature window (143) (KpdDecoderInit failed)!\n"},
      {"outputs beyond the score buffer", test_support::WriteDnnModelFile(many_outputs),
       kEngineDnnFormat,
       "] DNN output count (9) exceeds the widest layer (8) (KpdDecoderInit failed)!\n"},
      {"output count up to the widest layer", test_support::WriteDnnModelFile(fits),
       kEngineSuccess, nullptr},
      {"no layers", test_support::DnnFileBuilder().Bytes(), kEngineInvalidParameter, nullptr},
      {"bad magic", test_support::DnnFileBuilder().SetMagic(1).Bytes(), kEngineDnnFormat, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    decoder_ = std::make_unique<KpdDecoderContext>();
    capture_.TakeTexts();
    EXPECT_EQ(InitDnn(c.file), c.expected);
    if (c.log_tail != nullptr) {
      EXPECT_TRUE(HasLineEnding(capture_.TakeTexts(), c.log_tail));
    }
  }
  // No payload at all.
  SetUp();
  EXPECT_EQ(KpdDecoderInit(decoder_.get(), nullptr, 0, &pool_, &kMode0, nullptr, nullptr),
            kEngineInvalidParameter);
}

// ---- Feature ring ----------------------------------------------------------------

TEST_F(KpdDecoderTest, BuiltInDnnScoresFromTheEleventhFrameOnOverASlidingWindow) {
  const test_support::DnnTestModel model = test_support::MakeRandomDnnModel({143, 24, 12});
  const std::vector<uint8_t> file = test_support::WriteDnnModelFile(model);
  ASSERT_EQ(InitDnn(file), kEngineSuccess);
  test_support::InPlaceDnnModel reference(file);
  ASSERT_EQ(reference.status(), kEngineSuccess);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int32_t first = round * 40;  // different features after the reset
    for (int32_t f = 0; f < 10; ++f) {
      ASSERT_EQ(Load(0, FrameFeatures(first + f)), kEngineNotReady) << f;
    }
    std::vector<int32_t> last;
    for (int32_t index = 0; index < 3; ++index) {
      ASSERT_EQ(Load(index, FrameFeatures(first + 10 + index)), kEngineSuccess);
      EXPECT_NE(Selected(12), last);  // the window moved
      last = Selected(12);
      std::vector<int16_t> window;
      for (int32_t f = index; f < index + 11; ++f) {
        const std::vector<int16_t> v = FrameFeatures(first + f);
        window.insert(window.end(), v.begin(), v.end());
      }
      EXPECT_EQ(Selected(12), test_support::ScoreDnnWindow(reference.model(), window));
      EXPECT_EQ(CheckBlockGuard(decoder_->scores_current, decoder_->outputs_count * 4),
                kEngineSuccess);
    }
    KpdDecoderReset(decoder_.get());
  }
}

TEST_F(KpdDecoderTest, ExternalScorerSeesTheWindowOldestFirst) {
  ASSERT_EQ(InitExternal(MakeScoringDescriptor(39, 2)), kEngineSuccess);
  EXPECT_EQ(Load(0, FrameFeatures(0)), kEngineNotReady);
  EXPECT_EQ(Load(0, FrameFeatures(1)), kEngineNotReady);
  for (int32_t index = 0; index < 5; ++index) {
    ASSERT_EQ(Load(index, FrameFeatures(2 + index)), kEngineSuccess);
  }
  ASSERT_EQ(scorer_.score_calls(), 5u);
  for (int32_t call = 0; call < 5; ++call) {
    std::vector<int16_t> expected;
    for (int32_t f = call; f < call + 3; ++f) {
      const std::vector<int16_t> v = FrameFeatures(f);
      expected.insert(expected.end(), v.begin(), v.end());
    }
    EXPECT_EQ(scorer_.inputs()[call], expected) << call;
  }
}

TEST_F(KpdDecoderTest, OneVectorWindowScoresEveryFrame) {
  ASSERT_EQ(InitExternal(MakeScoringDescriptor(13, 2)), kEngineSuccess);
  for (int32_t index = 0; index < 4; ++index) {
    EXPECT_EQ(Load(index, FrameFeatures(index)), kEngineSuccess);
  }
  EXPECT_EQ(scorer_.score_calls(), 4u);
  EXPECT_EQ(scorer_.inputs()[3], FrameFeatures(3));
}

TEST_F(KpdDecoderTest, ResetEmptiesTheRingAndResetsTheScorer) {
  ASSERT_EQ(InitExternal(MakeScoringDescriptor(26, 2)), kEngineSuccess);
  EXPECT_EQ(Load(0, FrameFeatures(0)), kEngineNotReady);
  EXPECT_EQ(Load(0, FrameFeatures(1)), kEngineSuccess);
  decoder_->score_scale_mantissa = 1;
  KpdDecoderReset(decoder_.get());
  EXPECT_EQ(scorer_.reset_calls(), 1u);
  EXPECT_EQ(decoder_->score_scale_mantissa, 16384);
  EXPECT_EQ(decoder_->ring_missing, 26u);
  EXPECT_EQ(Load(0, FrameFeatures(5)), kEngineNotReady);
  EXPECT_EQ(Load(0, FrameFeatures(6)), kEngineSuccess);
  std::vector<int16_t> expected = FrameFeatures(5);
  const std::vector<int16_t> second = FrameFeatures(6);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(scorer_.inputs().back(), expected);

  // A failing reset is logged as a warning and otherwise ignored.
  scorer_.FailReset(3);
  capture_.TakeTexts();
  KpdDecoderReset(decoder_.get());
  EXPECT_TRUE(HasLineEnding(capture_.TakeTexts(),
                            "[WRN] [KPD ] [KpdDecoderReset] Error returned from external provider "
                            "reset! Status code: 3\n"));
  EXPECT_EQ(decoder_->ring_missing, 26u);
}

TEST_F(KpdDecoderTest, UninitialisedDecoderRefusesFrames) {
  const std::vector<int16_t> features = FrameFeatures(0);
  EXPECT_EQ(Load(0, features), kEngineNotInitialized);
  EXPECT_EQ(KpdDecoderLoadFrame(nullptr, 0, features.data()), kEngineInvalidParameter);
  ASSERT_EQ(InitExternal(MakeScoringDescriptor(13, 2)), kEngineSuccess);
  EXPECT_EQ(KpdDecoderLoadFrame(decoder_.get(), 0, nullptr), kEngineInvalidParameter);
}

// ---- Frame skipping ----------------------------------------------------------------

// Scores of scored frames 0, 3, 6: the differences are chosen so that the
// thirds truncate towards zero (-5 / 3 is -1) and wrap (the last output).
const std::vector<std::vector<int32_t>> kSkippingRows = {
    {300, 1000, 0, INT32_MAX},
    {600, 995, -7, INT32_MAX},
    {0, 995, 14, INT32_MIN},
};

TEST_F(KpdDecoderTest, ModeTwoExtrapolatesTheSkippedFrames) {
  scorer_.Rows(kSkippingRows);
  ASSERT_EQ(InitExternal(MakeScoringDescriptor(13, 4), AlgoConfigKpd{2, 13}), kEngineSuccess);
  const std::vector<std::vector<int32_t>> expected = {
      {300, 1000, 0, INT32_MAX},  // 0: scored, copied for the estimate
      {300, 1000, 0, INT32_MAX},  // 1: c + 0
      {300, 1000, 0, INT32_MAX},  // 2: c + 2 x 0
      {600, 995, -7, INT32_MAX},  // 3: scored
      {700, 994, -9, INT32_MAX},  // 4: c + d, d = trunc((c - p) / 3)
      {800, 993, -11, INT32_MAX},  // 5: c + 2d
      {0, 995, 14, INT32_MIN},     // 6: scored
      // d = trunc(-600 / 3), 0, 7, and the wrapped difference 1 / 3 = 0.
      {-200, 995, 21, INT32_MIN},
      {-400, 995, 28, INT32_MIN},
  };
  for (int32_t index = 0; index < 9; ++index) {
    ASSERT_EQ(Load(index, FrameFeatures(index)), kEngineSuccess);
    EXPECT_EQ(Selected(4), expected[index]) << "frame " << index;
  }
  EXPECT_EQ(scorer_.score_calls(), 3u);
}

TEST_F(KpdDecoderTest, ModeThreeHoldsTheLastScores) {
  scorer_.Rows(kSkippingRows);
  ASSERT_EQ(InitExternal(MakeScoringDescriptor(13, 4), AlgoConfigKpd{3, 13}), kEngineSuccess);
  for (int32_t index = 0; index < 9; ++index) {
    ASSERT_EQ(Load(index, FrameFeatures(index)), kEngineSuccess);
    EXPECT_EQ(Selected(4), kSkippingRows[index / 3]) << "frame " << index;
  }
  EXPECT_EQ(scorer_.score_calls(), 3u);
}

TEST_F(KpdDecoderTest, MorvNetworkScoresEveryThirdFrameInModeThree) {
  scorer_.Rows(kSkippingRows);
  ASSERT_EQ(InitExternal(MakeScoringDescriptor(13, 4), AlgoConfigKpd{3, 13},
                         test_support::MorvPayloadStub()),
            kEngineSuccess);
  for (int32_t index = 0; index < 7; ++index) {
    ASSERT_EQ(Load(index, FrameFeatures(index)), kEngineSuccess);
    EXPECT_EQ(scorer_.score_calls(), static_cast<size_t>(index / 3 + 1)) << index;
  }
  // The scorer saw the windows of the scored frames only.
  EXPECT_EQ(scorer_.inputs()[1], FrameFeatures(3));
  EXPECT_EQ(scorer_.inputs()[2], FrameFeatures(6));
}

TEST_F(KpdDecoderTest, BuiltInDnnExtrapolatesAndHolds) {
  const test_support::DnnTestModel model = test_support::MakeRandomDnnModel({143, 20, 8});
  const std::vector<uint8_t> file = test_support::WriteDnnModelFile(model);
  test_support::InPlaceDnnModel reference(file);
  ASSERT_EQ(reference.status(), kEngineSuccess);
  auto reference_scores = [&](int32_t index) {
    std::vector<int16_t> window;
    for (int32_t f = index; f < index + 11; ++f) {
      const std::vector<int16_t> v = FrameFeatures(f);
      window.insert(window.end(), v.begin(), v.end());
    }
    return test_support::ScoreDnnWindow(reference.model(), window);
  };
  const std::vector<int32_t> s0 = reference_scores(0);
  const std::vector<int32_t> s3 = reference_scores(3);
  ASSERT_NE(s0, s3);

  for (uint16_t mode : {2, 3}) {
    SCOPED_TRACE(mode);
    SetUp();
    decoder_ = std::make_unique<KpdDecoderContext>();
    ASSERT_EQ(InitDnn(file, AlgoConfigKpd{mode, 13}), kEngineSuccess);
    for (int32_t f = 0; f < 10; ++f) ASSERT_EQ(Load(0, FrameFeatures(f)), kEngineNotReady);
    for (int32_t index = 0; index < 6; ++index) {
      ASSERT_EQ(Load(index, FrameFeatures(10 + index)), kEngineSuccess);
      std::vector<int32_t> expected = index < 3 ? s0 : s3;
      if (mode == 2 && index >= 4) {
        for (size_t i = 0; i < expected.size(); ++i) {
          const int32_t d = FxSubWrap32(s3[i], s0[i]) / 3;
          expected[i] = FxAddWrap32(s3[i], index == 4 ? d : 2 * d);
        }
      }
      EXPECT_EQ(Selected(8), expected) << "frame " << index;
    }
  }
}

// ---- Scores from the external scorer ----------------------------------------------

TEST_F(KpdDecoderTest, ExternalScoresAreBroughtTo24FractionBits) {
  struct Case {
    uint8_t fraction_bits;
    std::vector<int32_t> row;
    std::vector<int32_t> expected;
  };
  const Case cases[] = {
      {24, {5, -5, INT32_MIN}, {5, -5, INT32_MIN}},
      {16, {1, -3, 1 << 23}, {256, -768, INT32_MIN}},  // x 256, wrapping
      {30, {64, -65, 63}, {1, -2, 0}},                 // / 64, arithmetic
      {0, {1, -1, 3}, {1 << 24, -(1 << 24), 3 << 24}},
      {55, {INT32_MIN, INT32_MAX, 1}, {-1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fraction_bits));
    SetUp();
    decoder_ = std::make_unique<KpdDecoderContext>();
    scorer_.Rows({c.row});
    ASSERT_EQ(InitExternal(MakeScoringDescriptor(13, 3, c.fraction_bits)), kEngineSuccess);
    ASSERT_EQ(Load(0, FrameFeatures(0)), kEngineSuccess);
    EXPECT_EQ(Selected(3), c.expected);
  }
}

TEST_F(KpdDecoderTest, OverrunAndFailingScorerFailTheFrame) {
  scorer_.Rows({{1, 2, 3}}).OverrunOnCall(1).FailScoreOnCall(2, 9);
  ASSERT_EQ(InitExternal(MakeScoringDescriptor(13, 3)), kEngineSuccess);
  EXPECT_EQ(Load(0, FrameFeatures(0)), kEngineSuccess);
  EXPECT_EQ(Load(1, FrameFeatures(1)), kEngineGuardDamaged);
  EXPECT_EQ(Load(2, FrameFeatures(2)), kEngineFailure);
  // The ring advanced on the failed frames: the next window is frame 3.
  EXPECT_EQ(Load(3, FrameFeatures(3)), kEngineGuardDamaged);  // the guard stays damaged
  EXPECT_EQ(scorer_.inputs()[3], FrameFeatures(3));
}

TEST_F(KpdDecoderTest, RescaleHelperLeavesCountZeroAlone) {
  int32_t scores[2] = {7, -7};
  KpdRescaleExternalScores(scores, 0, 16);
  EXPECT_EQ(scores[0], 7);
  KpdRescaleExternalScores(scores, 2, 25);
  EXPECT_EQ(scores[0], 3);
  EXPECT_EQ(scores[1], -4);
}

}  // namespace
