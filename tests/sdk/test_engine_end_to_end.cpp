// One channel end to end: synthetic tones through VAD, accumulator, classic
// MFCC, the built-in DNN, the key-phrase decoder and end points, with the
// contexts built and driven by the SDK's components facade.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/engine_status.h"
#include "engine/kpd_segmentation.h"
#include "engine/session.h"
#include "tests/support/audio.h"
#include "tests/support/keyphrase_scenario.h"
#include "tests/support/scenario_configuration.h"

namespace {

using test_support::ScenarioChannel;
using test_support::ScenarioChannelConfig;
using test_support::KeyphraseScenario;
using test_support::ScenarioAudio;

// Frames (10 ms) a boundary may lie away from the tone edge it marks.
constexpr int32_t kFewFrames = 5;

// What one frame left behind, for frame-by-frame comparison.
struct FrameRecord {
  int32_t status;
  uint32_t vad_decision;
  uint32_t accumulator_result;
  int32_t read_status;
  uint32_t processed_frame_id;
  uint32_t decoder_frames;
  int32_t kp_score;
  int32_t score;
  uint16_t detected;
  int32_t segments;  // GetKeyPhraseSegments result
  uint32_t segment_start;
  uint32_t segment_end;
  int32_t endpointing;
  uint32_t length_samples;
  uint32_t samples_since_detection;
  uint32_t endpoint_begin;
  uint32_t endpoint_end;
  int32_t best_model;
  int32_t best_score;

