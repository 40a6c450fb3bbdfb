// Detectors of the shipped library on threads of their own. They share the
// process-wide SDK: its settings are written by one detector's set-up and read
// by the sessions it then creates, so unless the library serialises the calls
// a detector set up beside another gets the other's settings, a failed step,
// or events of a run that never happened alone. Meant to run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/multichannel/support/fake_host_config.h"
#include "tests/multichannel/support/recording_event_sink.h"
#include "tests/multichannel/support/recording_logger.h"
#include "tests/multichannel/support/sorbik_library.h"
#include "tests/support/host_configuration.h"
#include "tests/support/keyphrase_scenario.h"

namespace {

using mc_test::AudioOf;
using mc_test::FakeHostConfig;
using mc_test::RecordingEventSink;
using mc_test::RecordingLogger;
using mc_test::SorbikLibrary;

constexpr uint32_t kFrame = 160;
constexpr uint32_t kFramesPerFeed = 10;
constexpr size_t kRounds = 20;

const SorbikLibrary& Lib() { return SorbikLibrary::Get(); }

// One detector's part: its channels, its configuration and the one it is
// updated to in every round, and its audio.
struct Plan {
  uint8_t channels = 1;
  FakeHostConfig config;
  FakeHostConfig update;
  std::vector<int16_t> audio;  // interleaved
};

// Every detector differs from the others in what it sets in the SDK (voice
// activity, thresholds) and in what it hears.
Plan MakePlan(size_t index) {
  Plan plan;
  plan.channels = static_cast<uint8_t>(1 + index % 3);
  plan.config = FakeHostConfig(test_support::ScenarioHostConfiguration());
  plan.config.vad_enabled = index % 2 == 0;
  plan.config.log_level = static_cast<uint16_t>(2 + index % 2);
  plan.update = plan.config;
  plan.update.vad_enabled = !plan.config.vad_enabled;  // a partial initialization
  if (index == 3) plan.update.detection_configs[0].threshold = 100.0f;  // deaf once updated
  std::vector<test_support::Audio> channels(plan.channels);
  for (uint8_t c = 0; c < plan.channels; ++c) {
    channels[c] = test_support::MakeNoiseBursts(3, 200, static_cast<uint32_t>(31 + 7 * index + c)).samples;
  }
  const uint8_t phrase_channel = static_cast<uint8_t>(index % plan.channels);
  channels[phrase_channel] =
      test_support::MakeToneSequence({0, 1, 2}, -3.0 * static_cast<double>(index % 2), static_cast<uint32_t>(5 + index))
          .samples;
  plan.audio = mc_test::Interleave(channels);
  return plan;
}

bool SameEvent(const DetectionEvent& a, const DetectionEvent& b) {
  return a.type == b.type && a.channel == b.channel && a.configId == b.configId && a.scores == b.scores &&
         a.beginFrame == b.beginFrame && a.endFrame == b.endFrame && a.rms == b.rms;
}

// What a round shows the host: every status and score in call order, every
// event, and the error lines.
struct RoundResult {
  std::vector<int32_t> statuses;
  std::vector<float> max_scores;
  std::vector<DetectionEvent> events;
  std::vector<std::string> errors;

