/*
 * Drives a session through its life: initialising components, adding key-phrase models and
 * thresholds, feeding audio frames, flushing and reading results. Small helpers build
 * configurations, phrase records and initialised sessions, and turn an expected exception into its
 * text. RunAudio stores one FrameReading per frame, so two sessions can be compared frame by
 * frame; equality with a reference session is how the tests show that a refused model left nothing
 * behind. Log lines are read through a TraceCapture, which is opened just before the call under
 * test.
 */
#include "sdk/sdk_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/sdk_logger.h"
#include "engine/engine_status.h"
#include "engine/kpd.h"
#include "sdk/sdk_configuration_handler.h"
#include "sdk/sdk_errors.h"
#include "tests/support/audio.h"
#include "tests/support/keyphrase_scenario.h"
#include "tests/support/kp_model_builder.h"
#include "tests/support/morv_scenario.h"
#include "tests/support/scenario_configuration.h"
#include "tests/support/sdk_records.h"
#include "tests/support/trace_capture.h"
#include "tests/support/variant_scenario.h"

namespace {

using test_support::KeyphraseScenario;
using test_support::VariantScenario;

// In the decoder's units of 1/256 this becomes 261: 1.02 * 256 = 261.12, plus 0.5, truncated.
constexpr float kPhraseThreshold = 1.02f;

// The scenario's configuration over the variant DNN (11 outputs), which the
// session cuts down to the five the phrase and the lists use.
SdkConfiguration VariantConfiguration() {
  return test_support::MakeScenarioConfiguration(VariantScenario::Get().records);
}

// The variant with a version-1 package: the configuration then carries the
// package's identifier, which every phrase must name.
SdkConfiguration VariantConfigurationWithUid() {
  SdkConfiguration configuration = VariantConfiguration();
  const auto& records = VariantScenario::Get().records;
  // The acoustic model is stored as a record with a header in front, so the copy starts
  // kTlvHeaderSize bytes in and hands the builder the payload alone.
  const std::vector<uint8_t> package =
      test_support::AcousticModelPackageBuilder()
          .Version(1)
          .DnnModel(std::vector<uint8_t>(records.acoustic_model.begin() + kTlvHeaderSize,
                                         records.acoustic_model.end()))
          .SilenceStates({test_support::kVariantSilenceOutput})
          .RejectionStates({test_support::kVariantRejectionOutput})
          .Bytes();
  // The handler gets the address of the local configuration, so the attribute set through it shows
  // up in the object returned below.
  SdkConfigurationHandler handler(&configuration);
  handler.SetAttribute(kBinAttrAcousticModel, static_cast<const void*>(package.data()));
  return configuration;
}

// Tones are indexes into kVariantToneOutputs, not output ids, so {2, 1, 0} is the phrase {0, 1, 2}
// backwards. The uid matters for configurations that carry an identifier; the others use the
// default 0.
std::vector<uint8_t> VariantPhrase(const std::vector<uint16_t>& tones, uint32_t uid = 0) {
  std::vector<int16_t> outputs;
  for (uint16_t t : tones) outputs.push_back(static_cast<int16_t>(test_support::kVariantToneOutputs[t]));
  return KpModelBuilder()
      .Phrase(outputs, static_cast<int16_t>(test_support::kVariantSilenceOutput))
      .NormalizationScale(KeyphraseScenario::Get().normalization_scale)
      .AcousticModelUid(uid)
      .Version(6)
      .RecordBytes();
}

// A session initialised the way the front drives one: VAD and accumulator,
// then the key-phrase part.
std::unique_ptr<SdkSession> InitialisedSession(const SdkConfiguration& configuration) {
  std::unique_ptr<SdkSession> session(CreateSdkSession(configuration));
  // EXPECT is needed here: the ASSERT macros return without a value and so do not compile in a
  // function that has a result.
  EXPECT_NE(session, nullptr);
  session->Init(kSdkComponentVadAndAccumulator);
  session->Init(kSdkComponentKpd);
  return session;
}

// Turns a call into a text, so that one EXPECT_EQ checks both the exception's type and its
// message. With std::exception as the type, an expected "no exception" fails with the message of
// whatever was thrown.
template <typename Exception>
std::string Refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    // The typed handler stands before the catch-all, so a matching exception gives its own text
    // and an exception of another type gives a fixed text that matches none of the expected
    // messages.
    return e.what();
  } catch (...) {
    return "another exception";
  }
  return "no exception";
}

// Looks the context up at the time of the call. The tests fetch it again after SetModel or Init,
// because those steps can rebuild the decoder and a reference held across them could go stale.
KpdContext& Decoder(SdkSession& session) {
  KpdContext* kpd = session.components_facade().kpd_context();
  EXPECT_NE(kpd, nullptr);
  return *kpd;
}

