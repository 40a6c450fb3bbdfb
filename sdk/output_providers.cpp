/*
 * Turns the engine state left by the latest frame into plain integers and floats that a caller can
 * fetch by output type. The container creates the providers and finds them by number, while the
 * providers read the shared SessionContext at the moment of the call and cache no frame results.
 * GetResults is not told the buffer's size, so the caller must size it from GetResultsSize first.
 * A missing piece of engine state shows up as a size of 0, a false return or an exception,
 * depending on the provider.
 */
#include "sdk/output_providers.h"

#include <cmath>
#include <stdexcept>

#include "common/sdk_logger.h"
#include "engine/engine_status.h"
#include "engine/kpd_segmentation.h"
#include "sdk/sdk_errors.h"

namespace {

// Folds a missing session and a missing decoder into one null, so callers need a single test.
const KpdContext* Decoder(const SessionContext* s) { return s == nullptr ? nullptr : s->kpd; }

// Models whose per-model slots the session context holds.
uint32_t ModelCount(const SessionContext* s) {
  const KpdContext* kpd = Decoder(s);
  if (kpd == nullptr) return 0;
  // The per-model providers take both their sizes and their loop limits from this value, so the
  // limit keeps them inside the session's slots and makes the two agree.
  return kpd->models_count > kSessionMaxModels ? kSessionMaxModels : kpd->models_count;
}

front_end::FrontEndInterface* FrontEnd(const SessionContext* s) {
  // There are two pointers to pass: a null outer one is caught here, while a null inner one is
  // returned as it is and must be caught by the caller.
  return s == nullptr || s->front_end == nullptr ? nullptr : *s->front_end;
}

bool FeaturesValid(const SessionContext* s) {
  // A frame that ended with kEngineNotReady still counts for features, whereas the key-phrase
  // scores demand full success. The session must not be null.
  return s->last_status == kEngineSuccess || s->last_status == kEngineNotReady;
}

// Never returning is what lets callers use the VAD pointer right after their null test.
[[noreturn]] void ThrowVadNotAllocated(const char* function) {
  SDK_LOG(kLogError, kLogSdk, function, "VAD is not allocated");
  throw grv::not_allocated("VAD hasn't been allocated");
}

}  // namespace

uint32_t RawMfccComponentOutputProvider::GetResultsSize(bool checked) {
  const front_end::FrontEndInterface* fe = FrontEnd(session_context_);
  // This also covers a null session, which FeaturesValid below would dereference.
  if (fe == nullptr) return 0;
  // A plain size query ignores the last status, so a buffer can be allocated at any time; the
  // checked query gives 0 after a failed frame.
  if (checked && !FeaturesValid(session_context_)) return 0;
  const uint32_t size = fe->GetFeatureVectorSize();
  return size > kSessionFeatureCapacity ? kSessionFeatureCapacity : size;
}

bool RawMfccComponentOutputProvider::GetResults(float* out) {
  if (out == nullptr || session_context_ == nullptr || !FeaturesValid(session_context_)) {
    return false;
  }
  // The status was tested above, so the unchecked size is enough. Without a front end it is 0, and
  // the call returns true having written nothing.
  const uint32_t size = GetResultsSize(false);
  for (uint32_t i = 0; i < size; ++i) {
    // Dividing by 256 removes the 8 fraction bits: a stored 384 becomes 1.5.
    out[i] = static_cast<float>(session_context_->snapshot.features[i]) * (1.0f / 256.0f);
  }
  return true;
}

bool VadClassifiactionComponentOutputProvider::GetResults(int32_t* out) {
  if (out == nullptr || session_context_ == nullptr) return false;
  // The decision is kept in the session itself, so no VAD context is needed here, unlike in the
  // quality and noise providers.
  out[0] = static_cast<int32_t>(session_context_->vad_decision);
  return true;
}

bool AccumulatorClassifiactionComponentOutputProvider::GetResults(int32_t* out) {
  if (out == nullptr || session_context_ == nullptr) return false;
  out[0] = static_cast<int32_t>(session_context_->accumulator_result);
  return true;
}

