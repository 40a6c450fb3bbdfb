#include "multichannel/detection_handler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/multichannel/support/fake_host_config.h"
#include "tests/multichannel/support/fake_metrics_provider.h"
#include "tests/multichannel/support/recording_logger.h"
#include "tests/support/counting_allocator.h"

namespace {

using mc_test::ExpectedLine;
using mc_test::FakeDetectionConfig;
using mc_test::MetricsFrame;
using mc_test::RecordingLogger;

constexpr float kNoScore = -100000.0f;

constexpr char kNotDetected[] = "DetectionHandlerStateKpNotDetected::Process";
constexpr char kDetected[] = "DetectionHandlerStateKpDetected::AddEvent";
constexpr char kEndPointReady[] = "DetectionHandlerStateKpEndPointReady::Process";
constexpr char kProduceEvent[] =
    "`anonymous-namespace'::ZubConfigurationDetectionEventProducer::ProduceEvent";

constexpr char kNoProcessedFrame[] = "Kp detection: Failed to retrieve processed frame index!!!";

// The front's fake tables with scripted failures of the processed-frame
// lookup and an RMS that fails the way the energy ring does for a begin
// below frame 0 or after the end.
class FakeMetrics : public mc_test::FakeMetricsProvider {
 public:
  FakeMetrics(uint32_t channels, uint32_t configs) : FakeMetricsProvider(channels, configs) {
    for (uint32_t c = 0; c < channels; ++c) rms_values[c] = 0.25f * static_cast<float>(c + 1);
  }

  uint32_t GetProcessedFrameIdx(uint8_t channel) const override {
    const uint32_t call = processed_calls_++;
    if (call == failing_processed_call_) return kFrameIndexNone;
    return FakeMetricsProvider::GetProcessedFrameIdx(channel);
  }
  bool GetRms(const int32_t& begin, const int32_t& end, std::vector<float>& out) override {
    rms_result = begin >= 0 && begin <= end;
    return FakeMetricsProvider::GetRms(begin, end, out);
  }

  // The frame indexes of a frame: every channel has processed `processed_frame`.
  void SetFrame(uint32_t current_frame, uint32_t processed_frame) {
    current.current_frame = current_frame;
    current.processed_frames.assign(current.processed_frames.size(), processed_frame);
  }
  // Makes the n-th lookup from now (counted from 0) fail.
  void FailProcessedLookup(uint32_t n) { failing_processed_call_ = processed_calls_ + n; }

  std::vector<std::pair<int32_t, int32_t>> RmsSpans() const {
    std::vector<std::pair<int32_t, int32_t>> spans;
    for (const mc_test::RmsRequest& request : rms_requests) {
      spans.push_back({request.begin, request.end});
    }
    return spans;
  }
  std::pair<int32_t, int32_t> LastRmsSpan() const { return RmsSpans().back(); }

 private:
  mutable uint32_t processed_calls_ = 0;
  uint32_t failing_processed_call_ = kFrameIndexNone;
};

DetectionEvent Event(uint32_t type, uint8_t channel, uint8_t config, std::vector<float> scores,
                     uint32_t begin, uint32_t end, std::vector<float> rms) {
  DetectionEvent event;
  event.type = type;
  event.channel = channel;
  event.configId = config;
  event.scores = std::move(scores);
  event.beginFrame = begin;
  event.endFrame = end;
  event.rms = std::move(rms);
  return event;
}

bool SameEvent(const DetectionEvent& a, const DetectionEvent& b) {
  return a.type == b.type && a.channel == b.channel && a.configId == b.configId &&
         a.scores == b.scores && a.beginFrame == b.beginFrame && a.endFrame == b.endFrame &&
         a.rms == b.rms;
}

std::string Describe(const DetectionEvent& e) {
  std::string text = "{type " + std::to_string(e.type) + ", channel " + std::to_string(e.channel) +
                     ", config " + std::to_string(e.configId) + ", scores";
  for (float s : e.scores) text += " " + std::to_string(s);
  text += ", frames " + std::to_string(e.beginFrame) + ".." + std::to_string(e.endFrame) + ", rms";
  for (float r : e.rms) text += " " + std::to_string(r);
  return text + "}";
}

void ExpectEvents(const std::vector<DetectionEvent>& actual,
                  const std::vector<DetectionEvent>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_TRUE(SameEvent(actual[i], expected[i]))
        << "event " << i << ": " << Describe(actual[i]) << " expected " << Describe(expected[i]);
  }
}

std::string EventLine(const std::string& description, int channel, int current, int processed,
                      int config, int begin, int end, int start_compensation, int end_compensation,
                      int rms_ok) {
  return description + ": channel=" + std::to_string(channel) +
         " current_frame_id=" + std::to_string(current) +
         " processed_frame_id=" + std::to_string(processed) +
         " config_id=" + std::to_string(config) + " kp_segmentation=(" + std::to_string(begin) +
         ", \" \"" + std::to_string(end) + ") compensation=(" + std::to_string(start_compensation) +
         ", " + std::to_string(end_compensation) + ") rms_status=" + std::to_string(rms_ok);
}