// Converts a threshold to the decoder's integer units, 256 to 1.0, rounding half away from zero.
// The offset takes the sign of the input because the cast truncates toward zero: 0.9 gives 230.4 +
// 0.5, so 230, and -0.5 gives -128.5, so -128.
int32_t ThresholdUnits(float t) { return static_cast<int32_t>(t * 256.0f + (t > 0 ? 0.5f : -0.5f)); }

// Per frame, what the front reads after a feed.
struct FrameReading {
  int32_t status;
  // Stays false when the provider reports a size of zero, since no second read is made then.
  bool scores_ok;
  std::vector<float> scores;
  std::vector<int32_t> detections;
  std::vector<int32_t> segments;
  // Floats are compared exactly, without tolerance. That suits two sessions expected to do the
  // same arithmetic; a tolerance would hide small traces of a refused model.
  bool operator==(const FrameReading& o) const {
    return status == o.status && scores_ok == o.scores_ok && scores == o.scores &&
           detections == o.detections && segments == o.segments;
  }
};

// Uses the two-step read: a null buffer asks for the size, then a vector of that size is filled.
// An output of size zero gives an empty vector, so callers must check the length before indexing.
std::vector<int32_t> IntOutput(SdkSession& session, uint32_t type) {
  uint32_t size = 0;
  GetResults(session, type, nullptr, &size);
  std::vector<int32_t> values(size);
  if (size > 0) GetResults(session, type, values.data(), &size);
  return values;
}

// Scores come through the float provider's overload of GetResults, the integer outputs through the
// overload that takes a session and a type. The status is passed in because it is the return value
// of ProcessFrame and cannot be read afterwards.
FrameReading Read(SdkSession& session, int32_t status) {
  FrameReading r{status, false, {}, {}, {}};
  IZubComponentFloatOutputProvider* scores = session.output_providers().GetScoreProvider();
  uint32_t size = 0;
  GetResults(scores, nullptr, &size);
  r.scores.resize(size);
  if (size > 0) r.scores_ok = GetResults(scores, r.scores.data(), &size);
  r.detections = IntOutput(session, kOutputDetectionEvents);
  r.segments = IntOutput(session, kOutputSegmentation);
  return r;
}

// An error status does not stop the run. It is stored with the frame, so that a comparison also
// covers the frames on which both sessions fail.
std::vector<FrameReading> RunAudio(SdkSession& session, const test_support::Audio& audio) {
  std::vector<FrameReading> readings;
  for (size_t f = 0; f < test_support::FrameCount(audio); ++f) {
    const int32_t status =
        session.components_facade().ProcessFrame(test_support::FramePtr(audio, f), false);
    readings.push_back(Read(session, status));
  }
  return readings;
}

// Returns the index of the first frame on which the given model was detected, or readings.size()
// if there was none. A test can therefore state "detected at least once" as a result below the
// number of readings.
size_t FirstDetection(const std::vector<FrameReading>& readings, size_t model) {
  for (size_t f = 0; f < readings.size(); ++f) {
    // The length check comes first because a frame may carry fewer detection values than the model
    // index needs, or none.
    if (readings[f].detections.size() > model && readings[f].detections[model] == 1) return f;
  }
  return readings.size();
}

// ---- Components -------------------------------------------------------------------

TEST(SdkSession, ComponentIdsOfResetAndInit) {
  std::unique_ptr<SdkSession> session(CreateSdkSession(VariantConfiguration()));
  ASSERT_NE(session, nullptr);
  // Component 1 is known but cannot be initialised, so its message differs from the one for
  // unknown ids. Reset accepts it, as the last loop shows.
  EXPECT_EQ(Refusal<grv::invalid_argument>([&] { session->Init(1); }),
            "Invalid component in terms of initialization");
  // 3 and 5 lie right beside accepted ids, and 0xFFFFFFFF is the largest value of the type. The
  // two messages differ in the exclamation mark, so they show which call refused.
  for (uint32_t component : {3u, 5u, 0xFFFFFFFFu}) {
    EXPECT_EQ(Refusal<grv::invalid_argument>([&] { session->Init(component); }),
              "Unknown component!");
    EXPECT_EQ(Refusal<grv::invalid_argument>([&] { session->Reset(component); }),
              "Unknown component");
  }
  for (uint32_t component : {0u, 2u, 4u}) {
    EXPECT_EQ(Refusal<std::exception>([&] { session->Init(component); }), "no exception");
  }
  for (uint32_t component : {0u, 1u, 2u, 4u}) {
    EXPECT_EQ(Refusal<std::exception>([&] { session->Reset(component); }), "no exception");
  }
  // The session's copy always has the default phrase length.
  EXPECT_EQ(session->configuration().max_phrase_length, kSdkDefaultMaxPhraseLength);
}

