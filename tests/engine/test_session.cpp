/*
 * Drives the per-channel session through GoogleTest. SessionRig joins a real accumulator, a
 * counting front end and a decoder with scripted scores, and each call to Frame pushes one input
 * frame through SessionVerifyFrame. The accumulator decides when an utterance opens; from then on
 * each window read goes through the front end to the decoder, and its score lands in the session
 * and in BestScores. The tests then check the return status, the fields left in the shared session
 * context, and the log lines. End-point tests add SessionVerifyEndpointing after each frame,
 * because tracking depends on the detection state which that frame left in the decoder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/sdk_logger.h"
#include "common/tlv.h"
#include "engine/engine_status.h"
#include "engine/session.h"
#include "tests/support/audio.h"
#include "tests/support/dnn_model_builder.h"
#include "tests/support/kp_model_builder.h"
#include "tests/support/kpd_tables.h"
#include "tests/support/trace_capture.h"

namespace {

using test_support::HasLineEnding;
using test_support::CountContaining;
using test_support::ScopedLogLevel;

using test_support::KpdTestContext;
using test_support::TraceCapture;

// A front end that counts its calls and writes a constant feature vector.
class CountingFrontEnd : public front_end::FrontEndInterface {
 public:
  // Init is not counted, so the tests can compare resets and frames with exact numbers.
  int32_t Init() override { return kEngineSuccess; }
  int32_t Reset() override {
    ++resets;
    return kEngineSuccess;
  }
  void ProcessFrame(const int16_t[front_end::kWindowLength], int16_t features[]) override {
    ++frames;
    // With 8 fraction bits, 256 stands for 1.0 (256 / 2^8). The 13 written here must agree with
    // GetFeatureVectorSize, which reports how much of the vector is filled.
    for (uint32_t i = 0; i < 13; ++i) features[i] = 256;
  }
  uint32_t GetFeatureVectorSize() const override { return 13; }
  uint32_t GetFeatureFractionBits() const override { return 8; }

  int resets = 0;
  int frames = 0;
};

// Score rows are written as multiples of this unit, so 3 * kMorvUnit is three emission units
// whatever the fixed-point format.
constexpr int32_t kMorvUnit = 1 << 16;  // one emission unit with a Morv network

// Twenty flat frames, two peaks on output 2, then a dip that repeats: a
// phrase model over output 2 reaches a raw score of 400 on the 22nd decoded
// frame and its maximum stays there afterwards.
std::vector<std::vector<int32_t>> PeakRows() {
  // Every row has five outputs, numbered 0 to 4. With 20 flat rows first, the peaks are decoded as
  // frames 21 and 22, and detection falls on the second of them.
  std::vector<std::vector<int32_t>> rows(20, std::vector<int32_t>(5, 0));
  rows.push_back({0, 0, 100 * kMorvUnit, 0, 0});
  rows.push_back({0, 0, 100 * kMorvUnit, 0, 0});
  rows.push_back({0, 0, -100 * kMorvUnit, 0, 0});
  return rows;
}

// One channel's session over a real accumulator, a counting front end and
// a decoder fed by a scripted scorer (every window is one decoder frame).
struct SessionRigOptions {
  // With these defaults an utterance opens on input frame 2 + 3 + 1 = 6 and closes after 5 + 1
  // non-speech frames. Tests that count frames depend on these values, so changing a default
  // shifts their expectations.
  uint16_t min_speech_frames = 3;
  uint16_t max_silence_frames = 5;
  uint16_t leader_frames = 2;
  uint8_t buffering = 0;
  bool with_kpd = true;
  // False leaves a null pointer inside the front-end cell, while the session's pointer to the cell
  // stays valid.
  bool with_front_end = true;
  bool reset_kpd = true;
  // One flat row is enough for tests that look at control flow and not at score values.
  std::vector<std::vector<int32_t>> rows =
      std::vector<std::vector<int32_t>>(1, std::vector<int32_t>(5, 0));
};

// Owns everything the session points to. The session keeps raw pointers to the accumulator, the
// cell and the decoder context, so a rig has to stay where it was built: after a move those
// pointers would still refer to the old object. This is why the end-point fixture builds its rig
// in place with make_unique.
class SessionRig {
 public:
  using Options = SessionRigOptions;

  explicit SessionRig(const Options& options = Options())
      : session_(new SessionContext()), ring_(kAccumulatorRingSamples, 0) {
    std::memset(session_.get(), 0, sizeof *session_);
    session_->reset_kpd_on_utterance_end = options.reset_kpd ? 1 : 0;
    session_->nn_scores_fraction_bits = kSessionNnScoresFractionBits;
    EXPECT_EQ(SetAccumulatorContext(session_.get(), &accumulator_), kEngineSuccess);
    // The accumulator works inside ring_ and does not own it, so the vector must not be resized
    // afterwards. Its size is passed as 16 bits and so has to fit in a uint16_t.
    EXPECT_EQ(AccumulatorInit(&accumulator_, options.min_speech_frames, options.max_silence_frames,
                              options.leader_frames, ring_.data(),
                              static_cast<uint16_t>(ring_.size()), options.buffering),
              kEngineSuccess);
    // Has to follow SetAccumulatorContext, since the reset also clears the frame ids of the
    // accumulator that the session points to.
    SessionContextReset(session_.get());
    // The session reaches the front end through two pointers: to this cell, and from the cell to
    // the object. A test can therefore empty the cell without taking the cell away.
    cell_ = options.with_front_end ? &front_end_ : nullptr;
    session_->front_end = &cell_;
    if (options.with_kpd) {
      KpdTestContext::Options kpd_options;
      kpd_options.morv = true;
      kpd_ = std::make_unique<KpdTestContext>(kpd_options, options.rows);
      EXPECT_EQ(kpd_->Init(), kEngineSuccess);
      // Stored directly because SetKpdContext zeroes the context it is given, which would wipe the
      // decoder that Init has just prepared.
      session_->kpd = kpd_->context();
    }
  }

  // Adds a phrase model as the last one, so models are indexed in the order of these calls. The
  // threshold is set after adding, because the index is taken from the new count. The high default
  // keeps score tests clear of detections; end-point tests pass a low one. Needs a rig built with
  // with_kpd, as kpd_ is null otherwise.
  void AddModel(const KpModelBuilder& builder, float threshold = 1e6f) {
    ASSERT_EQ(kpd_->AddModel(builder), kEngineSuccess);
    const uint16_t index = static_cast<uint16_t>(kpd_->context()->models_count - 1);
    ASSERT_EQ(KpdInitDetectionThreshold(kpd_->context(), index, threshold), kEngineSuccess);
  }

  // One input frame through SessionVerifyFrame; speech unless skip_vad.
  int32_t Frame(bool skip_vad = false) {
    // The same samples are sent every time. Without a VAD the decision comes from skip_vad alone,
    // so the content of the frame does not steer the test.
    return SessionVerifyFrame(session_.get(), frame_.data(), &best_, skip_vad);
  }

  // Speech frames until the utterance is being read (the first window).
  void EnterUtterance() {
    // Stops right after the first window has been read and handed on, so callers see the state of
    // exactly one decoded frame. The bound of 20 turns an utterance that never opens into a failed
    // assertion instead of an endless loop. The status of Frame is ignored on purpose, because a
    // decoder failure on that first window is a case of its own.
    for (int f = 0; f < 20 && session_->read_status != kEngineSuccess; ++f) Frame();
    ASSERT_EQ(session_->read_status, kEngineSuccess);
  }

  SessionContext& session() { return *session_; }
  AccumulatorContext& accumulator() { return accumulator_; }
  CountingFrontEnd& front_end() { return front_end_; }
  // Dereferences a null pointer when the rig was built without a decoder, so tests that vary
  // with_kpd check it first. The same holds for model().
  KpdTestContext& kpd() { return *kpd_; }
  KpModel& model(uint16_t i) { return kpd_->model(i); }
  BestScores& best() { return best_; }

 private:
  std::unique_ptr<SessionContext> session_;
  // Declared after session_, which points here; the session sees changes a test makes through
  // accumulator() at once.
  AccumulatorContext accumulator_{};
  std::vector<int16_t> ring_;
  CountingFrontEnd front_end_;
  front_end::FrontEndInterface* cell_ = nullptr;
  std::unique_ptr<KpdTestContext> kpd_;
  test_support::Audio frame_ = test_support::Noise(kSessionFrameSamples, 3000, 5);
  BestScores best_{};
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::EnsureSdkTraceProviderRegistered(); }
  // GoogleTest builds a new fixture for each test, so captured lines do not carry over. Within a
  // test, TakeTexts also empties the capture, and calling it just before the step under test drops
  // the lines written during setup.
  TraceCapture capture_;
};

// ---- Context reset and component pointers ---------------------------------------------

TEST_F(SessionTest, ContextResetRestartsThePerFrameFieldsOnly) {
  SessionRig rig;
  SessionContext& s = rig.session();
  // Each field gets a value that differs from its reset value, so a field the reset misses shows
  // up. The fields expected to survive get distinct marks for the same reason.
  std::fill(std::begin(s.window), std::end(s.window), int16_t{7});
  std::fill(std::begin(s.features), std::end(s.features), int16_t{9});
  s.vad_decision = 0;
  s.accumulator_result = 0;
  s.previous_read_status = 0;
  s.read_status = kEngineFailure;
  s.scores[3] = 1234;
  s.last_status = 55;
  s.endpoint_end[2] = 77;
  rig.accumulator().input_frame_id = 40;
  rig.accumulator().processed_frame_id = 30;
  rig.accumulator().read_stream_pos = 4800;

  SessionContextReset(&s);
  EXPECT_TRUE(
      std::all_of(std::begin(s.window), std::end(s.window), [](int16_t v) { return v == 0; }));
  EXPECT_TRUE(
      std::all_of(std::begin(s.features), std::end(s.features), [](int16_t v) { return v == 0; }));
  EXPECT_EQ(s.vad_decision, 1u);
  EXPECT_EQ(s.accumulator_result, 1u);
  EXPECT_EQ(s.previous_read_status, kEngineNotReady);
  EXPECT_EQ(s.read_status, kEngineNotReady);
  EXPECT_EQ(rig.accumulator().input_frame_id, 0u);
  EXPECT_EQ(rig.accumulator().processed_frame_id, 0u);
  // Kept.
  EXPECT_EQ(rig.accumulator().read_stream_pos, 4800);
  EXPECT_EQ(s.scores[3], 1234);
  EXPECT_EQ(s.last_status, 55);
  EXPECT_EQ(s.endpoint_end[2], 77u);
  EXPECT_EQ(s.reset_kpd_on_utterance_end, 1);
  EXPECT_EQ(s.nn_scores_fraction_bits, 24u);

  SessionContextReset(nullptr);  // nothing to do, no crash
}

TEST_F(SessionTest, SettersStoreTheComponentsAndRefuseNulls) {
  SessionContext s{};
  VadContext vad{};
  AccumulatorContext acc{};
  KpdContext kpd{};
  // Marks the context so that the zeroing done by SetKpdContext is visible; a freshly cleared
  // context would look the same before and after.
  kpd.models_count = 3;
  kpd.frame_counter = 99;
  EXPECT_EQ(SetVadContext(&s, &vad), kEngineSuccess);
  EXPECT_EQ(SetAccumulatorContext(&s, &acc), kEngineSuccess);
  EXPECT_EQ(SetKpdContext(&s, &kpd), kEngineSuccess);
  EXPECT_EQ(s.vad, &vad);
  EXPECT_EQ(s.accumulator, &acc);
  EXPECT_EQ(s.kpd, &kpd);
  EXPECT_EQ(kpd.models_count, 0);  // the decoder context is zeroed
  EXPECT_EQ(kpd.frame_counter, 0u);
  // Empties the capture so that the next three refused calls account for exactly the three lines
  // checked below, in call order.
  capture_.TakeTexts();

  EXPECT_EQ(SetVadContext(nullptr, &vad), kEngineInvalidParameter);
  EXPECT_EQ(SetAccumulatorContext(&s, nullptr), kEngineInvalidParameter);
  EXPECT_EQ(SetKpdContext(nullptr, nullptr), kEngineInvalidParameter);
  const auto lines = capture_.TakeTexts();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[ERR] [SESS] [SetVadContext] Incorrect parameters, session_context = "),
            std::string::npos);
  EXPECT_NE(lines[0].find(", vad_context = "), std::string::npos);
  EXPECT_NE(lines[1].find("[SetAccumulatorContext] Incorrect parameters, session_context = "),
            std::string::npos);
  EXPECT_NE(lines[1].find(", acc_context = (nil)!\n"), std::string::npos);
  EXPECT_NE(lines[2].find("[SetKpdContext] Incorrect parameters, session_context = (nil), "
                          "kpd_context = (nil)\n"),
            std::string::npos);
  EXPECT_EQ(s.accumulator, &acc);  // a refused pointer is not stored
}

// A decoder initialised over a DNN with f32 input scaling holds a converted
// copy outside the pool; re-pointing the session at it (a re-initialisation)
// must release that copy before zeroing, or LeakSanitizer reports it.
TEST_F(SessionTest, SetKpdContextReleasesAnEarlierDecoder) {
  test_support::DnnTestModel dnn = test_support::MakeRandomDnnModel({143, 8, 5});
  std::vector<float> pairs;
  // One pair for each of the 143 network inputs, so the count has to follow the first layer size
  // passed to MakeRandomDnnModel.
  for (uint32_t i = 0; i < 143; ++i) {
    pairs.push_back(0.0f);
    pairs.push_back(1.0f);
  }
  KpdTestContext::Options options;
  options.external = false;
  options.dnn_file = test_support::DnnFileBuilder::FromModel(dnn).UseF32Scaling(pairs).Bytes();
  KpdTestContext kpd(options);
  ASSERT_EQ(kpd.Init(), kEngineSuccess);
  // Proves that Init did make the converted copy. Without it the null checks after SetKpdContext
  // would pass even if nothing had been released.
  ASSERT_NE(kpd.context()->decoder.dnn.feature_scaling_f32, nullptr);
  SessionContext s{};
  ASSERT_EQ(SetKpdContext(&s, kpd.context()), kEngineSuccess);
  EXPECT_EQ(kpd.context()->decoder.dnn.feature_scaling_f32, nullptr);
  EXPECT_EQ(kpd.context()->decoder.dnn.feature_scaling, nullptr);
}

// ---- Null arguments and refused calls -------------------------------------------------

TEST_F(SessionTest, NullArgumentsGiveMinusFourWithTheirLines) {
  SessionRig rig;
  SessionContext* s = &rig.session();
  const int16_t frame[kSessionFrameSamples] = {};
  BestScores best{};
  EndpointingContext ep{};
  EndpointingResult results[kSessionMaxModels] = {};
  struct Case {
    const char* line;
    int32_t status;
  };
  capture_.TakeTexts();
  // The calls run while this array is being initialised. Elements of a braced list are evaluated
  // from left to right, so the captured lines come in the same order as the cases and can be
  // matched by index.
  const Case cases[] = {
      {"[SessionVerifyFrame] Context is null\n", SessionVerifyFrame(nullptr, frame, &best, false)},
      {"[SessionVerifyFrame] Frame is null\n", SessionVerifyFrame(s, nullptr, &best, false)},
      {"[SessionVerifyFrame] scores context is null\n",
       SessionVerifyFrame(s, frame, nullptr, false)},
      {"[SessionVerifyEndpointing] Session context is null\n",
       SessionVerifyEndpointing(nullptr, &ep, results, 0)},
      {"[SessionVerifyEndpointing] Endpointing context is null\n",
       SessionVerifyEndpointing(s, nullptr, results, 0)},
      {"[SessionVerifyEndpointing] Endpoiting results context is null\n",
       SessionVerifyEndpointing(s, &ep, nullptr, 0)},
      {"[SessionConfigureEndpointing] Incorrect parameters, endpointing_context is null!\n",
       SessionConfigureEndpointing(nullptr, 850)},
      {"[SessionFlushAccuBuffer] Context is null\n", SessionFlushAccuBuffer(nullptr, &best)},
      {"[SessionFlushAccuBuffer] Scores are null\n", SessionFlushAccuBuffer(s, nullptr)},
  };
  const auto lines = capture_.TakeTexts();
  // Stops the test on a count mismatch, since the loop below indexes both sequences together and
  // would read past the end of lines.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(cases[i].status, kEngineInvalidParameter);
    EXPECT_NE(lines[i].find("[ERR] [SESS] "), std::string::npos);
    EXPECT_TRUE(HasLineEnding({lines[i]}, cases[i].line)) << lines[i];
  }
  // Nothing reached the accumulator.
  EXPECT_EQ(rig.accumulator().input_frame_id, 0u);
}

TEST_F(SessionTest, ADecoderWithoutModelsRefusesTheFrame) {
  SessionRig rig;
  capture_.TakeTexts();
  EXPECT_EQ(rig.Frame(), kEngineNotInitialized);
  EXPECT_TRUE(
      HasLineEnding(capture_.TakeTexts(), "[ERR] [SESS] [SessionVerifyFrame] No Kp models\n"));
  // The input frame id still being zero shows that the refusal comes before the accumulator is
  // fed, so a refused frame leaves no trace in the stream.
  EXPECT_EQ(rig.accumulator().input_frame_id, 0u);
}

// ---- Decisions and windows ------------------------------------------------------------

TEST_F(SessionTest, NonSpeechOutsideAnUtteranceGivesOneAndKeepsTheScores) {
  SessionRig rig;
  rig.AddModel(KpModelBuilder().Phrase({2}));
  // A mark to show that frames without a window leave the session's scores alone. The caller's
  // best score behaves differently: it is set to kKpdNoScore on each such frame.
  rig.session().scores[0] = 4321;
  for (int f = 0; f < 5; ++f) {
    EXPECT_EQ(rig.Frame(/*skip_vad=*/true), kEngineNo);
    EXPECT_EQ(rig.session().vad_decision, 1u);
    EXPECT_EQ(rig.session().accumulator_result, 1u);
    EXPECT_EQ(rig.session().read_status, kEngineNotReady);
    EXPECT_EQ(rig.session().last_status, kEngineNo);
    EXPECT_EQ(rig.best().score, kKpdNoScore);
  }
  EXPECT_EQ(rig.session().scores[0], 4321);
  EXPECT_EQ(rig.front_end().frames, 0);
  // A reset needs a change from another read status to kEngineNotReady. The context reset sets
  // both the current and the previous status to kEngineNotReady, so leading silence does not count
  // as the end of an utterance.
  EXPECT_EQ(rig.front_end().resets, 0);  // -3 after -3 is no utterance end
  EXPECT_EQ(rig.kpd().context()->frame_counter, 0u);
}