constexpr char kStartReady[] = "Detection event with start of phrase ready";
constexpr char kEndReadySegmentation[] = "Detection event with end of phrase ready(segmentation)";
constexpr char kEndReadyEndpoint[] = "Detection event with end of phrase ready(endpoint)";

// Two channels, two configurations; the handler under test is configuration 1.
// The standard phrase: flagged on both channels in frame 0 (channel 1 scores
// higher), begin 10 known on channel 1 in frame 1, segmentation end 30 and
// new scores in frame 2.
class DetectionHandlerTest : public ::testing::Test {
 protected:
  static constexpr uint8_t kConfig = 1;
  static constexpr size_t kBegin = 2 * kConfig;
  static constexpr size_t kEnd = 2 * kConfig + 1;

  DetectionHandlerTest() : metrics_(2, 2), handler_(kConfig, &logger_) {
    config_.start_compensation = -3;
    config_.end_compensation = 2;
    handler_.SetConfiguration(&config_);
  }

  void PhraseFrame(int frame) {
    switch (frame) {
      case 0:
        metrics_.SetFrame(20, 18);
        metrics_.current.detections[0][kConfig] = 1;
        metrics_.current.detections[1][kConfig] = 1;
        metrics_.current.scores[0][kConfig] = 3.0f;
        metrics_.current.scores[1][kConfig] = 5.0f;
        break;
      case 1:
        metrics_.SetFrame(21, 19);
        metrics_.current.detections[0][kConfig] = 0;
        metrics_.current.detections[1][kConfig] = 0;
        metrics_.current.segmentation[1][kBegin] = 10;
        break;
      case 2:
        metrics_.SetFrame(40, 38);
        metrics_.current.segmentation[1][kEnd] = 30;
        metrics_.current.scores[0][kConfig] = 7.0f;
        metrics_.current.scores[1][kConfig] = 4.0f;
        break;
    }
  }

  // Runs the standard phrase's frames 0 to last.
  void RunTo(int last) {
    for (int frame = 0; frame <= last; ++frame) {
      PhraseFrame(frame);
      ASSERT_TRUE(handler_.Process(&metrics_)) << "frame " << frame;
    }
  }

  std::vector<DetectionEvent> TakeEvents() {
    std::vector<DetectionEvent> events;
    handler_.MoveEvents(events);
    return events;
  }

  DetectionEvent StandardStart() const {
    return Event(0, 1, kConfig, {3.0f, 5.0f}, 7, 21, {0.25f, 0.5f});
  }
  DetectionEvent StandardEnd() const {
    return Event(2, 1, kConfig, {7.0f, 5.0f}, 7, 32, {0.25f, 0.5f});
  }

  RecordingLogger logger_;
  FakeMetrics metrics_;
  FakeDetectionConfig config_;
  ZubConfigurationDetectionHandler handler_;
};

TEST(DetectionHandlerUnconfigured, WaitsInItsFirstStateAndDetectsNothing) {
  RecordingLogger logger;
  ZubConfigurationDetectionHandler handler(3, &logger);
  FakeMetrics metrics(1, 1);
  metrics.current.detections[0][0] = 1;
  FakeMetrics empty(0, 0);
  for (FakeMetrics* m : {&metrics, &empty}) {
    EXPECT_TRUE(handler.Process(m));
    EXPECT_EQ(handler.GetCurrentStateId(), kStateIdIdle);
  }
  std::vector<DetectionEvent> events;
  handler.MoveEvents(events);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(logger.lines().empty());
  EXPECT_EQ(handler.context().configId, 3);
}

TEST_F(DetectionHandlerTest, PhraseGivesStartThenEndEventWithTheirLines) {
  EXPECT_TRUE(handler_.Process(&metrics_));  // nothing flagged yet
  EXPECT_EQ(handler_.GetCurrentStateId(), kStateIdIdle);
  EXPECT_TRUE(logger_.lines().empty());

  PhraseFrame(0);
  EXPECT_TRUE(handler_.Process(&metrics_));
  EXPECT_EQ(handler_.GetCurrentStateId(), kStateIdDetecting);
  EXPECT_EQ(handler_.context().channel, 1);
  EXPECT_EQ(handler_.context().detectionFrame, 18u);
  EXPECT_TRUE(TakeEvents().empty());

  PhraseFrame(1);
  EXPECT_TRUE(handler_.Process(&metrics_));
  EXPECT_EQ(handler_.GetCurrentStateId(), kStateIdDetecting);
  // The start event ends at the processed frame plus the end compensation;
  // its RMS stops before the current frame.
  ExpectEvents(TakeEvents(), {StandardStart()});
  EXPECT_EQ(metrics_.RmsSpans(), (std::vector<std::pair<int32_t, int32_t>>{{7, 20}}));

  PhraseFrame(2);
  EXPECT_TRUE(handler_.Process(&metrics_));
  EXPECT_EQ(handler_.GetCurrentStateId(), kStateIdDone);
  ExpectEvents(TakeEvents(), {StandardEnd()});
  EXPECT_EQ(metrics_.LastRmsSpan(), std::make_pair(7, 32));

  EXPECT_EQ(
      logger_.Expected(),
      (std::vector<ExpectedLine>{
          {3, kNotDetected, "KP detected: channel=1 frame_id=18 config_id=1"},
          {3, kProduceEvent, EventLine(kStartReady, 1, 21, 19, 1, 10, 19, -3, 2, 1)},
          {3, kProduceEvent, EventLine(kEndReadySegmentation, 1, 40, 38, 1, 10, 30, -3, 2, 1)},
      }));
  // Frame indexes go out as signed values; the description is an argument.
  const std::string event_format =
      "%s:%d: \"%s: channel=%d current_frame_id=%d processed_frame_id=%d config_id=%d "
      "kp_segmentation=(%d, \" \"%d) compensation=(%d, %d) rms_status=%d\"";
  ASSERT_EQ(logger_.lines().size(), 3u);
  EXPECT_EQ(logger_.lines()[0].format,
            "%s:%d: \"KP detected: channel=%d frame_id=%d config_id=%d\"");
  EXPECT_EQ(logger_.lines()[1].format, event_format);
  EXPECT_EQ(logger_.lines()[2].format, event_format);
}