// Flush mode has to end before the component id is judged: Reset(3) throws, and the mode is off
// all the same.
TEST(SdkSession, ResetEndsFlushModeEvenForARefusedComponent) {
  auto session = InitialisedSession(VariantConfiguration());
  session->Flush();
  EXPECT_TRUE(session->flush_mode());
  EXPECT_THROW(session->Reset(3), grv::invalid_argument);
  EXPECT_FALSE(session->flush_mode());
  // Flush mode is entered a second time so that Init, too, can be seen to end it.
  session->Flush();
  session->Init(kSdkComponentVadAndAccumulator);
  EXPECT_FALSE(session->flush_mode());
}

// ---- Models -----------------------------------------------------------------------

TEST(SdkSession, RefusedRecordsLeaveTheModelsAsTheyWere) {
  auto session = InitialisedSession(VariantConfiguration());
  session->SetModel(VariantPhrase({0, 1, 2}).data());
  std::vector<uint8_t> bad_magic = VariantPhrase({0, 1, 2});
  // Flipping all bits of the first byte changes it whatever its value was.
  bad_magic[0] ^= 0xFF;
  // Written out instead of using Refusal, because the numeric code is checked along with the text.
  try {
    session->SetModel(bad_magic.data());
    ADD_FAILURE() << "a record with a wrong magic was added";
  } catch (const grv::internal_error& e) {
    EXPECT_EQ(e.code(), 4u);
    EXPECT_STREQ(e.what(), "magic number for given TLV structure is wrong");
  }
  // The session's list and the decoder's count are kept separately, so both are checked. They must
  // agree, since a threshold index refers to the same position in each.
  EXPECT_EQ(session->kp_models().size(), 1u);
  EXPECT_EQ(Decoder(*session).models_count, 1);
}

TEST(SdkSession, TheHundredAndFirstModelIsRefused) {
  auto session = InitialisedSession(VariantConfiguration());
  const std::vector<uint8_t> phrase = VariantPhrase({0, 1, 2});
  // Refused models do not count toward the limit.
  const std::vector<uint8_t> beyond =
      KpModelBuilder().Phrase({0, static_cast<int16_t>(test_support::kVariantOutputs)}).RecordBytes();
  // The refused model is offered before models 0, 25, 50 and 75. Were those four attempts counted,
  // the limit would already be met at i = 96 and SetModel would throw inside this loop.
  for (int i = 0; i < 100; ++i) {
    if (i % 25 == 0) {
      EXPECT_THROW(session->SetModel(beyond.data()), grv::invalid_operation);
    }
    session->SetModel(phrase.data());
  }
  EXPECT_EQ(Decoder(*session).models_count, 100);
  EXPECT_EQ(Refusal<grv::not_allocated>([&] { session->SetModel(phrase.data()); }),
            "Maximum number of key phrase models(100) has been reached with value = 100");
  // The refused model must not leave an entry in either list, or later indexes would no longer fit
  // the decoder.
  EXPECT_EQ(session->kp_models().size(), 100u);
  EXPECT_EQ(session->kp_thresholds().size(), 100u);
}

TEST(SdkSession, ThresholdsSurviveRebuildsAndReinitialisationDropsThem) {
  auto session = InitialisedSession(VariantConfiguration());
  // The default is held in 1/256 units, while the session reports thresholds as floats.
  const float default_threshold = static_cast<float>(kSdkDefaultKpdThreshold) / 256.0f;
  // With no model added the refusal is not_allocated, even for index 0. Once there are models, an
  // index past the end gives invalid_argument instead.
  EXPECT_EQ(Refusal<grv::not_allocated>([&] { session->SetModelThreshold(0, 1.0f); }),
            "There is no KPD component initialized or no KP model added to the session");
  session->SetModel(VariantPhrase({0, 1, 2}).data());
  session->SetModel(VariantPhrase({2, 1, 0}).data());
  session->SetModelThreshold(0, 0.5f);
  session->SetModelThreshold(1, -0.5f);
  EXPECT_EQ(Refusal<grv::invalid_argument>([&] { session->SetModelThreshold(2, 1.0f); }),
            "Model index out of upper boundary");
  // Adding the third model rebuilds the decoder, so the two thresholds set before have to be put
  // back: 0.5 becomes 128 and -0.5 becomes -128. The new model starts with the default.
  session->SetModel(VariantPhrase({1, 0, 2}).data());
  KpdContext& kpd = Decoder(*session);
  ASSERT_EQ(kpd.models_count, 3);
  EXPECT_EQ(kpd.models[0].threshold, 128);
  EXPECT_EQ(kpd.models[1].threshold, -128);
  EXPECT_EQ(kpd.models[2].threshold, ThresholdUnits(default_threshold));
  EXPECT_EQ(session->kp_thresholds(), (std::vector<float>{0.5f, -0.5f, default_threshold}));

  // Initialising the key-phrase part again empties the decoder as well as the session's lists of
  // models and thresholds.
  session->Init(kSdkComponentKpd);
  EXPECT_EQ(Decoder(*session).models_count, 0);
  EXPECT_TRUE(session->kp_thresholds().empty());
  EXPECT_TRUE(session->kp_models().empty());
  EXPECT_EQ(Refusal<grv::not_allocated>([&] { session->SetModelThreshold(0, 1.0f); }),
            "There is no KPD component initialized or no KP model added to the session");
  // Index 0 had 0.5 before the second initialisation. The default here shows that the old value
  // does not come back for a new model in the same place.
  session->SetModel(VariantPhrase({0, 1, 2}).data());
  EXPECT_EQ(session->kp_thresholds(), (std::vector<float>{default_threshold}));
}