  bool operator==(const FrameRecord& o) const {
    return status == o.status && vad_decision == o.vad_decision &&
           accumulator_result == o.accumulator_result && read_status == o.read_status &&
           processed_frame_id == o.processed_frame_id && decoder_frames == o.decoder_frames &&
           kp_score == o.kp_score && score == o.score && detected == o.detected &&
           segments == o.segments && segment_start == o.segment_start &&
           segment_end == o.segment_end && endpointing == o.endpointing &&
           length_samples == o.length_samples &&
           samples_since_detection == o.samples_since_detection &&
           endpoint_begin == o.endpoint_begin && endpoint_end == o.endpoint_end &&
           best_model == o.best_model && best_score == o.best_score;
  }
};

// The run of one channel over some audio, and what happened in it.
struct ChannelRun {
  std::vector<FrameRecord> frames;
  std::vector<size_t> detection_frames;       // input frames on which the model detected
  std::vector<uint32_t> detection_positions;  // the frame ids decoded then
  std::vector<size_t> reset_frames;           // input frames on which the decoder was reset
  bool front_end_restarted = true;            // the front end's mean restarted at every reset
  size_t windows = 0;                         // frames that read a window
  size_t speech_frames = 0;
  int32_t first_endpoint_frame = -1;  // input frame of the first end point report
  uint32_t segment_start = kKpdUnsetFrame;
  uint32_t segment_end = kKpdUnsetFrame;
  uint32_t endpoint_end = 0;
};

ChannelRun Drive(ScenarioChannel& channel, const test_support::Audio& audio) {
  ChannelRun run;
  uint32_t previous_frames = 0;
  uint16_t previous_detected = 0;
  for (size_t f = 0; f < test_support::FrameCount(audio); ++f) {
    const int32_t status = channel.facade().ProcessFrame(test_support::FramePtr(audio, f), false);
    const SessionContext& s = *channel.facade().session_context();
    KpdContext& kpd = *channel.facade().kpd_context();
    const KpModel& model = kpd.models[0];
    FrameRecord r{};
    r.status = status;
    r.vad_decision = s.vad_decision;
    r.accumulator_result = s.accumulator_result;
    r.read_status = s.read_status;
    r.processed_frame_id = channel.facade().acc_context()->processed_frame_id;
    r.decoder_frames = kpd.frame_counter;
    r.kp_score = model.kp_score;
    r.score = s.scores[0];
    r.detected = model.detected;
    r.segment_start = kKpdUnsetFrame;
    r.segment_end = kKpdUnsetFrame;
    r.segments = GetKeyPhraseSegments(&kpd, 0, &r.segment_start, &r.segment_end);
    r.endpointing = channel.facade().last_endpointing_result();
    r.length_samples = channel.facade().endpointing_results()[0].length_samples;
    r.samples_since_detection = channel.facade().endpointing_results()[0].samples_since_detection;
    r.endpoint_begin = s.endpoint_begin[0];
    r.endpoint_end = s.endpoint_end[0];
    r.best_model = channel.facade().best_scores().model;
    r.best_score = channel.facade().best_scores().score;
    run.frames.push_back(r);

    if (r.read_status == kEngineSuccess) ++run.windows;
    if (r.vad_decision == 0) ++run.speech_frames;
    if (previous_detected == 0 && r.detected == 1) {
      run.detection_frames.push_back(f);
      run.detection_positions.push_back(r.processed_frame_id);
    }
    if (previous_frames != 0 && r.decoder_frames == 0) {
      run.reset_frames.push_back(f);
      auto* base = dynamic_cast<front_end::FrontEndBase*>(channel.facade().front_end());
      if (base == nullptr || base->cmn_first_frame != 1) run.front_end_restarted = false;
    }
    if (r.segments == kEngineSuccess) {
      run.segment_start = r.segment_start;
      run.segment_end = r.segment_end;
    }
    if (r.endpointing == kEngineSuccess && run.first_endpoint_frame < 0) {
      run.first_endpoint_frame = static_cast<int32_t>(f);
      run.endpoint_end = r.endpoint_end;
    }
    previous_frames = r.decoder_frames;
    previous_detected = r.detected;
  }
  return run;
}

ChannelRun RunScenario(const ScenarioAudio& audio, const ScenarioChannelConfig& config = {}) {
  ScenarioChannel channel(KeyphraseScenario::Get().records, config);
  EXPECT_EQ(channel.status(), kEngineSuccess);
  if (channel.status() != kEngineSuccess) return ChannelRun{};
  return Drive(channel, audio.samples);
}

int32_t Distance(uint32_t frame, size_t edge) {
  return std::abs(static_cast<int32_t>(frame) - static_cast<int32_t>(edge));
}

std::string OrderName(const std::vector<size_t>& tones) {
  std::string name;
  for (size_t t : tones) name += static_cast<char>('1' + t);
  return name;
}

// The one detection lies inside the third tone and the end point follows
// its offset; the decoder and the front end were reset once after it.
void ExpectOneDetectionInTheThirdTone(const ChannelRun& run, const ScenarioAudio& audio) {
  ASSERT_EQ(run.detection_positions.size(), 1u);
  const uint32_t detected_at = run.detection_positions[0];
  EXPECT_GE(detected_at, audio.onsets[2]);
  EXPECT_LT(detected_at, audio.offsets[2]);
  EXPECT_LE(Distance(run.segment_start, audio.onsets[0]), kFewFrames) << run.segment_start;
  ASSERT_GE(run.first_endpoint_frame, 0) << "no end point was reported";
  EXPECT_LE(Distance(run.endpoint_end, audio.offsets[2]), kFewFrames) << run.endpoint_end;
  ASSERT_EQ(run.reset_frames.size(), 1u);
  EXPECT_GT(run.reset_frames[0], static_cast<size_t>(run.first_endpoint_frame));
  EXPECT_TRUE(run.front_end_restarted);
}

TEST(EngineEndToEndTest, DetectsTheThreeTonesOnceWithSegmentAndEndPoint) {
  const ScenarioAudio audio = test_support::MakeToneSequence({0, 1, 2});
  const ChannelRun run = RunScenario(audio);
  ExpectOneDetectionInTheThirdTone(run, audio);
  // The segment: from the first tone's onset to the third tone's offset
  // (the decoder closes it on the frame after the detection, which the
  // threshold puts in the last frames of the third tone).
  EXPECT_LE(Distance(run.segment_end, audio.offsets[2]), kFewFrames) << run.segment_end;
  EXPECT_LE(run.segment_start, run.segment_end);

  // The detection frame itself and what the session published for it.
  const FrameRecord& detection = run.frames[run.detection_frames[0]];
  EXPECT_EQ(detection.status, kEngineSuccess);
  EXPECT_EQ(detection.best_model, 0);
  EXPECT_GE(detection.score, KeyphraseScenario::Get().records.thresholds[0] * 256.0f - 0.5f);

  // The end point is reported from the frame it is known until the decoder
  // reset after the utterance, once more after it, then no longer.
  const size_t reset = run.reset_frames[0];
  for (size_t f = static_cast<size_t>(run.first_endpoint_frame); f <= reset; ++f) {
    EXPECT_EQ(run.frames[f].endpointing, kEngineSuccess) << f;
    EXPECT_EQ(run.frames[f].endpoint_end, run.endpoint_end) << f;
    EXPECT_NE(run.frames[f].length_samples, 0u) << f;
  }
  ASSERT_LT(reset + 1, run.frames.size());
  const FrameRecord& after = run.frames[reset + 1];
  EXPECT_EQ(after.endpointing, kEngineNo);
  EXPECT_EQ(after.endpoint_begin, 0u);
  EXPECT_EQ(after.endpoint_end, 0u);
  EXPECT_EQ(after.length_samples, 0u);

  // Reset after the utterance: the decoder starts over, no model has
  // detected, and the windows have stopped.
  const FrameRecord& at_reset = run.frames[reset];
  EXPECT_EQ(at_reset.status, kEngineNo);
  EXPECT_EQ(at_reset.read_status, kEngineNotReady);
  EXPECT_EQ(at_reset.detected, 0);
  EXPECT_EQ(at_reset.kp_score, kKpdNoScore);
  EXPECT_EQ(at_reset.segments, kEngineNotReady);
  for (size_t f = reset; f < run.frames.size(); ++f) {
    EXPECT_EQ(run.frames[f].decoder_frames, 0u) << f;
    EXPECT_EQ(run.frames[f].status, kEngineNo) << f;
  }
}

TEST(EngineEndToEndTest, ResetLeavesTheChannelReadyForTheNextPhrase) {
  const ScenarioAudio one = test_support::MakeToneSequence({0, 1, 2}, 0.0, 1);
  const ScenarioAudio two = test_support::MakeToneSequence({0, 1, 2}, 0.0, 2);
  ScenarioChannel channel(KeyphraseScenario::Get().records);
  ASSERT_EQ(channel.status(), kEngineSuccess);
  const ChannelRun run = Drive(channel, test_support::Concat({one.samples, two.samples}));
  const size_t second = test_support::FrameCount(one.samples);
  ASSERT_EQ(run.detection_positions.size(), 2u);
  EXPECT_LT(run.detection_frames[0], second);
  EXPECT_GE(run.detection_frames[1], second + two.onsets[2]);
  EXPECT_LT(run.detection_frames[1], second + two.offsets[2] + kFewFrames);
  EXPECT_EQ(run.reset_frames.size(), 2u);
  EXPECT_TRUE(run.front_end_restarted);
}

TEST(EngineEndToEndTest, OtherOrdersAndMissingTonesDoNotDetect) {
  const std::vector<std::vector<size_t>> orders = {
      {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0},  // another order
      {0, 1},    {1, 2},    {0, 2},                           // two of the three
  };
  for (const auto& tones : orders) {
    SCOPED_TRACE(OrderName(tones));
    const ScenarioAudio audio = test_support::MakeToneSequence(tones);
    const ChannelRun run = RunScenario(audio);
    // The tones were heard and decoded: the test is not passing on silence.
    EXPECT_GT(run.speech_frames, 0u);
    EXPECT_GT(run.windows, tones.size() * test_support::kScenarioToneFrames);
    EXPECT_TRUE(run.detection_positions.empty());
    EXPECT_EQ(run.first_endpoint_frame, -1);
    EXPECT_EQ(run.reset_frames.size(), 1u);
  }
}

TEST(EngineEndToEndTest, NoiseBurstsTakenForSpeechDoNotDetect) {
  const ScenarioAudio audio = test_support::MakeNoiseBursts(3, 4000);
  const ChannelRun run = RunScenario(audio);
  EXPECT_GT(run.speech_frames, 10u);
  EXPECT_GT(run.windows, 3 * test_support::kScenarioToneFrames);
  EXPECT_TRUE(run.detection_positions.empty());
  EXPECT_EQ(run.first_endpoint_frame, -1);
}

TEST(EngineEndToEndTest, DetectsAtMinus12DbAndWithFrameSkipping) {
  struct Case {
    const char* name;
    double gain_db;
    uint16_t frame_skipping_mode;
    bool segment_end_at_offset;
  };
  const Case cases[] = {
      {"-12 dB", -12.0, kKpdFrameSkippingNone, true},
      {"mode 3, held scores", 0.0, kKpdFrameSkippingHold, true},
      // Extrapolated scores overshoot at every tone onset, so the score
      // crosses the threshold some frames earlier and the segment closes
      // there; the end point still follows the offset.
      {"mode 2, extrapolated scores", 0.0, kKpdFrameSkippingExtrapolate, false},
      {"-12 dB, mode 3", -12.0, kKpdFrameSkippingHold, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScenarioChannelConfig config;
    config.kpd.dnn_frame_skipping_mode = c.frame_skipping_mode;
    const ScenarioAudio audio = test_support::MakeToneSequence({0, 1, 2}, c.gain_db);
    const ChannelRun run = RunScenario(audio, config);
    ExpectOneDetectionInTheThirdTone(run, audio);
    if (c.segment_end_at_offset) {
      EXPECT_LE(Distance(run.segment_end, audio.offsets[2]), kFewFrames) << run.segment_end;
    }
  }
}

TEST(EngineEndToEndTest, AReplayGivesTheSameResultsFrameByFrame) {
  const ScenarioAudio audio = test_support::MakeToneSequence({0, 1, 2});
  ScenarioChannel channel(KeyphraseScenario::Get().records);
  ASSERT_EQ(channel.status(), kEngineSuccess);
  const ChannelRun first = Drive(channel, audio.samples);
  ASSERT_EQ(first.detection_positions.size(), 1u);

  // On a second channel.
  const ChannelRun fresh = RunScenario(audio);
  ASSERT_EQ(first.frames.size(), fresh.frames.size());
  for (size_t f = 0; f < first.frames.size(); ++f) {
    ASSERT_TRUE(first.frames[f] == fresh.frames[f]) << "frame " << f;
  }

  // On the same channel after the SDK's full reset. The session keeps the
  // last published score across a reset, until the decoder scores again.
  channel.ResetAll();
  const ChannelRun again = Drive(channel, audio.samples);
  ASSERT_EQ(first.frames.size(), again.frames.size());
  const int32_t kept_score = first.frames.back().score;
  bool scored = false;
  for (size_t f = 0; f < first.frames.size(); ++f) {
    FrameRecord replayed = again.frames[f];
    scored = scored || replayed.status == kEngineSuccess;
    if (!scored) {
      EXPECT_EQ(replayed.score, kept_score) << "frame " << f;
      replayed.score = first.frames[f].score;
    }
    ASSERT_TRUE(first.frames[f] == replayed) << "frame " << f;
  }
}

}  // namespace