// Starts from what the accumulator holds back and adds the decoder's share when there is one. A
// missing decoder only logs a warning, and the base value still counts as a valid result.
bool ProcessingDelayInSamplesOutputProvider::GetResults(int32_t* out) {
  if (out == nullptr || session_context_ == nullptr) return false;
  const AccumulatorContext* acc = session_context_->accumulator;
  if (acc == nullptr) {
    // Zero is stored even though the call fails, so the caller's variable is not left unset.
    out[0] = 0;
    return false;
  }
  uint32_t delay;
  // While buffering is on, the delay is the sum of two configured lengths and the ring positions
  // play no part.
  if (acc->buffering_enabled != 0) {
    delay = uint32_t{acc->leader_samples} + acc->min_speech_samples;
  } else if (acc->write_index > acc->read_index) {
    delay = uint32_t{acc->write_index} - acc->read_index;
  } else {
    // The writer has wrapped round behind the reader: write 100, read 700 and a ring of 1600 give
    // 100 + 1600 - 700 = 1000. Adding the ring size before subtracting keeps the unsigned value
    // from going below zero. Equal positions also land here and count as a full ring, not an empty
    // one.
    delay = uint32_t{acc->write_index} + acc->ring_samples - acc->read_index;
  }
  const KpdContext* kpd = Decoder(session_context_);
  if (kpd == nullptr) {
    SDK_LOG(kLogWarning, kLogSdk, "ProcessingDelayInSamplesOutputProvider::GetResults",
            "Checking process delay when KPD Context is not set. Returning base value...");
  } else if (kpd->decoder.morv_network != 0) {
    // A base delay of 1000 becomes 5800 with such a network.
    delay += kMorvProcessingDelaySamples;
  }
  out[0] = static_cast<int32_t>(delay);
  return true;
}

// The frame size is a constant, so this works without a session.
bool InputFrameSizeInSamplesOutputProvider::GetResults(int32_t* out) {
  if (out == nullptr) return false;
  out[0] = static_cast<int32_t>(kSessionFrameSamples);
  return true;
}

// Converts the ratio to decibels and scales it so that a level equal to normalizator scores 75. A
// ratio of 41943040 gives x = 10, hence 10 dB; with a normalizator of 20 that is 10 * 75 / 20 =
// 37.5, returned as 37.
int32_t VadAudioQualityStatusProvider::AudioQuality(int32_t ratio, uint16_t normalizator) {
  if (normalizator == 0) return 0;
  const float x = static_cast<float>(ratio) * (1.0f / 4194304.0f);  // 2^-22
  // A ratio of 1 already gives 2^-22, so this limit catches just zero and negative ratios. Their
  // logarithm would be minus infinity or NaN, and a NaN would pass both range tests below and
  // reach the integer cast.
  float q = x < (1.0f / 8388608.0f) ? 0.0f : 10.0f * std::log10(x);  // below 2^-23: 0
  q = q * 75.0f / static_cast<float>(normalizator);
  // Any ratio below 4194304 has a negative logarithm and ends here as 0. Limiting before the cast
  // also keeps the float within integer range.
  if (q < 0.0f) return 0;
  if (q > 100.0f) return 100;
  return static_cast<int32_t>(q);
}

bool VadAudioQualityStatusProvider::GetResults(int32_t* out) {
  const VadContext* vad = session_context_ == nullptr ? nullptr : session_context_->vad;
  // The VAD is tested before the buffer, so without one the call throws even when out is null.
  if (vad == nullptr) ThrowVadNotAllocated("VadAudioQualityStatusProvider::GetResults");
  if (out == nullptr) return false;
  out[0] = AudioQuality(vad->ratio, normalizator_);
  return true;
}

// Every path throws and the buffer is never touched; the exception type tells a missing decoder
// from a system that is not enrolling.
bool EnrollmentUtteranceDurationStatusProvider::GetResults(int32_t*) {
  if (Decoder(session_context_) == nullptr) {
    SDK_LOG(kLogError, kLogSdk, "EnrollmentUtteranceDurationStatusProvider::GetResults",
            "KPD is not allocated");
    throw grv::not_allocated("KPD hasn't been allocated");
  }
  throw grv::invalid_operation("The system is not in EnrollmentUtterance process");
}

void EnrollmentUtteranceDurationStatusProvider::OnModeChanged(uint32_t mode) {
  // Other modes leave the counter and flag as they are.
  if (mode == 0) {
    counter_.reset();
    active_ = false;
  }
}