TEST(SdkSession, RecordsAreUsedWholeWithoutModelsOrWithATdnnModel) {
  auto session = InitialisedSession(VariantConfiguration());
  // Without a model there is no set of used outputs to cut down to, so the records stay equal to
  // the configuration's.
  EXPECT_EQ(session->cut_acoustic_model(), session->configuration().acoustic_model);
  EXPECT_EQ(session->cut_silence_states(), session->configuration().silence_states);
  session->SetModel(VariantPhrase({0, 1, 2}).data());
  // With a phrase added, the outputs that neither the phrase nor the state lists use drop out, and
  // the record gets shorter.
  EXPECT_LT(session->cut_acoustic_model().size(), session->configuration().acoustic_model.size());
  // The host's record keeps its ids; the decoder's copy is renumbered.
  EXPECT_NE(session->cut_kp_models()[0], session->kp_models()[0]);
  EXPECT_EQ(session->kp_models()[0], VariantPhrase({0, 1, 2}));

  SdkConfiguration tdnn = VariantConfiguration();
  tdnn.acoustic_model =
      TlvRecord::Leaf(kTlvTypeTdnnModel, 0, test_support::TdnnHeaderStub(11)).RecordBytes();
  std::unique_ptr<SdkSession> tdnn_session(CreateSdkSession(tdnn));
  ASSERT_NE(tdnn_session, nullptr);
  SdkSession::CutRecords cut;
  // PerformModelCutting is called directly, without Init, so the stub record only has to be
  // recognised as a T-DNN model. No decoder is built from it in this test.
  ASSERT_TRUE(tdnn_session->PerformModelCutting({VariantPhrase({0, 1, 2})}, &cut));
  EXPECT_EQ(cut.acoustic_model, tdnn.acoustic_model);
  EXPECT_EQ(cut.silence_states, tdnn.silence_states);
  EXPECT_EQ(cut.rejection_states, tdnn.rejection_states);
  EXPECT_EQ(cut.kp_models[0], VariantPhrase({0, 1, 2}));
}

TEST(SdkSession, MissingRecordsFailTheCuttingWithTheirLines) {
  test_support::EnsureSdkTraceProviderRegistered();
  struct Case {
    // A pointer to member names the record to empty, so one loop body serves the three cases.
    std::vector<uint8_t> SdkConfiguration::*field;
    const char* line;
  };
  for (const Case& c : {Case{&SdkConfiguration::acoustic_model, "No acoustic model found!"},
                        Case{&SdkConfiguration::silence_states, "No silence states found!"},
                        Case{&SdkConfiguration::rejection_states, "No rejection states found!"}}) {
    // A fresh configuration per case keeps the other two records in place, so the logged line can
    // be tied to the one that was cleared.
    SdkConfiguration configuration = VariantConfiguration();
    (configuration.*c.field).clear();
    std::unique_ptr<SdkSession> session(CreateSdkSession(configuration));
    ASSERT_NE(session, nullptr);
    test_support::TraceCapture capture;
    // The exception text is the same for the three missing records; which one is missing can be
    // told from the log line alone.
    EXPECT_EQ(Refusal<grv::not_allocated>([&] { session->Init(kSdkComponentKpd); }),
              "Initialization of KPD failed");
    EXPECT_TRUE(test_support::HasLineEnding(
        capture.TakeTexts(),
        std::string("[ERR] [SDK ] [SdkSession::PerformModelCutting] ") + c.line + "\n"))
        << c.line;
    // After the failed Init, SetModel reaches the same cutting step and fails there too, but with
    // another exception type and text. The model must not be kept.
    EXPECT_EQ(Refusal<grv::invalid_operation>(
                  [&] { session->SetModel(VariantPhrase({0, 1, 2}).data()); }),
              "Compacting models failed.");
    EXPECT_TRUE(session->kp_models().empty());
  }
}