TEST_F(DetectionHandlerTest, DoneHandlerDetectsNothingUntilReset) {
  for (int frame = 0; frame < 3; ++frame) {
    PhraseFrame(frame);
    ASSERT_TRUE(handler_.Process(&metrics_));
  }
  ASSERT_EQ(TakeEvents().size(), 2u);
  metrics_.current.detections[0][kConfig] = 1;
  EXPECT_TRUE(handler_.Process(&metrics_));
  EXPECT_EQ(handler_.GetCurrentStateId(), kStateIdDone);
  EXPECT_TRUE(TakeEvents().empty());

  handler_.ResetState();
  EXPECT_EQ(handler_.GetCurrentStateId(), kStateIdIdle);
  EXPECT_EQ(handler_.context().beginFrame, kFrameIndexNone);
  EXPECT_TRUE(handler_.context().scores.empty());
  // Channel 0 is now the only flagged one; begin and end are known at once.
  metrics_.current.segmentation[0][kBegin] = 100;
  metrics_.current.segmentation[0][kEnd] = 150;
  EXPECT_TRUE(handler_.Process(&metrics_));
  EXPECT_EQ(handler_.GetCurrentStateId(), kStateIdDone);
  const std::vector<DetectionEvent> events = TakeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].channel, 0);
  EXPECT_EQ(events[1].endFrame, 152u);
}

TEST_F(DetectionHandlerTest, BeginAndEndKnownAtDetectionGiveBothEventsInThatFrame) {
  PhraseFrame(0);
  metrics_.current.segmentation[1][kBegin] = 5;
  metrics_.current.segmentation[1][kEnd] = 16;
  EXPECT_TRUE(handler_.Process(&metrics_));
  EXPECT_EQ(handler_.GetCurrentStateId(), kStateIdDone);
  ExpectEvents(TakeEvents(), {Event(0, 1, kConfig, {3.0f, 5.0f}, 2, 20, {0.25f, 0.5f}),
                              Event(2, 1, kConfig, {3.0f, 5.0f}, 2, 18, {0.25f, 0.5f})});
  EXPECT_EQ(metrics_.RmsSpans(), (std::vector<std::pair<int32_t, int32_t>>{{2, 19}, {2, 18}}));
  EXPECT_EQ(logger_.Messages(3).size(), 3u);
}

TEST_F(DetectionHandlerTest, EndPointEndsThePhraseWithoutASegmentationEnd) {
  RunTo(1);
  TakeEvents();
  metrics_.SetFrame(60, 58);
  metrics_.current.endpoints[1][kBegin] = 0;
  metrics_.current.endpoints[1][kEnd] = 50;
  metrics_.current.endpoints[0][kEnd] = 44;  // another channel's end point does not count
  EXPECT_TRUE(handler_.Process(&metrics_));
  EXPECT_EQ(handler_.GetCurrentStateId(), kStateIdDone);
  EXPECT_TRUE(handler_.context().endFromEndpoint);
  ExpectEvents(TakeEvents(), {Event(2, 1, kConfig, {3.0f, 5.0f}, 7, 52, {0.25f, 0.5f})});
  EXPECT_EQ(logger_.Expected().back(),
            (ExpectedLine{3, kProduceEvent,
                          EventLine(kEndReadyEndpoint, 1, 60, 58, 1, 10, 50, -3, 2, 1)}));
}

TEST_F(DetectionHandlerTest, SegmentationEndTakesPrecedenceOverEndPoint) {
  RunTo(1);
  PhraseFrame(2);
  metrics_.current.endpoints[1][kBegin] = 5;
  metrics_.current.endpoints[1][kEnd] = 60;
  EXPECT_TRUE(handler_.Process(&metrics_));
  EXPECT_FALSE(handler_.context().endFromEndpoint);
  EXPECT_EQ(handler_.context().endFrame, 30u);
}