TEST_F(SessionTest, WithoutAVadEveryFrameIsSpeechAndSkipVadMeansNonSpeech) {
  // No VAD context: speech, and the utterance begins after the leader and
  // the minimum speech (2 + 4 frames).
  {
    SessionRig rig;
    rig.AddModel(KpModelBuilder().Phrase({2}));
    for (int f = 1; f <= 6; ++f) {
      rig.Frame();
      EXPECT_EQ(rig.session().vad_decision, 0u) << f;
      // Frames 1 to 5 give 1 and frame 6 gives 0: two leader frames, then one more than the three
      // frames of minimum speech. The first window is read in that same call, so the front end has
      // run once by then.
      EXPECT_EQ(rig.session().accumulator_result, f < 6 ? 1u : 0u) << f;
    }
    EXPECT_EQ(rig.session().read_status, kEngineSuccess);
    EXPECT_EQ(rig.front_end().frames, 1);
  }
  // With a VAD, skip_vad overrides it and leaves it untouched.
  {
    SessionRig rig;
    rig.AddModel(KpModelBuilder().Phrase({2}));
    VadContext vad{};
    const VadConfig config{280, 3, 150, 15, 75, 190};
    ASSERT_EQ(VadInit(&vad, &config), kEngineSuccess);
    ASSERT_EQ(VadReset(&vad), kEngineSuccess);
    ASSERT_EQ(SetVadContext(&rig.session(), &vad), kEngineSuccess);
    for (int f = 0; f < 10; ++f) {
      EXPECT_EQ(rig.Frame(/*skip_vad=*/true), kEngineNo);
      EXPECT_EQ(rig.session().vad_decision, 1u);
    }
    // The fill counts move when the VAD sees a frame, so zero after ten skipped frames shows that
    // its history was not fed. The single normal frame afterwards moves the short one to 1.
    EXPECT_EQ(vad.short_fill, 0u);  // never consulted
    EXPECT_EQ(vad.long_fill, 0u);
    rig.Frame();
    EXPECT_EQ(vad.short_fill, 1u);  // the VAD classified this one
  }
}

