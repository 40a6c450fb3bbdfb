#include "engine/session.h"

#include <cstring>

#include "common/sdk_logger.h"
#include "engine/engine_status.h"
#include "engine/fixed_point.h"
#include "engine/kpd_endpoint.h"
#include "engine/kpd_score.h"

namespace {

// The highest accumulator state: hangover.
constexpr int32_t kLastAccumulatorState = 3;

void CopySnapshot(SessionContext* s) {
  SessionSnapshot& snap = s->snapshot;
  std::memcpy(snap.window, s->window, sizeof snap.window);
  std::memcpy(snap.features, s->features, sizeof snap.features);
  snap.vad_decision = s->vad_decision;
  snap.accumulator_result = s->accumulator_result;
  snap.previous_read_status = s->previous_read_status;
  snap.read_status = s->read_status;
}

// Models the per-model arrays can hold; the decoder never holds more.
uint32_t ModelsInArrays(const KpdContext* kpd) {
  const uint32_t n = kpd->models_count;
  return n < kSessionMaxModels ? n : kSessionMaxModels;
}

// Reads the next window: 0, -3 (none), -1 (bad state), -4 (no accumulator).
int32_t ReadWindow(SessionContext* s) {
  AccumulatorContext* acc = s->accumulator;
  if (acc == nullptr) return kEngineInvalidParameter;
  const int32_t state = FxU32ToI32Wrap(acc->state);
  if (state < 0 || state > kLastAccumulatorState) return kEngineFailure;
  if (state == kAccumulatorUtterance || state == kAccumulatorHangover) {
    const int32_t result = AccumulatorReadFrame(acc, s->window);
    if (result == kEngineSuccess) acc->read_stream_pos += kSessionFrameSamples;
    return result;
  }
  // Outside an utterance only the tail of the last one is left to drain.
  if (acc->samples_left == 0) return kEngineNotReady;
  const int32_t result = AccumulatorReadFrame(acc, s->window);
  if (result == kEngineSuccess) {
    acc->read_stream_pos += kSessionFrameSamples;
    // The tail is a whole number of hops; never wrap below zero.
    acc->samples_left = acc->samples_left > kSessionFrameSamples
                            ? static_cast<uint16_t>(acc->samples_left - kSessionFrameSamples)
                            : uint16_t{0};
    if (acc->samples_left == 0) acc->reading_active = 0;
  }
  return result;
}

front_end::FrontEndInterface* FrontEndOf(const SessionContext* s) {
  return s->front_end != nullptr ? *s->front_end : nullptr;
}

// The best enabled model of the latest frame; ties keep the lower index.
// Each score read goes into scores[i] (i < capacity) as well, where the
// session keeps it; true when every model's score was read, so that the
// results need not read them again.
bool GetBestScores(const KpdContext* kpd, BestScores* best, int32_t scores[], uint32_t capacity) {
  for (uint16_t i = 0; i < kpd->models_count; ++i) {
    int32_t score = kKpdNoScore;
    if (KpdGetModelScore(kpd, i, &score) != kEngineSuccess) {
      SDK_LOG(kLogError, kLogSession, "GetBestScores", "There is no model with id %d",
              static_cast<int>(i));
      return false;
    }
    if (i < capacity) scores[i] = score;
    if (score > best->score) {
      best->model = i;
      best->score = score;
    }
  }
  return true;
}

}  // namespace

void SessionContextReset(SessionContext* session_context) {
  if (session_context == nullptr) return;
  SessionContext* s = session_context;
  std::memset(s->window, 0, sizeof s->window);
  std::memset(s->features, 0, sizeof s->features);
  s->vad_decision = kSessionNonSpeech;
  s->accumulator_result = kSessionNonSpeech;
  s->previous_read_status = kEngineNotReady;
  s->read_status = kEngineNotReady;
  if (s->accumulator != nullptr) {
    s->accumulator->input_frame_id = 0;
    s->accumulator->processed_frame_id = 0;
  }
}

