// After warm-up the sessions manager's per-frame path allocates nothing:
// feeds, the metrics with the energy ring, RMS requests and flushing rounds
// on the real SDK, while every global operator new of this binary counts.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "multichannel/sessions_manager.h"
#include "tests/multichannel/support/fake_host_config.h"
#include "tests/multichannel/support/recording_logger.h"
#include "tests/multichannel/support/scripted_sdk.h"
#include "tests/support/audio.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/host_configuration.h"
#include "tests/support/keyphrase_scenario.h"

namespace {

constexpr uint32_t kFull = 3;
constexpr size_t kMinuteOfFrames = 60 * 100;

TEST(SessionsManagerNoAllocation, FramesMetricsRmsAndFlushAllocateNothing) {
  mc_test::FakeHostConfig config(test_support::ScenarioHostConfiguration());
  config.log_level = 1;
  ZubSessionsManager manager(nullptr, 2);
  ASSERT_EQ(manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);

  const test_support::ScenarioAudio phrase = test_support::MakeToneSequence({0, 1, 2}, 0.0, 3);
  const test_support::Audio noise = test_support::Noise(phrase.samples.size(), 200, 9);
  const size_t cycle_frames = test_support::FrameCount(phrase.samples);
  std::vector<std::vector<short>> frames(2, std::vector<short>(160, 0));
  std::vector<float> rms(2, 0.0f);
  const auto feed = [&](size_t f) {
    const int16_t* a = test_support::FramePtr(noise, f % cycle_frames);
    const int16_t* b = test_support::FramePtr(phrase.samples, f % cycle_frames);
    frames[0].assign(a, a + 160);
    frames[1].assign(b, b + 160);
    return manager.FeedMultiChannel(frames);
  };
  for (size_t f = 0; f < 50; ++f) ASSERT_TRUE(feed(f));

  size_t failures = 0;
  size_t flagged = 0;
  size_t rms_requests = 0;
  int flush_rounds = 0;
  size_t allocations = 0;
  {
    test_support::AllocationCounter counter;
    for (size_t f = 50; f < kMinuteOfFrames; ++f) {
      if (!feed(f)) ++failures;
      if (manager.GetKeyPhraseDetectionEvents()[1][0] != 0) ++flagged;
      const std::vector<uint32_t>& segmentation = manager.GetKpdSegmentation()[1];
      if (segmentation[0] != 0xFFFFFFFFu && segmentation[1] != 0xFFFFFFFFu) {
        ++rms_requests;
        const int32_t begin = static_cast<int32_t>(segmentation[0]);
        const int32_t end = static_cast<int32_t>(segmentation[1]);
        if (!manager.GetRms(begin, end, rms)) ++failures;
      }
    }
    while (flush_rounds < 1000 && manager.Flush()) ++flush_rounds;
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(failures, 0u);
  EXPECT_LT(flush_rounds, 1000);
  // The path was really taken.
  EXPECT_GT(flagged, 0u);
  EXPECT_GT(rms_requests, 0u);
}

TEST(SessionsManagerNoAllocation, ARingThatCannotBeAllocatedGivesFour) {
  mc_test::ScriptedSdk sdk;
  mc_test::RecordingLogger logger;
  ZubSessionsManager manager(&logger, 2);
  // The first allocation of the ring's creation fails; the host's logger
  // may be the one that meets it first, outside the step's guard.
  ESorbikStatusCode status = kSorbikSuccess;
  for (size_t index = 0; index < 16 && status == kSorbikSuccess; ++index) {
    logger.Clear();
    try {
      test_support::AllocationCounter counter;
      counter.FailAt(index);
      status = manager.InitializeEnergyProvider();
    } catch (const std::bad_alloc&) {
    }
  }
  EXPECT_EQ(status, kSorbikProcessingFailure);
  ASSERT_FALSE(logger.lines().empty());
  EXPECT_EQ(logger.lines().back().level, 1u);
  EXPECT_EQ(logger.lines().back().message,
            "Couldn't create Energy Provider. Error message: std::bad_alloc");

  // Without a logger the ring's own allocation is the first.
  ZubSessionsManager quiet(nullptr, 2);
  {
    test_support::AllocationCounter counter;
    counter.FailAt(0);
    EXPECT_EQ(quiet.InitializeEnergyProvider(), kSorbikProcessingFailure);
  }
  EXPECT_EQ(quiet.GetEnergyProvider(), nullptr);
  EXPECT_EQ(quiet.InitializeEnergyProvider(), kSorbikSuccess);
  EXPECT_NE(quiet.GetEnergyProvider(), nullptr);
}

}  // namespace
