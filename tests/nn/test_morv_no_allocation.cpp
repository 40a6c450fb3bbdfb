// Nothing on the Morv frame path allocates: ten minutes of audio through one
// channel scoring with the TDNN provider (a model with history and periodic
// resets; utterance resets prime it again), while every operator new and,
// outside the sanitizers, every malloc, calloc and realloc of this binary
// counts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "common/tlv.h"
#include "engine/engine_status.h"
#include "nn/tdnn_scoring_provider.h"
#include "tests/support/audio.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/keyphrase_scenario.h"
#include "tests/support/morv_scenario.h"
#include "tests/support/scenario_configuration.h"
#include "tests/support/tlv_builder.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define KWS_MORV_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KWS_MORV_SANITIZED 1
#endif

namespace {
std::atomic<bool> g_count_c_allocations{false};
std::atomic<size_t> g_c_allocations{0};
}  // namespace

#if !defined(KWS_MORV_SANITIZED)
// The C allocator's own entry points, which these replacements forward to.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);

extern "C" void* malloc(size_t size) {
  if (g_count_c_allocations.load(std::memory_order_relaxed)) ++g_c_allocations;
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  if (g_count_c_allocations.load(std::memory_order_relaxed)) ++g_c_allocations;
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size) {
  if (g_count_c_allocations.load(std::memory_order_relaxed)) ++g_c_allocations;
  return __libc_realloc(block, size);
}
#endif

namespace {

using test_support::AllocationCounter;

constexpr size_t kTenMinutesOfFrames = 10 * 60 * 100;

// Counts operator new and the C allocator while it lives.
class AllAllocations {
 public:
  AllAllocations() {
    g_c_allocations = 0;
    g_count_c_allocations = true;
  }
  ~AllAllocations() { g_count_c_allocations = false; }
  size_t count() const { return counter_.count() + g_c_allocations.load(); }

 private:
  AllocationCounter counter_;
};

TEST(MorvNoAllocationTest, TheCountersSeeEveryAllocationFunction) {
  size_t seen = 0;
  {
    AllAllocations all;
    int* plain = new int(1);
    test_support::g_allocation_sink.store(plain);
    void* block = std::malloc(16);
    test_support::g_allocation_sink.store(block);
    std::free(block);
    delete plain;
    seen = all.count();
  }
#if defined(KWS_MORV_SANITIZED)
  EXPECT_GE(seen, 1u);
#else
  EXPECT_GE(seen, 2u);
#endif
}

// Creation lets no exception out: whichever of its allocations fails, it
// gives null and leaves nothing behind (the leak checker watches).
TEST(MorvNoAllocationTest, EveryFailedAllocationOfCreationGivesNull) {
  const std::vector<uint8_t> file =
      test_support::MorvScenarioFile(10, 100, test_support::kMorvScenarioSubsampling);
  const uint32_t size = static_cast<uint32_t>(file.size());
  size_t allocations = 0;
  {
    AllocationCounter counter;
    delete MorvAcousticModelCreate(file.data(), size);
    allocations = counter.count();
  }
  ASSERT_GT(allocations, 5u);
  for (size_t i = 0; i < allocations; ++i) {
    AllocationCounter counter;
    counter.FailAt(i);
    MorvAcousticModel* model = MorvAcousticModelCreate(file.data(), size);
    EXPECT_EQ(model, nullptr) << "allocation " << i;
    delete model;
  }
}

TEST(MorvNoAllocationTest, TenMinutesThroughATdnnChannelAllocateNothing) {
  const test_support::ScenarioAudio phrase = test_support::MakeToneSequence({0, 1, 2}, 0.0, 3);
  const test_support::ScenarioAudio reversed = test_support::MakeToneSequence({2, 1, 0}, -6.0, 4);
  const test_support::ScenarioAudio bursts = test_support::MakeNoiseBursts(3, 4000, 5);
  const test_support::Audio cycle =
      test_support::Concat({phrase.samples, phrase.samples, reversed.samples, bursts.samples});
  const size_t cycle_frames = test_support::FrameCount(cycle);
  const test_support::Audio silent(test_support::kFrameSamples, 0);

  // History of 10 frames (4 scored rows) and a layer reset every 100 frames.
  test_support::EngineModelRecords records = test_support::MorvScenario::Get().records;
  records.acoustic_model = TlvRecord::Leaf(kTlvTypeTdnnModel, 0,
                                           test_support::MorvScenarioFile(
                                               10, 100, test_support::kMorvScenarioSubsampling))
                               .RecordBytes();
  test_support::ScenarioChannel channel(records);
  ASSERT_EQ(channel.status(), kEngineSuccess);
  MorvHandle* handle = test_support::TdnnProviderHandle(channel.facade());
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(handle->network->historyLength(), 4);

  size_t detections = 0, failures = 0, allocations = 0, resets = 0;
  int64_t last_frame = 0, periodic_resets = 0, last_reset = 0;
  uint16_t previous_detected = 0;
  {
    AllAllocations all;
    for (size_t f = 0; f < kTenMinutesOfFrames; ++f) {
      const int32_t status = channel.facade().ProcessFrame(test_support::FramePtr(cycle, f % cycle_frames), false);
      if (status < 0 && status != kEngineNotReady) ++failures;
      const uint16_t detected = channel.facade().kpd_context()->models[0].detected;
      if (previous_detected == 0 && detected == 1) ++detections;
      previous_detected = detected;
      if (handle->frame < last_frame) ++resets;
      last_frame = handle->frame;
      if (handle->network->lastResetFrame() > last_reset) ++periodic_resets;
      last_reset = handle->network->lastResetFrame();
    }
    for (int f = 0; f < 20; ++f) channel.facade().ProcessFrame(silent.data(), true);
    allocations = all.count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(failures, 0u);
  const size_t cycles = kTenMinutesOfFrames / cycle_frames;
  EXPECT_GE(detections, 2 * cycles);
  EXPECT_LE(detections, 2 * cycles + 2);
  EXPECT_GE(resets, cycles);
  EXPECT_GE(periodic_resets, static_cast<int64_t>(cycles));
}

}  // namespace