int32_t SessionVerifyFrame(SessionContext* session_context,
                           const int16_t frame[kSessionFrameSamples], BestScores* best,
                           bool skip_vad) {
  constexpr const char* kFn = "SessionVerifyFrame";
  if (session_context == nullptr) {
    SDK_LOG(kLogError, kLogSession, kFn, "Context is null");
    return kEngineInvalidParameter;
  }
  if (frame == nullptr) {
    SDK_LOG(kLogError, kLogSession, kFn, "Frame is null");
    return kEngineInvalidParameter;
  }
  if (best == nullptr) {
    SDK_LOG(kLogError, kLogSession, kFn, "scores context is null");
    return kEngineInvalidParameter;
  }
  SessionContext* s = session_context;
  if (s->kpd != nullptr && s->kpd->models_count == 0) {
    SDK_LOG(kLogError, kLogSession, kFn, "No Kp models");
    return kEngineNotInitialized;
  }

  uint32_t decision = kSessionSpeech;
  if (skip_vad) {
    decision = kSessionNonSpeech;
  } else if (s->vad != nullptr) {
    decision = static_cast<uint32_t>(VadClassify(s->vad, frame));
  }
  s->vad_decision = decision;
  s->accumulator_result = static_cast<uint32_t>(AccumulatorFeed(s->accumulator, frame, decision));

  const int32_t status = SessionCalculateScores(s, best);

  if (s->accumulator != nullptr) {
    SDK_LOG(kLogDebug, kLogSession, kFn, "Input frame id: %d",
            FxU32ToI32Wrap(s->accumulator->input_frame_id));
    SDK_LOG(kLogDebug, kLogSession, kFn, "Processed frame id: %d",
            FxU32ToI32Wrap(s->accumulator->processed_frame_id));
  }
  SDK_LOG(kLogDebug, kLogSession, kFn, "status: %d", status);
  return status;
}

int32_t SessionExtractFeatures(SessionContext* session_context) {
  if (session_context == nullptr) {
    SDK_LOG(kLogError, kLogSession, "SessionExtractFeatures", "Context is null");
    return kEngineInvalidParameter;
  }
  SessionContext* s = session_context;
  s->previous_read_status = s->read_status;
  const int32_t result = ReadWindow(s);
  s->read_status = result;

  // The stream of windows has just run dry: the utterance is over.
  if (s->reset_kpd_on_utterance_end != 0 && result == kEngineNotReady &&
      s->previous_read_status != kEngineNotReady) {
    if (s->kpd == nullptr) return kEngineNo;
    front_end::FrontEndInterface* fe = FrontEndOf(s);
    if (fe != nullptr) fe->Reset();
    KpdReset(s->kpd);
    return kEngineNo;
  }
  if (result == kEngineNotReady) return kEngineNo;
  if (result != kEngineSuccess) return result;

  front_end::FrontEndInterface* fe = FrontEndOf(s);
  if (fe != nullptr) fe->ProcessFrame(s->window, s->features);
  return kEngineSuccess;
}

int32_t SessionCalculateScores(SessionContext* session_context, BestScores* best) {
  constexpr const char* kFn = "SessionCalculateScores";
  if (session_context == nullptr) {
    SDK_LOG(kLogError, kLogSession, kFn, "Context is null");
    return kEngineInvalidParameter;
  }
  if (best == nullptr) {
    SDK_LOG(kLogError, kLogSession, kFn, "Scores are null");
    return kEngineInvalidParameter;
  }
  SessionContext* s = session_context;
  const int32_t extracted = SessionExtractFeatures(s);
  best->model = 0;
  best->score = kKpdNoScore;
  if (extracted != kEngineSuccess) {
    SessionUpdateResults(s, extracted, true);
    return extracted;
  }

  int32_t status = kEngineSuccess;
  bool scores_read = false;
  if (s->kpd != nullptr && s->kpd->decoder.feature_vector_size > kSessionFeatureCapacity) {
    // The decoder copies its feature size out of the session's feature
    // vector; a larger size (possible with an external scorer) would read
    // past it.
    SDK_LOG(kLogError, kLogSession, kFn, "Feature vector size (%u) exceeds the session's %u features",
            static_cast<unsigned>(s->kpd->decoder.feature_vector_size), kSessionFeatureCapacity);
    status = kEngineInvalidParameter;
  } else if (s->kpd != nullptr) {
    const uint32_t position = s->accumulator != nullptr ? s->accumulator->processed_frame_id : 0u;
    status = KpdScoreModels(s->kpd, s->features, position, 0);
    if (status == kEngineSuccess && s->kpd->models_count != 0) {
      scores_read = GetBestScores(s->kpd, best, s->scores, kSessionMaxModels);
    }
  }
  SDK_LOG(kLogDebug, kLogSession, kFn, "BEST SCORES status: %d, model: %d, KPD: %d", status,
          best->model, best->score);
  SessionUpdateResults(s, status, !scores_read);
  return status;
}

