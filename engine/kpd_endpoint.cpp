/*
 * Estimates where a phrase ended by counting frames in which the model's maximum score stood
 * still, and converts the result to samples. KpdTrackEndpoint counts and closes tracking once the
 * threshold is reached; KpdFinalizeEndpoint closes it at once with the count so far. Both store
 * endpoint_frame in the model, and KpdGetEndpoint reports it later and may clear it.
 */
#include "engine/kpd_endpoint.h"

#include "common/sdk_logger.h"
#include "engine/engine_status.h"

namespace {

// Both sides are widened to 64 bits because a plain int32/uint32 comparison would turn a
// compensation of -1 into 4294967295 and call it not below.
bool CompensationBelow(int32_t compensation, uint32_t stable_frames) {
  return int64_t{compensation} < int64_t{stable_frames};
}

}  // namespace

// With counter 100, 20 stable frames and compensation 5 the result is 85; with compensation 20 or
// more it stays 100.
uint32_t KpdEndpointFrame(uint32_t frame_counter, uint32_t stable_frames, int32_t compensation) {
  if (!CompensationBelow(compensation, stable_frames)) return frame_counter;
  // A negative compensation, or more stable frames than frames decoded,
  // would wrap the frame number: the phrase cannot have ended before frame 0.
  const int64_t frame = int64_t{frame_counter} - int64_t{stable_frames} + compensation;
  return frame < 0 ? 0u : static_cast<uint32_t>(frame);
}

uint32_t KpdEndpointDelaySamples(uint32_t stable_frames, int32_t compensation) {
  if (!CompensationBelow(compensation, stable_frames)) return 0;
  // The early return leaves a difference of at least 1, so the cast to unsigned cannot wrap. For
  // 20 stable frames and compensation 5 the delay is 15 x 160 = 2400 samples.
  const uint64_t frames = static_cast<uint64_t>(int64_t{stable_frames} - compensation);
  return static_cast<uint32_t>(frames * kKpdSamplesPerFrame);
}

void KpdTrackEndpoint(KpdContext* context, KpModel* model) {
  if (model->endpoint_tracking == 0) return;
  // The frame that changes the maximum counts as the first stable one, so a threshold of 3 is met
  // two unchanged frames later.
  if (model->max_score != model->previous_max_score) {
    model->endpoint_stable_frames = 1;
    return;
  }
  if (model->endpoint_stable_frames < context->endpoint_stability_frames) {
    model->endpoint_stable_frames += 1;
  }
  // Tested after the increment, so tracking closes in the very frame that reaches the threshold.
  // The >= also covers a threshold lowered beneath a running count.
  if (model->endpoint_stable_frames >= context->endpoint_stability_frames) {
    model->endpoint_tracking = 0;
    model->endpoint_frame = KpdEndpointFrame(context->frame_counter, model->endpoint_stable_frames,
                                             context->endpoint_compensation_frames);
  }
}

// Either output may be null here, unlike in KpdGetEndpoint. Tracking is cleared on success, so a
// second call returns kEngineEndpointingInactive.
int32_t KpdFinalizeEndpoint(KpdContext* context, uint16_t model, uint32_t* length_samples,
                            uint32_t* detection_delay_samples) {
  if (context == nullptr || model >= context->models_count) return kEngineInvalidParameter;
  if (context->model_enabled[model] == 0) return kEngineNotReady;
  KpModel* m = &context->models[model];
  if (m->endpoint_tracking == 0) return kEngineEndpointingInactive;
  m->endpoint_tracking = 0;
  const int32_t compensation = context->endpoint_compensation_frames;
  m->endpoint_frame = KpdEndpointFrame(context->frame_counter, m->endpoint_stable_frames,
                                       compensation);
  const uint32_t delay = KpdEndpointDelaySamples(m->endpoint_stable_frames, compensation);
  if (detection_delay_samples != nullptr) *detection_delay_samples = delay;
  if (length_samples != nullptr) *length_samples = m->endpoint_frame * kKpdSamplesPerFrame;
  return kEngineSuccess;
}

int32_t KpdGetEndpoint(KpdContext* context, uint16_t model, uint32_t* length_samples,
                       uint32_t* detection_delay_samples, bool keep) {
  constexpr const char* kFn = "KpdGetEndpoint";
  if (context == nullptr) {
    SDK_LOG(kLogError, kLogKpd, kFn, "Context is null");
    return kEngineInvalidParameter;
  }
  if (length_samples == nullptr) {
    SDK_LOG(kLogError, kLogKpd, kFn, "Length samples context is null");
    return kEngineInvalidParameter;
  }
  if (detection_delay_samples == nullptr) {
    SDK_LOG(kLogError, kLogKpd, kFn, "Detection delay samples context is null");
    return kEngineInvalidParameter;
  }
  if (model >= context->models_count) return kEngineInvalidParameter;
  if (context->model_enabled[model] == 0) return kEngineNotReady;
  // Both outputs are taken before the reset below. Frame 0 means no end point, and its delay is
  // reported as 0 whatever the stable count says.
  KpModel* m = &context->models[model];
  *length_samples = m->endpoint_frame * kKpdSamplesPerFrame;
  *detection_delay_samples =
      m->endpoint_frame != 0
          ? KpdEndpointDelaySamples(m->endpoint_stable_frames, context->endpoint_compensation_frames)
          : 0u;
  // A pending result is handed out once: after this reset the next call yields 0 and 0. Passing
  // keep leaves it in place for another read.
  if (m->endpoint_report_pending != 0 && !keep) {
    m->endpoint_report_pending = 0;
    m->endpoint_frame = 0;
    m->endpoint_stable_frames = 1;
  }
  return kEngineSuccess;
}

int32_t KpdSetEndpointingParameters(KpdContext* context, uint32_t stability_frames,
                                    int32_t compensation_frames) {
  if (context == nullptr) {
    SDK_LOG(kLogError, kLogKpd, "KpdSetEndpointingParameters", "Context is null!");
    return kEngineInvalidParameter;
  }
  // A count already running is not restarted; the new values apply from the next tracking step or
  // finalisation.
  context->endpoint_stability_frames = stability_frames;
  context->endpoint_compensation_frames = compensation_frames;
  return kEngineSuccess;
}