// The first flagged channel starts the detection whatever its score; a
// later flagged channel must score strictly higher.
TEST(DetectionHandlerChannel, BestFlaggedChannelIsChosen) {
  struct Row {
    const char* name;
    std::vector<uint32_t> flags;
    std::vector<float> scores;
    uint8_t channel;
  };
  const Row rows[] = {
      {"highest score wins", {1, 1, 1}, {1.0f, 9.0f, 4.0f}, 1},
      {"tie goes to the lower index", {0, 1, 1}, {9.0f, 4.0f, 4.0f}, 1},
      {"unflagged channels do not count", {0, 0, 1}, {9.0f, 8.0f, 1.0f}, 2},
      {"lone flagged channel without a score", {0, 1, 0}, {9.0f, kNoScore, 9.0f}, 1},
      {"flagged channel without a score, then a scored one", {0, 1, 1}, {0.0f, kNoScore, -5.0f}, 2},
      {"two flagged channels without a score", {0, 1, 1}, {0.0f, kNoScore, kNoScore}, 1},
      {"score below the search start", {0, 0, 1}, {0.0f, 0.0f, -200000.0f}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingLogger logger;
    FakeDetectionConfig config;
    ZubConfigurationDetectionHandler handler(0, &logger);
    handler.SetConfiguration(&config);
    FakeMetrics metrics(3, 1);
    metrics.SetFrame(9, 7);
    for (size_t c = 0; c < 3; ++c) {
      metrics.current.detections[c][0] = row.flags[c];
      metrics.current.scores[c][0] = row.scores[c];
    }
    EXPECT_TRUE(handler.Process(&metrics));
    EXPECT_EQ(handler.GetCurrentStateId(), kStateIdDetecting);
    EXPECT_EQ(handler.context().channel, row.channel);
    EXPECT_EQ(handler.context().scores, row.scores);
    EXPECT_EQ(logger.Messages(),
              std::vector<std::string>{"KP detected: channel=" + std::to_string(row.channel) +
                                       " frame_id=7 config_id=0"});
  }
}

// A segmentation end 10 frames or fewer after the begin is no phrase: it is
// reported once and the phrase ends at the end point instead.
TEST_F(DetectionHandlerTest, SegmentEndTooCloseToBeginIsIgnored) {
  struct Row {
    const char* name;
    uint32_t begin;
    uint32_t end;
    bool segmentation_ends;
  };
  const Row rows[] = {
      {"10 frames after the begin", 10, 20, false},
      {"11 frames after the begin", 10, 21, true},
      {"at the begin", 10, 10, false},
      {"before the begin", 10, 4, false},
      {"11 frames across the 32-bit wrap", 0xFFFFFFFBu, 6, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logger_.Clear();
    handler_.SetConfiguration(&config_);
    metrics_ = FakeMetrics(2, 2);
    RunTo(0);
    metrics_.SetFrame(21, 19);
    metrics_.current.segmentation[1][kBegin] = row.begin;
    ASSERT_TRUE(handler_.Process(&metrics_));
    TakeEvents();
    logger_.Clear();

    metrics_.SetFrame(40, 38);
    metrics_.current.segmentation[1][kEnd] = row.end;
    EXPECT_TRUE(handler_.Process(&metrics_));
    if (row.segmentation_ends) {
      EXPECT_EQ(handler_.GetCurrentStateId(), kStateIdDone);
      ASSERT_EQ(TakeEvents().size(), 1u);
      for (const std::string& message : logger_.Messages()) {
        EXPECT_NE(message.rfind("Unexpected KP size", 0), 0u);
      }
      continue;
    }
    const std::string too_short =
        "Unexpected KP size: begin=" + std::to_string(int32_t(row.begin)) +
        " end=" + std::to_string(row.end) + " frame_id=38";
    EXPECT_EQ(handler_.GetCurrentStateId(), kStateIdDetecting);
    EXPECT_TRUE(TakeEvents().empty());
    metrics_.SetFrame(41, 39);
    EXPECT_TRUE(handler_.Process(&metrics_));  // said once per phrase
    EXPECT_EQ(logger_.Messages(1), std::vector<std::string>{too_short});
    EXPECT_EQ(logger_.Expected()[0], (ExpectedLine{1, kEndPointReady, too_short}));

    metrics_.current.endpoints[1][kEnd] = 45;
    EXPECT_TRUE(handler_.Process(&metrics_));
    EXPECT_EQ(handler_.GetCurrentStateId(), kStateIdDone);
    const std::vector<DetectionEvent> events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].endFrame, 47u);
    EXPECT_EQ(logger_.lines().back().message.rfind(kEndReadyEndpoint, 0), 0u);
  }
}

TEST_F(DetectionHandlerTest, ShortSegmentIsReportedAgainForTheNextPhrase) {
  RunTo(0);
  PhraseFrame(1);
  metrics_.current.segmentation[1][kEnd] = 12;
  ASSERT_TRUE(handler_.Process(&metrics_));
  metrics_.current.endpoints[1][kEnd] = 45;
  ASSERT_TRUE(handler_.Process(&metrics_));
  ASSERT_EQ(handler_.GetCurrentStateId(), kStateIdDone);
  handler_.ResetState();
  metrics_.current.endpoints[1][kEnd] = metrics_.current.endpoints[1][kBegin];
  PhraseFrame(0);
  ASSERT_TRUE(handler_.Process(&metrics_));
  EXPECT_EQ(logger_.Messages(1).size(), 2u);
}