TEST(SdkSession, AFailedInitialisationLeavesTheDecoderWithoutModels) {
  auto session = InitialisedSession(VariantConfiguration());
  session->SetModel(VariantPhrase({0, 1, 2}).data());
  session->SetModel(VariantPhrase({2, 1, 0}).data());
  ASSERT_EQ(Decoder(*session).models_count, 2);
  // The session's own copy loses its model record.
  const_cast<SdkConfiguration&>(session->configuration()).acoustic_model.clear();
  EXPECT_THROW(session->Init(kSdkComponentKpd), grv::not_allocated);
  // The two models were in use before the failed Init. The decoder must not go on with them,
  // because the session's own lists are empty by now.
  EXPECT_EQ(Decoder(*session).models_count, 0);
  EXPECT_TRUE(session->kp_models().empty());
  EXPECT_TRUE(session->kp_thresholds().empty());
  const auto audio = test_support::MakeToneSequence({0, 1, 2});
  // Repeating the frame shows that the state is stable: feeding audio does not bring the decoder
  // back.
  for (size_t f = 0; f < 20; ++f) {
    EXPECT_EQ(session->components_facade().ProcessFrame(test_support::FramePtr(audio.samples, f),
                                                        false),
              kEngineNotInitialized);
  }
}

// Model A, then a model naming a state beyond the acoustic outputs, then
// model C: the refused model leaves no trace, and the decoder runs A and C
// exactly as a session that never saw it.
TEST(SdkSession, ARefusedModelBetweenTwoOthersLeavesNoTrace) {
  // The provider is registered before the capture opens, since the expected error line is read
  // from the trace.
  test_support::EnsureSdkTraceProviderRegistered();
  const std::vector<uint8_t> a = VariantPhrase({0, 1, 2});
  const std::vector<uint8_t> c = VariantPhrase({2, 1, 0});
  // Output ids count from zero, so kVariantOutputs is the first id past the end. The two ids
  // before it are valid, which makes the last one the cause of the refusal.
  std::vector<int16_t> beyond_outputs = {0, 5, static_cast<int16_t>(test_support::kVariantOutputs)};
  const std::vector<uint8_t> beyond = KpModelBuilder().Phrase(beyond_outputs).RecordBytes();

  auto session = InitialisedSession(VariantConfiguration());
  session->SetModel(a.data());
  session->SetModelThreshold(0, kPhraseThreshold);
  {
    // The inner scope closes the capture before the remaining models are added and audio is run.
    test_support::TraceCapture capture;
    EXPECT_EQ(Refusal<grv::invalid_operation>([&] { session->SetModel(beyond.data()); }),
              "Compacting models failed.");
    EXPECT_TRUE(test_support::HasLineEnding(
        capture.TakeTexts(),
        "[ERR] [SDK ] [SdkSession::PerformModelCutting] Error during Acoustic model trimming: "
        "Given key phrase model doesn't fit to the model.\n"));
  }
  EXPECT_EQ(session->kp_models().size(), 1u);
  session->SetModel(c.data());
  // Model c takes index 1, not 2: the refused model used up no index.
  session->SetModelThreshold(1, 0.9f);

  // The reference gets the same calls in the same order, leaving out the refused one.
  auto reference = InitialisedSession(VariantConfiguration());
  reference->SetModel(a.data());
  reference->SetModelThreshold(0, kPhraseThreshold);
  reference->SetModel(c.data());
  reference->SetModelThreshold(1, 0.9f);

  ASSERT_EQ(Decoder(*session).models_count, 2);
  EXPECT_EQ(Decoder(*session).models[0].threshold, ThresholdUnits(kPhraseThreshold));
  EXPECT_EQ(Decoder(*session).models[1].threshold, ThresholdUnits(0.9f));
  EXPECT_EQ(session->kp_thresholds(), reference->kp_thresholds());

  const auto audio = test_support::MakeToneSequence({0, 1, 2});
  const auto readings = RunAudio(*session, audio.samples);
  const auto expected = RunAudio(*reference, audio.samples);
  ASSERT_EQ(readings.size(), expected.size());
  for (size_t f = 0; f < readings.size(); ++f) ASSERT_TRUE(readings[f] == expected[f]) << "frame " << f;
  // Two sessions that never detect anything would also compare equal. This makes sure the phrase
  // in the audio was really found.
  EXPECT_LT(FirstDetection(readings, 0), readings.size());
}

