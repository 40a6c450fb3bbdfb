// The components facade: construction and its refusals, the initialisation
// steps with their lines, thresholds, and the per-frame results with whether
// the session's listener heard them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/sdk_logger.h"
#include "common/tlv.h"
#include "engine/engine_status.h"
#include "engine/kpd.h"
#include "sdk/components_facade.h"
#include "sdk/sdk_configuration_handler.h"
#include "sdk/sdk_errors.h"
#include "tests/support/audio.h"
#include "tests/support/keyphrase_scenario.h"
#include "tests/support/morv_scenario.h"
#include "tests/support/scenario_configuration.h"
#include "tests/support/sdk_records.h"
#include "tests/support/tlv_builder.h"
#include "tests/support/trace_capture.h"

namespace {

using test_support::HasLineEnding;
using test_support::KeyphraseScenario;

// An empty vector stands for a record that is not configured and becomes null. The result points
// into the vector, which must stay alive and unchanged while the record is used.
const TlvHeader* AsRecord(const std::vector<uint8_t>& bytes) {
  return bytes.empty() ? nullptr : reinterpret_cast<const TlvHeader*>(bytes.data());
}

// Keeps the reported modes in order and counts the processed frames. Harness compares the count
// before and after a frame to see whether the listener was told.
class CountingListener : public IZubEventsListener {
 public:
  void OnModeChanged(uint32_t mode) override { modes.push_back(mode); }
  void OnFrameProcessed() override { ++frames; }
  std::vector<uint32_t> modes;
  size_t frames = 0;
};

struct Outcome {
  int32_t status;
  bool heard;
};

// A facade over the scenario's configuration with a listener that counts,
// initialised step by step as a session does it.
class Harness {
 public:
  explicit Harness(SdkConfiguration configuration = test_support::MakeScenarioConfiguration(
                       KeyphraseScenario::Get().records),
                   bool with_endpointing = true)
      : configuration_(std::move(configuration)),
        session_(new SessionContext()),
        endpointing_(new EndpointingContext()) {
    // The facade gets the addresses of this object's own members, so a Harness must stay where it
    // was built: moving it would leave the facade with pointers into the old object.
    facade_ = std::make_unique<ZubComponentsFacade>(
        &configuration_, session_.get(), with_endpointing ? endpointing_.get() : nullptr,
        &listener_);
  }

  bool InitVad() {
    const SdkConfiguration& c = configuration_;
    return facade_->InitVad(c.vad_threshold, c.vad_short_mean_frames, c.vad_long_mean_frames,
                            c.vad_long_mean_ramp_frames, c.vad_long_mean_speech_update_frames,
                            c.vad_range);
  }
  bool InitKpd() {
    return facade_->InitKpd(AsRecord(configuration_.acoustic_model),
                            AsRecord(configuration_.silence_states),
                            AsRecord(configuration_.rejection_states), nullptr);
  }
  // The scenario's phrase with its threshold.
  void AddPhrase() {
    // Needs a decoder, so InitKpd must have run. It may have returned false, as long as the
    // decoder itself was built.
    const auto& records = KeyphraseScenario::Get().records;
    ASSERT_EQ(KpdAddModel(facade_->kpd_context(), AsRecord(records.phrases[0])), kEngineSuccess);
    // The phrase just added is the last model, hence the index models_count - 1.
    ASSERT_TRUE(facade_->SetKpdKeyPhraseThreshold(facade_->kpd_context()->models_count - 1,
                                                  records.thresholds[0]));
  }
  // The order matters: the phrase is added to the decoder that InitKpd builds. A failed ASSERT
  // leaves just this helper, and the calling test goes on.
  void Ready() {
    ASSERT_TRUE(InitVad());
    ASSERT_TRUE(InitKpd());
    AddPhrase();
  }

  Outcome Frame(const int16_t* frame, bool flush = false) {
    const size_t before = listener_.frames;
    const int32_t status = facade_->ProcessFrame(frame, flush);
    // Heard means exactly one more call. Two calls for one frame would count as unheard and fail
    // the tests that expect true.
    return {status, listener_.frames == before + 1};
  }