void SessionUpdateResults(SessionContext* session_context, int32_t status, bool refresh_scores) {
  if (session_context == nullptr) {
    SDK_LOG(kLogError, kLogSession, "SessionUpdateResults", "Context is null");
    return;
  }
  SessionContext* s = session_context;
  s->last_status = status;
  CopySnapshot(s);
  s->nn_scores_count = 0;
  s->nn_scores = nullptr;
  s->state_scores = nullptr;
  s->state_scores_count = 0;

  KpdContext* kpd = s->kpd;
  if (kpd == nullptr || kpd->models == nullptr) return;
  const uint32_t n = ModelsInArrays(kpd);
  if (refresh_scores && status == kEngineSuccess) {
    for (uint32_t i = 0; i < n; ++i) {
      KpdGetModelScore(kpd, static_cast<uint16_t>(i), &s->scores[i]);
    }
  }

  const uint32_t processed = s->accumulator != nullptr ? s->accumulator->processed_frame_id : 0u;
  for (uint32_t i = 0; i < n; ++i) {
    const KpModel& model = kpd->models[i];
    // As KpdGetEndpoint reports it, without clearing a pending end point.
    const uint32_t length = model.endpoint_frame * kKpdSamplesPerFrame;
    if (length == 0) {
      s->endpoint_begin[i] = 0;
      s->endpoint_end[i] = 0;
      continue;
    }
    if (s->endpoint_end[i] != 0) continue;  // kept until the end point is cleared
    const uint32_t delay =
        KpdEndpointDelaySamples(model.endpoint_stable_frames, kpd->endpoint_compensation_frames);
    s->endpoint_begin[i] = kpd->first_position;
    s->endpoint_end[i] = processed - delay / kKpdSamplesPerFrame + 1u;
  }
}

int32_t SessionVerifyEndpointing(SessionContext* session_context,
                                 EndpointingContext* endpointing_context,
                                 EndpointingResult results[kSessionMaxModels],
                                 uint32_t /*unused*/) {
  constexpr const char* kFn = "SessionVerifyEndpointing";
  if (session_context == nullptr) {
    SDK_LOG(kLogError, kLogSession, kFn, "Session context is null");
    return kEngineInvalidParameter;
  }
  if (endpointing_context == nullptr) {
    SDK_LOG(kLogError, kLogSession, kFn, "Endpointing context is null");
    return kEngineInvalidParameter;
  }
  if (results == nullptr) {
    SDK_LOG(kLogError, kLogSession, kFn, "Endpoiting results context is null");
    return kEngineInvalidParameter;
  }
  KpdContext* kpd = session_context->kpd;
  const uint32_t n = kpd != nullptr ? kpd->models_count : 0u;
  if (n > kSessionMaxModels) {
    SDK_LOG(kLogError, kLogSession, kFn,
            "Endpointing result length (%d) is difference than models count (%u)",
            static_cast<int>(kSessionMaxModels), n);
    return kEngineInvalidParameter;
  }
  if (n == 0) return kEngineNo;

  EndpointingContext* ep = endpointing_context;
  bool found = false;
  for (uint16_t i = 0; i < n; ++i) {
    KpModel* model = &kpd->models[i];
    EndpointingResult* result = &results[i];
    const bool active =
        kpd->model_enabled[i] != 0 && (model->endpoint_tracking != 0 || model->endpoint_frame != 0);
    if (!active) {
      if (model->detected != 1) {
        result->samples_since_detection = 0;
        result->length_samples = 0;
      } else {
        // The first frame after a detection: tracking starts here.
        ep->frames_since_detection[i] = 0;
        model->endpoint_frame = 0;
        model->endpoint_stable_frames = 1;
        model->endpoint_tracking = 1;
      }
      continue;
    }

    const int32_t status =
        KpdGetEndpoint(kpd, i, &result->length_samples, &result->detection_delay_samples, false);
    if (status == kEngineEndpointingInactive) return status;
    if (status != kEngineSuccess) return kEngineInvalidParameter;
    if (result->length_samples == 0) {
      ep->frames_since_detection[i] = static_cast<uint16_t>(ep->frames_since_detection[i] + 1u);
      result->length_samples = 0;
      if (ep->frames_since_detection[i] >= ep->timeout_frames) {
        result->samples_since_detection =
            uint32_t{ep->frames_since_detection[i]} * kSessionFrameSamples;
        KpdFinalizeEndpoint(kpd, i, &result->length_samples, &result->detection_delay_samples);
        found = true;
      }
    } else {
      result->samples_since_detection =
          uint32_t{ep->frames_since_detection[i]} * kSessionFrameSamples;
      found = true;
    }
  }
  return found ? kEngineSuccess : kEngineNo;
}