// A missing processed frame fails the step with its line; the handler stays
// in the failing state and the next frame retries it. A begin whose start
// event could not be made is not kept, so the retry makes the event.
TEST_F(DetectionHandlerTest, MissingProcessedFrameFailsTheStepAndIsRetried) {
  struct Row {
    const char* name;
    int frame;
    uint32_t lookup;  // the failing lookup of that frame's step
    const char* function;
    uint32_t state_id;
  };
  const Row rows[] = {
      {"at detection", 0, 0, kNotDetected, kStateIdIdle},
      {"at the begin", 1, 0, kDetected, kStateIdDetecting},
      {"making the start event", 1, 1, kProduceEvent, kStateIdDetecting},
      {"making the end event", 2, 0, kProduceEvent, kStateIdDetecting},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    handler_.SetConfiguration(&config_);
    metrics_ = FakeMetrics(2, 2);
    std::vector<DetectionEvent> events;
    for (int frame = 0; frame < 3; ++frame) {
      PhraseFrame(frame);
      if (frame == row.frame) {
        logger_.Clear();
        metrics_.FailProcessedLookup(row.lookup);
        EXPECT_FALSE(handler_.Process(&metrics_));
        EXPECT_EQ(handler_.GetCurrentStateId(), row.state_id);
        EXPECT_EQ(logger_.Expected(),
                  (std::vector<ExpectedLine>{{1, row.function, kNoProcessedFrame}}));
        EXPECT_EQ(handler_.context().events.size(), 0u);
        EXPECT_EQ(handler_.context().beginFrame, frame == 2 ? 10u : kFrameIndexNone);
      }
      EXPECT_TRUE(handler_.Process(&metrics_));
      handler_.MoveEvents(events);
    }
    EXPECT_EQ(handler_.GetCurrentStateId(), kStateIdDone);
    ExpectEvents(events, {StandardStart(), StandardEnd()});
  }
}