  ZubComponentsFacade& facade() { return *facade_; }
  SessionContext& session() { return *session_; }
  EndpointingContext& endpointing() { return *endpointing_; }
  CountingListener& listener() { return listener_; }
  SdkConfiguration& configuration() { return configuration_; }

 private:
  // Members are destroyed in reverse order. The facade is declared last and so goes first, while
  // the configuration, contexts and listener it points to still exist.
  SdkConfiguration configuration_;
  std::unique_ptr<SessionContext> session_;
  std::unique_ptr<EndpointingContext> endpointing_;
  CountingListener listener_;
  std::unique_ptr<ZubComponentsFacade> facade_;
};

const test_support::ScenarioAudio& Phrase() {
  // Built at the first call and then shared by the tests, which only read it.
  static const test_support::ScenarioAudio audio = test_support::MakeToneSequence({0, 1, 2});
  return audio;
}

// The outcome of the first frame of the phrase whose status is `status`.
Outcome FirstFrameWith(Harness& h, int32_t status) {
  // Feeds the phrase from its start and stops after the matching frame, so the harness is left in
  // the middle of the phrase.
  const auto& audio = Phrase().samples;
  for (size_t f = 0; f < test_support::FrameCount(audio); ++f) {
    const Outcome o = h.Frame(test_support::FramePtr(audio, f));
    if (o.status == status) return o;
  }
  // No frame matched. The status is a marker that differs from the wanted one, so the caller's
  // comparison fails instead of passing by chance.
  return {0x7FFFFFFF, false};
}

// The first frame of a plain run that read no window while an end point
// was reported (the decoder's reset after the utterance).
size_t EndPointFrameWithoutWindow() {
  Harness h;
  h.Ready();
  const auto& audio = Phrase().samples;
  for (size_t f = 0; f < test_support::FrameCount(audio); ++f) {
    const Outcome o = h.Frame(test_support::FramePtr(audio, f));
    // Both conditions are needed: kEngineNo alone is also the plain result of early frames that
    // complete no window.
    if (o.status == kEngineNo && h.facade().last_endpointing_result() == kEngineSuccess) return f;
  }
  // Doubles as "not found". The caller asserts a value above 0 before it uses the frame number.
  return 0;
}

// Runs the phrase plainly up to `frame`, then that frame with `flush`.
Outcome FrameAfterPhrasePart(size_t frame, bool flush) {
  // A new harness for each call, so a plain and a flushing run have the same history and differ in
  // the last frame alone.
  Harness h;
  h.Ready();
  const auto& audio = Phrase().samples;
  for (size_t f = 0; f < frame; ++f) h.Frame(test_support::FramePtr(audio, f));
  return h.Frame(test_support::FramePtr(audio, frame), flush);
}

class ComponentsFacadeTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::EnsureSdkTraceProviderRegistered(); }
  // Taking the lines also removes them, so a bare call to Lines() throws away what earlier steps
  // logged and the next check sees new lines only.
  std::vector<std::string> Lines() { return capture_.TakeTexts(); }

  test_support::ScopedLogLevel level_{kLogDebug};
  test_support::TraceCapture capture_;
};

