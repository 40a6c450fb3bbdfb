// The tone phrase through the components facade with the scenario's TDNN on
// the decoder's external-scorer path, and what the score callback sees checked
// against a fresh model driven directly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/engine_status.h"
#include "engine/kpd_segmentation.h"
#include "nn/tdnn_scoring_provider.h"
#include "tests/support/audio.h"
#include "tests/support/keyphrase_scenario.h"
#include "tests/support/morv_scenario.h"
#include "tests/support/scenario_configuration.h"

namespace {

using test_support::ScenarioChannel;
using test_support::ScenarioChannelConfig;
using test_support::MorvScenario;
using test_support::ScenarioAudio;

// The DNN scenario's tolerance, plus the frames a subsampled network may lag.
constexpr int32_t kTolerance = 5 + test_support::kMorvScenarioSubsampling - 1;

// Both operands become signed before the subtraction, so a frame ahead of the edge gives a small
// distance instead of wrapping: frame 10 against edge 12 gives 2.
int32_t Distance(uint32_t frame, size_t edge) {
  return std::abs(static_cast<int32_t>(frame) - static_cast<int32_t>(edge));
}

// Wraps the provider's callbacks and records every call.
struct Recorder {
  // One entry per Score or Reset call, in call order. Window and scores are copies taken at call
  // time; buffer keeps the caller's address so that Drive can later compare the live memory with
  // the copy. Reset entries have empty vectors and a null buffer.
  struct Event {
    bool reset;
    std::vector<int16_t> window;
    std::vector<int32_t> scores;
    int32_t* buffer;
  };
  // Has to be filled in before the first callback arrives, since Init, Score and Reset all forward
  // to it.
  ScoringProviderContext inner{};
  std::vector<Event> events;
  uint32_t window_size = 0;
  uint32_t outputs = 0;

