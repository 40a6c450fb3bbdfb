#include "multichannel/detection_handler_states.h"

#include <cstddef>
#include <utility>

#include "engine/fixed_point.h"
#include "multichannel/host_log.h"

namespace {

constexpr uint32_t kStartOfPhraseEvent = 0;
constexpr uint32_t kEndOfPhraseEvent = 2;

// A segmentation end at most this many frames after the begin is no phrase.
constexpr int32_t kMinPhraseFrames = 10;

// The largest frame an event may carry: 0xFFFFFFFF means "none".
constexpr int64_t kLastEventFrame = 0xFFFFFFFE;

// Frame indexes go to the log as the signed values the host expects.
int32_t AsLogged(uint32_t frame) { return FxU32ToI32Wrap(frame); }

template <typename T>
bool RowHolds(const std::vector<std::vector<T>>& table, size_t channel, size_t index) {
  return channel < table.size() && index < table[channel].size();
}

// The tables are sized by the last full initialization, which may have
// failed after resizing them while this handler kept its configuration.
uint32_t ReportTablesOutOfStep(ISorbikLogger* logger, const char* function,
                               const DetectionHandlerContext& context, size_t channel) {
  HOST_LOG(logger, kHostLogError, function, "Metrics tables hold no config_id=%d for channel=%d",
           context.configId, static_cast<int>(channel));
  return kStateFailed;
}

// The channel's processed frame, or kFrameIndexNone with its line.
uint32_t ProcessedFrameOrReport(ISorbikLogger* logger, const char* function,
                                const IZubMetricsProvider& metrics, uint8_t channel) {
  const uint32_t processed = metrics.GetProcessedFrameIdx(channel);
  if (processed == kFrameIndexNone) {
    HOST_LOG(logger, kHostLogError, function,
             "Kp detection: Failed to retrieve processed frame index!!!");
  }
  return processed;
}

// An event frame with its compensation: never wraps, never reads as "none".
uint32_t CompensatedEventFrame(int32_t compensation, uint32_t frame) {
  const int64_t value = int64_t{compensation} + int64_t{frame};
  if (value < 0) return 0;
  if (value > kLastEventFrame) return static_cast<uint32_t>(kLastEventFrame);
  return static_cast<uint32_t>(value);
}

class ZubConfigurationDetectionEventProducer {
 public:
  ZubConfigurationDetectionEventProducer(ISorbikLogger* logger, uint32_t event_type)
      : logger_(logger), event_type_(event_type) {}

  // Appends one event ending at `end` (compensation still to add) to the
  // context's events; false, and no event, when the processed frame is unknown.
  bool ProduceEvent(DetectionHandlerContext* context, IZubMetricsProvider* metrics, uint32_t end,
                    const char* description);

 private:
  ISorbikLogger* logger_;
  uint32_t event_type_;
  std::vector<float> rms_;  // reused by every event of this producer
};

constexpr const char kProduceEventFunction[] =
    "`anonymous-namespace'::ZubConfigurationDetectionEventProducer::ProduceEvent";

bool ZubConfigurationDetectionEventProducer::ProduceEvent(DetectionHandlerContext* context,
                                                          IZubMetricsProvider* metrics,
                                                          uint32_t end, const char* description) {
  const uint32_t current = metrics->GetCurrentFrameIdx();
  const uint32_t processed =
      ProcessedFrameOrReport(logger_, kProduceEventFunction, *metrics, context->channel);
  if (processed == kFrameIndexNone) return false;

  // The RMS window in 32-bit frame arithmetic, as the ring indexes it: a
  // begin pulled below 0 falls outside the ring and yields zero RMS.
  const int32_t current_frame = AsLogged(current);
  const int32_t rms_begin = FxAddWrap32(context->startCompensation, AsLogged(context->beginFrame));
  int32_t rms_end = FxAddWrap32(context->endCompensation, AsLogged(end));
  if (rms_end <= rms_begin || rms_end >= current_frame) rms_end = FxSubWrap32(current_frame, 1);

  const bool rms_ok = metrics->GetRms(rms_begin, rms_end, rms_);
  if (!rms_ok) HOST_LOG(logger_, kHostLogError, kProduceEventFunction, "Failed to retrieve rms!!!");

  DetectionEvent event;
  event.type = event_type_;
  event.channel = context->channel;
  event.configId = context->configId;
  event.scores = context->scores;
  event.beginFrame = CompensatedEventFrame(context->startCompensation, context->beginFrame);
  event.endFrame = CompensatedEventFrame(context->endCompensation, end);
  event.rms = rms_;
  context->events.push_back(std::move(event));

  HOST_LOG(logger_, kHostLogInfo, kProduceEventFunction,
           "%s: channel=%d current_frame_id=%d processed_frame_id=%d config_id=%d "
           "kp_segmentation=(%d, \" \"%d) compensation=(%d, %d) rms_status=%d",
           description, context->channel, current_frame, AsLogged(processed), context->configId,
           AsLogged(context->beginFrame), AsLogged(end), context->startCompensation,
           context->endCompensation, rms_ok ? 1 : 0);
  return true;
}

}  // namespace