TEST_F(ComponentsFacadeTest, EachFrameResultAndWhetherTheListenerHeardIt) {
  // Found by a run of its own, since the frame number depends on the decoder. The last two cases
  // below replay the phrase up to this frame.
  const size_t end_point_frame = EndPointFrameWithoutWindow();
  ASSERT_GT(end_point_frame, 0u) << "the phrase gave no end point";
  struct Case {
    const char* name;
    std::function<Outcome()> run;
    // The expected status and whether the listener hears the frame are separate: a null frame is
    // an error and is heard, while a flushed end point is a success and is not.
    int32_t status;
    bool heard;
    const char* line;
  };
  // The cases follow a session as it grows: no decoder, a decoder without phrases, frames too
  // early for a window, a ring still filling, then a score. After them come the error and the
  // end-point cases. Each builds its own harness when it is run, so no state passes from one to
  // the next.
  const Case cases[] = {
      {"no decoder yet: VAD, accumulator and front end still run",
       [] {
         Harness h;
         EXPECT_TRUE(h.InitVad());
         const Outcome first = h.Frame(test_support::FramePtr(Phrase().samples, 0));
         // One frame was counted, which shows that the accumulator took the audio although there
         // is no decoder to use it.
         EXPECT_EQ(h.facade().acc_context()->input_frame_id, 1u);
         return first;
       },
       kEngineNo, true, ""},
      {"a decoder without models",
       [] {
         Harness h;
         EXPECT_TRUE(h.InitVad());
         EXPECT_TRUE(h.InitKpd());
         return h.Frame(test_support::FramePtr(Phrase().samples, 0));
       },
       kEngineNotInitialized, false, "[ERR] [SDK ] [ZubComponentsFacade::ProcessFrame] No KP models available\n"},
      {"a decoder refused before the session pointed at it",
       [] {
         SdkConfiguration configuration =
             test_support::MakeScenarioConfiguration(KeyphraseScenario::Get().records);
         // The decoder is told to expect 40 features while the front end delivers 13. InitKpd
         // refuses this mismatch, and the frame then reports that no models are available.
         configuration.algo_config =
             test_support::AlgoConfigRecord(AlgoConfig{{0, 0}, {0, 40}}).RecordBytes();
         Harness h(configuration);
         EXPECT_TRUE(h.InitVad());
         EXPECT_FALSE(h.InitKpd());
         return h.Frame(test_support::FramePtr(Phrase().samples, 0));
       },
       kEngineNotInitialized, false, "[ERR] [SDK ] [ZubComponentsFacade::ProcessFrame] No KP models available\n"},
      {"no window yet",
       [] {
         Harness h;
         h.Ready();
         return h.Frame(test_support::FramePtr(Phrase().samples, 0));
       },
       kEngineNo, true, ""},
      {"a window while the decoder fills its ring",
       [] {
         Harness h;
         h.Ready();
         return FirstFrameWith(h, kEngineNotReady);
       },
       kEngineNotReady, true, ""},
      {"a scored window",
       [] {
         Harness h;
         h.Ready();
         return FirstFrameWith(h, kEngineSuccess);
       },
       kEngineSuccess, true, ""},
      {"a null frame",
       [] {
         Harness h;
         h.Ready();
         return h.Frame(nullptr);
       },
       kEngineInvalidParameter, true, ""},
      {"an end-point check that fails ends the frame at once",
       [] {
         Harness h(test_support::MakeScenarioConfiguration(KeyphraseScenario::Get().records),
                   /*with_endpointing=*/false);
         EXPECT_TRUE(h.InitVad());
         EXPECT_FALSE(h.InitKpd());  // configuring the end points failed
         // Works although InitKpd returned false: the decoder was already built when configuring
         // the end points failed. Without a phrase the frame would end earlier, with the "No KP
         // models" result.
         h.AddPhrase();
         return h.Frame(test_support::FramePtr(Phrase().samples, 0));
       },
       kEngineInvalidParameter, false, ""},
      {"end point reported on a frame without a window",
       [&] { return FrameAfterPhrasePart(end_point_frame, false); }, kEngineNo, true, ""},
      {"the same frame in flush mode reports success, unheard",
       [&] { return FrameAfterPhrasePart(end_point_frame, true); }, kEngineSuccess, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines();
    const Outcome o = c.run();
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.heard, c.heard);
    // An empty line means that the log is not checked in this case, not that nothing may be
    // logged.
    if (*c.line != '\0') {
      EXPECT_TRUE(HasLineEnding(Lines(), c.line));
    }
  }
}

