// Every output type of a session on hand-filled engine contexts: the sizes a
// caller is told, the values written, the result and the exceptions with
// their log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/sdk_logger.h"
#include "engine/engine_status.h"
#include "engine/frontend/front_end.h"
#include "engine/kpd_segmentation.h"
#include "sdk/output_providers.h"
#include "sdk/sdk_errors.h"
#include "tests/support/trace_capture.h"

namespace {

constexpr uint32_t kScores = 1000;  // the score provider, which has no type
constexpr int32_t kUnset = -1;

// The engine state a session's providers read, zeroed and wired as after a
// frame: VAD, accumulator, a classic MFCC front end and a decoder with two
// models.
struct Contexts {
  SessionContext session;
  VadContext vad;
  AccumulatorContext acc;
  KpdContext kpd;
  KpModel models[2];
  front_end::FrontEndInterface* front_end = nullptr;

  Contexts() {
    std::memset(&session, 0, sizeof session);
    std::memset(&vad, 0, sizeof vad);
    std::memset(&acc, 0, sizeof acc);
    std::memset(&kpd, 0, sizeof kpd);
    std::memset(models, 0, sizeof models);
    const AlgoConfigMfcc mfcc{kFreqRange20To8000Hz, kMelFiltersClassicMfcc};
    front_end::FrontEndCreate(&front_end, 0.02f, &mfcc);
    session.vad = &vad;
    session.accumulator = &acc;
    session.front_end = &front_end;
    session.kpd = &kpd;
    session.nn_scores_fraction_bits = kSessionNnScoresFractionBits;
    kpd.models = models;
    kpd.models_count = 2;
    acc.ring_samples = kAccumulatorRingSamples;
  }
  ~Contexts() { delete front_end; }
  Contexts(const Contexts&) = delete;
  Contexts& operator=(const Contexts&) = delete;
};

enum class Raises { kNothing, kNotAllocated, kInvalidOperation, kRuntimeError };

struct Case {
  const char* name;
  uint32_t type;
  std::function<void(Contexts&)> fill;
  uint32_t size;          // GetResultsSize(false)
  uint32_t checked_size;  // GetResultsSize(true)
  std::vector<double> values;
  bool result;
  Raises raises = Raises::kNothing;
  const char* message = "";  // of the exception
  const char* line = "";     // a logged line ending, when one is expected
  uint16_t normalizator = 22;
  bool null_buffer = false;
};

void NoVad(Contexts& c) { c.session.vad = nullptr; }
void NoDecoder(Contexts& c) { c.session.kpd = nullptr; }
void Nothing(Contexts&) {}

const uint32_t kFloatTypes[] = {kOutputRawMfcc, kOutputFrameEnergy, kOutputNnScores, kScores};

bool IsFloat(uint32_t type) {
  for (uint32_t t : kFloatTypes) {
    if (t == type) return true;
  }
  return false;
}

std::vector<double> Features(int16_t first, int16_t step, double scale) {
  std::vector<double> out;
  for (int i = 0; i < 13; ++i) out.push_back((first + step * i) * scale);
  return out;
}

void FillFeatures(Contexts& c) {
  for (int i = 0; i < 13; ++i) c.session.snapshot.features[i] = static_cast<int16_t>(-300 + 64 * i);
}

int32_t g_nn_scores[2] = {1 << 24, -(1 << 23)};
int32_t g_state_scores[3] = {7, -8, 9};

std::vector<Case> Cases() {
  const std::vector<double> features = Features(-300, 64, 1.0 / 256);
  return {
      {"raw features after a scored frame", kOutputRawMfcc, FillFeatures, 13, 13, features, true},
      {"raw features while the decoder fills (-3)", kOutputRawMfcc,
       [](Contexts& c) { FillFeatures(c); c.session.last_status = kEngineNotReady; }, 13, 13,
       features, true},
      {"raw features after a failed frame", kOutputRawMfcc,
       [](Contexts& c) { c.session.last_status = kEngineNo; }, 13, 0, {}, false},
      {"raw features without a front end", kOutputRawMfcc,
       [](Contexts& c) { c.session.front_end = nullptr; }, 0, 0, {}, true},
      {"VAD decision", kOutputVadClassification,
       [](Contexts& c) { c.session.vad_decision = kSessionNonSpeech; }, 1, 1, {1}, true},
      {"accumulator decision", kOutputAccumulatorClassification,
       [](Contexts& c) { c.session.accumulator_result = 0; c.session.vad_decision = 1; }, 1, 1, {0},
       true},
      {"delay with buffering: leader plus minimum speech", kOutputProcessingDelay,
       [](Contexts& c) { c.acc.buffering_enabled = 1; c.acc.leader_samples = 5120;
                         c.acc.min_speech_samples = 640; c.acc.write_index = 800; },
       1, 1, {5760}, true},
      {"delay with buffering and a Morv network", kOutputProcessingDelay,
       [](Contexts& c) { c.acc.buffering_enabled = 1; c.acc.leader_samples = 5120;
                         c.acc.min_speech_samples = 640; c.kpd.decoder.morv_network = 1; },
       1, 1, {10560}, true},
      {"delay without buffering: the ring fill", kOutputProcessingDelay,
       [](Contexts& c) { c.acc.write_index = 800; c.acc.read_index = 320; }, 1, 1, {480}, true},
      {"delay: fill across the ring's end", kOutputProcessingDelay,
       [](Contexts& c) { c.acc.write_index = 160; c.acc.read_index = 5600; }, 1, 1, {320}, true},
      {"delay: equal indexes count as a full ring", kOutputProcessingDelay,
       [](Contexts& c) { c.acc.write_index = 480; c.acc.read_index = 480; }, 1, 1, {5760}, true},
      {"delay without a decoder: the base value and a warning", kOutputProcessingDelay,
       [](Contexts& c) { NoDecoder(c); c.acc.write_index = 800; c.acc.read_index = 320; }, 1, 1,
       {480}, true, Raises::kNothing, "",
       "[WRN] [SDK ] [ProcessingDelayInSamplesOutputProvider::GetResults] Checking process delay "
       "when KPD Context is not set. Returning base value...\n"},
      {"delay without an accumulator", kOutputProcessingDelay,
       [](Contexts& c) { c.session.accumulator = nullptr; }, 1, 1, {0}, false},
      {"input frame size", kOutputInputFrameSize, Nothing, 1, 1, {160}, true},
      {"quality of a ratio of 0", kOutputAudioQuality, Nothing, 1, 1, {0}, true},
      {"quality of a negative ratio", kOutputAudioQuality,
       [](Contexts& c) { c.vad.ratio = -5000; }, 1, 1, {0}, true},
      {"quality of x = 1 (0 dB)", kOutputAudioQuality,
       [](Contexts& c) { c.vad.ratio = 1 << 22; }, 1, 1, {0}, true},
      {"quality of x = 10 truncates 34.09", kOutputAudioQuality,
       [](Contexts& c) { c.vad.ratio = 10 << 22; }, 1, 1, {34}, true},
      {"quality of x = 500 with normalizator 22 (92.03)", kOutputAudioQuality,
       [](Contexts& c) { c.vad.ratio = 500 << 22; }, 1, 1, {92}, true},
      {"quality of x = 500 with normalizator 10 clamps at 100", kOutputAudioQuality,
       [](Contexts& c) { c.vad.ratio = 500 << 22; }, 1, 1, {100}, true, Raises::kNothing, "", "",
       10},
      {"quality with a normalizator of 0", kOutputAudioQuality,
       [](Contexts& c) { c.vad.ratio = 10 << 22; }, 1, 1, {0}, true, Raises::kNothing, "", "", 0},
      {"quality without a VAD", kOutputAudioQuality, NoVad, 1, 1, {}, false, Raises::kNotAllocated,
       "VAD hasn't been allocated",
       "[ERR] [SDK ] [VadAudioQualityStatusProvider::GetResults] VAD is not allocated\n"},
      {"utterance duration outside enrollment", kOutputEnrollmentDuration, Nothing, 1, 1, {}, false,
       Raises::kInvalidOperation, "The system is not in EnrollmentUtterance process"},
      {"utterance duration without a decoder", kOutputEnrollmentDuration, NoDecoder, 1, 1, {},
       false, Raises::kNotAllocated, "KPD hasn't been allocated",
       "[ERR] [SDK ] [EnrollmentUtteranceDurationStatusProvider::GetResults] KPD is not "
       "allocated\n"},
      {"utterance quality outside enrollment", kOutputEnrollmentQuality, Nothing, 1, 1, {}, false,
       Raises::kInvalidOperation, "Enrollment process is not in progress"},
      {"utterance quality without a VAD", kOutputEnrollmentQuality, NoVad, 1, 1, {}, false,
       Raises::kNotAllocated, "VAD hasn't been allocated",
       "[ERR] [SDK ] [EnrollmentUtteranceQualityStatusProvider::GetResults] VAD is not "
       "allocated\n"},
      {"utterance quality into a null buffer", kOutputEnrollmentQuality, Nothing, 1, 1, {}, false,
       Raises::kRuntimeError, "EnrollmentUtteranceQualityStatusProvider: input pointer is NULL", "",
       22, true},
      {"end points while none has ended: written, false", kOutputEndpoints,
       [](Contexts& c) { c.session.endpoint_begin[0] = 12; c.session.endpoint_begin[1] = 40; }, 4,
       4, {12, 0, 40, 0}, false},
      {"end points with one ended", kOutputEndpoints,
       [](Contexts& c) { c.session.endpoint_begin[1] = 40; c.session.endpoint_end[1] = 95; }, 4, 4,
       {0, 0, 40, 95}, true},
      {"end points without a decoder", kOutputEndpoints, NoDecoder, 0, 0, {}, false},
      {"end points of a decoder without models", kOutputEndpoints,
       [](Contexts& c) { c.kpd.models_count = 0; }, 0, 0, {}, false},
      {"segments before any detection", kOutputSegmentation, Nothing, 4, 4, {-1, -1, -1, -1},
       false},
      {"segments: only a start known", kOutputSegmentation,
       [](Contexts& c) { c.models[1].segmentation_state = kKpdSegmentationStartKnown;
                         c.models[1].segment_start = 17; },
       4, 4, {-1, -1, 17, kUnset}, true},
      {"segments: start and end known", kOutputSegmentation,
       [](Contexts& c) { c.models[0].segmentation_state = kKpdSegmentationComplete;
                         c.models[0].segment_start = 17; c.models[0].segment_end = 60; },
       4, 4, {17, 60, -1, -1}, true},
      {"segments without a decoder", kOutputSegmentation, NoDecoder, 0, 0, {}, false},
      {"frame ids", kOutputFrameIndex,
       [](Contexts& c) { c.acc.input_frame_id = 7; c.acc.processed_frame_id = 5; }, 2, 2, {7, 5},
       true},
      {"frame ids without an accumulator", kOutputFrameIndex,
       [](Contexts& c) { c.session.accumulator = nullptr; }, 2, 2, {}, false},
      {"frame energy", kOutputFrameEnergy, [](Contexts& c) { c.vad.frame_energy = 16384; }, 1, 1,
       {0.5}, true},
      {"negative frame energy keeps its sign", kOutputFrameEnergy,
       [](Contexts& c) { c.vad.frame_energy = -32768; }, 1, 1, {-1.0}, true},
      {"frame energy without a VAD", kOutputFrameEnergy, NoVad, 1, 1, {}, false, Raises::kNothing,
       "", "[ERR] [SDK ] [VadAudioFrameEnergyProvider::GetResults] No VAD context available\n"},
      {"detections", kOutputDetectionEvents, [](Contexts& c) { c.models[1].detected = 1; }, 2, 2,
       {0, 1}, true},
      {"detections without a decoder", kOutputDetectionEvents, NoDecoder, 0, 0, {}, false,
       Raises::kNothing, "",
       "[ERR] [SDK ] [KpdKeyPhraseDetectionEventsProvider::GetResults] Internal error occured while "
       "obtaining key phrase detection results: -4!\n"},
      {"detections of a decoder without models", kOutputDetectionEvents,
       [](Contexts& c) { c.kpd.models_count = 0; }, 0, 0, {}, false, Raises::kNothing, "",
       "[ERR] [SDK ] [KpdKeyPhraseDetectionEventsProvider::GetResults] Internal error occured while "
       "obtaining key phrase detection results: -5!\n"},
      {"network scores: always empty", kOutputNnScores, Nothing, 0, 0, {}, true},
      {"network scores when filled", kOutputNnScores,
       [](Contexts& c) { c.session.nn_scores = g_nn_scores; c.session.nn_scores_count = 2; }, 2, 2,
       {1.0, -0.5}, true},
      {"state scores: always empty", kOutputStateScores, Nothing, 0, 0, {}, true},
      {"state scores when filled", kOutputStateScores,
       [](Contexts& c) { c.session.state_scores = g_state_scores; c.session.state_scores_count = 3; },
       3, 3, {7, -8, 9}, true},
      {"noise condition", kOutputNoiseCondition, [](Contexts& c) { c.vad.long_mean = 1234; }, 1, 1,
       {1234}, true},
      {"noise condition without a VAD answers like the quality", kOutputNoiseCondition, NoVad, 1, 1,
       {}, false, Raises::kNotAllocated, "VAD hasn't been allocated",
       "[ERR] [SDK ] [VadNoiseConditionOutputProvider::GetResults] VAD is not allocated\n"},
      {"scores after a scored frame", kScores,
       [](Contexts& c) { c.session.scores[0] = 256; c.session.scores[1] = -128; }, 2, 2,
       {1.0, -0.5}, true},
      {"scores while the decoder fills (-3)", kScores,
       [](Contexts& c) { c.session.last_status = kEngineNotReady; }, 2, 2, {}, false},
      {"scores without a decoder", kScores, NoDecoder, 0, 0, {}, false},
  };
}

void ExpectRaised(const Case& c, const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const grv::not_allocated& e) {
    EXPECT_EQ(c.raises, Raises::kNotAllocated);
    EXPECT_STREQ(e.what(), c.message);
  } catch (const grv::invalid_operation& e) {
    EXPECT_EQ(c.raises, Raises::kInvalidOperation);
    EXPECT_STREQ(e.what(), c.message);
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(c.raises, Raises::kRuntimeError);
    EXPECT_STREQ(e.what(), c.message);
  }
}

class OutputProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::EnsureSdkTraceProviderRegistered(); }
  test_support::ScopedLogLevel level_{kLogDebug};
  test_support::TraceCapture capture_;
};

TEST_F(OutputProvidersTest, EveryOutputTypeOnFilledContexts) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Contexts contexts;
    c.fill(contexts);
    SdkConfiguration configuration;
    configuration.audio_quality_normalizator = c.normalizator;
    ZubComponentOutputProviderContainer container(&contexts.session, &configuration);
    capture_.Take();

    constexpr int32_t kUntouched = 0x5A5A5A5A;
    std::vector<int32_t> ints(8, kUntouched);
    std::vector<float> floats(16, -99.0f);
    bool result = false;
    uint32_t size = 0;
    uint32_t checked = 0;
    std::function<void()> call;
    if (IsFloat(c.type)) {
      IZubComponentFloatOutputProvider* p = c.type == kScores ? container.GetScoreProvider()
                                                              : container.GetFloatProvider(c.type);
      ASSERT_NE(p, nullptr);
      size = p->GetResultsSize(false);
      checked = p->GetResultsSize(true);
      call = [&, p] { result = p->GetResults(c.null_buffer ? nullptr : floats.data()); };
    } else {
      IZubComponentIntegerOutputProvider* p = container.GetIntegerProvider(c.type);
      ASSERT_NE(p, nullptr);
      size = p->GetResultsSize(false);
      checked = p->GetResultsSize(true);
      call = [&, p] { result = p->GetResults(c.null_buffer ? nullptr : ints.data()); };
    }
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(checked, c.checked_size);
    if (c.raises != Raises::kNothing) {
      ExpectRaised(c, call);
    } else {
      call();
      EXPECT_EQ(result, c.result);
      for (size_t i = 0; i < c.values.size(); ++i) {
        if (IsFloat(c.type)) {
          EXPECT_EQ(floats[i], static_cast<float>(c.values[i])) << i;
        } else {
          EXPECT_EQ(ints[i], static_cast<int32_t>(c.values[i])) << i;
        }
      }
      if (!IsFloat(c.type)) {
        EXPECT_EQ(ints[c.values.size()], kUntouched) << "wrote past its size";
      }
    }
    if (*c.line != '\0') {
      const auto lines = capture_.TakeTexts();
      EXPECT_TRUE(test_support::HasLineEnding(lines, c.line))
          << (lines.empty() ? std::string("no line") : lines.back());
    }
  }
}