TEST_F(SessionTest, ExtractFeaturesRefusesAMissingOrBrokenAccumulator) {
  SessionRig rig;
  // A state outside the accumulator's range, which must be reported as a failure and not taken for
  // silence or speech.
  rig.accumulator().state = 4;
  EXPECT_EQ(SessionExtractFeatures(&rig.session()), kEngineFailure);
  EXPECT_EQ(rig.session().read_status, kEngineFailure);
  rig.accumulator().state = 0xFFFFFFFFu;  // negative when read signed
  EXPECT_EQ(SessionExtractFeatures(&rig.session()), kEngineFailure);
  // Two failures in a row are needed here: each read first moves the current status to the
  // previous one, so the first failure becomes visible as previous_read_status on the second call.
  EXPECT_EQ(rig.session().previous_read_status, kEngineFailure);

  rig.session().accumulator = nullptr;
  EXPECT_EQ(SessionExtractFeatures(&rig.session()), kEngineInvalidParameter);
  EXPECT_EQ(rig.session().read_status, kEngineInvalidParameter);
  EXPECT_EQ(rig.front_end().frames, 0);
  // The frame reports the read failure after recording it.
  rig.AddModel(KpModelBuilder().Phrase({2}));
  // Set to a success value so that the check below proves the frame wrote its own failure and did
  // not merely leave an older one in place.
  rig.session().last_status = 0;
  EXPECT_EQ(rig.Frame(), kEngineInvalidParameter);
  EXPECT_EQ(rig.session().last_status, kEngineInvalidParameter);
}