// Always throws, with a different type for each cause. The null buffer is tested first here, so it
// hides a missing VAD.
bool EnrollmentUtteranceQualityStatusProvider::GetResults(int32_t* out) {
  if (out == nullptr) {
    throw std::runtime_error("EnrollmentUtteranceQualityStatusProvider: input pointer is NULL");
  }
  if (session_context_ == nullptr || session_context_->vad == nullptr) {
    ThrowVadNotAllocated("EnrollmentUtteranceQualityStatusProvider::GetResults");
  }
  throw grv::invalid_operation("Enrollment process is not in progress");
}

void EnrollmentUtteranceQualityStatusProvider::OnModeChanged(uint32_t mode) {
  // Every mode is remembered, but only mode 0 clears the sum, count and result.
  mode_ = mode;
  if (mode == 0) {
    sum_ = 0;
    count_ = 0;
    result_.reset();
  }
}

// Two values per model, begin before end, so model 1 occupies out[2] and out[3].
uint32_t EndpointsProvider::GetResultsSize(bool) { return 2 * ModelCount(session_context_); }

bool EndpointsProvider::GetResults(int32_t* out) {
  const uint32_t n = ModelCount(session_context_);
  if (n == 0 || out == nullptr) return false;
  bool any_end = false;
  for (uint32_t i = 0; i < n; ++i) {
    out[2 * i] = static_cast<int32_t>(session_context_->endpoint_begin[i]);
    out[2 * i + 1] = static_cast<int32_t>(session_context_->endpoint_end[i]);
    // An end frame of 0 means no end point for that model. One non-zero end makes the whole call
    // true, so the caller must still check each pair; the pairs are written even when the result
    // is false.
    any_end = any_end || session_context_->endpoint_end[i] != 0;
  }
  return any_end;
}

uint32_t KpdSegmentationProvider::GetResultsSize(bool) {
  return 2 * ModelCount(session_context_);
}

bool KpdSegmentationProvider::GetResults(int32_t* out) {
  const uint32_t n = ModelCount(session_context_);
  if (n == 0 || out == nullptr) return false;
  bool any = false;
  for (uint32_t i = 0; i < n; ++i) {
    // Both frames are preset for each model, so a lookup that sets neither reports the unset value
    // and not the previous model's segment.
    uint32_t start = kKpdUnsetFrame;
    uint32_t end = kKpdUnsetFrame;
    const int32_t status =
        GetKeyPhraseSegments(session_context_->kpd, static_cast<uint16_t>(i), &start, &end);
    out[2 * i] = static_cast<int32_t>(start);
    out[2 * i + 1] = static_cast<int32_t>(end);
    SDK_LOG(kLogDebug, kLogSdk, "KpdSegmentationProvider::GetResults",
            "KPD segmentation [model %d]: %d %d", static_cast<int>(i), out[2 * i], out[2 * i + 1]);
    // A segment that is not ready still counts as a result. The lookup has already run by this
    // point, so the short-circuit skips no model.
    any = any || status == kEngineSuccess || status == kEngineSegmentNotReady;
  }
  return any;
}

bool FrameIndexProvider::GetResults(int32_t* out) {
  const AccumulatorContext* acc =
      session_context_ == nullptr ? nullptr : session_context_->accumulator;
  if (acc == nullptr || out == nullptr) return false;
  // The input id goes first and the processed id second; callers rely on this order to tell them
  // apart.
  out[0] = static_cast<int32_t>(acc->input_frame_id);
  out[1] = static_cast<int32_t>(acc->processed_frame_id);
  return true;
}

bool VadAudioFrameEnergyProvider::GetResults(float* out) {
  const VadContext* vad = session_context_ == nullptr ? nullptr : session_context_->vad;
  // A missing VAD is logged and reported as false here, where the quality and noise providers
  // throw.
  if (vad == nullptr) {
    SDK_LOG(kLogError, kLogSdk, "VadAudioFrameEnergyProvider::GetResults",
            "No VAD context available");
    return false;
  }
  if (out == nullptr) return false;
  // Scales by 2^-15, so a stored 16384 becomes 0.5.
  out[0] = static_cast<float>(vad->frame_energy) * (1.0f / 32768.0f);
  return true;
}