// Waits until some channel's decoder flags the phrase and picks the best channel.
class DetectionHandlerStateKpNotDetected : public ZubConfigurationDetectionHandlerStateBase {
 public:
  explicit DetectionHandlerStateKpNotDetected(ISorbikLogger* logger)
      : ZubConfigurationDetectionHandlerStateBase(logger, kStateIdIdle) {}
  uint32_t Process(DetectionHandlerContext* context, IZubMetricsProvider* metrics) override;
};

// Waits for the phrase's begin frame and emits the start-of-phrase event.
class DetectionHandlerStateKpDetected : public ZubConfigurationDetectionHandlerStateBase {
 public:
  explicit DetectionHandlerStateKpDetected(ISorbikLogger* logger)
      : ZubConfigurationDetectionHandlerStateBase(logger, kStateIdDetecting),
        producer_(logger, kStartOfPhraseEvent) {}
  uint32_t Process(DetectionHandlerContext* context, IZubMetricsProvider* metrics) override;

 private:
  ZubConfigurationDetectionEventProducer producer_;
};

// Keeps the score maxima until the phrase's end is known, then emits the
// end-of-phrase event.
class DetectionHandlerStateKpEndPointReady : public ZubConfigurationDetectionHandlerStateBase {
 public:
  explicit DetectionHandlerStateKpEndPointReady(ISorbikLogger* logger)
      : ZubConfigurationDetectionHandlerStateBase(logger, kStateIdDetecting),
        producer_(logger, kEndOfPhraseEvent) {}
  uint32_t Process(DetectionHandlerContext* context, IZubMetricsProvider* metrics) override;

 private:
  uint32_t ProduceEndOfPhraseEvent(DetectionHandlerContext* context, IZubMetricsProvider* metrics);

  ZubConfigurationDetectionEventProducer producer_;
};

uint32_t DetectionHandlerStateKpNotDetected::Process(DetectionHandlerContext* context,
                                                     IZubMetricsProvider* metrics) {
  static constexpr const char kFunction[] = "DetectionHandlerStateKpNotDetected::Process";
  const std::vector<std::vector<uint32_t>>& flags = metrics->GetKeyPhraseDetectionEvents();
  const std::vector<std::vector<float>>& scores = metrics->GetScores();
  const size_t config = context->configId;
  const size_t channels = scores.size();

  // The first flagged channel is taken whatever its score, so that a flagged
  // channel without a score still starts the detection; a later one must
  // score strictly higher, so ties go to the lower index.
  bool found = false;
  size_t best_channel = 0;
  float best = kNoScore;
  for (size_t c = 0; c < channels; ++c) {
    if (!RowHolds(scores, c, config) || !RowHolds(flags, c, config)) {
      return ReportTablesOutOfStep(logger_, kFunction, *context, c);
    }
    if (flags[c][config] == 0) continue;
    if (!found || scores[c][config] > best) {
      best_channel = c;
      best = scores[c][config];
    }
    found = true;
  }
  if (!found) return kStateStay;
  context->channel = static_cast<uint8_t>(best_channel);

  const uint32_t processed = ProcessedFrameOrReport(logger_, kFunction, *metrics, context->channel);
  if (processed == kFrameIndexNone) return kStateFailed;

  context->scores.clear();
  for (size_t c = 0; c < channels; ++c) context->scores.push_back(scores[c][config]);
  context->detectionFrame = processed;
  HOST_LOG(logger_, kHostLogInfo, kFunction, "KP detected: channel=%d frame_id=%d config_id=%d",
           context->channel, AsLogged(processed), context->configId);
  return kStateComplete;
}