TEST_F(SessionTest, TheTailOfAnUtteranceIsDrainedAndThenReadingStops) {
  SessionRig::Options options;
  // Turned off so that the end of the utterance does not reset anything while the leftover windows
  // are being counted.
  options.reset_kpd = false;
  SessionRig rig(options);
  rig.AddModel(KpModelBuilder().Phrase({2}));
  rig.EnterUtterance();
  for (int f = 0; f < 10; ++f) rig.Frame();
  // Non-speech until the utterance ends (max silence 5 + 1 frames).
  for (int f = 0; f < 10 && rig.accumulator().state != kAccumulatorSilence; ++f) rig.Frame(true);
  ASSERT_EQ(rig.accumulator().state, kAccumulatorSilence);
  AccumulatorContext& acc = rig.accumulator();
  ASSERT_GT(acc.samples_left, 0);
  // The window count below is an integer division, so a remainder would make the expected numbers
  // wrong.
  ASSERT_EQ(acc.samples_left % kSessionFrameSamples, 0u);
  const int windows = acc.samples_left / kSessionFrameSamples;
  const int64_t position = acc.read_stream_pos;
  const int frames_before = rig.front_end().frames;
  // Each further frame reads one window, even though the input is non-speech. With three windows
  // left, samples_left goes 320, 160, 0 and reading_active 1, 1, 0: it drops together with the
  // last window, not one frame later.
  for (int w = 1; w <= windows; ++w) {
    EXPECT_EQ(rig.Frame(true), kEngineSuccess) << w;
    EXPECT_EQ(acc.samples_left, (windows - w) * kSessionFrameSamples);
    EXPECT_EQ(acc.reading_active, w < windows ? 1u : 0u);
  }
  EXPECT_EQ(acc.read_stream_pos, position + windows * int64_t{kSessionFrameSamples});
  EXPECT_EQ(rig.front_end().frames, frames_before + windows);
  EXPECT_EQ(rig.Frame(true), kEngineNo);
  EXPECT_EQ(rig.session().read_status, kEngineNotReady);
}