TEST_F(OutputProvidersTest, SegmentationLogsEachModelAtDebugLevel) {
  Contexts contexts;
  contexts.models[1].segmentation_state = kKpdSegmentationStartKnown;
  contexts.models[1].segment_start = 17;
  ZubComponentOutputProviderContainer container(&contexts.session, nullptr);
  int32_t out[4];
  capture_.Take();
  EXPECT_TRUE(container.GetIntegerProvider(kOutputSegmentation)->GetResults(out));
  const auto lines = capture_.TakeTexts();
  EXPECT_TRUE(test_support::HasLineEnding(
      lines, "[DBG] [SDK ] [KpdSegmentationProvider::GetResults] KPD segmentation [model 0]: -1 -1\n"));
  EXPECT_TRUE(test_support::HasLineEnding(
      lines, "[DBG] [SDK ] [KpdSegmentationProvider::GetResults] KPD segmentation [model 1]: 17 -1\n"));
}

TEST_F(OutputProvidersTest, RegisteredTypes) {
  Contexts contexts;
  ZubComponentOutputProviderContainer container(&contexts.session, nullptr);
  const std::vector<uint32_t> integers = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 16, 17};
  const std::vector<uint32_t> floats = {0, 12, 15};
  for (uint32_t type = 0; type < 40; ++type) {
    SCOPED_TRACE(type);
    const bool integer = std::find(integers.begin(), integers.end(), type) != integers.end();
    const bool floating = std::find(floats.begin(), floats.end(), type) != floats.end();
    EXPECT_EQ(container.GetIntegerProvider(type) != nullptr, integer);
    EXPECT_EQ(container.GetFloatProvider(type) != nullptr, floating);
  }
  EXPECT_NE(container.GetScoreProvider(), nullptr);
  // The enrollment providers listen; in detection mode nothing changes.
  container.OnModeChanged(0);
  container.OnFrameProcessed();
  EXPECT_THROW(container.GetIntegerProvider(kOutputEnrollmentQuality)->GetResults(nullptr),
               std::runtime_error);
}

}  // namespace