// Event frames take their compensation in 64 bits, clamped to 0..0xFFFFFFFE;
// the RMS window keeps 32-bit frame arithmetic and ends before the current
// frame when it would reach it or end before its begin.
TEST_F(DetectionHandlerTest, CompensatedFramesAndRmsWindow) {
  struct Row {
    const char* name;
    int32_t start_compensation;
    int32_t end_compensation;
    uint32_t begin;
    uint32_t event_begin;
    uint32_t event_end;               // processed frame 19 with its compensation
    std::pair<int32_t, int32_t> rms;  // current frame 21
    bool rms_ok;
  };
  const Row rows[] = {
      {"within the frames", -3, 0, 10, 7, 19, {7, 19}, true},
      {"end at the current frame", -3, 2, 10, 7, 21, {7, 20}, true},
      {"end at the begin", 0, 0, 19, 19, 19, {19, 20}, true},
      {"begin pulled below 0", -200, 0, 10, 0, 19, {-190, 19}, false},
      {"end pulled below 0", 0, -30, 10, 10, 0, {10, 20}, true},
      {"end past 32 bits signed", 0, INT32_MAX, 10, 10, 0x80000012u, {10, 20}, true},
      {"begin at the top", 100, 0, 0xFFFFFFF0u, 0xFFFFFFFEu, 19, {84, 20}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logger_.Clear();
    config_.start_compensation = row.start_compensation;
    config_.end_compensation = row.end_compensation;
    handler_.SetConfiguration(&config_);
    metrics_ = FakeMetrics(2, 2);
    PhraseFrame(0);
    ASSERT_TRUE(handler_.Process(&metrics_));
    PhraseFrame(1);
    metrics_.current.segmentation[1][kBegin] = row.begin;
    EXPECT_TRUE(handler_.Process(&metrics_));
    const std::vector<float> rms =
        row.rms_ok ? std::vector<float>{0.25f, 0.5f} : std::vector<float>{0.0f, 0.0f};
    ExpectEvents(TakeEvents(),
                 {Event(0, 1, kConfig, {3.0f, 5.0f}, row.event_begin, row.event_end, rms)});
    EXPECT_EQ(metrics_.LastRmsSpan(), row.rms);
    std::vector<std::string> messages{
        "KP detected: channel=1 frame_id=18 config_id=1",
        EventLine(kStartReady, 1, 21, 19, 1, int32_t(row.begin), 19, row.start_compensation,
                  row.end_compensation, row.rms_ok)};
    if (!row.rms_ok) messages.insert(messages.begin() + 1, "Failed to retrieve rms!!!");
    EXPECT_EQ(logger_.Messages(), messages);
    if (!row.rms_ok) {
      EXPECT_EQ(logger_.Expected()[1],
                (ExpectedLine{1, kProduceEvent, "Failed to retrieve rms!!!"}));
    }
  }
}

// Tables sized for other configurations or channels than the handler's fail
// the step with a line instead of reading past their rows.
TEST_F(DetectionHandlerTest, TablesOutOfStepFailEveryState) {
  struct Row {
    const char* name;
    int frame;  // the frame whose tables are cut
    void (*cut)(FakeMetrics&);
    const char* function;
    int channel;
  };
  const Row rows[] = {
      {"scores without the configuration", 0, [](FakeMetrics& m) { m.current.scores[0].resize(1); },
       kNotDetected, 0},
      {"flags without the configuration", 0,
       [](FakeMetrics& m) { m.current.detections[1].resize(1); }, kNotDetected, 1},
      {"fewer flag rows than channels", 0, [](FakeMetrics& m) { m.current.detections.resize(1); },
       kNotDetected, 1},
      {"segmentation without the pair", 1,
       [](FakeMetrics& m) { m.current.segmentation[1].resize(3); }, kDetected, 1},
      {"segmentation without the channel", 1,
       [](FakeMetrics& m) { m.current.segmentation.resize(1); }, kDetected, 1},
      {"fewer score rows than at detection", 2, [](FakeMetrics& m) { m.current.scores.resize(1); },
       kEndPointReady, 1},
      {"a score row without the configuration", 2,
       [](FakeMetrics& m) { m.current.scores[0].resize(1); }, kEndPointReady, 0},
      {"end points without the pair", 2, [](FakeMetrics& m) { m.current.endpoints[1].resize(2); },
       kEndPointReady, 1},
      {"end points without the channel", 2, [](FakeMetrics& m) { m.current.endpoints.resize(1); },
       kEndPointReady, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    handler_.SetConfiguration(&config_);
    metrics_ = FakeMetrics(2, 2);
    for (int frame = 0; frame <= row.frame; ++frame) {
      PhraseFrame(frame);
      if (frame < row.frame) {
        ASSERT_TRUE(handler_.Process(&metrics_));
      }
    }
    const uint32_t state = handler_.GetCurrentStateId();
    logger_.Clear();
    row.cut(metrics_);
    EXPECT_FALSE(handler_.Process(&metrics_));
    EXPECT_FALSE(handler_.Process(&metrics_));  // a lasting mismatch fails every frame
    EXPECT_EQ(handler_.GetCurrentStateId(), state);
    const ExpectedLine line{
        1, row.function,
        "Metrics tables hold no config_id=1 for channel=" + std::to_string(row.channel)};
    EXPECT_EQ(logger_.Expected(), (std::vector<ExpectedLine>{line, line}));
  }
}

TEST_F(DetectionHandlerTest, FailedStepKeepsItsEventsUntilMoved) {
  RunTo(0);
  PhraseFrame(1);
  metrics_.current.segmentation[1][kEnd] = 40;
  metrics_.FailProcessedLookup(2);  // the end event's lookup
  EXPECT_FALSE(handler_.Process(&metrics_));
  EXPECT_EQ(handler_.context().events.size(), 1u);  // the start event
  EXPECT_TRUE(handler_.Process(&metrics_));
  ExpectEvents(TakeEvents(),
               {StandardStart(), Event(2, 1, kConfig, {3.0f, 5.0f}, 7, 42, {0.25f, 0.5f})});
}

TEST_F(DetectionHandlerTest, SetConfigurationRestartsAndKeepsTheEvents) {
  RunTo(1);
  ASSERT_EQ(handler_.GetCurrentStateId(), kStateIdDetecting);
  FakeDetectionConfig other;
  other.start_compensation = 5;
  other.end_compensation = -1;
  handler_.SetConfiguration(&other);
  EXPECT_EQ(handler_.GetCurrentStateId(), kStateIdIdle);
  EXPECT_EQ(handler_.context().configId, kConfig);
  EXPECT_EQ(handler_.context().startCompensation, 5);
  EXPECT_EQ(handler_.context().endCompensation, -1);
  EXPECT_EQ(handler_.context().beginFrame, kFrameIndexNone);
  EXPECT_EQ(handler_.context().channel, 0);
  EXPECT_EQ(handler_.context().detectionFrame, kFrameIndexNone);
  ExpectEvents(TakeEvents(), {StandardStart()});
}

TEST(DetectionHandlerMove, HandlersKeepTheirStateWhenTheListGrows) {
  FakeDetectionConfig config;
  std::vector<ZubConfigurationDetectionHandler> handlers;
  handlers.emplace_back(0, nullptr);
  handlers[0].SetConfiguration(&config);
  FakeMetrics metrics(1, 1);
  metrics.current.detections[0][0] = 1;
  ASSERT_TRUE(handlers[0].Process(&metrics));
  for (uint8_t i = 1; i < 40; ++i) handlers.emplace_back(i, nullptr);
  EXPECT_EQ(handlers[0].GetCurrentStateId(), kStateIdDetecting);
  metrics.current.segmentation[0] = {3, 20};
  metrics.SetFrame(30, 25);
  EXPECT_TRUE(handlers[0].Process(&metrics));
  EXPECT_EQ(handlers[0].GetCurrentStateId(), kStateIdDone);
  EXPECT_EQ(handlers[39].GetCurrentStateId(), kStateIdIdle);
}

// After a first phrase has sized the handler's buffers, only the frames that
// produce an event allocate (the event's own vectors).
TEST(DetectionHandlerAllocation, FramesWithoutEventsAllocateNothing) {
  FakeDetectionConfig config;
  ZubConfigurationDetectionHandler handler(0, nullptr);
  handler.SetConfiguration(&config);
  FakeMetrics metrics(3, 1);
  metrics.SetFrame(30, 28);
  std::vector<DetectionEvent> events;
  events.reserve(16);
  auto phrase = [&](bool count) {
    test_support::AllocationCounter counter;
    auto quiet = [&](const char* what) {
      counter.Reset();
      ASSERT_TRUE(handler.Process(&metrics));
      handler.MoveEvents(events);
      if (count) {
        EXPECT_EQ(counter.count(), 0u) << what;
      }
    };
    metrics.current.detections[0][0] = 0;
    metrics.current.segmentation.assign(3, {kFrameIndexNone, kFrameIndexNone});
    metrics.current.endpoints.assign(3, {0, 0});
    quiet("idle");
    metrics.current.detections[0][0] = 1;
    metrics.current.scores[0][0] = 2.0f;
    quiet("detection");
    metrics.current.detections[0][0] = 0;
    quiet("waiting for the begin");
    metrics.current.segmentation[0][0] = 5;
    counter.Reset();
    ASSERT_TRUE(handler.Process(&metrics));  // start event
    EXPECT_GT(counter.count(), 0u) << "the counter counts";
    quiet("waiting for the end");
    metrics.current.segmentation[0][1] = 8;
    quiet("segmentation end too close");
    metrics.current.endpoints[0][1] = 20;
    ASSERT_TRUE(handler.Process(&metrics));  // end event
    quiet("done");
    handler.ResetState();
  };
  phrase(false);
  phrase(true);
  EXPECT_EQ(events.size(), 4u);
}

// Every path returns the same with a null logger: results, states, events.
TEST(DetectionHandlerNullLogger, SameResultsWithoutALogger) {
  struct Run {
    std::vector<bool> results;
    std::vector<uint32_t> states;
    std::vector<DetectionEvent> events;
  };
  auto run = [](ISorbikLogger* logger) {
    FakeDetectionConfig config;
    config.start_compensation = -50;
    ZubConfigurationDetectionHandler handler(0, logger);
    handler.SetConfiguration(&config);
    FakeMetrics metrics(2, 1);
    Run out;
    auto step = [&] {
      out.results.push_back(handler.Process(&metrics));
      out.states.push_back(handler.GetCurrentStateId());
      handler.MoveEvents(out.events);
    };
    metrics.SetFrame(30, 28);
    metrics.current.detections[1][0] = 1;
    metrics.FailProcessedLookup(0);
    step();  // no processed frame at detection
    step();  // detected
    metrics.current.segmentation[1][0] = 20;
    metrics.FailProcessedLookup(1);
    step();  // start event lookup fails
    step();  // start event, RMS fails (begin -30)
    metrics.current.segmentation[1][1] = 25;
    step();  // too short
    metrics.current.segmentation.resize(1);
    step();  // tables out of step
    metrics.current.segmentation.assign(2, {20, 25});
    metrics.current.endpoints[1] = {0, 40};
    step();  // end point
    return out;
  };
  RecordingLogger logger;
  const Run logged = run(&logger);
  const Run silent = run(nullptr);
  EXPECT_FALSE(logger.lines().empty());
  EXPECT_EQ(logged.results, silent.results);
  EXPECT_EQ(logged.results, (std::vector<bool>{false, true, false, true, true, false, true}));
  EXPECT_EQ(logged.states, silent.states);
  EXPECT_EQ(logged.states.back(), kStateIdDone);
  ExpectEvents(silent.events, logged.events);
  ASSERT_EQ(silent.events.size(), 2u);
  EXPECT_EQ(silent.events[0].rms, (std::vector<float>{0.0f, 0.0f}));
}

}  // namespace

namespace {

// One random frame's tables: sparse flags, scores with missing values,
// begins and ends near the current frame, end points, processed frames that
// lag or are missing, and now and then a table cut short.
void RandomFrame(std::mt19937& random, uint32_t frame, FakeMetrics& metrics) {
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  auto near = [&](uint32_t base) { return base + static_cast<uint32_t>(random() % 40) - 20; };
  MetricsFrame& tables = metrics.current;
  tables = metrics.EmptyFrame();
  tables.current_frame = frame;
  for (uint32_t& processed : tables.processed_frames) {
    processed = chance(3) ? kFrameIndexNone : frame - static_cast<uint32_t>(random() % 4);
  }
  for (size_t c = 0; c < tables.scores.size(); ++c) {
    for (size_t k = 0; k < tables.scores[c].size(); ++k) {
      tables.detections[c][k] = chance(10) ? 1 : 0;
      if (!chance(20)) tables.scores[c][k] = static_cast<float>(random() % 2000) / 100.0f - 10.0f;
      if (chance(30)) tables.segmentation[c][2 * k] = near(frame);
      if (chance(20)) tables.segmentation[c][2 * k + 1] = near(frame);
      if (chance(10)) {
        tables.endpoints[c][2 * k] = 0;
        tables.endpoints[c][2 * k + 1] = near(frame);
      }
    }
  }
  if (chance(5)) {
    std::vector<std::vector<uint32_t>>* cut[] = {&tables.segmentation, &tables.endpoints,
                                                 &tables.detections};
    std::vector<std::vector<uint32_t>>& table = *cut[random() % 3];
    if (!table.empty()) table[random() % table.size()].resize(random() % 2);
  }
  if (chance(3)) tables.scores.resize(random() % (tables.scores.size() + 1));
  if (chance(3)) metrics.FailProcessedLookup(static_cast<uint32_t>(random() % 3));
}

struct RandomRun {
  std::vector<bool> results;
  std::vector<uint32_t> states;
  std::vector<DetectionEvent> events;
};

// Random table shapes and contents, frame after frame; a done handler is
// reset now and then, as the detector does after a call with events.
RandomRun RunRandomFrames(uint32_t seed, ISorbikLogger* logger, RecordingLogger* lines) {
  std::mt19937 random(seed);
  const uint32_t channels = 1 + random() % 4;
  const uint32_t configs = 1 + random() % 3;
  FakeDetectionConfig config;
  config.start_compensation = static_cast<int32_t>(random() % 41) - 20;
  config.end_compensation = static_cast<int32_t>(random() % 41) - 20;
  if (random() % 8 == 0) config.end_compensation = INT32_MAX;
  if (random() % 8 == 0) config.start_compensation = INT32_MIN;
  // Now and then a configuration beyond the tables, as after a failed resize.
  const uint8_t config_id = static_cast<uint8_t>(random() % (configs + 1));
  ZubConfigurationDetectionHandler handler(config_id, logger);
  handler.SetConfiguration(&config);
  FakeMetrics metrics(channels, configs);
  RandomRun run;
  uint32_t frame = (random() % 2 == 0) ? 30 : 0xFFFFFF00u;
  for (int step = 0; step < 60; ++step, ++frame) {
    RandomFrame(random, frame, metrics);
    const size_t lines_before = lines != nullptr ? lines->Messages(1).size() : 0;
    const bool ok = handler.Process(&metrics);
    if (!ok && lines != nullptr) {
      EXPECT_GT(lines->Messages(1).size(), lines_before) << "a failure without its line";
    }
    run.results.push_back(ok);
    run.states.push_back(handler.GetCurrentStateId());
    handler.MoveEvents(run.events);
    if (handler.GetCurrentStateId() == kStateIdDone && random() % 3 == 0) handler.ResetState();
  }
  return run;
}

TEST(DetectionHandlerRandom, RandomTablesKeepTheInvariants) {
  size_t ends = 0;
  size_t failures = 0;
  std::set<std::string> messages;  // the kinds of line reached, without their numbers
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RecordingLogger logger;
    const RandomRun logged = RunRandomFrames(seed, &logger, &logger);
    const RandomRun silent = RunRandomFrames(seed, nullptr, nullptr);
    ASSERT_EQ(logged.results, silent.results);
    ASSERT_EQ(logged.states, silent.states);
    ExpectEvents(silent.events, logged.events);
    for (const std::string& message : logger.Messages()) {
      messages.insert(message.substr(0, message.find_first_of(":=")));
    }
    for (bool ok : logged.results) failures += ok ? 0 : 1;

    const DetectionEvent* start = nullptr;
    for (const DetectionEvent& event : logged.events) {
      EXPECT_NE(event.beginFrame, kFrameIndexNone);
      EXPECT_NE(event.endFrame, kFrameIndexNone);
      if (event.type == 0) {
        EXPECT_EQ(start, nullptr) << "two starts without an end";
        start = &event;
        continue;
      }
      ASSERT_EQ(event.type, 2u);
      ASSERT_NE(start, nullptr) << "an end without its start";
      EXPECT_EQ(event.channel, start->channel);
      EXPECT_EQ(event.beginFrame, start->beginFrame);
      EXPECT_EQ(event.scores.size(), start->scores.size());
      start = nullptr;
      ++ends;
    }
    for (uint32_t state : logged.states) EXPECT_LE(state, kStateIdDone);
  }
  // The walk reaches every path.
  EXPECT_GT(ends, 100u);
  EXPECT_GT(failures, 100u);
  EXPECT_EQ(messages, (std::set<std::string>{
                          "Detection event with end of phrase ready(endpoint)",
                          "Detection event with end of phrase ready(segmentation)",
                          "Detection event with start of phrase ready",
                          "Failed to retrieve rms!!!",
                          "KP detected",
                          "Kp detection",
                          "Metrics tables hold no config_id",
                          "Unexpected KP size",
                      }));
}

}  // namespace