uint32_t KpdKeyPhraseDetectionEventsProvider::GetResultsSize(bool) {
  return ModelCount(session_context_);
}

// True means that the flags could be read, not that a phrase was detected; the caller has to look
// at the values. Both failures log the same text and differ only in the status code.
bool KpdKeyPhraseDetectionEventsProvider::GetResults(int32_t* out) {
  constexpr const char* kFn = "KpdKeyPhraseDetectionEventsProvider::GetResults";
  constexpr const char* kLine =
      "Internal error occured while obtaining key phrase detection results: %d!";
  const KpdContext* kpd = Decoder(session_context_);
  if (kpd == nullptr || out == nullptr) {
    SDK_LOG(kLogError, kLogSdk, kFn, kLine, kEngineInvalidParameter);
    return false;
  }
  const uint32_t n = ModelCount(session_context_);
  // The decoder is known to exist here, so 0 means that it holds no models.
  if (n == 0) {
    SDK_LOG(kLogError, kLogSdk, kFn, kLine, kEngineNotInitialized);
    return false;
  }
  // The flags come from the decoder's own model array; n never exceeds its models_count, so the
  // index stays in range.
  for (uint32_t i = 0; i < n; ++i) out[i] = kpd->models[i].detected;
  return true;
}

uint32_t NNScoresOutputProvider::GetResultsSize(bool) {
  // The buffer is tested as well as the session, so a count without scores behind it is reported
  // as 0.
  if (session_context_ == nullptr || session_context_->nn_scores == nullptr) return 0;
  return session_context_->nn_scores_count;
}

bool NNScoresOutputProvider::GetResults(float* out) {
  const uint32_t count = GetResultsSize(false);
  if (count != 0 && out == nullptr) return false;
  const float scale = std::ldexp(1.0f, -static_cast<int>(session_context_->nn_scores_fraction_bits % 32));
  for (uint32_t i = 0; i < count; ++i) {
    // With 8 fraction bits the scale is 1/256, so a raw 640 becomes 2.5.
    out[i] = static_cast<float>(session_context_->nn_scores[i]) * scale;
  }
  return true;
}

uint32_t KPStateScoresOutputProvider::GetResultsSize(bool) {
  if (session_context_ == nullptr || session_context_->state_scores == nullptr) return 0;
  return session_context_->state_scores_count;
}

bool KPStateScoresOutputProvider::GetResults(int32_t* out) {
  const uint32_t count = GetResultsSize(false);
  // A null buffer is accepted when there is nothing to copy, and the call then succeeds. The
  // scores are passed on as raw integers, without scaling.
  if (count != 0 && out == nullptr) return false;
  for (uint32_t i = 0; i < count; ++i) out[i] = session_context_->state_scores[i];
  return true;
}

bool VadNoiseConditionOutputProvider::GetResults(int32_t* out) {
  const VadContext* vad = session_context_ == nullptr ? nullptr : session_context_->vad;
  if (vad == nullptr) ThrowVadNotAllocated("VadNoiseConditionOutputProvider::GetResults");
  if (out == nullptr) return false;
  // The mean is handed over unscaled, in the VAD's own fixed-point form.
  out[0] = vad->long_mean;
  return true;
}

uint32_t KpdComponentOutputProvider::GetResultsSize(bool) { return ModelCount(session_context_); }

bool KpdComponentOutputProvider::GetResults(float* out) {
  const uint32_t n = ModelCount(session_context_);
  // The decoder test comes first because it also rules out a null session before last_status is
  // read. kEngineNotReady is refused here, although the feature output accepts it.
  if (Decoder(session_context_) == nullptr || session_context_->last_status != kEngineSuccess ||
      out == nullptr) {
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) {
    // The scores have 8 fraction bits, so 192 becomes 0.75.
    out[i] = static_cast<float>(session_context_->scores[i]) * (1.0f / 256.0f);
  }
  return true;
}

