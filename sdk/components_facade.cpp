#include "sdk/components_facade.h"

#include <cstring>
#include <new>

#include "common/sdk_logger.h"
#include "engine/accumulator.h"
#include "engine/algo_config.h"
#include "engine/kpd.h"
#include "engine/vad.h"
#include "nn/tdnn_scoring_provider.h"
#include "sdk/sdk_errors.h"

namespace {

constexpr float kCmnRate = 0.02f;
constexpr uint16_t kForcedDefaultPackageVersion = 1337;

// The configuration's algorithm configuration; false when none is stored.
bool StoredAlgoConfig(const SdkConfiguration& configuration, AlgoConfig* out) {
  const std::vector<uint8_t>& stored = configuration.algo_config;
  if (stored.empty()) return false;
  // A whole record or the bare payload.
  const size_t skip = stored.size() > kTlvHeaderSize ? kTlvHeaderSize : 0;
  return ReadAlgoConfigPayload(stored.data() + skip, stored.size() - skip, out);
}

uint16_t AcousticModelType(const SdkConfiguration& configuration) {
  if (configuration.acoustic_model.size() < kTlvHeaderSize) return 0;
  return TlvLoadHeader(configuration.acoustic_model.data()).type;
}

template <typename T>
std::unique_ptr<T> MakeZeroed() {
  auto p = std::make_unique<T>();
  std::memset(p.get(), 0, sizeof(T));
  return p;
}

}  // namespace

void ZubComponentsFacade::FrontEndCellDeleter::operator()(
    front_end::FrontEndInterface** cell) const {
  if (cell == nullptr) return;
  delete *cell;
  delete cell;
}

ZubComponentsFacade::ZubComponentsFacade(const SdkConfiguration* configuration,
                                         SessionContext* session_context,
                                         EndpointingContext* endpointing_context,
                                         IZubEventsListener* listener)
    : acc_context_(MakeZeroed<AccumulatorContext>()),
      front_end_(new front_end::FrontEndInterface*(nullptr)),
      session_context_(session_context),
      endpointing_context_(endpointing_context),
      memory_pool_(MakeZeroed<MemoryPool>()),
      pool_memory_(new uint8_t[kSessionMemoryPoolSize]()),
      listener_(listener),
      accumulator_ring_(new int16_t[kAccumulatorRingSamples]()),
      configuration_(configuration) {
  constexpr const char* kFn = "ZubComponentsFacade::ZubComponentsFacade";
  if (session_context == nullptr || reinterpret_cast<uintptr_t>(session_context) % 4 != 0 ||
      configuration == nullptr) {
    throw grv::session_unrecoverable_error("Session component initialization failed");
  }
  std::memset(session_context, 0, sizeof *session_context);
  session_context->reset_kpd_on_utterance_end = 1;
  session_context->nn_scores_fraction_bits = kSessionNnScoresFractionBits;
  SessionContextReset(session_context);

  const uint16_t model_type = AcousticModelType(*configuration);
  AlgoConfig algo_config;
  if (model_type == kTlvTypeTdnnModel && !StoredAlgoConfig(*configuration, &algo_config)) {
    SDK_LOG(kLogError, kLogSdk, kFn,
            "Acoustic model type is T-DNN and algo config has not been provided!");
    throw grv::invalid_argument(
        "Init error: algo-config artifact is required for T-DNN acoustic model!");
  }
  const bool force_default = model_type == kTlvTypeDnnModel &&
                             configuration->acoustic_model_package_version ==
                                 kForcedDefaultPackageVersion;
  if (!InitMfcc(force_default)) {
    throw grv::invalid_argument("MFCC Init error, check log for more information");
  }
  if (!InitAccumulator(configuration->vad_min_speech, configuration->vad_max_silence,
                       configuration->vad_leader, configuration->accu_buffering)) {
    throw grv::invalid_argument("Arguments for accumulator are invalid");
  }
  session_context->reset_kpd_on_utterance_end = configuration->reset_kpd ? 1 : 0;
  mode_ = 0;
  if (listener_ != nullptr) listener_->OnModeChanged(mode_);
  external_scoring_provider_context_ = configuration->external_scoring_provider.has_value()
                                           ? &*configuration->external_scoring_provider
                                           : nullptr;
}

