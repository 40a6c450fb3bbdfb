// Nothing on the frame path allocates: ten minutes of audio go through one
// channel (VAD, accumulator, MFCC, DNN, decoder, end points, utterance
// resets, flushing) while every global operator new of this binary counts.
#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <vector>

#include "engine/engine_status.h"
#include "tests/support/audio.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/keyphrase_scenario.h"
#include "tests/support/scenario_configuration.h"

namespace {

using test_support::AllocationCounter;

constexpr size_t kTenMinutesOfFrames = 10 * 60 * 100;

TEST(NoAllocationTest, TheCounterSeesOperatorNew) {
  size_t seen = 0;
  {
    AllocationCounter counter;
    int* plain = new int(1);
    test_support::g_allocation_sink.store(plain);
    std::vector<int>* vector = new (std::nothrow) std::vector<int>(4);
    test_support::g_allocation_sink.store(vector);
    delete vector;
    delete plain;
    seen = counter.count();
  }
  EXPECT_EQ(seen, 3u);  // the int, the vector object and its elements
}

TEST(NoAllocationTest, TenMinutesThroughOneChannelAllocateNothing) {
  // The audio is made before counting: phrases, phrases in another order
  // and noise bursts taken for speech, one after another.
  const test_support::ScenarioAudio phrase = test_support::MakeToneSequence({0, 1, 2}, 0.0, 3);
  const test_support::ScenarioAudio reversed = test_support::MakeToneSequence({2, 1, 0}, -6.0, 4);
  const test_support::ScenarioAudio bursts = test_support::MakeNoiseBursts(3, 4000, 5);
  const test_support::Audio cycle =
      test_support::Concat({phrase.samples, phrase.samples, reversed.samples, bursts.samples});
  const size_t cycle_frames = test_support::FrameCount(cycle);
  const test_support::Audio silent(test_support::kFrameSamples, 0);

  test_support::ScenarioChannel channel(test_support::KeyphraseScenario::Get().records);
  ASSERT_EQ(channel.status(), kEngineSuccess);

  size_t detections = 0;
  size_t endpoints = 0;
  size_t failures = 0;
  uint16_t previous_detected = 0;
  size_t allocations = 0;
  {
    AllocationCounter counter;
    for (size_t f = 0; f < kTenMinutesOfFrames; ++f) {
      const int32_t status = channel.facade().ProcessFrame(test_support::FramePtr(cycle, f % cycle_frames), false);
      if (status < 0 && status != kEngineNotReady) ++failures;
      const uint16_t detected = channel.facade().kpd_context()->models[0].detected;
      if (previous_detected == 0 && detected == 1) ++detections;
      previous_detected = detected;
      if (channel.facade().last_endpointing_result() == kEngineSuccess) ++endpoints;
    }
    // The end of the stream: silent frames in flush mode.
    for (int f = 0; f < 20; ++f) channel.facade().ProcessFrame(silent.data(), true);
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(failures, 0u);
  // The path was really taken: two phrases per cycle were detected and ended.
  const size_t cycles = kTenMinutesOfFrames / cycle_frames;
  EXPECT_GE(detections, 2 * cycles);
  EXPECT_LE(detections, 2 * cycles + 2);
  EXPECT_GT(endpoints, 0u);
}

}  // namespace