TEST_F(ComponentsFacadeTest, ConstructorPreparesTheSessionAndTellsTheMode) {
  Harness h;
  const SessionContext& s = h.session();
  EXPECT_EQ(s.reset_kpd_on_utterance_end, 1);
  EXPECT_EQ(s.nn_scores_fraction_bits, kSessionNnScoresFractionBits);
  EXPECT_EQ(s.vad_decision, kSessionNonSpeech);
  EXPECT_EQ(s.read_status, kEngineNotReady);
  // The constructor connects the accumulator and the front end at once. The VAD and the decoder
  // stay null until their own Init calls succeed.
  EXPECT_EQ(s.vad, nullptr);
  EXPECT_EQ(s.kpd, nullptr);
  EXPECT_EQ(s.accumulator, h.facade().acc_context());
  ASSERT_NE(s.front_end, nullptr);
  // The session holds the address of a front end pointer, not the front end itself, so one more
  // dereference is needed to compare the two.
  EXPECT_EQ(*s.front_end, h.facade().front_end());
  EXPECT_EQ(h.facade().feature_vector_size(), 13u);
  EXPECT_EQ(h.facade().feature_fraction_bits(), 8);
  // Exactly one report, with mode 0, made during construction.
  EXPECT_EQ(h.listener().modes, std::vector<uint32_t>{0});
  EXPECT_EQ(h.facade().external_scoring_provider_context(), nullptr);

  // A changed copy, because the first harness still uses its own configuration.
  SdkConfiguration no_reset = h.configuration();
  no_reset.reset_kpd = false;
  Harness other(no_reset);
  EXPECT_EQ(other.session().reset_kpd_on_utterance_end, 0);
}

TEST_F(ComponentsFacadeTest, ARefusedVadConfigurationFails) {
  Harness h;
  // Never initialised: the session goes on without a VAD.
  EXPECT_FALSE(h.facade().InitVad(280, 16, 150, 15, 75, 190));
  EXPECT_EQ(h.session().vad, nullptr);
  EXPECT_EQ(h.facade().vad_context(), nullptr);
  EXPECT_EQ(h.Frame(test_support::FramePtr(Phrase().samples, 0)).status, kEngineNo);
  EXPECT_EQ(h.session().vad_decision, kSessionSpeech);  // no VAD: every frame is speech

  // Running: the refused settings leave it as it was.
  ASSERT_TRUE(h.InitVad());
  VadContext* vad = h.facade().vad_context();
  // One step beyond the running value: 151 long mean frames are refused where 150 were accepted.
  // The first refusal above came from 16 short mean frames, where the running VAD has 3.
  EXPECT_FALSE(h.facade().InitVad(280, 3, 151, 15, 75, 190));
  // The same object as before, so pointers handed out earlier remain valid after a refused change.
  EXPECT_EQ(h.session().vad, vad);
  EXPECT_EQ(vad->long_mean_frames, 150);
  EXPECT_EQ(vad->short_mean_frames, 3);
}