ZubComponentsFacade::~ZubComponentsFacade() {
  // The decoder may hold memory outside the pool; the rest frees itself.
  if (kpd_context_) KpdRelease(kpd_context_.get());
}

bool ZubComponentsFacade::InitMfcc(bool force_default) {
  if (session_context_ == nullptr || !front_end_) return false;
  AlgoConfig stored;
  AlgoConfigMfcc mfcc{};
  const AlgoConfigMfcc* config = nullptr;
  if (force_default) {
    mfcc = {kFreqRange130To6800Hz, kMelFiltersClassicMfcc};
    config = &mfcc;
  } else if (configuration_ != nullptr && StoredAlgoConfig(*configuration_, &stored)) {
    mfcc = stored.mfcc;
    config = &mfcc;
  }
  session_context_->front_end = front_end_.get();
  delete *front_end_;
  *front_end_ = nullptr;
  const int32_t status = front_end::FrontEndCreate(front_end_.get(), kCmnRate, config);
  front_end::FrontEndInterface* fe = *front_end_;
  feature_vector_size_ = fe != nullptr ? fe->GetFeatureVectorSize() : 0;
  feature_fraction_bits_ = fe != nullptr ? static_cast<int32_t>(fe->GetFeatureFractionBits()) : 0;
  return status == kEngineSuccess;
}

bool ZubComponentsFacade::InitAccumulator(uint16_t min_speech_frames, uint16_t max_silence_frames,
                                          uint16_t leader_frames, bool buffering) {
  if (SetAccumulatorContext(session_context_, acc_context_.get()) != kEngineSuccess) return false;
  return AccumulatorInit(acc_context_.get(), min_speech_frames, max_silence_frames, leader_frames,
                         accumulator_ring_.get(), kAccumulatorRingSamples,
                         buffering ? 1 : 0) == kEngineSuccess;
}

bool ZubComponentsFacade::InitVad(uint16_t threshold, uint16_t short_mean_frames,
                                  uint16_t long_mean_frames, uint16_t long_mean_ramp_frames,
                                  uint16_t long_mean_speech_update_frames, uint16_t range) {
  const bool created = !vad_context_;
  if (created) vad_context_ = MakeZeroed<VadContext>();
  if (SetVadContext(session_context_, vad_context_.get()) != kEngineSuccess) return false;
  const VadConfig config{threshold,          short_mean_frames, long_mean_frames,
                         long_mean_ramp_frames, long_mean_speech_update_frames, range};
  // A refused configuration is a failure: a VAD that was running keeps its
  // settings (the checks come before any write), and one that never ran
  // leaves the session without a VAD rather than with an empty one.
  if (VadInit(vad_context_.get(), &config) != kEngineSuccess) {
    if (created) {
      session_context_->vad = nullptr;
      vad_context_.reset();
    }
    return false;
  }
  return VadReset(vad_context_.get()) == kEngineSuccess;
}

