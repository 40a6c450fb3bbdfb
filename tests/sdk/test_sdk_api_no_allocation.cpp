// The operations' per-frame path allocates nothing: ten minutes of audio go
// through one session's feed and the front's six reads, with a reset of the
// decoder after each detection as the front makes it, then the flush, while
// every global operator new of this binary counts.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "sdk/sdk_api.h"
#include "sdk/sdk_errors.h"
#include "tests/support/audio.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/fresh_process.h"
#include "tests/support/keyphrase_scenario.h"
#include "tests/support/sdk_api_scenario.h"

namespace {

constexpr size_t kTenMinutesOfFrames = 10 * 60 * 100;

TEST(SdkApiNoAllocationTest, FeedReadsAndFlushAllocateNothing) {
  test_support::RunInFreshProcess([] {
    SdkApiImpl& sdk = SdkApiImpl::GetInstance();
    const auto& records = test_support::KeyphraseScenario::Get().records;
    const test_support::ScenarioAudio phrase = test_support::MakeToneSequence({0, 1, 2}, 0.0, 3);
    const test_support::ScenarioAudio reversed = test_support::MakeToneSequence({2, 1, 0}, -6.0, 4);
    const test_support::ScenarioAudio bursts = test_support::MakeNoiseBursts(3, 4000, 5);
    const test_support::Audio cycle =
        test_support::Concat({phrase.samples, phrase.samples, reversed.samples, bursts.samples});
    const size_t cycle_frames = test_support::FrameCount(cycle);

    ASSERT_EQ(test_support::SetScenarioAttributes(sdk, records), kSdkSuccess);
    uint32_t id = 0;
    ASSERT_EQ(test_support::OpenScenarioSession(sdk, records, &id), kSdkSuccess);
    test_support::FrontReads reads;

    size_t detections = 0;
    size_t failures = 0;
    size_t flush_steps = 0;
    int32_t last_flush = kSdkSuccess;
    size_t allocations = 0;
    {
      test_support::AllocationCounter counter;
      for (size_t f = 0; f < kTenMinutesOfFrames; ++f) {
        if (sdk.IZubFeedAudioFrame(id, test_support::FramePtr(cycle, f % cycle_frames)) != kSdkSuccess) {
          ++failures;
        }
        test_support::ReadFrontOutputs(sdk, id, &reads);
        for (int32_t status : reads.status) {
          if (status != kSdkSuccess && status != kSdkNoData) ++failures;
        }
        if (reads.Detected()) {
          ++detections;
          if (sdk.IZubReset(id, 4) != kSdkSuccess) ++failures;
        }
      }
      while (flush_steps < 1000 && (last_flush = sdk.IZubFlush(id)) == kSdkSuccess) {
        ++flush_steps;
        test_support::ReadFrontOutputs(sdk, id, &reads);
      }
      allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(last_flush, kSdkNoData);
    // The path was really taken: two phrases per cycle were detected.
    const size_t cycles = kTenMinutesOfFrames / cycle_frames;
    EXPECT_GE(detections, 2 * cycles);
    EXPECT_LE(detections, 2 * cycles + 2);
  });
}

}  // namespace