// The first frame without a window after an utterance resets the front end
// and the decoder once, when asked to and when there is a decoder.
TEST_F(SessionTest, TheEndOfAnUtteranceResetsFrontEndAndDecoderOnce) {
  // A reset needs both the option and a decoder. Without a decoder the front end is left alone
  // too, even though it is present; with an empty cell the decoder is still reset.
  struct Case {
    const char* name;
    bool reset_kpd;
    bool with_kpd;
    bool with_front_end;
    int front_end_resets;
    bool decoder_reset;
  };
  const Case cases[] = {
      {"reset", true, true, true, 1, true},
      {"reset without a front end in the cell", true, true, false, 0, true},
      {"reset without a decoder", true, false, true, 0, false},
      {"reset off", false, true, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig::Options options;
    options.reset_kpd = c.reset_kpd;
    options.with_kpd = c.with_kpd;
    options.with_front_end = c.with_front_end;
    SessionRig rig(options);
    if (c.with_kpd) rig.AddModel(KpModelBuilder().Phrase({2}));
    // Building the decoder may already have reset the scorer, so the count is taken as a baseline
    // and the test compares differences.
    const size_t scorer_resets = c.with_kpd ? rig.kpd().scorer().reset_calls() : 0;
    rig.EnterUtterance();
    for (int f = 0; f < 5; ++f) rig.Frame();
    if (c.with_kpd) {
      ASSERT_GT(rig.kpd().context()->frame_counter, 0u);
    }

    int end_frame = -1;
    // Thirty non-speech frames cover the closing silence, the drained tail and a stretch after it.
    // Running on past the end is what shows that the reset happens once and not on each later
    // frame without a window.
    for (int f = 0; f < 30; ++f) {
      const int32_t previous = rig.session().read_status;
      const int32_t status = rig.Frame(true);
      if (previous != kEngineNotReady && rig.session().read_status == kEngineNotReady) {
        EXPECT_EQ(end_frame, -1) << "the windows ran dry twice";
        end_frame = f;
        EXPECT_EQ(status, kEngineNo);
      }
    }
    ASSERT_NE(end_frame, -1);
    EXPECT_EQ(rig.front_end().resets, c.front_end_resets);
    if (c.with_kpd) {
      EXPECT_EQ(rig.kpd().scorer().reset_calls() - scorer_resets, c.decoder_reset ? 1u : 0u);
      // A counter of zero is used as the sign of a decoder reset. The assertion before this loop
      // made sure it was above zero, so zero cannot be left over from the start.
      EXPECT_EQ(rig.kpd().context()->frame_counter == 0, c.decoder_reset);
    }
  }
}

// ---- Scores ----------------------------------------------------------------------------

TEST_F(SessionTest, TheBestModelIsTheHighestWithTiesToTheLowerIndex) {
  struct Case {
    const char* name;
    std::vector<int16_t> outputs;  // one phrase per entry, over that output
    std::vector<int32_t> row;
    int32_t best;
  };
  const Case cases[] = {
      {"equal models", {2, 2, 2}, {0, 0, 3 * kMorvUnit, 0, 0}, 0},
      {"the second is higher", {2, 3, 2}, {0, 0, 1 * kMorvUnit, 2 * kMorvUnit, 0}, 1},
      {"the last is higher", {2, 3, 4}, {0, 0, 1 * kMorvUnit, 2 * kMorvUnit, 5 * kMorvUnit}, 2},
      {"a tie after a lower one", {2, 3, 3}, {0, 0, 1 * kMorvUnit, 2 * kMorvUnit, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig::Options options;
    options.rows = {c.row};
    SessionRig rig(options);
    // Models follow the order of outputs. For {2, 3, 3} with 1 unit on output 2 and 2 units on
    // output 3, models 1 and 2 tie above model 0, and the lower index, 1, is the expected winner.
    for (int16_t output : c.outputs) rig.AddModel(KpModelBuilder().Phrase({output}));
    rig.EnterUtterance();
    for (int f = 0; f < 3; ++f) rig.Frame();
    ASSERT_EQ(rig.session().last_status, kEngineSuccess);
    EXPECT_EQ(rig.best().model, c.best);
    int32_t expected = 0;
    ASSERT_EQ(KpdGetModelScore(rig.kpd().context(), static_cast<uint16_t>(c.best), &expected),
              kEngineSuccess);
    EXPECT_EQ(rig.best().score, expected);
    for (uint16_t i = 0; i < c.outputs.size(); ++i) {
      int32_t score = 0;
      KpdGetModelScore(rig.kpd().context(), i, &score);
      // The session holds the score of each model and not just the winner's, and the best one is
      // an upper bound for them all.
      EXPECT_EQ(rig.session().scores[i], score);
      EXPECT_LE(score, rig.best().score);
    }
  }
}

TEST_F(SessionTest, TheBestModelWalkStopsAtADisabledModel) {
  SessionRig::Options options;
  // Output 4 is far above output 2, so model 2 would win if the walk passed the disabled model 1.
  // Model 0 winning shows where the walk stopped.
  options.rows = {{0, 0, 1 * kMorvUnit, 0, 5 * kMorvUnit}};
  SessionRig rig(options);
  rig.AddModel(KpModelBuilder().Phrase({2}));
  rig.AddModel(KpModelBuilder().Phrase({3}));
  rig.AddModel(KpModelBuilder().Phrase({4}));
  rig.kpd().context()->model_enabled[1] = 0;
  capture_.TakeTexts();
  rig.EnterUtterance();
  for (int f = 0; f < 3; ++f) rig.Frame();
  EXPECT_EQ(rig.best().model, 0);  // model 2 scores higher but is never reached
  EXPECT_TRUE(HasLineEnding(capture_.TakeTexts(),
                            "[ERR] [SESS] [GetBestScores] There is no model with id 1\n"));
  // The walk stopped, yet the results still hold the score of the model
  // behind the disabled one.
  int32_t score = 0;
  ASSERT_EQ(KpdGetModelScore(rig.kpd().context(), 2, &score), kEngineSuccess);
  EXPECT_EQ(rig.session().scores[2], score);
  EXPECT_GT(score, rig.session().scores[0]);
}

TEST_F(SessionTest, ADecoderFailureIsRecordedAndPassedUp) {
  SessionRig rig;
  rig.AddModel(KpModelBuilder().Phrase({2}));
  // Makes the first scoring call fail. EnterUtterance stops at the first window, so the failure
  // falls in its last frame: the window was read with success, yet last_status holds the decoder's
  // error.
  rig.kpd().scorer().FailScoreOnCall(0);
  rig.session().scores[0] = 999;
  rig.EnterUtterance();
  EXPECT_EQ(rig.session().last_status, kEngineFailure);
  EXPECT_EQ(rig.best().score, kKpdNoScore);
  // The old scores survive a failed frame, while the caller's best score is set to kKpdNoScore. A
  // caller has to look at the status before using the session's scores.
  EXPECT_EQ(rig.session().scores[0], 999);
  // The next frame scores again.
  EXPECT_EQ(rig.Frame(), kEngineSuccess);
  EXPECT_NE(rig.session().scores[0], 999);
}

TEST_F(SessionTest, ADecoderFeatureSizeBeyondTheSessionVectorIsRefused) {
  SessionRig rig;
  rig.AddModel(KpModelBuilder().Phrase({2}));
  // One above the capacity of 96, the smallest size that has to be refused. The read itself still
  // succeeds, so the error shows in last_status and not in read_status.
  rig.kpd().context()->decoder.feature_vector_size = kSessionFeatureCapacity + 1;
  TraceCapture capture;
  rig.EnterUtterance();
  EXPECT_EQ(rig.session().last_status, kEngineInvalidParameter);
  EXPECT_TRUE(HasLineEnding(capture.TakeTexts(),
                            "] Feature vector size (97) exceeds the session's 96 features\n"));
}

TEST_F(SessionTest, UpdateResultsSnapshotsTheFrameAndClearsTheExports) {
  SessionRig rig;
  rig.AddModel(KpModelBuilder().Phrase({2}));
  rig.EnterUtterance();
  SessionContext& s = rig.session();
  int32_t dummy = 0;
  s.nn_scores_count = 4;
  // The pointers just need to be non-null here, to make clearing them visible.
  s.nn_scores = &dummy;
  s.state_scores = &dummy;
  s.state_scores_count = 2;
  s.features[5] = 1111;
  s.window[399] = -5;
  // 12 is an arbitrary status and must be stored as it is. The snapshot has to be a copy of the
  // values, since the live window and features are written again for later frames.
  SessionUpdateResults(&s, 12, false);
  EXPECT_EQ(s.last_status, 12);
  EXPECT_EQ(s.nn_scores_count, 0u);
  EXPECT_EQ(s.nn_scores, nullptr);
  EXPECT_EQ(s.state_scores, nullptr);
  EXPECT_EQ(s.state_scores_count, 0u);
  EXPECT_EQ(s.snapshot.features[5], 1111);
  EXPECT_EQ(s.snapshot.window[399], -5);
  EXPECT_EQ(std::memcmp(s.snapshot.window, s.window, sizeof s.window), 0);
  EXPECT_EQ(s.snapshot.vad_decision, s.vad_decision);
  EXPECT_EQ(s.snapshot.accumulator_result, s.accumulator_result);
  EXPECT_EQ(s.snapshot.previous_read_status, s.previous_read_status);
  EXPECT_EQ(s.snapshot.read_status, s.read_status);
}

TEST_F(SessionTest, VerifyFrameLogsFrameIdsAndTheBestScore) {
  SessionRig rig;
  rig.AddModel(KpModelBuilder().Phrase({2}));
  ScopedLogLevel debug;
  capture_.TakeTexts();
  rig.EnterUtterance();
  const auto lines = capture_.TakeTexts();
  // The sixth input frame opens the utterance, so the five before it log status 1 and this one
  // logs status 0. One window was decoded, hence the single best-score line.
  EXPECT_TRUE(HasLineEnding(lines, "[DBG] [SESS] [SessionVerifyFrame] Input frame id: 6\n"));
  EXPECT_TRUE(HasLineEnding(lines, "[DBG] [SESS] [SessionVerifyFrame] Processed frame id: 0\n"));
  EXPECT_TRUE(HasLineEnding(lines, "[DBG] [SESS] [SessionVerifyFrame] status: 1\n"));
  EXPECT_TRUE(HasLineEnding(lines, "[DBG] [SESS] [SessionVerifyFrame] status: 0\n"));
  EXPECT_EQ(
      CountContaining(lines, "[SessionCalculateScores] BEST SCORES status: 0, model: 0, KPD: "),
      1u);
}

// ---- Catch-up ---------------------------------------------------------------------------

TEST_F(SessionTest, CatchUpReadsASecondWindowWhileTheBacklogLasts) {
  struct Case {
    const char* name;
    uint16_t min_speech_frames;
    uint8_t buffering;
    bool catches_up;
  };
  const Case cases[] = {
      {"backlog of the minimum speech", 3, 0, true},
      {"buffering accumulator", 3, 1, false},
      {"minimum speech of two frames", 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig::Options options;
    options.min_speech_frames = c.min_speech_frames;
    options.buffering = c.buffering;
    // A longer leader puts the reader further behind the writer when the utterance opens, which
    // gives the first case a backlog to work off.
    options.leader_frames = 5;
    SessionRig rig(options);
    rig.AddModel(KpModelBuilder().Phrase({2}));
    rig.EnterUtterance();
    // The reader is leader + minimum speech frames behind the writer.
    const int before = rig.front_end().frames;
    // Flush and frame are counted together: an extra window from the flush plus the regular one
    // gives 2, and a flush with nothing to do leaves 1. The front-end count has to be taken before
    // the flush.
    const int32_t flushed = SessionFlushAccuBuffer(&rig.session(), &rig.best());
    rig.Frame();
    EXPECT_EQ(rig.front_end().frames - before, c.catches_up ? 2 : 1);
    EXPECT_EQ(flushed, c.catches_up ? kEngineSuccess : kEngineNo);
    // Catching up ends once fewer than the minimum speech are unread.
    for (int f = 0; f < 20; ++f) {
      SessionFlushAccuBuffer(&rig.session(), &rig.best());
      rig.Frame();
    }
    const int steady = rig.front_end().frames;
    SessionFlushAccuBuffer(&rig.session(), &rig.best());
    rig.Frame();
    EXPECT_EQ(rig.front_end().frames - steady, 1);
  }
}

TEST_F(SessionTest, CatchUpCountsEqualIndexesAsAFullRing) {
  SessionRig rig;
  rig.AddModel(KpModelBuilder().Phrase({2}));
  AccumulatorContext& acc = rig.accumulator();
  ASSERT_EQ(acc.read_index, acc.write_index);
  // SessionFlushAccuBuffer gives kEngineNo both when its step finds no window and when it does not
  // run. The mark 77 tells the two apart: it is overwritten in the first case and kept in the
  // second.
  rig.session().last_status = 77;
  // Outside an utterance the extra step finds no window, but it ran.
  EXPECT_EQ(SessionFlushAccuBuffer(&rig.session(), &rig.best()), kEngineNo);
  EXPECT_EQ(rig.session().last_status, kEngineNo);
  // One frame behind the writer: nothing to catch up.
  rig.Frame(true);
  // Places the reader exactly one frame behind the writer, which is below the minimum speech and
  // therefore no backlog. The cast keeps the difference in 16 bits like the index itself.
  acc.read_index = static_cast<uint16_t>(acc.write_index - kSessionFrameSamples);
  rig.session().last_status = 77;
  EXPECT_EQ(SessionFlushAccuBuffer(&rig.session(), &rig.best()), kEngineNo);
  EXPECT_EQ(rig.session().last_status, 77);
}

// ---- End points ---------------------------------------------------------------------------

class SessionEndpointTest : public SessionTest {
 protected:
  // Detection on the 22nd decoded frame (raw score 400), then flat.
  void SetUpRig(uint32_t stability, uint32_t timeout_ms) {
    SessionRig::Options options;
    options.rows = PeakRows();
    // Well above the frames these tests send, so the utterance cannot close while an end point is
    // tracked.
    options.max_silence_frames = 200;
    rig_ = std::make_unique<SessionRig>(options);
    // Scores have 8 fraction bits here, so 400 / 256 = 1.5625 is the threshold that the raw score
    // of 400 just reaches on the second peak.
    rig_->AddModel(KpModelBuilder().Phrase({2}), 400 / 256.0f);
    ASSERT_EQ(KpdSetEndpointingParameters(rig_->kpd().context(), stability, 0), kEngineSuccess);
    ASSERT_EQ(SessionConfigureEndpointing(&ep_, timeout_ms), kEngineSuccess);
    // Non-zero marks show which result fields a check writes and which it leaves alone.
    std::fill(std::begin(results_), std::end(results_), EndpointingResult{5, 5, 5});
  }

  // One frame and its end-point check, as the facade runs them.
  int32_t Step() {
    rig_->Frame();
    return SessionVerifyEndpointing(&rig_->session(), &ep_, results_, 0);
  }

  // Frames until the model has detected; the check on that frame starts tracking.
  void RunToDetection() {
    rig_->EnterUtterance();
    EXPECT_EQ(SessionVerifyEndpointing(&rig_->session(), &ep_, results_, 0), kEngineNo);
    // EnterUtterance has already decoded the first window, so 21 more steps reach the 22nd. The
    // bound of 40 leaves room and still ends the loop if the model never detects.
    for (int f = 0; f < 40 && rig_->model(0).detected == 0; ++f) {
      EXPECT_EQ(Step(), kEngineNo);
      // Before the detection nothing is tracked and the entry is cleared.
      if (rig_->model(0).detected == 0) {
        EXPECT_EQ(results_[0].samples_since_detection, 0u);
        EXPECT_EQ(results_[0].length_samples, 0u);
        EXPECT_EQ(results_[0].detection_delay_samples, 5u);  // left alone
      }
    }
    ASSERT_EQ(rig_->model(0).detected, 1);
    ASSERT_EQ(rig_->model(0).endpoint_tracking, 1);
    // The detection frame itself counts as zero, so the first step after this helper is tracked
    // frame 1. The frame numbers in the tests below build on that.
    ASSERT_EQ(ep_.frames_since_detection[0], 0);
  }

  std::unique_ptr<SessionRig> rig_;
  EndpointingContext ep_{};
  EndpointingResult results_[kSessionMaxModels];
};

TEST_F(SessionEndpointTest, ConfigureRoundsATenthAndClampsToSixteenBits) {
  struct Case {
    uint32_t ms;
    uint16_t frames;
  };
  // Halves round up: 14 gives 1 and 15 gives 2. The entry for 655000 is four above an exact tenth,
  // because the factor is slightly larger than 1/10: 655000 * 6554 / 65536 is 65503.998, which
  // rounds to 65504. By the same factor 655340 gives about 65538 and is clamped to 65535.
  const Case cases[] = {
      {850, 85},       {0, 0},          {4, 0},
      {5, 1},          {14, 1},         {15, 2},
      {655000, 65504}, {655340, 65535}, {4294967295u, 65535},
  };
  for (const Case& c : cases) {
    EndpointingContext ep{};
    // Marks every counter so that configuring is seen to restart them all, not just the timeout.
    std::fill(std::begin(ep.frames_since_detection), std::end(ep.frames_since_detection),
              uint16_t{9});
    EXPECT_EQ(SessionConfigureEndpointing(&ep, c.ms), kEngineSuccess);
    EXPECT_EQ(ep.timeout_frames, c.frames) << c.ms;
    EXPECT_TRUE(std::all_of(std::begin(ep.frames_since_detection),
                            std::end(ep.frames_since_detection),
                            [](uint16_t v) { return v == 0; }));
  }
}

TEST_F(SessionEndpointTest, TheTimeOutForcesTheEndPointOnThe85thTrackedFrame) {
  // A stability of 1000 frames cannot be reached within the 85 tracked ones, so the end point can
  // come from the timeout alone.
  SetUpRig(/*stability=*/1000, /*timeout_ms=*/850);
  ASSERT_EQ(ep_.timeout_frames, 85);
  RunToDetection();
  for (int f = 1; f < 85; ++f) {
    ASSERT_EQ(Step(), kEngineNo) << f;
    EXPECT_EQ(ep_.frames_since_detection[0], f);
    EXPECT_EQ(results_[0].length_samples, 0u);
  }
  // Taken before the step because the step decodes one more frame before its check; the expected
  // end point therefore uses counter_before + 1.
  const uint32_t counter_before = rig_->kpd().context()->frame_counter;
  EXPECT_EQ(Step(), kEngineSuccess);
  // 85 tracked frames of 160 samples each. The value stays the same on the repeated report, as
  // counting stops once tracking is off.
  EXPECT_EQ(results_[0].samples_since_detection, 13600u);
  EXPECT_EQ(rig_->model(0).endpoint_tracking, 0);
  // Finalised at the decoder's frame counter less the stable frames.
  const KpModel& m = rig_->model(0);
  EXPECT_EQ(m.endpoint_frame, counter_before + 1 - m.endpoint_stable_frames);
  EXPECT_EQ(results_[0].length_samples, m.endpoint_frame * 160);
  EXPECT_EQ(results_[0].detection_delay_samples, m.endpoint_stable_frames * 160);
  // The found end point is reported again until the decoder clears it.
  EXPECT_EQ(Step(), kEngineSuccess);
  EXPECT_EQ(results_[0].samples_since_detection, 13600u);
}

TEST_F(SessionEndpointTest, ATimeOutOfZeroForcesTheFirstTrackedFrame) {
  SetUpRig(1000, 0);
  ASSERT_EQ(ep_.timeout_frames, 0);
  RunToDetection();
  EXPECT_EQ(Step(), kEngineSuccess);
  // The counter is raised before it is compared, so even a limit of zero lets one frame be tracked
  // and gives 1 * 160 samples.
  EXPECT_EQ(ep_.frames_since_detection[0], 1);
  EXPECT_EQ(results_[0].samples_since_detection, 160u);
  EXPECT_EQ(rig_->model(0).endpoint_tracking, 0);
}

TEST_F(SessionEndpointTest, AStableMaximumEndsThePhraseUntilTheDecoderIsReset) {
  // A timeout of 10000 ms is about 1000 frames, far beyond the 60 allowed below, so here the end
  // point can come from a stable maximum alone.
  SetUpRig(/*stability=*/34, /*timeout_ms=*/10000);
  RunToDetection();
  SessionContext& s = rig_->session();
  int frames = 0;
  for (;;) {
    // Keeps the endless loop finite: if the maximum never counts as stable, the test fails on the
    // 60th step.
    ASSERT_LT(++frames, 60);
    const int32_t found = Step();
    if (rig_->model(0).endpoint_frame != 0) {
      EXPECT_EQ(found, kEngineSuccess);
      break;
    }
    EXPECT_EQ(found, kEngineNo);
    EXPECT_EQ(s.endpoint_end[0], 0u);
  }
  // The maximum last changed on the detection frame; the end point became
  // known 33 unchanged frames later and was reported in the same frame,
  // after 32 frames without one.
  EXPECT_EQ(frames, 33);
  const KpModel& m = rig_->model(0);
  EXPECT_EQ(results_[0].length_samples, m.endpoint_frame * 160);
  EXPECT_EQ(results_[0].detection_delay_samples, 34u * 160);
  EXPECT_EQ(results_[0].samples_since_detection, 32u * 160);
  // The end-point pair: the decoder's first position, and the frame id of
  // the last change (the processed id less the delay, plus one).
  const uint32_t processed = rig_->accumulator().processed_frame_id;
  EXPECT_EQ(s.endpoint_begin[0], rig_->kpd().context()->first_position);
  // With a processed id of 100, for example, the end would be 100 - 34 + 1 = 67. The value is read
  // right after the step, since the processed id moves on with the next one.
  EXPECT_EQ(s.endpoint_end[0], processed - 34 + 1);
  const uint32_t begin = s.endpoint_begin[0];
  const uint32_t end = s.endpoint_end[0];

  for (int f = 0; f < 3; ++f) {
    EXPECT_EQ(Step(), kEngineSuccess);
    EXPECT_EQ(s.endpoint_begin[0], begin);
    EXPECT_EQ(s.endpoint_end[0], end);
  }
  // After a decoder reset the end point is reported once more, then cleared.
  KpdReset(rig_->kpd().context());
  SessionUpdateResults(&s, kEngineNo, false);
  EXPECT_EQ(s.endpoint_end[0], end);
  EXPECT_EQ(SessionVerifyEndpointing(&s, &ep_, results_, 0), kEngineSuccess);
  EXPECT_NE(results_[0].length_samples, 0u);
  EXPECT_EQ(rig_->model(0).endpoint_frame, 0u);
  EXPECT_EQ(SessionVerifyEndpointing(&s, &ep_, results_, 0), kEngineNo);
  EXPECT_EQ(results_[0].length_samples, 0u);
  EXPECT_EQ(results_[0].samples_since_detection, 0u);
  SessionUpdateResults(&s, kEngineNo, false);
  EXPECT_EQ(s.endpoint_begin[0], 0u);
  EXPECT_EQ(s.endpoint_end[0], 0u);
}

TEST_F(SessionEndpointTest, WithoutModelsThereIsNoEndPoint) {
  EndpointingContext ep{};
  EndpointingResult results[kSessionMaxModels] = {};
  SessionContext s{};
  EXPECT_EQ(SessionVerifyEndpointing(&s, &ep, results, 0), kEngineNo);  // no decoder
  // An empty decoder context has no models, which must give the plain negative answer and not an
  // error, the same as having no decoder.
  KpdContext kpd{};
  s.kpd = &kpd;
  EXPECT_EQ(SessionVerifyEndpointing(&s, &ep, results, 0), kEngineNo);  // no models
}

TEST_F(SessionEndpointTest, MoreThanAHundredModelsAreRefusedBeforeAnyResult) {
  // One more than the 100 entries of the result array. The vector owns the models and the context
  // just borrows the pointer, so it has to outlive the call.
  std::vector<KpModel> models(101);
  KpdContext kpd{};
  kpd.models = models.data();
  kpd.models_count = 101;
  std::memset(kpd.model_enabled, 1, sizeof kpd.model_enabled);
  // Every model looks detected, so a check that began its walk before testing the count would
  // start tracking and alter the marks in results and in the frame counters.
  for (KpModel& m : models) m.detected = 1;
  SessionContext s{};
  s.kpd = &kpd;
  EndpointingContext ep{};
  ep.frames_since_detection[0] = 7;
  EndpointingResult results[kSessionMaxModels];
  std::fill(std::begin(results), std::end(results), EndpointingResult{1, 2, 3});
  capture_.TakeTexts();
  EXPECT_EQ(SessionVerifyEndpointing(&s, &ep, results, 0), kEngineInvalidParameter);
  EXPECT_TRUE(HasLineEnding(capture_.TakeTexts(),
                            "[ERR] [SESS] [SessionVerifyEndpointing] Endpointing result length "
                            "(100) is difference than models count (101)\n"));
  for (const EndpointingResult& r : results) {
    EXPECT_EQ(r.samples_since_detection, 1u);
    EXPECT_EQ(r.length_samples, 2u);
    EXPECT_EQ(r.detection_delay_samples, 3u);
  }
  EXPECT_EQ(ep.frames_since_detection[0], 7);
  EXPECT_EQ(models[0].endpoint_tracking, 0);
}

}  // namespace