// A model refused by the decoder itself, after the decoder was rebuilt over
// the new records: the session goes back to the records it had.
TEST(SdkSession, AModelTheDecoderRefusesRestoresTheDecoderItHad) {
  const SdkConfiguration configuration = VariantConfigurationWithUid();
  ASSERT_TRUE(configuration.has_acoustic_model_uid);
  const uint32_t uid = configuration.acoustic_model_uid;
  const std::vector<uint8_t> a = VariantPhrase({0, 1, 2}, uid);
  // The states in this phrase are valid, so cutting succeeds. Only the identifier, one higher than
  // the configuration's, is wrong, and that is for the decoder to refuse.
  const std::vector<uint8_t> foreign = VariantPhrase({2, 1, 0}, uid + 1);
  const std::vector<uint8_t> c = VariantPhrase({2, 1, 0}, uid);

  auto session = InitialisedSession(configuration);
  session->SetModel(a.data());
  session->SetModelThreshold(0, kPhraseThreshold);
  // Taken before the attempt, because SetModel works with newly cut records and has to put these
  // back when the decoder refuses the model.
  const std::vector<uint8_t> records_before = session->cut_acoustic_model();
  EXPECT_EQ(Refusal<grv::invalid_operation>([&] { session->SetModel(foreign.data()); }),
            "Adding a new model to KPD failed. Error code: -16");
  EXPECT_EQ(session->kp_models().size(), 1u);
  EXPECT_EQ(session->cut_acoustic_model(), records_before);
  ASSERT_EQ(Decoder(*session).models_count, 1);
  EXPECT_EQ(Decoder(*session).models[0].threshold, ThresholdUnits(kPhraseThreshold));
  // Index 1 is still out of range, so the refused model left no threshold entry either.
  EXPECT_EQ(Refusal<grv::invalid_argument>([&] { session->SetModelThreshold(1, 1.0f); }),
            "Model index out of upper boundary");

  auto reference = InitialisedSession(configuration);
  reference->SetModel(a.data());
  reference->SetModelThreshold(0, kPhraseThreshold);
  const auto audio = test_support::MakeToneSequence({0, 1, 2});
  const auto readings = RunAudio(*session, audio.samples);
  const auto expected = RunAudio(*reference, audio.samples);
  for (size_t f = 0; f < readings.size(); ++f) ASSERT_TRUE(readings[f] == expected[f]) << "frame " << f;
  EXPECT_LT(FirstDetection(readings, 0), readings.size());

  // The same tones with the right identifier are accepted, which shows that the restored session
  // can still grow.
  session->SetModel(c.data());
  EXPECT_EQ(Decoder(*session).models_count, 2);
}

// The same with a T-DNN acoustic model, whose records are used whole: the
// decoder itself refuses the state beyond the outputs, after it was rebuilt
// (with a new scoring provider) over the new records.
TEST(SdkSession, ARefusedModelBetweenTwoOthersLeavesNoTraceWithATdnnModel) {
  const auto& morv = test_support::MorvScenario::Get();
  const SdkConfiguration configuration = test_support::MakeScenarioConfiguration(morv.records);
  // Takes output ids as they are, without the tone table that VariantPhrase goes through.
  auto phrase = [](std::vector<int16_t> tones) {
    return KpModelBuilder()
        .Phrase(tones, test_support::kScenarioSilenceOutput)
        .NormalizationScale(KeyphraseScenario::Get().normalization_scale)
        .Version(6)
        .RecordBytes();
  };
  const std::vector<uint8_t> a = morv.records.phrases[0];
  const std::vector<uint8_t> c = phrase({4, 3, 2});
  const std::vector<uint8_t> beyond =
      phrase({2, static_cast<int16_t>(test_support::kScenarioOutputs)});

  auto session = InitialisedSession(configuration);
  session->SetModel(a.data());
  session->SetModelThreshold(0, morv.records.thresholds[0]);
  // The text differs from "Compacting models failed." because cutting passes T-DNN records through
  // unchanged, so the bad state is first noticed when the model is added to the decoder.
  EXPECT_EQ(Refusal<grv::invalid_operation>([&] { session->SetModel(beyond.data()); }),
            "Adding a new model to KPD failed. Error code: -9");
  EXPECT_EQ(session->kp_models().size(), 1u);
  // Compared with the configuration itself, since a T-DNN record is used whole.
  EXPECT_EQ(session->cut_acoustic_model(), configuration.acoustic_model);
  session->SetModel(c.data());
  session->SetModelThreshold(1, 0.9f);

  auto reference = InitialisedSession(configuration);
  reference->SetModel(a.data());
  reference->SetModelThreshold(0, morv.records.thresholds[0]);
  reference->SetModel(c.data());
  reference->SetModelThreshold(1, 0.9f);

  ASSERT_EQ(Decoder(*session).models_count, 2);
  const auto audio = test_support::MakeToneSequence({0, 1, 2});
  const auto readings = RunAudio(*session, audio.samples);
  const auto expected = RunAudio(*reference, audio.samples);
  for (size_t f = 0; f < readings.size(); ++f) ASSERT_TRUE(readings[f] == expected[f]) << "frame " << f;
  EXPECT_LT(FirstDetection(readings, 0), readings.size());
}