uint32_t DetectionHandlerStateKpDetected::Process(DetectionHandlerContext* context,
                                                  IZubMetricsProvider* metrics) {
  static constexpr const char kFunction[] = "DetectionHandlerStateKpDetected::AddEvent";
  const std::vector<std::vector<uint32_t>>& segmentation = metrics->GetKpdSegmentation();
  const size_t begin_index = 2 * size_t{context->configId};
  if (!RowHolds(segmentation, context->channel, begin_index + 1)) {
    return ReportTablesOutOfStep(logger_, kFunction, *context, context->channel);
  }
  const uint32_t begin = segmentation[context->channel][begin_index];
  if (begin == kFrameIndexNone) return kStateStay;

  const uint32_t processed = ProcessedFrameOrReport(logger_, kFunction, *metrics, context->channel);
  if (processed == kFrameIndexNone) return kStateFailed;

  // The begin counts as known only with its event: a failure here is retried
  // next frame instead of leaving the handler waiting for ever.
  context->beginFrame = begin;
  if (!producer_.ProduceEvent(context, metrics, processed,
                              "Detection event with start of phrase ready")) {
    context->beginFrame = kFrameIndexNone;
    return kStateFailed;
  }
  return kStateComplete;
}

uint32_t DetectionHandlerStateKpEndPointReady::Process(DetectionHandlerContext* context,
                                                       IZubMetricsProvider* metrics) {
  static constexpr const char kFunction[] = "DetectionHandlerStateKpEndPointReady::Process";
  const std::vector<std::vector<float>>& scores = metrics->GetScores();
  const std::vector<std::vector<uint32_t>>& segmentation = metrics->GetKpdSegmentation();
  const std::vector<std::vector<uint32_t>>& endpoints = metrics->GetEndpoints();
  const size_t config = context->configId;
  const size_t pair = 2 * config;

  if (scores.size() != context->scores.size()) {
    return ReportTablesOutOfStep(logger_, kFunction, *context, context->channel);
  }
  for (size_t c = 0; c < scores.size(); ++c) {
    if (!RowHolds(scores, c, config)) return ReportTablesOutOfStep(logger_, kFunction, *context, c);
  }
  if (!RowHolds(segmentation, context->channel, pair + 1) ||
      !RowHolds(endpoints, context->channel, pair + 1)) {
    return ReportTablesOutOfStep(logger_, kFunction, *context, context->channel);
  }

  for (size_t c = 0; c < scores.size(); ++c) {
    if (scores[c][config] > context->scores[c]) context->scores[c] = scores[c][config];
  }

  const uint32_t end = segmentation[context->channel][pair + 1];
  if (end != kFrameIndexNone) {
    if (FxSubWrap32(AsLogged(end), AsLogged(context->beginFrame)) > kMinPhraseFrames) {
      context->endFromEndpoint = false;
      context->endFrame = end;
      return ProduceEndOfPhraseEvent(context, metrics);
    }
    // Too short to be the phrase: said once, then the end point ends it.
    if (!context->shortSegmentLogged) {
      // Asked outside the line so that the provider sees the same calls
      // with and without a logger.
      const uint32_t processed = metrics->GetProcessedFrameIdx(context->channel);
      HOST_LOG(logger_, kHostLogError, kFunction, "Unexpected KP size: begin=%d end=%d frame_id=%d",
               AsLogged(context->beginFrame), AsLogged(end), AsLogged(processed));
      context->shortSegmentLogged = true;
    }
  }

  const uint32_t endpoint_start = endpoints[context->channel][pair];
  const uint32_t endpoint_end = endpoints[context->channel][pair + 1];
  if (endpoint_start == endpoint_end) return kStateStay;
  context->endFromEndpoint = true;
  context->endFrame = endpoint_end;
  return ProduceEndOfPhraseEvent(context, metrics);
}

uint32_t DetectionHandlerStateKpEndPointReady::ProduceEndOfPhraseEvent(
    DetectionHandlerContext* context, IZubMetricsProvider* metrics) {
  const char* description = context->endFromEndpoint
                                ? "Detection event with end of phrase ready(endpoint)"
                                : "Detection event with end of phrase ready(segmentation)";
  return producer_.ProduceEvent(context, metrics, context->endFrame, description) ? kStateComplete
                                                                                  : kStateFailed;
}

DetectionHandlerStateChain MakeDetectionStateChain(ISorbikLogger* logger) {
  DetectionHandlerStateChain chain;
  chain.push_back(std::make_unique<DetectionHandlerStateKpNotDetected>(logger));
  chain.push_back(std::make_unique<DetectionHandlerStateKpDetected>(logger));
  chain.push_back(std::make_unique<DetectionHandlerStateKpEndPointReady>(logger));
  chain.push_back(std::make_unique<DetectionHandlerStateEmpty<kStateIdDone>>(logger));
  for (size_t i = 0; i + 1 < chain.size(); ++i) chain[i]->set_next_state(chain[i + 1].get());
  return chain;
}