  bool operator==(const RoundResult& o) const {
    return statuses == o.statuses && max_scores == o.max_scores && errors == o.errors &&
           std::equal(events.begin(), events.end(), o.events.begin(), o.events.end(), SameEvent);
  }
};

std::string Statuses(const std::vector<int32_t>& statuses) {
  std::string text;
  for (int32_t s : statuses) text += " " + std::to_string(s);
  return text;
}

// How a round differs from the lone one, for the failure message.
std::string Difference(const RoundResult& run, const RoundResult& lone) {
  std::string text = ": " + std::to_string(run.events.size()) + " events, alone " + std::to_string(lone.events.size());
  if (run.statuses != lone.statuses) {
    text += "\n  statuses" + Statuses(run.statuses) + "\n  alone   " + Statuses(lone.statuses);
  }
  for (const std::string& e : run.errors) text += "\n  " + e;
  return text;
}

void TakeEvents(ISorbik& detector, RoundResult* result) {
  const uint64_t count = detector.GetDetectedEventsCount();
  for (uint64_t i = 0; i < count; ++i) {
    RecordingEventSink sink;
    result->statuses.push_back(detector.GetDetectedEvent(static_cast<uint8_t>(i), &sink));
    result->events.push_back(sink.event());
  }
}

void FeedAll(ISorbik& detector, const Plan& plan, RoundResult* result) {
  const size_t block = static_cast<size_t>(kFramesPerFeed) * kFrame * plan.channels;
  for (size_t offset = 0; offset + block <= plan.audio.size(); offset += block) {
    result->statuses.push_back(detector.Feed(AudioOf(plan.audio, offset, block)));
    TakeEvents(detector, result);
  }
  for (uint8_t c = 0; c < plan.channels; ++c) {
    float score = 0.0f;
    result->statuses.push_back(detector.GetMaxScore(c, &score));
    result->max_scores.push_back(score);
  }
}

// A detector's whole life: created, fed, flushed, updated, fed, reset,
// released.
RoundResult RunRound(const Plan& plan) {
  RoundResult result;
  RecordingLogger logger;
  ISorbik* detector = nullptr;
  result.statuses.push_back(Lib().get_instance(&plan.config, &logger, plan.channels, detector));
  if (detector != nullptr) {
    FeedAll(*detector, plan, &result);
    result.statuses.push_back(detector->Flush());
    TakeEvents(*detector, &result);
    result.statuses.push_back(detector->UpdateConfiguration(&plan.update));
    FeedAll(*detector, plan, &result);
    result.statuses.push_back(detector->Reset());
    Lib().release_instance(detector);
  }
  result.errors = logger.Messages(1);
  return result;
}

// Releases the threads together, so that their set-ups meet.
class StartLine {
 public:
  explicit StartLine(size_t threads) : waiting_(threads) {}
  void Arrive() {
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<size_t> waiting_;
};

TEST(SorbikThreads, DetectorsOnThreadsGiveTheEventsOfLoneRuns) {
  constexpr size_t kDetectors = 4;
  std::vector<Plan> plans;
  std::vector<RoundResult> lone;
  for (size_t d = 0; d < kDetectors; ++d) {
    plans.push_back(MakePlan(d));
    lone.push_back(RunRound(plans[d]));
    SCOPED_TRACE("detector " + std::to_string(d));
    // A round that shows something: every call succeeds, a phrase is found.
    EXPECT_TRUE(std::all_of(lone[d].statuses.begin(), lone[d].statuses.end(), [](int32_t s) { return s == 0; }));
    EXPECT_TRUE(lone[d].errors.empty());
    EXPECT_GE(lone[d].events.size(), 2u);
  }
  // The deaf update shows: detector 3 finds the phrase only before it.
  EXPECT_LT(lone[3].events.size(), lone[2].events.size());

  std::vector<std::vector<RoundResult>> runs(kDetectors);
  StartLine start(kDetectors);
  std::vector<std::thread> threads;
  for (size_t d = 0; d < kDetectors; ++d) {
    threads.emplace_back([&, d] {
      start.Arrive();
      for (size_t r = 0; r < kRounds; ++r) runs[d].push_back(RunRound(plans[d]));
    });
  }
  for (std::thread& t : threads) t.join();

  for (size_t d = 0; d < kDetectors; ++d) {
    size_t differing = 0;
    for (size_t r = 0; r < kRounds; ++r) {
      if (runs[d][r] == lone[d]) continue;
      if (differing++ == 0) ADD_FAILURE() << "detector " << d << ", round " << r << Difference(runs[d][r], lone[d]);
    }
    EXPECT_EQ(differing, 0u) << "rounds of detector " << d << " that differ from its lone run";
  }
}

// One detector shared by threads: one feeds while another reads its events
// and scores. The reader sees the events of some whole Feed, never a list
// being rebuilt.
TEST(SorbikThreads, OneDetectorReadWhileAnotherThreadFeeds) {
  const Plan plan = MakePlan(0);
  RecordingLogger logger;
  ISorbik* raw = nullptr;
  ASSERT_EQ(Lib().get_instance(&plan.config, &logger, plan.channels, raw), kSorbikSuccess);
  const mc_test::DetectorPtr detector(raw);

  std::atomic<bool> done{false};
  std::atomic<size_t> bad_reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      float score = 0.0f;
      if (detector->GetMaxScore(0, &score) != kSorbikSuccess) ++bad_reads;
      const uint64_t count = detector->GetDetectedEventsCount();
      for (uint64_t i = 0; i < count; ++i) {
        RecordingEventSink sink;
        // Another Feed may have emptied the list since the count.
        const ESorbikStatusCode status = detector->GetDetectedEvent(static_cast<uint8_t>(i), &sink);
        if (status == kSorbikSuccess && sink.event().scores.size() != plan.channels) ++bad_reads;
      }
    }
  });
  RoundResult fed;
  for (int pass = 0; pass < 3; ++pass) FeedAll(*detector, plan, &fed);
  done.store(true);
  reader.join();

  EXPECT_TRUE(std::all_of(fed.statuses.begin(), fed.statuses.end(), [](int32_t s) { return s == 0; }));
  EXPECT_EQ(bad_reads.load(), 0u);
  EXPECT_TRUE(logger.Messages(1).empty());
}

}  // namespace
