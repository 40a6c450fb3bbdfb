// The SDK object shared by threads: each drives sessions of its own while
// others rewrite the configuration or destroy sessions under a running call.
// Meant to run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "sdk/output_providers.h"
#include "sdk/sdk_api.h"
#include "sdk/sdk_errors.h"
#include "tests/support/audio.h"
#include "tests/support/fresh_process.h"
#include "tests/support/keyphrase_scenario.h"
#include "tests/support/sdk_api_scenario.h"

namespace {

using test_support::FrontReads;
using test_support::KeyphraseScenario;
using test_support::RunInFreshProcess;

constexpr size_t kThreads = 4;
constexpr size_t kSessionsPerThread = 2;

SdkApiImpl& Sdk() { return SdkApiImpl::GetInstance(); }

// One session's life, as the front leads it.
struct SessionRun {
  int32_t setup = -100;
  std::vector<int32_t> feeds;
  std::vector<FrontReads> reads;
  int flush_steps = 0;
  int32_t last_flush = 0;

  // Compares whole runs, so one differing status or read at any frame makes two sessions unequal.
  bool operator==(const SessionRun& o) const {
    return setup == o.setup && feeds == o.feeds && reads == o.reads &&
           flush_steps == o.flush_steps && last_flush == o.last_flush;
  }
};

// Opens a session, feeds each frame once with the front's reads after it, flushes to the end and
// destroys the session. When the open fails it returns early with that status in setup, and
// nothing is fed or destroyed.
SessionRun RunOneSession(const test_support::Audio& audio) {
  SessionRun run;
  uint32_t id = 0;
  run.setup = test_support::OpenScenarioSession(Sdk(), KeyphraseScenario::Get().records, &id);
  if (run.setup != kSdkSuccess) return run;
  const size_t frames = test_support::FrameCount(audio);
  run.feeds.resize(frames);
  run.reads.resize(frames);
  for (size_t f = 0; f < frames; ++f) {
    run.feeds[f] = Sdk().IZubFeedAudioFrame(id, test_support::FramePtr(audio, f));
    test_support::ReadFrontOutputs(Sdk(), id, &run.reads[f]);
  }
  // last_flush holds the status that ended the loop, flush_steps the successes before it. The cap
  // of 1000 turns a flush that keeps succeeding into a failed check instead of a hang, since
  // last_flush then stays kSdkSuccess.
  while (run.flush_steps < 1000 && (run.last_flush = Sdk().IZubFlush(id)) == kSdkSuccess) {
    ++run.flush_steps;
  }
  Sdk().IZubDestroySession(id);
  return run;
}

TEST(SdkApiThreadsTest, SessionsOnThreadsGiveTheSingleThreadedResults) {
  RunInFreshProcess([] {
    const auto& records = KeyphraseScenario::Get().records;
    ASSERT_EQ(test_support::SetScenarioAttributes(Sdk(), records), kSdkSuccess);
    const test_support::ScenarioAudio audio = test_support::MakeToneSequence({0, 1, 2});
    // Runs before any other thread starts, so it is the single-threaded result the workers are
    // held to.
    const SessionRun reference = RunOneSession(audio.samples);
    ASSERT_EQ(reference.setup, kSdkSuccess);
    ASSERT_EQ(reference.last_flush, kSdkNoData);

    // The writer sets every attribute again with its current value; a new
    // session's copy must never see a half-written configuration.
    std::atomic<bool> stop{false};
    std::atomic<int32_t> writer_failures{0};
    std::atomic<size_t> writes{0};
    std::thread writer([&] {
      while (!stop.load()) {
        if (test_support::SetScenarioAttributes(Sdk(), records) != kSdkSuccess) ++writer_failures;
        ++writes;
      }
    });
    // Sized before the workers start, so the outer vector does not move and each worker appends to
    // its own element without a lock.
    std::vector<std::vector<SessionRun>> runs(kThreads);
    std::vector<std::thread> workers;
    for (size_t t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the workers run.
      workers.emplace_back([&, t] {
        for (size_t s = 0; s < kSessionsPerThread; ++s) runs[t].push_back(RunOneSession(audio.samples));
      });
    }
    // The workers are joined before stop is set, so the writer keeps rewriting until the last
    // session is done.
    for (std::thread& w : workers) w.join();
    stop.store(true);
    writer.join();

    EXPECT_EQ(writer_failures.load(), 0);
    EXPECT_GT(writes.load(), 0u);
    for (size_t t = 0; t < kThreads; ++t) {
      ASSERT_EQ(runs[t].size(), kSessionsPerThread);
      for (size_t s = 0; s < kSessionsPerThread; ++s) {
        EXPECT_TRUE(runs[t][s] == reference) << "thread " << t << ", session " << s;
      }
    }
    // Every session got an id of its own: the next one counts them all.
    uint32_t next = 0;
    ASSERT_EQ(Sdk().IZubInitSession(&next), kSdkSuccess);
    // The reference took id 1 and the workers 2 to 9 (4 x 2 sessions), so the next is 10.
    EXPECT_EQ(next, 2u + kThreads * kSessionsPerThread);
  });
}

TEST(SdkApiThreadsTest, ADestroyWaitsForTheCallInsideTheSession) {
  RunInFreshProcess([] {
    const auto& records = KeyphraseScenario::Get().records;
    ASSERT_EQ(test_support::SetScenarioAttributes(Sdk(), records), kSdkSuccess);
    const test_support::ScenarioAudio audio = test_support::MakeToneSequence({0, 1, 2});
    const size_t frames = test_support::FrameCount(audio.samples);
    // Round r destroys after at least 10 + 20r frames, from 10 up to 150, so the destroy meets
    // sessions of different ages.
    for (int round = 0; round < 8; ++round) {
      uint32_t id = 0;
      ASSERT_EQ(test_support::OpenScenarioSession(Sdk(), records, &id), kSdkSuccess);
      std::atomic<size_t> fed{0};
      // A plain vector is enough: the feeder alone touches it until the join, and the main thread
      // polls the atomic fed meanwhile.
      std::vector<int32_t> statuses;
      std::thread feeder([&] {
        FrontReads reads;
        // Has no frame limit: the audio wraps around, and the loop ends when the feed reports the
        // id as unknown. That status is pushed before the break, so it is the last entry.
        for (size_t f = 0;; f = (f + 1) % frames) {
          const int32_t status = Sdk().IZubFeedAudioFrame(id, test_support::FramePtr(audio.samples, f));
          test_support::ReadFrontOutputs(Sdk(), id, &reads);
          statuses.push_back(status);
          ++fed;
          if (status == kSdkInvalidSession) break;
        }
      });
      while (fed.load() < static_cast<size_t>(10 + round * 20)) std::this_thread::yield();
      // The feeder is still looping here, so the destroy can arrive while one of its calls is
      // inside the session.
      Sdk().IZubDestroySession(id);
      feeder.join();
      // Frames went in until the destroy, then the id was unknown.
      ASSERT_GE(statuses.size(), 2u);
      EXPECT_EQ(statuses.back(), kSdkInvalidSession);
      for (size_t i = 0; i + 1 < statuses.size(); ++i) EXPECT_EQ(statuses[i], kSdkSuccess) << i;
    }
    // Nothing went fatal.
    uint32_t next = 0;
    EXPECT_EQ(Sdk().IZubInitSession(&next), kSdkSuccess);
  });
}

}  // namespace