int32_t SessionConfigureEndpointing(EndpointingContext* endpointing_context, uint32_t timeout_ms) {
  if (endpointing_context == nullptr) {
    SDK_LOG(kLogError, kLogSession, "SessionConfigureEndpointing",
            "Incorrect parameters, endpointing_context is null!");
    return kEngineInvalidParameter;
  }
  for (uint16_t& frames : endpointing_context->frames_since_detection) frames = 0;
  // A rounded tenth (850 ms -> 85 frames), in 64 bits so that long time-outs
  // saturate the 16-bit field instead of wrapping.
  const uint64_t frames = (uint64_t{timeout_ms} * 3277u + 16384u) >> 15;
  endpointing_context->timeout_frames =
      frames > UINT16_MAX ? uint16_t{UINT16_MAX} : static_cast<uint16_t>(frames);
  return kEngineSuccess;
}

int32_t SessionFlushAccuBuffer(SessionContext* session_context, BestScores* best) {
  constexpr const char* kFn = "SessionFlushAccuBuffer";
  if (session_context == nullptr) {
    SDK_LOG(kLogError, kLogSession, kFn, "Context is null");
    return kEngineInvalidParameter;
  }
  if (best == nullptr) {
    SDK_LOG(kLogError, kLogSession, kFn, "Scores are null");
    return kEngineInvalidParameter;
  }
  const AccumulatorContext* acc = session_context->accumulator;
  if (acc == nullptr || acc->buffering_enabled != 0) return kEngineNo;
  const uint32_t read = acc->read_index;
  const uint32_t write = acc->write_index;
  // Equal indexes count as a full ring.
  const uint32_t fill = write > read ? write - read : write + uint32_t{acc->ring_samples} - read;
  const uint32_t min_speech = acc->min_speech_samples;
  if (min_speech > 2u * kSessionFrameSamples &&
      fill / kSessionFrameSamples >= min_speech / kSessionFrameSamples) {
    return SessionCalculateScores(session_context, best);
  }
  return kEngineNo;
}

int32_t SetVadContext(SessionContext* session_context, VadContext* vad_context) {
  if (session_context == nullptr || vad_context == nullptr) {
    SDK_LOG(kLogError, kLogSession, "SetVadContext",
            "Incorrect parameters, session_context = %p, vad_context = %p",
            static_cast<void*>(session_context), static_cast<void*>(vad_context));
    return kEngineInvalidParameter;
  }
  session_context->vad = vad_context;
  return kEngineSuccess;
}

int32_t SetAccumulatorContext(SessionContext* session_context, AccumulatorContext* acc_context) {
  if (session_context == nullptr || acc_context == nullptr) {
    SDK_LOG(kLogError, kLogSession, "SetAccumulatorContext",
            "Incorrect parameters, session_context = %p, acc_context = %p!",
            static_cast<void*>(session_context), static_cast<void*>(acc_context));
    return kEngineInvalidParameter;
  }
  session_context->accumulator = acc_context;
  return kEngineSuccess;
}

int32_t SetKpdContext(SessionContext* session_context, KpdContext* kpd_context) {
  if (session_context == nullptr || kpd_context == nullptr) {
    SDK_LOG(kLogError, kLogSession, "SetKpdContext",
            "Incorrect parameters, session_context = %p, kpd_context = %p",
            static_cast<void*>(session_context), static_cast<void*>(kpd_context));
    return kEngineInvalidParameter;
  }
  session_context->kpd = kpd_context;
  // A context initialised before may hold a converted scaling copy outside
  // the pool; zeroing alone would lose it.
  KpdRelease(kpd_context);
  std::memset(kpd_context, 0, sizeof *kpd_context);
  return kEngineSuccess;
}