TEST_F(ComponentsFacadeTest, ConstructorRefusals) {
  const SdkConfiguration scenario =
      test_support::MakeScenarioConfiguration(KeyphraseScenario::Get().records);
  EndpointingContext endpointing{};
  CountingListener listener;

  // No session context, or one that is not 4-byte aligned.
  alignas(4) static uint8_t raw[sizeof(SessionContext) + 4];
  // The buffer is aligned to 4, so raw + 2 is certainly misaligned. Its 4 spare bytes keep a whole
  // context inside the buffer even from that offset.
  for (SessionContext* s : {static_cast<SessionContext*>(nullptr),
                            reinterpret_cast<SessionContext*>(raw + 2)}) {
    try {
      ZubComponentsFacade facade(&scenario, s, &endpointing, &listener);
      // Reached only if the constructor did not throw. An exception of another type is not caught
      // here and fails the test as well.
      ADD_FAILURE() << "constructed";
    } catch (const grv::session_unrecoverable_error& e) {
      EXPECT_STREQ(e.what(), "Session component initialization failed");
    }
  }

  struct Case {
    const char* name;
    std::function<void(SdkConfiguration&)> change;
    const char* message;
    const char* line;
  };
  // Problems in the configuration throw invalid_argument, unlike the bad session pointers above,
  // which throw session_unrecoverable_error. Each change spoils one thing in a scenario that
  // otherwise works.
  const Case cases[] = {
      {"T-DNN model without an algorithm configuration",
       [](SdkConfiguration& c) {
         c.acoustic_model =
             TlvRecord::Leaf(kTlvTypeTdnnModel, 0, test_support::TdnnHeaderStub(5))
                 .RecordBytes();
         c.algo_config.clear();
       },
       "Init error: algo-config artifact is required for T-DNN acoustic model!",
       "[ERR] [SDK ] [ZubComponentsFacade::ZubComponentsFacade] Acoustic model type is T-DNN and "
       "algo config has not been provided!\n"},
      {"a front end the engine refuses",
       [](SdkConfiguration& c) {
         c.algo_config = test_support::AlgoConfigRecord(AlgoConfig{{0, 7}, {0, 13}}).RecordBytes();
       },
       "MFCC Init error, check log for more information", ""},
      {"accumulator settings the engine refuses (leader beyond maximum silence)",
       [](SdkConfiguration& c) { c.vad_leader = 80; }, "Arguments for accumulator are invalid",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so that one change does not carry over into the next.
    SdkConfiguration configuration = scenario;
    c.change(configuration);
    SessionContext session{};
    Lines();
    try {
      ZubComponentsFacade facade(&configuration, &session, &endpointing, &listener);
      ADD_FAILURE() << "constructed";
    } catch (const grv::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    if (*c.line != '\0') {
      EXPECT_TRUE(HasLineEnding(Lines(), c.line));
    }
  }
  // A refused construction never told the listener a mode.
  EXPECT_TRUE(listener.modes.empty());
}

TEST_F(ComponentsFacadeTest, PackageVersion1337ForcesTheDefaultFrontEnd) {
  // The stored configuration asks for 40 filter-bank energies; the 1337 DNN
  // package overrides it with the classic MFCC.
  SdkConfiguration configuration =
      test_support::MakeScenarioConfiguration(KeyphraseScenario::Get().records);
  configuration.algo_config =
      test_support::AlgoConfigRecord(AlgoConfig{{0, kMelFilters40FilterBank}, {0, 40}}).RecordBytes();
  Harness forty(configuration);
  EXPECT_EQ(forty.facade().feature_vector_size(), 40u);
  // Does not affect the first harness, which took its own copy of the configuration.
  configuration.acoustic_model_package_version = 1337;
  Harness forced(configuration);
  EXPECT_EQ(forced.facade().feature_vector_size(), 13u);
}

TEST_F(ComponentsFacadeTest, InitKpdRefusesAnAlgorithmConfigurationOfAnotherSize) {
  SdkConfiguration configuration =
      test_support::MakeScenarioConfiguration(KeyphraseScenario::Get().records);
  // Leaves the front end at its default 13 features and changes only the size the decoder expects.
  // Construction therefore succeeds, and the mismatch is found in InitKpd.
  configuration.algo_config = test_support::AlgoConfigRecord(AlgoConfig{{0, 0}, {0, 40}}).RecordBytes();
  Harness h(configuration);
  Lines();
  EXPECT_FALSE(h.InitKpd());
  EXPECT_TRUE(HasLineEnding(
      Lines(),
      "[ERR] [SDK ] [ZubComponentsFacade::InitKpd] Feature vector size 13 obtained from MFCC "
      "(derivative of MFCC algo-config) does not match feature vector size 40 provided in KPD algo "
      "config!\n"));
  // The check comes before the session is given a decoder, so a refusal leaves nothing half
  // connected.
  EXPECT_EQ(h.session().kpd, nullptr);
}

TEST_F(ComponentsFacadeTest, EndPointTimeOutInFrames) {
  struct Case {
    const char* value;
    uint16_t frames;
  };
  // Ten units make one frame: 850 gives 85 and 2000 gives 200. The largest 32-bit value would give
  // 429496729 frames, which the 16-bit field cannot hold, so it is limited to 65535.
  for (const Case& c : {Case{"850", 85}, Case{"0", 0}, Case{"4294967295", 65535},
                        Case{"2000", 200}}) {
    SCOPED_TRACE(c.value);
    SdkConfiguration configuration =
        test_support::MakeScenarioConfiguration(KeyphraseScenario::Get().records);
    SdkConfigurationHandler(&configuration).SetAttribute(kAttrEndpointTimeout, c.value);
    Harness h(configuration);
    // Leftover values put in on purpose. 0x1234 is 4660, which no case expects, so passing shows
    // that the setup wrote the timeout and cleared the counter.
    h.endpointing().timeout_frames = 0x1234;
    h.endpointing().frames_since_detection[3] = 9;
    h.Ready();
    EXPECT_EQ(h.endpointing().timeout_frames, c.frames);
    EXPECT_EQ(h.endpointing().frames_since_detection[3], 0);
    // Off: the end points are never checked.
    for (size_t f = 0; f < 5; ++f) h.Frame(test_support::FramePtr(Phrase().samples, f));
    // A timeout of 0 switches the check off, so its last result stays at kEngineNo after several
    // frames.
    if (c.frames == 0) {
      EXPECT_EQ(h.facade().last_endpointing_result(), kEngineNo);
    }
  }
}

TEST_F(ComponentsFacadeTest, InitKpdWithoutAnEndpointingContext) {
  Harness h(test_support::MakeScenarioConfiguration(KeyphraseScenario::Get().records),
            /*with_endpointing=*/false);
  Lines();
  EXPECT_FALSE(h.InitKpd());
  EXPECT_TRUE(HasLineEnding(
      Lines(), "[ERR] [SESS] [SessionConfigureEndpointing] Incorrect parameters, endpointing_context "
               "is null!\n"));
}

TEST_F(ComponentsFacadeTest, EveryInitKpdRebuildsTheDecoderInARestartedPool) {
  Harness h;
  h.Ready();
  // The pool position with the decoder and one phrase in it. If a rebuild went on from the old
  // position instead of restarting the pool, the cursor would grow with each round.
  const uint64_t cursor = h.facade().kpd_context()->memory_pool->cursor;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(h.InitKpd());
    // A rebuild drops the phrases, so the caller has to add them and their thresholds again.
    EXPECT_EQ(h.facade().kpd_context()->models_count, 0);
    h.AddPhrase();
    EXPECT_EQ(h.facade().kpd_context()->memory_pool->cursor, cursor);
  }
  // Still detects the phrase once.
  size_t detections = 0;
  uint16_t previous = 0;
  const auto& audio = Phrase().samples;
  for (size_t f = 0; f < test_support::FrameCount(audio); ++f) {
    h.Frame(test_support::FramePtr(audio, f));
    const uint16_t detected = h.facade().kpd_context()->models[0].detected;
    // Counts the step from 0 to 1 and not the frames with the flag set, because the flag may stay
    // up for several frames of one detection.
    detections += previous == 0 && detected == 1;
    previous = detected;
  }
  EXPECT_EQ(detections, 1u);
}

TEST_F(ComponentsFacadeTest, AFailedTdnnPreparationKeepsTheDecoder) {
  Harness h;
  h.Ready();
  // A record of the T-DNN type made from a header stub, which the preparation of the scoring
  // provider refuses.
  const std::vector<uint8_t> tdnn =
      TlvRecord::Leaf(kTlvTypeTdnnModel, 0, test_support::TdnnHeaderStub(5))
          .RecordBytes();
  // The pool is not restarted under the running decoder.
  const uint64_t cursor = h.facade().kpd_context()->memory_pool->cursor;
  Lines();
  EXPECT_FALSE(h.facade().InitKpd(AsRecord(tdnn), AsRecord(h.configuration().silence_states),
                                  AsRecord(h.configuration().rejection_states), nullptr));
  EXPECT_TRUE(HasLineEnding(
      Lines(),
      "[ERR] [SDK ] [ZubComponentsFacade::InitKpd] KpdTdnnScoringProvider::PrepareScoringDescriptor "
      "failed!\n"));
  EXPECT_EQ(h.facade().external_scoring_provider_context(), nullptr);
  ASSERT_EQ(h.facade().kpd_context()->models_count, 1);
  EXPECT_EQ(h.facade().kpd_context()->memory_pool->cursor, cursor);
  // The old decoder must do more than exist: it still has to reach a scored window.
  EXPECT_EQ(FirstFrameWith(h, kEngineSuccess).status, kEngineSuccess);
}

// What a channel published over some audio: per frame the status, and the
// score and detection flag of the frames the decoder scored.
struct Trace {
  std::vector<int32_t> statuses;
  std::vector<int32_t> scores;
  std::vector<uint16_t> detected;
  // Compares the statuses of all frames too, so two runs with the same scores on different frames
  // are not equal.
  bool operator==(const Trace& o) const {
    return statuses == o.statuses && scores == o.scores && detected == o.detected;
  }
};

Trace TraceOf(test_support::ScenarioChannel& channel, const test_support::Audio& audio) {
  Trace t;
  for (size_t f = 0; f < test_support::FrameCount(audio); ++f) {
    const int32_t status = channel.facade().ProcessFrame(test_support::FramePtr(audio, f), false);
    t.statuses.push_back(status);
    // Scores and flags are read only on success, since on the other frames the decoder produced no
    // new score. These two lists can therefore be shorter than the statuses.
    if (status == kEngineSuccess) {
      t.scores.push_back(channel.facade().session_context()->scores[0]);
      t.detected.push_back(channel.facade().kpd_context()->models[0].detected);
    }
  }
  return t;
}

// The network the facade's own provider loaded.
const MorvHandle* ProviderHandle(const ZubComponentsFacade& facade) {
  const ScoringProviderContext* p = facade.external_scoring_provider_context();
  // The provider's context points to a handle pointer, hence the extra dereference. Null comes
  // back when there is no provider or it has no context.
  return p == nullptr || p->context == nullptr ? nullptr : *static_cast<MorvHandle* const*>(p->context);
}

TEST_F(ComponentsFacadeTest, ATdnnModelScoresThroughTheFacadesOwnProvider) {
  const auto& morv = test_support::MorvScenario::Get();
  test_support::ScenarioChannel channel(morv.records);
  // The rest uses the channel's facade, so a failed setup has to stop the test here.
  ASSERT_EQ(channel.status(), kEngineSuccess);
  ZubComponentsFacade& facade = channel.facade();
  ASSERT_NE(facade.external_scoring_provider_context(), nullptr);
  EXPECT_EQ(facade.kpd_context()->decoder.external_scorer, 1);
  EXPECT_EQ(facade.kpd_context()->decoder.morv_network, 1);
  int32_t delay = 0;
  ASSERT_TRUE(channel.outputs().GetIntegerProvider(kOutputProcessingDelay)->GetResults(&delay));
  EXPECT_GE(delay, static_cast<int32_t>(kMorvProcessingDelaySamples));

  // The reference for the comparisons below. It must contain scores, or two runs that never scored
  // would compare as equal.
  const Trace fresh = TraceOf(channel, Phrase().samples);
  ASSERT_FALSE(fresh.scores.empty()) << "the decoder never scored";
  // The decoder loaded the network through the provider's init callback.
  EXPECT_NE(ProviderHandle(facade), nullptr);

  // A rebuild prepares a new provider before the old one goes; the old
  // decoder's scorer is never used after its release (ASan watches) and the
  // new one scores exactly as the first did.
  const SdkConfiguration& c = channel.configuration();
  // Repeats what a first setup does: decoder, phrase, threshold. A failed ASSERT inside leaves
  // only the lambda, not the test.
  auto rebuild = [&] {
    ASSERT_TRUE(facade.InitKpd(AsRecord(c.acoustic_model), AsRecord(c.silence_states),
                               AsRecord(c.rejection_states), nullptr));
    ASSERT_EQ(KpdAddModel(facade.kpd_context(), AsRecord(morv.records.phrases[0])),
              kEngineSuccess);
    ASSERT_TRUE(facade.SetKpdKeyPhraseThreshold(0, morv.records.thresholds[0]));
    // Clears what the earlier audio left behind. Without it the next run would start from another
    // state, and its trace could not be expected to equal the first one.
    channel.ResetAll();
  };
  rebuild();
  const ScoringProviderContext* rebuilt = facade.external_scoring_provider_context();
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_TRUE(TraceOf(channel, Phrase().samples) == fresh);

  // A network that cannot be prepared leaves the running provider and
  // decoder in place.
  rebuild();
  const std::vector<uint8_t> broken =
      TlvRecord::Leaf(kTlvTypeTdnnModel, 0, test_support::TdnnHeaderStub(5)).RecordBytes();
  Lines();
  EXPECT_FALSE(facade.InitKpd(AsRecord(broken), AsRecord(c.silence_states),
                              AsRecord(c.rejection_states), nullptr));
  EXPECT_TRUE(HasLineEnding(
      Lines(),
      "[ERR] [SDK ] [ZubComponentsFacade::InitKpd] KpdTdnnScoringProvider::PrepareScoringDescriptor "
      "failed!\n"));
  EXPECT_EQ(facade.kpd_context()->models_count, 1);
  // There is no reset after the refused InitKpd, so the refusal must also leave the cleared state
  // from the last rebuild as it was.
  EXPECT_TRUE(TraceOf(channel, Phrase().samples) == fresh);
}

TEST_F(ComponentsFacadeTest, AnExternalScorerIsKept) {
  SdkConfiguration configuration =
      test_support::MakeScenarioConfiguration(KeyphraseScenario::Get().records);
  // All its members are null, which is enough here: the test looks at which provider the facade
  // keeps, not at its scores.
  configuration.external_scoring_provider = ScoringProviderContext{nullptr, nullptr, nullptr, nullptr};
  Harness h(configuration);
  // Compares addresses: the facade points to the provider inside the configuration and holds no
  // copy, so the configuration must outlive it.
  EXPECT_EQ(h.facade().external_scoring_provider_context(), &*h.configuration().external_scoring_provider);
  Lines();
  // The result is ignored, because the warning and the unchanged pointer are what count.
  h.InitKpd();
  EXPECT_TRUE(HasLineEnding(
      Lines(), "[WRN] [SDK ] [ZubComponentsFacade::InitKpd] external_scoring_provider_context_ is "
               "already set, skipping initialization with TDNN implementation\n"));
  EXPECT_EQ(h.facade().external_scoring_provider_context(), &*h.configuration().external_scoring_provider);
}

TEST_F(ComponentsFacadeTest, Thresholds) {
  Harness h;
  Lines();
  // A missing decoder, and below a decoder without phrases, give false. An index beyond the
  // existing phrases throws instead.
  EXPECT_FALSE(h.facade().SetKpdKeyPhraseThreshold(0, 0.5f));
  EXPECT_TRUE(HasLineEnding(
      Lines(),
      "[ERR] [SDK ] [ZubComponentsFacade::SetKpdKeyPhraseThreshold] KPD component is not "
      "initialized\n"));
  ASSERT_TRUE(h.InitKpd());
  EXPECT_FALSE(h.facade().SetKpdKeyPhraseThreshold(0, 0.5f));
  EXPECT_TRUE(HasLineEnding(
      Lines(), "[ERR] [SDK ] [ZubComponentsFacade::SetKpdKeyPhraseThreshold] No kp models available.\n"));

  h.AddPhrase();
  // The threshold is stored as an integer with 8 fraction bits: 0.5 * 256 = 128. For 1.02 the
  // product is 261.12 and 261 is kept. Negative values are allowed.
  for (const auto& c : {std::pair<float, int32_t>{0.5f, 128}, {-0.5f, -128}, {0.0f, 0},
                        {1.02f, 261}}) {
    EXPECT_TRUE(h.facade().SetKpdKeyPhraseThreshold(0, c.first));
    EXPECT_EQ(h.facade().kpd_context()->models[0].threshold, c.second) << c.first;
  }
  Lines();
  try {
    // One phrase was added, so 0 is the only valid index and 1 is just past the end.
    h.facade().SetKpdKeyPhraseThreshold(1, 0.5f);
    ADD_FAILURE() << "no exception";
  } catch (const grv::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Model index out of upper boundary");
  }
  EXPECT_TRUE(HasLineEnding(
      Lines(), "[ERR] [KPD ] [KpdInitDetectionThreshold] Model idx (1) >= number of added models (1) \n"));
  // Still the value from the last pass of the loop: the refused call changed nothing.
  EXPECT_EQ(h.facade().kpd_context()->models[0].threshold, 261);
}

}  // namespace
