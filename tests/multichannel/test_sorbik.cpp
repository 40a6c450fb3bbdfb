// The detector linked in, for what the shipped library cannot show: an SDK
// of another version, injected SDK failures, a missing processed frame
// index, exhausted memory, and the allocations of the per-frame path.
#include "multichannel/sorbik.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "tests/multichannel/support/fake_host_config.h"
#include "tests/multichannel/support/recording_logger.h"
#include "tests/multichannel/support/scripted_sdk.h"
#include "tests/multichannel/support/sorbik_library.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/host_configuration.h"
#include "tests/support/keyphrase_scenario.h"

namespace {

using mc_test::AudioOf;
using mc_test::FakeHostConfig;
using mc_test::RecordingLogger;
using mc_test::ScriptedSdk;
using mc_test::SdkOp;

// Samples per channel in one frame; a frame for two channels is 320 interleaved samples.
constexpr uint32_t kFrame = 160;
// Selects the integer output that holds two frame indexes, the current one first and the processed
// one second.
constexpr uint32_t kOutputFrameIndexes = 11;

FakeHostConfig ScenarioConfig() { return FakeHostConfig(test_support::ScenarioHostConfiguration()); }

// Looks for the whole message at exactly this level; a line that merely contains the text does not
// match.
bool Logged(const RecordingLogger& logger, uint32_t level, const std::string& message) {
  const std::vector<std::string> messages = logger.Messages(level);
  return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// An instance from GetInstance has to go back through ReleaseInstance, so a plain delete won't do.
// unique_ptr does not call this for a null pointer.
struct Released {
  void operator()(ISorbik* detector) const { SorbikVerification::ReleaseInstance(detector); }
};
using Detector = std::unique_ptr<ISorbik, Released>;

// A refused creation is recorded here without stopping the test. The pointer then stays null
// unless GetInstance wrote to it, which is why callers follow up with a fatal null check.
Detector Create(const ISorbikConfig& config, uint8_t channels, ISorbikLogger* logger) {
  ISorbik* raw = nullptr;
  EXPECT_EQ(SorbikVerification::GetInstance(&config, logger, channels, raw), kSorbikSuccess);
  return Detector(raw);
}

TEST(Sorbik, AnSdkOfAnotherVersionIsRefusedAndTheInstanceLeftAsItWas) {
  const FakeHostConfig config = ScenarioConfig();
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*script)(ScriptedSdk&);
    const char* line;
  };
  // Both wrong versions agree with "2.5" as far as the shorter text goes, so a comparison of
  // prefixes in either direction would let one of them through.
  const Case cases[] = {
      {"another version", [](ScriptedSdk& sdk) { sdk.attribute21 = "2.50"; },
       "Version API mismatch between sorbik(2.5) and gorvizub sdk(2.50) shared libraries."},
      {"a shorter version", [](ScriptedSdk& sdk) { sdk.attribute21 = "2."; },
       "Version API mismatch between sorbik(2.5) and gorvizub sdk(2.) shared libraries."},
      {"unreadable", [](ScriptedSdk& sdk) { sdk.Answer(SdkOp::kGetAttribute, 1); },
       "Couldn't fetch gorvizub sdk shared library version."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSdk sdk;
    c.script(sdk);
    RecordingLogger logger;
    // A recognisable non-null address that is only compared, never dereferenced. This refusal must
    // leave the caller's pointer alone, unlike a creation that runs out of memory, which sets it
    // to null.
    ISorbik* const sentinel = reinterpret_cast<ISorbik*>(&logger);
    ISorbik* instance = sentinel;
    EXPECT_EQ(SorbikVerification::GetInstance(&config, &logger, 2, instance), kSorbikProcessingFailure);
    EXPECT_EQ(instance, sentinel);
    ASSERT_EQ(logger.lines().size(), 1u);
    EXPECT_EQ(logger.lines()[0].level, 1u);
    EXPECT_EQ(logger.lines()[0].function, "`anonymous-namespace'::CheckGorviZubSdkVersion");
    EXPECT_EQ(logger.lines()[0].message, c.line);
    // The version query is the only SDK call made, so the refusal comes before any session or
    // model is set up.
    EXPECT_EQ(sdk.Described(), std::vector<std::string>{"GetAttribute 21"});
  }
}

TEST(Sorbik, ExhaustedMemoryWhileCreatingGivesThree) {
  const FakeHostConfig config = ScenarioConfig();
  ScriptedSdk sdk;
  // Each allocation in turn fails until creation succeeds; every failure
  // inside the creation gives 3 and no detector.
  size_t refused = 0;
  // The index says which allocation fails. It grows by one each round until it lies beyond the
  // last allocation that creation makes; nothing fails then, and the loop ends through the success
  // branch.
  for (size_t index = 0;; ++index) {
    // Stops the test if creation never succeeds.
    ASSERT_LT(index, 10000u);
    RecordingLogger logger;
    sdk.ClearCalls();
    // Starts out non-null, so the null expected after a refusal proves that GetInstance wrote it.
    ISorbik* instance = reinterpret_cast<ISorbik*>(&logger);
    // Left unset on purpose: it is read only after GetInstance has returned, because the catch
    // branch skips the rest of the round.
    ESorbikStatusCode status;
    {
      // Lives only in this inner block. The checks further down build strings and vectors of their
      // own, which must not be made to fail.
      test_support::AllocationCounter counter;
      counter.FailAt(index);
      try {
        status = SorbikVerification::GetInstance(&config, &logger, 2, instance);
      } catch (const std::bad_alloc&) {
        continue;  // the test's own SDK stand-in ran out while recording a call
      }
    }
    if (status == kSorbikSuccess) {
      SorbikVerification::ReleaseInstance(instance);
      break;
    }
    EXPECT_EQ(status, kSorbikConfigNotApplied);
    EXPECT_EQ(instance, nullptr);
    EXPECT_TRUE(Logged(logger, 1, "Couldn't create instance of Sorbik class. Reason: std::bad_alloc"));
    ++refused;
  }
  // Without at least one refusal the checks in the loop would never have run.
  EXPECT_GT(refused, 0u);
}

TEST(Sorbik, AFailedFrameStopsTheCallThere) {
  const FakeHostConfig config = ScenarioConfig();
  ScriptedSdk sdk;
  RecordingLogger logger;
  Detector detector = Create(config, 2, &logger);
  ASSERT_NE(detector, nullptr);
  // Channel 1's session refuses its fourth frame.
  sdk.Answer(SdkOp::kFeedAudioFrame, 7).OnSession(2).OnFrame(3);
  // Ten frames for two channels in one call, so that six are left over when the fourth is refused.
  const std::vector<int16_t> samples(10 * 2 * kFrame, 0);
  EXPECT_EQ(detector->Feed(AudioOf(samples)), kSorbikProcessingFailure);
  // Session 1 got its fourth frame before session 2 refused its own. Neither sees frames five to
  // ten.
  EXPECT_EQ(sdk.frames(1), 4u);
  EXPECT_EQ(sdk.frames(2), 4u);
  EXPECT_TRUE(Logged(logger, 1, "FeedMultiChannel() failed, frames size: 2"));
}

TEST(Sorbik, AMissingProcessedFrameIndexFailsTheDetectingCalls) {
  FakeHostConfig config = ScenarioConfig();
  // The real SDK has to do the detecting here, since a scripted one would not recognise the
  // phrase; only the frame indexes are replaced.
  ScriptedSdk sdk(ScriptedSdk::Fallback::kReal);
  RecordingLogger logger;
  Detector detector = Create(config, 1, &logger);
  ASSERT_NE(detector, nullptr);
  // Every frame's indexes: a current frame, no processed frame.
  sdk.OutputInts(SdkOp::kGetIntOutput, mc_test::kAnyValue, kOutputFrameIndexes, {100, -1});

  const test_support::ScenarioAudio phrase = test_support::MakeToneSequence({0, 1, 2});
  size_t failed = 0;
  // One frame per call ties each status to a single frame. Calls with nothing to detect may
  // succeed, so the test asks for at least one failure, not for all.
  for (size_t f = 0; f < phrase.samples.size() / kFrame; ++f) {
    const ESorbikStatusCode status = detector->Feed(AudioOf(phrase.samples, f * kFrame, kFrame));
    if (status != kSorbikSuccess) {
      EXPECT_EQ(status, kSorbikProcessingFailure);
      ++failed;
    }
    // Checked after failed calls too: a detection without a processed frame index must not leave
    // an event behind.
    EXPECT_EQ(detector->GetDetectedEventsCount(), 0u);
  }
  EXPECT_GT(failed, 0u);
  EXPECT_TRUE(Logged(logger, 1, "Kp detection: Failed to retrieve processed frame index!!!"));
  EXPECT_TRUE(Logged(logger, 1, "configuration_detection_handler.Process() failed"));
}

TEST(Sorbik, AFailedFullInitializationKeepsHandlersInStepAndIsRetriedWhole) {
  FakeHostConfig config = ScenarioConfig();
  ScriptedSdk sdk;
  RecordingLogger logger;
  Detector detector = Create(config, 2, &logger);
  ASSERT_NE(detector, nullptr);

  // One configuration more (a full initialization) whose decoder set-up fails.
  FakeHostConfig two = ScenarioConfig();
  two.detection_configs.push_back(two.detection_configs[0]);
  mc_test::SdkRule& refuse = sdk.Answer(SdkOp::kInit, 5);
  EXPECT_EQ(detector->UpdateConfiguration(&two), kSorbikConfigNotApplied);
  EXPECT_TRUE(Logged(logger, 1, "Sorbik reconfiguration failed. Error code 3"));

  // The metric tables now have two configurations; so do the handlers.
  const std::vector<int16_t> samples(20 * 2 * kFrame, 0);
  EXPECT_EQ(detector->Feed(AudioOf(samples)), kSorbikSuccess);

  // Offered again, the configuration is set up from the start.
  refuse.status = 0;
  // Clears the record so that the calls examined below belong to the retry alone.
  sdk.ClearCalls();
  EXPECT_EQ(detector->UpdateConfiguration(&two), kSorbikSuccess);
  const std::vector<std::string> calls = sdk.Described({SdkOp::kSetAttribute});
  ASSERT_FALSE(calls.empty());
  // The retry begins with the first attribute call of a full set-up instead of resuming at the
  // decoder step that failed.
  EXPECT_EQ(calls.front(), "SetAttribute 30=(null)");
  EXPECT_EQ(detector->Feed(AudioOf(samples)), kSorbikSuccess);
}

TEST(Sorbik, AFailedUpdateIsNotTakenAsApplied) {
  FakeHostConfig config = ScenarioConfig();
  ScriptedSdk sdk;
  RecordingLogger logger;
  Detector detector = Create(config, 1, &logger);
  ASSERT_NE(detector, nullptr);
  config.detection_configs[0].threshold = 0.75f;  // on the fly
  mc_test::SdkRule& refuse = sdk.Answer(SdkOp::kSetModelThreshold, 2);
  EXPECT_EQ(detector->UpdateConfiguration(&config), kSorbikConfigNotApplied);
  // The same update must fail a second time. Had the refused configuration been stored as the
  // current one, this call would find no difference and report success without asking the SDK.
  EXPECT_EQ(detector->UpdateConfiguration(&config), kSorbikConfigNotApplied);
  refuse.status = 0;
  sdk.ClearCalls();
  EXPECT_EQ(detector->UpdateConfiguration(&config), kSorbikSuccess);
  // Success alone could mean "nothing changed"; the recorded call shows that the threshold really
  // was sent.
  EXPECT_FALSE(sdk.Described({SdkOp::kSetModelThreshold}).empty());
}

TEST(Sorbik, FramesWithoutEventsAllocateNothingAfterWarmUp) {
  const FakeHostConfig config = ScenarioConfig();
  for (uint8_t channels : {1, 2, 8}) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    Detector detector = Create(config, channels, nullptr);
    ASSERT_NE(detector, nullptr);
    std::vector<test_support::Audio> audio(channels, test_support::MakeNoiseBursts(3, 0, 5).samples);
    const std::vector<int16_t> samples = mc_test::Interleave(audio);
    // Samples in one frame across all channels, for example 1280 for eight.
    const size_t frame = static_cast<size_t>(channels) * kFrame;
    // Twenty single frames give the detector's buffers time to reach their working size before
    // counting starts.
    for (size_t f = 0; f < 20; ++f) ASSERT_EQ(detector->Feed(AudioOf(samples, f * frame, frame)), kSorbikSuccess);
    test_support::AllocationCounter counter;
    for (size_t f = 20; f < 120; ++f) {
      // Each call takes two frames while f moves on by one, so neighbouring calls overlap. The
      // last one reads frames 119 and 120, so the audio must hold at least 121 frames.
      ASSERT_EQ(detector->Feed(AudioOf(samples, f * frame, 2 * frame)), kSorbikSuccess);
      ASSERT_EQ(detector->GetDetectedEventsCount(), 0u);
    }
    // Covers everything in the loop above, including a call with two frames after a warm-up that
    // only ever used one.
    EXPECT_EQ(counter.count(), 0u);
  }
}

}  // namespace