// The cut records drive the decoder exactly as the whole ones: the session
// (cut) and a facade over the uncut variant give the same readings.
TEST(SdkSession, CutSessionReadsAsTheWholeModelDoes) {
  const auto& records = VariantScenario::Get().records;
  auto session = InitialisedSession(VariantConfiguration());
  session->SetModel(records.phrases[0].data());
  session->SetModelThreshold(0, records.thresholds[0]);
  // This channel is built from the same records but does not pass through a session, so nothing is
  // cut for it.
  test_support::ScenarioChannel whole(records);
  ASSERT_EQ(whole.status(), kEngineSuccess);

  const auto audio = test_support::MakeToneSequence({0, 1, 2});
  size_t detected_frames = 0;
  for (size_t f = 0; f < test_support::FrameCount(audio.samples); ++f) {
    const int16_t* frame = test_support::FramePtr(audio.samples, f);
    const int32_t status = session->components_facade().ProcessFrame(frame, false);
    ASSERT_EQ(status, whole.facade().ProcessFrame(frame, false)) << "frame " << f;
    // Both contexts hold a single model, so index 0 is the same phrase on either side. Its state
    // ids differ after renumbering, which is why scores and detections are compared and not the
    // models.
    const KpdContext& kc = Decoder(*session);
    const KpdContext& kw = *whole.facade().kpd_context();
    ASSERT_EQ(kc.models[0].kp_score, kw.models[0].kp_score) << "frame " << f;
    ASSERT_EQ(kc.models[0].detected, kw.models[0].detected) << "frame " << f;
    ASSERT_EQ(session->components_facade().session_context()->scores[0],
              whole.facade().session_context()->scores[0]);
    if (kc.models[0].detected != 0) ++detected_frames;
  }
  // Guards against a run in which neither side detects anything and the comparisons say little.
  EXPECT_GT(detected_frames, 0u);
}

// ---- Flush ------------------------------------------------------------------------

// Counters the flush steps logged, in order.
std::vector<int32_t> FlushCounters(const std::vector<std::string>& lines) {
  // Picks the number behind the tag out of each matching line. std::stoi stops at the first
  // character that is not a digit, so a line ending after the number does no harm.
  std::vector<int32_t> counters;
  const std::string tag = "[SdkSession::Flush] flush_sample_counter: ";
  for (const std::string& line : lines) {
    const size_t at = line.find(tag);
    if (at != std::string::npos) counters.push_back(std::stoi(line.substr(at + tag.size())));
  }
  return counters;
}

TEST(SdkSession, FlushDrainsInFramesOf160ThenMakesTheFinalCheck) {
  test_support::EnsureSdkTraceProviderRegistered();
  // The counters are read from log lines, so the level is set to debug for the whole test and goes
  // back when the scope ends.
  test_support::ScopedLogLevel level(kLogDebug);
  // Without buffering the delay is the ring's fill (below 720 here: straight
  // to the final check); with buffering it is leader plus minimum speech.
  for (const bool buffering : {false, true}) {
    SCOPED_TRACE(buffering ? "buffering" : "no buffering");
    test_support::ScenarioChannelConfig config;
    config.accumulator_buffering = buffering;
    auto session = InitialisedSession(
        test_support::MakeScenarioConfiguration(VariantScenario::Get().records, config));
    session->SetModel(VariantScenario::Get().records.phrases[0].data());
    session->SetModelThreshold(0, kPhraseThreshold);
    const auto audio = test_support::MakeToneSequence({0, 1, 2});
    for (size_t f = 0; f < 150; ++f) {
      session->components_facade().ProcessFrame(test_support::FramePtr(audio.samples, f), false);
    }
    // Has to be read before the first Flush, because the expected start of the counter is derived
    // from it.
    const int32_t delay = IntOutput(*session, kOutputProcessingDelay)[0];
    // The border of 720 is 560 + 160. The first counter is the delay less 160, so a delay below
    // 720 starts under 560 and leaves nothing to drain.
    EXPECT_EQ(delay < 720, !buffering) << delay;

    test_support::TraceCapture capture;
    std::vector<bool> results;
    // The cap of 200 ends the loop if Flush never returns false; the assertion after it then fails
    // instead of the test hanging.
    while (results.size() < 200) {
      results.push_back(session->Flush());
      if (!results.back()) break;
    }
    ASSERT_FALSE(results.back());
    // Draining does not leave flush mode. That takes a Reset or an Init.
    EXPECT_TRUE(session->flush_mode());
    const auto lines = capture.TakeTexts();
    EXPECT_EQ(test_support::CountContaining(
                  lines, "[INF] [SDK ] [SdkSession::Flush] Entering flush mode"),
              1u);
    EXPECT_EQ(test_support::CountContaining(lines, "[SdkSession::Flush] Reset flush_sample_counter"),
              1u);
    // The counter starts at the delay less one frame and falls by 160 per
    // silent frame while at least 560 samples remain.
    const std::vector<int32_t> counters = FlushCounters(lines);
    // Each Flush call logs the counter once, so the lists run in parallel. The repeated calls must
    // not log the entry line or the counter reset again.
    ASSERT_EQ(counters.size(), results.size());
    EXPECT_EQ(counters[0], delay - 160);
    size_t fed = 0;
    // Each step is judged by the counter before it. From 720 the counter goes to 560 and then to
    // 400, because 560 still counts as enough, and there it stays.
    for (size_t i = 1; i < counters.size(); ++i) {
      if (counters[i - 1] >= 560) {
        EXPECT_EQ(counters[i], counters[i - 1] - 160);
        ++fed;
      } else {
        EXPECT_EQ(counters[i], counters[i - 1]);
      }
    }
    if (buffering) {
      EXPECT_GT(fed, 10u);
    } else {
      EXPECT_EQ(fed, 0u);
    }
    // Once drained, every call only repeats the final check.
    EXPECT_FALSE(session->Flush());
  }
}