  static int Init(void* self, const void* payload, uint32_t size,
                  const ScoringDataDescriptor* descriptor) {
    Recorder* r = static_cast<Recorder*>(self);
    // Score receives bare pointers, so the two lengths saved here are what tells it how much to
    // copy.
    r->window_size = descriptor->feature_vector_length;
    r->outputs = descriptor->output_vector_length;
    return r->inner.init(r->inner.context, payload, size, descriptor);
  }
  static int Score(void* self, const int16_t* input, int32_t* scores) {
    Recorder* r = static_cast<Recorder*>(self);
    // The inner scorer runs first because the event copies the scores it has just written.
    const int result = r->inner.score(r->inner.context, input, scores);
    r->events.push_back(Event{false, std::vector<int16_t>(input, input + r->window_size),
                              std::vector<int32_t>(scores, scores + r->outputs), scores});
    return result;
  }
  static int Reset(void* self) {
    Recorder* r = static_cast<Recorder*>(self);
    // Logged in sequence with the scores, so a replay can reset its own model at the same point.
    r->events.push_back(Event{true, {}, {}, nullptr});
    return r->inner.reset(r->inner.context);
  }
};

struct ChannelRun {
  std::vector<uint32_t> detections;  // decoder frame ids at detection
  uint32_t segment_start = kKpdUnsetFrame;
  uint32_t segment_end = kKpdUnsetFrame;
  uint32_t endpoint_end = 0;
  bool endpoint = false;
  bool buffers_unchanged = true;
};

// Feeds the audio frame by frame and reads the decoder state after each one. The recorder may be
// null, which skips the buffer check and leaves buffers_unchanged true.
ChannelRun Drive(ScenarioChannel& channel, const test_support::Audio& audio,
                 const Recorder* recorder) {
  ChannelRun run;
  uint16_t previous = 0;
  size_t seen = 0;
  for (size_t f = 0; f < test_support::FrameCount(audio); ++f) {
    channel.facade().ProcessFrame(test_support::FramePtr(audio, f), false);
    KpdContext& kpd = *channel.facade().kpd_context();
    // Frames that added no event since the last look have nothing to compare.
    if (recorder != nullptr && recorder->events.size() > seen) {
      // The last scores of the frame are what the decoder read (mode 0:
      // the Morv scores are in 24 fraction bits, so nothing rescales them).
      for (size_t e = recorder->events.size(); e-- > seen;) {
        const Recorder::Event& ev = recorder->events[e];
        if (ev.reset) continue;
        // Two conditions must hold after the frame: the buffer still has the bytes the scorer left
        // there, and it is the one the decoder has selected.
        if (std::memcmp(ev.buffer, ev.scores.data(), ev.scores.size() * 4) != 0 ||
            ev.buffer != kpd.decoder.scores_selected) {
          run.buffers_unchanged = false;
        }
        break;
      }
      seen = recorder->events.size();
    }
    const KpModel& model = kpd.models[0];
    // Counts only the step from 0 to 1, so a flag that stays up for several frames is one
    // detection.
    if (previous == 0 && model.detected == 1) {
      run.detections.push_back(channel.facade().acc_context()->processed_frame_id);
    }
    previous = model.detected;
    uint32_t start = kKpdUnsetFrame, end = kKpdUnsetFrame;
    // Each success overwrites the last, so the run ends with the latest segment, or the unset
    // values if none was ever reported.
    if (GetKeyPhraseSegments(&kpd, 0, &start, &end) == kEngineSuccess) {
      run.segment_start = start;
      run.segment_end = end;
    }
    // Unlike the segment, only the first successful endpoint is kept.
    if (channel.facade().last_endpointing_result() == kEngineSuccess && !run.endpoint) {
      run.endpoint = true;
      run.endpoint_end = channel.facade().session_context()->endpoint_end[0];
    }
  }
  return run;
}

ScenarioChannelConfig TdnnConfig() {
  return ScenarioChannelConfig{};  // a T-DNN model scores through the facade's provider
}

TEST(MorvEndToEndTest, TheTonePhraseIsDetectedOnceThroughTheTdnn) {
  const ScenarioAudio audio = test_support::MakeToneSequence({0, 1, 2});
  ScenarioChannel channel(MorvScenario::Get().records, TdnnConfig());
  ASSERT_EQ(channel.status(), kEngineSuccess);
  ASSERT_NE(channel.facade().tdnn_scoring_provider(), nullptr);
  // These two flags show that the detection below comes through the network's scoring path.
  EXPECT_EQ(channel.facade().kpd_context()->decoder.external_scorer, 1);
  EXPECT_EQ(channel.facade().kpd_context()->decoder.morv_network, 1);
  const ChannelRun run = Drive(channel, audio.samples, nullptr);
  ASSERT_EQ(run.detections.size(), 1u);
  // The detection must fall after the last tone has begun and before its end plus the subsampling
  // lag.
  EXPECT_GE(run.detections[0], audio.onsets[2]);
  EXPECT_LT(run.detections[0], audio.offsets[2] + test_support::kMorvScenarioSubsampling - 1);
  EXPECT_LE(Distance(run.segment_start, audio.onsets[0]), kTolerance) << run.segment_start;
  EXPECT_LE(Distance(run.segment_end, audio.offsets[2]), kTolerance) << run.segment_end;
  ASSERT_TRUE(run.endpoint);
  EXPECT_LE(Distance(run.endpoint_end, audio.offsets[2]), kTolerance) << run.endpoint_end;
}

TEST(MorvEndToEndTest, TheReversedOrderIsNotDetected) {
  // The same three tones as the detected phrase, so only their order can make the difference.
  const ScenarioAudio audio = test_support::MakeToneSequence({2, 1, 0});
  ScenarioChannel channel(MorvScenario::Get().records, TdnnConfig());
  ASSERT_EQ(channel.status(), kEngineSuccess);
  EXPECT_TRUE(Drive(channel, audio.samples, nullptr).detections.empty());
}

TEST(MorvEndToEndTest, TheScoreCallbackMatchesAFreshModelDrivenDirectly) {
  // Declared before the channel, so it is destroyed after it; the callbacks hold a raw pointer to
  // it.
  auto recorder = std::make_unique<Recorder>();
  ScenarioChannelConfig config = TdnnConfig();
  Recorder* r = recorder.get();
  config.wrap_scorer = [r](const ScoringProviderContext& inner) {
    r->inner = inner;
    return ScoringProviderContext{r, Recorder::Init, Recorder::Score, Recorder::Reset};
  };
  const ScenarioAudio audio = test_support::MakeToneSequence({0, 1, 2});
  // The phrase is played twice in one channel, so the comparison also covers scoring after a
  // reset. Onsets and offsets stay empty because this test reads only the samples.
  const ScenarioAudio twice{test_support::Concat({audio.samples, audio.samples}), {}, {}};
  ScenarioChannel channel(MorvScenario::Get().records, config);
  ASSERT_EQ(channel.status(), kEngineSuccess);
  const ChannelRun run = Drive(channel, twice.samples, r);
  EXPECT_EQ(run.detections.size(), 2u);
  EXPECT_TRUE(run.buffers_unchanged);

  size_t resets = 0, windows = 0;
  const std::vector<uint8_t>& file = MorvScenario::Get().file;
  std::unique_ptr<MorvAcousticModel> model(
      MorvAcousticModelCreate(file.data(), static_cast<uint32_t>(file.size())));
  ASSERT_TRUE(model);
  model->Reset();
  int64_t frame = 0;
  // Replays the log in order. Frame numbers count windows since the last reset: score, score,
  // reset, score uses frames 0, 1, 0.
  for (const Recorder::Event& e : r->events) {
    if (e.reset) {
      ++resets;
      model->Reset();
      frame = 0;
      continue;
    }
    ++windows;
    ASSERT_EQ(e.window.size(), 65u);
    const int16_t* rows[1] = {e.window.data()};
    // One window in must give exactly one frame of scores out.
    ASSERT_EQ(model->ProcessFrames(frame, rows, 1), 1);
    for (int32_t i = 0; i < 5; ++i) {
      // Scores are integers and must match exactly, with no tolerance.
      ASSERT_EQ(model->GetScore(frame, i), e.scores[size_t(i)]) << "window " << windows;
    }
    // Released only after its scores have been compared.
    model->ReleaseFrames(1);
    ++frame;
  }
  EXPECT_GE(resets, 2u);  // utterance ends
  // Keeps the test from passing on a log with few or no windows.
  EXPECT_GT(windows, 200u);
}

// The decoder's side of a TDNN channel (feature ring, linear input, two
// guarded score buffers) fits the session pool beside 100 phrase models of
// the largest chain (512 states).
TEST(MorvEndToEndTest, TheTdnnBesideAHundredLargestModelsFitsTheSessionPool) {
  // A copy, so replacing the phrases leaves the shared scenario as it was for other tests.
  test_support::EngineModelRecords records = MorvScenario::Get().records;
  records.phrases = test_support::LargestPhraseModels(100);
  records.thresholds.clear();
  ScenarioChannel channel(records, TdnnConfig());
  ASSERT_EQ(channel.status(), kEngineSuccess);
  // Confirms that all the models were loaded, without which the pool figure would describe a
  // smaller load.
  EXPECT_EQ(channel.facade().kpd_context()->models_count, 100u);
  const MemoryPool* pool = channel.facade().kpd_context()->memory_pool;
  // Pool use is how far the cursor has moved from the base.
  const uint64_t used = pool->cursor - pool->base;
  std::printf("TDNN channel with 100 models of 512 states: pool used %llu of %u\n",
              static_cast<unsigned long long>(used), kSessionMemoryPoolSize);
  EXPECT_LE(used, kSessionMemoryPoolSize);
}

}  // namespace