// Registers one provider per output type. The session is stored by pointer and must outlive the
// container.
ZubComponentOutputProviderContainer::ZubComponentOutputProviderContainer(
    SessionContext* session_context, const SdkConfiguration* configuration) {
  // Stands in for a null configuration. It may die with the constructor because the providers take
  // their settings by value.
  const SdkConfiguration defaults;
  const SdkConfiguration& c = configuration != nullptr ? *configuration : defaults;
  SessionContext* s = session_context;
  auto add_integer = [this](uint32_t type, auto provider) {
    // The pointer is taken before the move empties provider. It keeps the concrete type, which the
    // listener list needs because the map's integer interface is not a listener.
    auto* raw = provider.get();
    // Registering a type again would destroy the earlier provider and leave its entry in
    // listeners_ dangling, so each type is added once.
    integer_providers_[type] = std::move(provider);
    return raw;
  };
  // Returns nothing, since no float provider listens for events.
  auto add_float = [this](uint32_t type, auto provider) {
    float_providers_[type] = std::move(provider);
  };
  add_integer(kOutputVadClassification, std::make_unique<VadClassifiactionComponentOutputProvider>(s));
  add_integer(kOutputAccumulatorClassification,
              std::make_unique<AccumulatorClassifiactionComponentOutputProvider>(s));
  add_integer(kOutputProcessingDelay, std::make_unique<ProcessingDelayInSamplesOutputProvider>(s));
  add_integer(kOutputInputFrameSize, std::make_unique<InputFrameSizeInSamplesOutputProvider>(s));
  add_integer(kOutputAudioQuality,
              std::make_unique<VadAudioQualityStatusProvider>(s, c.audio_quality_normalizator));
  add_integer(kOutputNoiseCondition, std::make_unique<VadNoiseConditionOutputProvider>(s));
  listeners_.push_back(add_integer(kOutputEnrollmentDuration,
                                   std::make_unique<EnrollmentUtteranceDurationStatusProvider>(
                                       s, c.audio_quality_min_utterance_duration)));
  listeners_.push_back(add_integer(kOutputEnrollmentQuality,
                                   std::make_unique<EnrollmentUtteranceQualityStatusProvider>(
                                       s, c.audio_quality_normalizator)));
  add_integer(kOutputEndpoints, std::make_unique<EndpointsProvider>(s));
  add_integer(kOutputSegmentation, std::make_unique<KpdSegmentationProvider>(s));
  add_integer(kOutputFrameIndex, std::make_unique<FrameIndexProvider>(s));
  add_integer(kOutputDetectionEvents, std::make_unique<KpdKeyPhraseDetectionEventsProvider>(s));
  add_integer(kOutputStateScores, std::make_unique<KPStateScoresOutputProvider>(s));
  add_float(kOutputRawMfcc, std::make_unique<RawMfccComponentOutputProvider>(s));
  add_float(kOutputFrameEnergy, std::make_unique<VadAudioFrameEnergyProvider>(s));
  add_float(kOutputNnScores, std::make_unique<NNScoresOutputProvider>(s));
  // Kept outside the maps because it has no type number; GetScoreProvider is the way to reach it.
  score_provider_ = std::make_unique<KpdComponentOutputProvider>(s);
}

ZubComponentOutputProviderContainer::~ZubComponentOutputProviderContainer() = default;

void ZubComponentOutputProviderContainer::OnModeChanged(uint32_t mode) {
  // Listeners are called in the order they were registered, duration before quality.
  for (IZubEventsListener* listener : listeners_) listener->OnModeChanged(mode);
}

void ZubComponentOutputProviderContainer::OnFrameProcessed() {
  for (IZubEventsListener* listener : listeners_) listener->OnFrameProcessed();
}

IZubComponentIntegerOutputProvider* ZubComponentOutputProviderContainer::GetIntegerProvider(
    uint32_t type) const {
  // Integer and float outputs live in separate maps, so asking here for kOutputRawMfcc gives null
  // although that type exists. The container keeps ownership, and the pointer is valid only as
  // long as the container lives.
  const auto it = integer_providers_.find(type);
  return it == integer_providers_.end() ? nullptr : it->second.get();
}

IZubComponentFloatOutputProvider* ZubComponentOutputProviderContainer::GetFloatProvider(
    uint32_t type) const {
  // Likewise null for a type registered as integer, such as kOutputAudioQuality.
  const auto it = float_providers_.find(type);
  return it == float_providers_.end() ? nullptr : it->second.get();
}