// ---- Result protocol --------------------------------------------------------------

TEST(SdkSession, ResultProtocolOfTheReads) {
  test_support::EnsureSdkTraceProviderRegistered();
  auto session = InitialisedSession(VariantConfiguration());
  test_support::TraceCapture capture;
  int32_t values[4] = {};
  // In and out: the caller's room on entry, the number of values on return.
  uint32_t size = 4;
  EXPECT_EQ(Refusal<grv::invalid_argument>(
                [&] { GetResults(*session, kOutputFrameIndex, values, nullptr); }),
            "Pointer to size cannot be null");
  EXPECT_TRUE(test_support::HasLineEnding(capture.TakeTexts(),
                                          "[ERR] [SDK ] [GetResults] Given size is null\n"));
  // For a type without a provider the exception speaks of an unknown type, while the log line
  // speaks of a null provider.
  for (uint32_t type : {1u, 14u, 18u}) {
    EXPECT_EQ(Refusal<grv::invalid_argument>([&] { GetResults(*session, type, values, &size); }),
              "Unknown type");
  }
  EXPECT_TRUE(test_support::HasLineEnding(capture.TakeTexts(),
                                          "[ERR] [SDK ] [GetResults] Given provider is null\n"));
  EXPECT_TRUE(GetResults(*session, kOutputFrameIndex, nullptr, &size));
  EXPECT_EQ(size, 2u);
  // Room for one value where two are needed. The call throws, yet size is set to 2 first, so the
  // caller learns how much to provide.
  size = 1;
  EXPECT_THROW(GetResults(*session, kOutputFrameIndex, values, &size), grv::incorrect_size);
  EXPECT_EQ(size, 2u);
  // More room than needed is accepted, and size is lowered to the number of values written.
  size = 4;
  EXPECT_TRUE(GetResults(*session, kOutputInputFrameSize, values, &size));
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(values[0], 160);
  // A provider that has nothing keeps the caller's room.
  size = 4;
  EXPECT_FALSE(GetResults(*session, kOutputDetectionEvents, values, &size));
  EXPECT_EQ(size, 4u);

  float energy[2] = {};
  // The overload that takes a provider reports a null provider with the same text as an unknown
  // type.
  EXPECT_EQ(Refusal<grv::invalid_argument>([&] { GetResults(nullptr, energy, &size); }),
            "Unknown type");
  IZubComponentFloatOutputProvider* provider =
      session->output_providers().GetFloatProvider(kOutputFrameEnergy);
  EXPECT_EQ(Refusal<grv::invalid_argument>([&] { GetResults(provider, energy, nullptr); }),
            "Pointer to size cannot be null");
  size = 0;
  EXPECT_THROW(GetResults(provider, energy, &size), grv::incorrect_size);
  EXPECT_EQ(size, 1u);
  // The size left by the failed call is already the right one, so the read can be repeated without
  // setting it again.
  EXPECT_TRUE(GetResults(provider, energy, &size));
}

TEST(SdkSession, TheSilentFrameIsSharedAndSilent) {
  const int16_t* frame = SdkSilentFrame();
  // The same address both times: callers share one buffer and must not write to it.
  EXPECT_EQ(frame, SdkSilentFrame());
  // 160 samples make up one input frame, as the frame-size output reports.
  for (int i = 0; i < 160; ++i) EXPECT_EQ(frame[i], 0);
}

}  // namespace