bool ZubComponentsFacade::InitKpd(const TlvHeader* acoustic_model,
                                  const TlvHeader* silence_states,
                                  const TlvHeader* rejection_states,
                                  const TlvHeader* descriptor) {
  constexpr const char* kFn = "ZubComponentsFacade::InitKpd";
  if (!kpd_context_) kpd_context_ = MakeZeroed<KpdContext>();

  if (!memory_pool_ || !pool_memory_) {
    SDK_LOG(kLogError, kLogSdk, kFn, "Initialzing memory pool failed! status = %d",
            kEngineInvalidParameter);
    return false;
  }

  AlgoConfig algo_config;
  const bool has_algo_config =
      configuration_ != nullptr && StoredAlgoConfig(*configuration_, &algo_config);
  if (has_algo_config &&
      FeatureVectorSizeSigned(algo_config.kpd) != static_cast<int32_t>(feature_vector_size_)) {
    SDK_LOG(kLogError, kLogSdk, kFn,
            "Feature vector size %d obtained from MFCC (derivative of MFCC algo-config) does not "
            "match feature vector size %d provided in KPD algo config!",
            static_cast<int>(feature_vector_size_),
            static_cast<int>(FeatureVectorSizeSigned(algo_config.kpd)));
    return false;
  }

  // A T-DNN model gets a fresh provider; the old one is released only once
  // the decoder no longer refers to it.
  TdnnProviderPtr replaced;
  const ScoringProviderContext* previous_scorer = external_scoring_provider_context_;
  if (acoustic_model != nullptr) {
    const bool external = external_scoring_provider_context_ != nullptr &&
                          external_scoring_provider_context_ != TdnnScorer();
    if (external) {
      SDK_LOG(kLogWarning, kLogSdk, kFn,
              "external_scoring_provider_context_ is already set, skipping initialization with "
              "TDNN implementation");
    } else if (TlvLoadHeader(acoustic_model).type == kTlvTypeTdnnModel) {
      TdnnProviderPtr prepared;
      if (!PrepareTdnnProvider(acoustic_model, &prepared)) {
        SDK_LOG(kLogError, kLogSdk, kFn, "KpdTdnnScoringProvider::PrepareScoringDescriptor failed!");
        return false;
      }
      replaced = std::move(tdnn_scoring_provider_);
      tdnn_scoring_provider_ = std::move(prepared);
      external_scoring_provider_context_ = TdnnScorer();
      descriptor = TdnnDescriptorRecord();
    }
  }

  if (SetKpdContext(session_context_, kpd_context_.get()) != kEngineSuccess) {
    if (replaced) {
      tdnn_scoring_provider_ = std::move(replaced);
      external_scoring_provider_context_ = previous_scorer;
    }
    return false;
  }
  replaced.reset();
  // The pool restarts only now that no decoder uses it: a refusal above
  // leaves the old decoder and its models working.
  const int32_t pool_status =
      MemoryPoolSetUp(memory_pool_.get(), pool_memory_.get(), kSessionMemoryPoolSize);
  if (pool_status != kEngineSuccess) {
    SDK_LOG(kLogError, kLogSdk, kFn, "Initialzing memory pool failed! status = %d", pool_status);
    return false;
  }

  const int32_t status =
      KpdInit(kpd_context_.get(), external_scoring_provider_context_, acoustic_model,
              silence_states, rejection_states, descriptor, memory_pool_.get(), 0,
              has_algo_config ? &algo_config.kpd : nullptr, configuration_->has_acoustic_model_uid,
              configuration_->acoustic_model_uid);
  if (status == kEngineNoMemory) {
    SDK_LOG(kLogError, kLogSdk, kFn,
            "Unable to initialize KPD due to not enough space, status = %d!", status);
    return false;
  }
  if (status != kEngineSuccess) return false;

  KpdSetEndpointingParameters(kpd_context_.get(), configuration_->endpoint_score_stability,
                              configuration_->endpoint_compensation);
  if (SessionConfigureEndpointing(endpointing_context_, configuration_->endpoint_timeout) !=
      kEngineSuccess) {
    return false;
  }

  const KpdDecoderContext& decoder = kpd_context_->decoder;
  const int32_t decoder_size = static_cast<int16_t>(decoder.feature_vector_size);
  if (decoder_size != static_cast<int32_t>(feature_vector_size_)) {
    SDK_LOG(kLogError, kLogSdk, kFn,
            "Kpd input vector size (%d) does not match front-end output vector size (%d)!",
            static_cast<int>(decoder_size), static_cast<int>(feature_vector_size_));
    return false;
  }
  if (static_cast<int32_t>(decoder.input_fraction_bits) != feature_fraction_bits_) {
    SDK_LOG(kLogError, kLogSdk, kFn,
            "Kpd input fraction bits (%d) do not match front-end output fraction bits (%d)!",
            static_cast<int>(decoder.input_fraction_bits), static_cast<int>(feature_fraction_bits_));
    return false;
  }
  return true;
}

