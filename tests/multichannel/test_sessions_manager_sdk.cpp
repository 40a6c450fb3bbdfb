// The sessions manager on the real SDK: two channels with the tone phrase
// on one, and frame indexes across a full reinitialization.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "multichannel/sessions_manager.h"
#include "tests/multichannel/support/fake_host_config.h"
#include "tests/multichannel/support/recording_logger.h"
#include "tests/multichannel/support/scripted_sdk.h"
#include "tests/support/audio.h"
#include "tests/support/host_configuration.h"
#include "tests/support/keyphrase_scenario.h"

namespace {

// Marks a table slot in which no frame index was reported. ChannelTrace starts from it and
// RunPhraseOnChannel1 skips slots equal to it, so a field still holding it after a run means that
// nothing came for that channel.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// The initialization level for a complete set-up. The flush test passes 2 instead, which is enough
// to leave flush mode.
constexpr uint32_t kFull = 3;

mc_test::FakeHostConfig ScenarioConfig(bool vad_enabled) {
  mc_test::FakeHostConfig config(test_support::ScenarioHostConfiguration());
  config.vad_enabled = vad_enabled;
  config.log_level = 1;
  config.log_mask = 0xFFFF;
  return config;
}

// Per channel, what the tables showed over a run.
struct ChannelTrace {
  // Counts frames, not detections: a phrase flagged on five successive frames adds five.
  size_t flagged_frames = 0;
  uint32_t begin = kNone;
  uint32_t end = kNone;
  uint32_t endpoint = kNone;
};

// Feeds `phrase` to channel 1 and silence to channel 0, frame by frame.
std::vector<ChannelTrace> RunPhraseOnChannel1(ZubSessionsManager& manager,
                                              const test_support::Audio& phrase,
                                              uint32_t first_frame_index) {
  std::vector<ChannelTrace> trace(2);
  // Channel 0's frame stays all zero for the whole run; only frames[1] is overwritten in the loop.
  std::vector<std::vector<short>> frames(2, std::vector<short>(160, 0));
  const size_t count = test_support::FrameCount(phrase);
  for (size_t f = 0; f < count; ++f) {
    const int16_t* samples = test_support::FramePtr(phrase, f);
    frames[1].assign(samples, samples + 160);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    EXPECT_TRUE(manager.FeedMultiChannel(frames)) << f;
    // One continuous count from the first frame on.
    EXPECT_EQ(manager.GetCurrentFrameIdx(), first_frame_index + f + 1) << f;
    for (size_t c = 0; c < 2; ++c) {
      if (manager.GetKeyPhraseDetectionEvents()[c][0] != 0) ++trace[c].flagged_frames;
      const std::vector<uint32_t>& segmentation = manager.GetKpdSegmentation()[c];
      // A later report overwrites an earlier one, so the trace keeps the last value seen. Begin
      // and end are taken separately because they need not appear on the same frame.
      if (segmentation[0] != kNone) trace[c].begin = segmentation[0];
      if (segmentation[1] != kNone) trace[c].end = segmentation[1];
      const std::vector<uint32_t>& endpoints = manager.GetEndpoints()[c];
      // Two equal values count as no endpoint. Once they differ, the second is the one kept.
      if (endpoints[0] != endpoints[1]) trace[c].endpoint = endpoints[1];
    }
  }
  return trace;
}

// Subtracts the smaller from the larger so the unsigned result can't wrap: 95 against 100 gives 5.
// A value of kNone gives a huge distance, so a missing report also fails the 10-frame checks.
uint32_t Near(uint32_t a, size_t b) {
  return a > b ? a - static_cast<uint32_t>(b) : static_cast<uint32_t>(b) - a;
}

TEST(SessionsManagerOnTheSdk, ThePhraseOnOneChannelShowsOnThatChannelOnly) {
  for (const bool vad : {true, false}) {
    SCOPED_TRACE(vad ? "voice activity on" : "voice activity off");
    mc_test::RecordingLogger logger;
    // Built anew for each voice-activity setting, so neither frame counts nor tables carry over
    // from the first pass to the second.
    ZubSessionsManager manager(&logger, 2);
    const mc_test::FakeHostConfig config = ScenarioConfig(vad);
    ASSERT_EQ(manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
    ASSERT_EQ(manager.GetSessionIds().size(), 2u);
    const test_support::ScenarioAudio audio = test_support::MakeToneSequence({0, 1, 2});
    const std::vector<ChannelTrace> trace = RunPhraseOnChannel1(manager, audio.samples, 0);

    EXPECT_GT(trace[1].flagged_frames, 0u);
    // Begin is held against the onset of the first tone and end against the offset of the third,
    // so the reported span has to cover the whole phrase.
    EXPECT_LE(Near(trace[1].begin, audio.onsets[0]), 10u) << trace[1].begin;
    EXPECT_LE(Near(trace[1].end, audio.offsets[2]), 10u) << trace[1].end;
    // Needed beside the next check: kNone is the largest uint32_t, so "not before the end" would
    // also hold if no endpoint had been reported.
    EXPECT_NE(trace[1].endpoint, kNone);
    EXPECT_GE(trace[1].endpoint, trace[1].end);

    EXPECT_EQ(trace[0].flagged_frames, 0u);
    EXPECT_EQ(trace[0].begin, kNone);
    EXPECT_EQ(trace[0].end, kNone);
    EXPECT_EQ(trace[0].endpoint, kNone);
    // No failure line.
    EXPECT_TRUE(logger.Messages(1).empty());
  }
}

TEST(SessionsManagerOnTheSdk, FrameIndexesContinueAcrossAFullReinitialization) {
  ZubSessionsManager manager(nullptr, 2);
  const mc_test::FakeHostConfig config = ScenarioConfig(true);
  ASSERT_EQ(manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
  // 16000 samples make exactly 100 frames, the number every later expectation in this test is
  // shifted by.
  const test_support::Audio lead = test_support::Noise(160 * 100, 30, 7);
  RunPhraseOnChannel1(manager, lead, 0);
  ASSERT_EQ(manager.GetCurrentFrameIdx(), 100u);
  // A copy, not a reference, so the first session ids are still there to compare after the
  // sessions are replaced.
  const std::vector<uint32_t> old_sessions = manager.GetSessionIds();

  ASSERT_EQ(manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
  EXPECT_EQ(manager.GetFrameIndexBias(), 100);
  // New ids show that the sessions really were re-created; otherwise the continuing count could
  // simply come from the old ones running on.
  EXPECT_NE(manager.GetSessionIds(), old_sessions);

  // The phrase after the reinitialization: its frames continue from 100.
  const test_support::ScenarioAudio audio = test_support::MakeToneSequence({0, 1, 2});
  const std::vector<ChannelTrace> trace = RunPhraseOnChannel1(manager, audio.samples, 100);
  EXPECT_GT(trace[1].flagged_frames, 0u);
  // With an onset at frame 20 of the phrase audio, begin must lie between 110 and 130.
  EXPECT_LE(Near(trace[1].begin, 100 + audio.onsets[0]), 10u) << trace[1].begin;
  EXPECT_LE(Near(trace[1].end, 100 + audio.offsets[2]), 10u) << trace[1].end;
  EXPECT_EQ(trace[0].begin, kNone);

  // The RMS of the phrase's span, asked in the continuous count.
  std::vector<float> rms;
  EXPECT_TRUE(manager.GetRms(static_cast<int32_t>(trace[1].begin),
                             static_cast<int32_t>(trace[1].end), rms));
  ASSERT_EQ(rms.size(), 2u);
  // Channel 1 carried the tones while channel 0 was fed zeros over the same frames.
  EXPECT_GT(rms[1], rms[0]);
}

TEST(SessionsManagerOnTheSdk, FlushingEndsAfterTheProcessingDelay) {
  ZubSessionsManager manager(nullptr, 2);
  const mc_test::FakeHostConfig config = ScenarioConfig(true);
  ASSERT_EQ(manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
  const test_support::ScenarioAudio audio = test_support::MakeToneSequence({0, 1, 2});
  RunPhraseOnChannel1(manager, audio.samples, 0);
  // The limit turns a Flush that keeps returning true into a failed check instead of an endless
  // loop.
  int rounds = 0;
  while (rounds < 1000 && manager.Flush()) ++rounds;
  EXPECT_LT(rounds, 1000);
  // Flush mode refuses frames until the sessions are initialized again.
  std::vector<std::vector<short>> frames(2, std::vector<short>(160, 0));
  EXPECT_FALSE(manager.FeedMultiChannel(frames));
  ASSERT_EQ(manager.UpdateConfiguration(&config, 2), kSorbikSuccess);
  EXPECT_TRUE(manager.FeedMultiChannel(frames));
}

TEST(SessionsManagerOnTheSdk, AScriptOverTheRealSdkChangesOnlyWhatItNames) {
  // Calls without a scripted answer go to the real SDK. Declared before the manager, it is
  // destroyed after it and so outlives every call the manager makes.
  mc_test::ScriptedSdk sdk(mc_test::ScriptedSdk::Fallback::kReal);
  mc_test::RecordingLogger logger;
  ZubSessionsManager manager(&logger, 2);
  const mc_test::FakeHostConfig config = ScenarioConfig(true);
  ASSERT_EQ(manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
  const std::vector<uint32_t> ids = manager.GetSessionIds();
  ASSERT_EQ(ids.size(), 2u);
  // OnFrame counts from zero: the three feeds below pass and the fourth one meets status 13.
  sdk.Answer(mc_test::SdkOp::kFeedAudioFrame, 13).OnSession(ids[1]).OnFrame(3);
  std::vector<std::vector<short>> frames(2, std::vector<short>(160, 0));
  for (int f = 0; f < 3; ++f) ASSERT_TRUE(manager.FeedMultiChannel(frames)) << f;
  // The real sessions count the frames.
  EXPECT_EQ(manager.GetCurrentFrameIdx(), 3u);
  // Drops whatever was logged so far, so the single line expected next can only come from the
  // refused frame.
  logger.Clear();
  EXPECT_FALSE(manager.FeedMultiChannel(frames));
  ASSERT_EQ(logger.lines().size(), 1u);
  EXPECT_EQ(logger.lines()[0].message,
            "Error during feeding with audio frame: channel 1, session " + std::to_string(ids[1]) +
                ", status 13");
  // The rule names one frame only, so the next feed goes through without a new initialization.
  EXPECT_TRUE(manager.FeedMultiChannel(frames));
  // Three good feeds, the failed one and the one after it: channel 0 had already received its
  // frame when channel 1 was refused.
  EXPECT_EQ(sdk.frames(ids[0]), 5u);
}

}  // namespace