bool ZubComponentsFacade::SetKpdKeyPhraseThreshold(uint16_t model_index, float threshold) {
  constexpr const char* kFn = "ZubComponentsFacade::SetKpdKeyPhraseThreshold";
  KpdContext* kpd = kpd_context_.get();
  if (kpd == nullptr) {
    SDK_LOG(kLogError, kLogSdk, kFn, "KPD component is not initialized");
    return false;
  }
  if (kpd->models_count == 0 || kpd->models == nullptr) {
    SDK_LOG(kLogError, kLogSdk, kFn, "No kp models available.");
    return false;
  }
  if (model_index >= kpd->models_count) {
    SDK_LOG(kLogError, kLogKpd, "KpdInitDetectionThreshold",
            "Model idx (%u) >= number of added models (%u) ", static_cast<unsigned>(model_index),
            static_cast<unsigned>(kpd->models_count));
    throw grv::invalid_argument("Model index out of upper boundary");
  }
  return KpdInitDetectionThreshold(kpd, model_index, threshold) == kEngineSuccess;
}

bool ZubComponentsFacade::EndpointingEnabled() const {
  return configuration_->endpoint_timeout != 0 && session_context_->kpd != nullptr;
}

bool ZubComponentsFacade::EndpointingFailed(int32_t result) {
  return result != kEngineSuccess && result != kEngineNo && result != kEngineEndpointingInactive;
}

int32_t ZubComponentsFacade::ProcessFrame(const int16_t* frame, bool flush) {
  constexpr const char* kFn = "ZubComponentsFacade::ProcessFrame";
  if (!acc_context_) {
    SDK_LOG(kLogError, kLogSdk, kFn, "Accumulator is null");
    return kEngineComponentMissing;
  }
  if (!front_end_) {
    SDK_LOG(kLogError, kLogSdk, kFn, "Mfcc is null");
    return kEngineComponentMissing;
  }
  SessionContext* s = session_context_;
  // The facade's own decoder: one that a refused InitKpd left unattached
  // has no models either.
  if (kpd_context_ && kpd_context_->models_count == 0) {
    SDK_LOG(kLogError, kLogSdk, kFn, "No KP models available");
    return kEngineNotInitialized;
  }
  const bool endpointing = EndpointingEnabled();

  const int32_t caught_up = SessionFlushAccuBuffer(s, &best_scores_);
  if (caught_up == kEngineFailure) {
    SDK_LOG(kLogError, kLogSdk, kFn, "Error during flushing accumulator buffer");
  } else if (caught_up == kEngineSuccess && endpointing) {
    last_endpointing_result_ =
        SessionVerifyEndpointing(s, endpointing_context_, endpointing_results_, 0);
    if (EndpointingFailed(last_endpointing_result_)) return last_endpointing_result_;
  }

  const int32_t status = SessionVerifyFrame(s, frame, &best_scores_, flush);
  if (endpointing) {
    last_endpointing_result_ =
        SessionVerifyEndpointing(s, endpointing_context_, endpointing_results_, 0);
    if (EndpointingFailed(last_endpointing_result_)) return last_endpointing_result_;
    if (flush && (status == kEngineNotReady || status == kEngineNo) &&
        last_endpointing_result_ == kEngineSuccess) {
      return kEngineSuccess;
    }
  }
  if (listener_ != nullptr) listener_->OnFrameProcessed();
  return status;
}

// ---- The TDNN scoring provider -------------------------------------------------------

void ZubComponentsFacade::TdnnProviderDeleter::operator()(KpdTdnnScoringProvider* provider) const {
  TdnnScoringProvider::TdnnRelease(provider);
}

const ScoringProviderContext* ZubComponentsFacade::TdnnScorer() const {
  return tdnn_scoring_provider_ ? &tdnn_scoring_provider_->scoring_provider : nullptr;
}

const TlvHeader* ZubComponentsFacade::TdnnDescriptorRecord() const {
  return tdnn_scoring_provider_ ? tdnn_scoring_provider_->descriptor_record() : nullptr;
}

bool ZubComponentsFacade::PrepareTdnnProvider(const TlvHeader* acoustic_model,
                                              TdnnProviderPtr* prepared) {
  TdnnProviderPtr provider(KpdTdnnScoringProviderCreate());
  if (!provider) return false;
  const TlvHeader header = TlvLoadHeader(acoustic_model);
  if (!KpdTdnnScoringProvider::PrepareScoringDescriptor(provider.get(), TlvPayload(acoustic_model),
                                                        header.length, feature_vector_size_,
                                                        feature_fraction_bits_)) {
    return false;
  }
  *prepared = std::move(provider);
  return true;
}
