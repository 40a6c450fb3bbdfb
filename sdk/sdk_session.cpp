/*
 * Runs one detection session from setup to results. Init prepares the voice detector, accumulator
 * and decoder from the session's own configuration, SetModel adds key-phrase models, Feed and
 * Flush push audio through the components, and GetResults reads what the providers report. The
 * decoder keeps pointers into the cut records held by the session, so it is re-initialised or
 * cleared before records it used are freed. Adding a model rebuilds the decoder over the whole set
 * and tries to go back to the previous one if a step fails.
 */
#include "sdk/sdk_session.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/int_to_string.h"
#include "common/sdk_logger.h"
#include "common/tlv.h"
#include "engine/accumulator.h"
#include "engine/kpd.h"
#include "engine/vad.h"
#include "sdk/model_cutter.h"
#include "sdk/sdk_errors.h"
#include "sdk/validation_rules.h"

namespace {

constexpr int16_t kFlushFrameSamples = 160;
// Below this many held-back samples a flush step only makes the final
// end-point check.
constexpr int16_t kFlushMinSamples = 560;

// An empty vector becomes null, which is how an unset scoring descriptor reaches the decoder. The
// pointer lasts until the vector reallocates or is freed.
const TlvHeader* AsRecord(const std::vector<uint8_t>& bytes) {
  return bytes.empty() ? nullptr : reinterpret_cast<const TlvHeader*>(bytes.data());
}

TlvHeader* AsRecord(std::vector<uint8_t>& bytes) {
  return bytes.empty() ? nullptr : reinterpret_cast<TlvHeader*>(bytes.data());
}

std::vector<uint8_t> CopyRecord(const void* record) {
  const uint8_t* bytes = static_cast<const uint8_t*>(record);
  const uint64_t size = kTlvHeaderSize + uint64_t{TlvLoadHeader(record).length};
  return std::vector<uint8_t>(bytes, bytes + size);
}

// The result protocol shared by the integer and float reads.
template <typename Provider, typename Value>
bool ReadResults(Provider* provider, Value* buffer, uint32_t* size) {
  constexpr const char* kFn = "GetResults";
  if (size == nullptr) {
    SDK_LOG(kLogError, kLogSdk, kFn, "Given size is null");
    throw grv::invalid_argument("Pointer to size cannot be null");
  }
  if (provider == nullptr) {
    SDK_LOG(kLogError, kLogSdk, kFn, "Given provider is null");
    throw grv::invalid_argument("Unknown type");
  }
  // A null buffer asks for the size alone, so a caller can query, allocate and then call again to
  // read.
  if (buffer == nullptr) {
    *size = provider->GetResultsSize(false);
    return true;
  }
  const uint32_t needed = provider->GetResultsSize(true);
  // If the caller offers 3 and 5 are needed, the size becomes 5 before the throw, so the caller
  // learns how much to provide.
  if (*size < needed) {
    *size = needed;
    throw grv::incorrect_size();
  }
  const bool ok = provider->GetResults(buffer);
  if (ok) *size = needed;
  return ok;
}

}  // namespace

const int16_t* SdkSilentFrame() {
  static const int16_t kSilentFrame[kFlushFrameSamples] = {};
  return kSilentFrame;
}

SdkSession* CreateSdkSession(const SdkConfiguration& configuration) {
  // Running out of memory gives null; other exceptions pass through. The caller owns the session.
  try {
    return new SdkSession(configuration);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The providers and the facade receive raw pointers to the configuration and the contexts, so
// those members must be constructed first and stay where they are for the life of the session.
// Construction follows the declaration order in the class, not the order written here.
SdkSession::SdkSession(const SdkConfiguration& configuration)
    : configuration_(configuration.SessionCopy()),
      session_context_(new SessionContext()),
      endpointing_context_(new EndpointingContext()),
      output_providers_(session_context_.get(), &configuration_),
      components_facade_(&configuration_, session_context_.get(), endpointing_context_.get(),
                         &output_providers_) {}

SdkSession::~SdkSession() {
  // The decoder maps the cut records, which go before the facade does.
  ClearDecoder();
}

void SdkSession::Reset(uint32_t component) {
  // Flush mode ends whatever the component, so the next Flush measures the delay afresh.
  flush_mode_ = false;
  front_end::FrontEndInterface* front_end = components_facade_.front_end();
  VadContext* vad = components_facade_.vad_context();
  KpdContext* kpd = components_facade_.kpd_context();
  switch (component) {
    case kSdkComponentAll:
      if (front_end != nullptr) front_end->Reset();
      if (vad != nullptr) VadReset(vad);
      AccumulatorReset(components_facade_.acc_context());
      if (kpd != nullptr) KpdReset(kpd);
      if (components_facade_.session_context() != nullptr) {
        SessionContextReset(components_facade_.session_context());
      }
      break;
    case kSdkComponentFrontEnd:
      if (front_end != nullptr) front_end->Reset();
      break;
    case kSdkComponentVadAndAccumulator:
      if (vad != nullptr) VadReset(vad);
      AccumulatorReset(components_facade_.acc_context());
      break;
    case kSdkComponentKpd:
      if (kpd != nullptr) KpdReset(kpd);
      break;
    default:
      throw grv::invalid_argument("Unknown component");
  }
}

void SdkSession::Init(uint32_t component) {
  if (component == kSdkComponentFrontEnd) {
    throw grv::invalid_argument("Invalid component in terms of initialization");
  }
  if (component != kSdkComponentAll && component != kSdkComponentVadAndAccumulator &&
      component != kSdkComponentKpd) {
    throw grv::invalid_argument("Unknown component!");
  }
  const SdkConfiguration& c = configuration_;
  if (component == kSdkComponentAll || component == kSdkComponentVadAndAccumulator) {
    if (!components_facade_.InitVad(c.vad_threshold, c.vad_short_mean_frames,
                                    c.vad_long_mean_frames, c.vad_long_mean_ramp_frames,
                                    c.vad_long_mean_speech_update_frames, c.vad_range)) {
      throw grv::not_allocated("Initialization of VAD failed");
    }
    if (!components_facade_.InitAccumulator(c.vad_min_speech, c.vad_max_silence, c.vad_leader,
                                            c.accu_buffering)) {
      throw grv::not_allocated("Initialization of ACCUMULATOR failed");
    }
  }
  if (component == kSdkComponentAll || component == kSdkComponentKpd) {
    // Initialising the decoder drops the key-phrase models and thresholds, so they have to be
    // added after this call. With the list empty, the cutting below copies the configured records
    // unchanged.
    kp_models_.clear();
    kp_thresholds_.clear();
    CutRecords cut;
    if (!PerformModelCutting(kp_models_, &cut)) {
      // Whatever happens, the decoder holds no model afterwards.
      ClearDecoder();
      TakeCutRecords();
      throw grv::not_allocated("Initialization of KPD failed");
    }
    // Keeps the old records alive while the decoder is switched over; they are freed when this
    // block is left.
    CutRecords previous = TakeCutRecords();
    PutCutRecords(std::move(cut));
    if (!InitKpdOverCutRecords()) {
      // The decoder may still map the previous records; it is cleared
      // before they are freed.
      ClearDecoder();
      TakeCutRecords();
      throw grv::not_allocated("Initialization of KPD failed");
    }
  }
  flush_mode_ = false;
}

void SdkSession::SetModel(const void* record) {
  KeyPhraseModelValidator rule(static_cast<const TlvHeader*>(record));
  const uint32_t code = rule.Validate();
  if (code != 0) throw grv::internal_error(rule.GetErrorMessage(), code);
  if (kp_models_.size() >= kSdkMaxKeyPhraseModels) {
    throw grv::not_allocated("Maximum number of key phrase models(" +
                             IntToString(static_cast<int32_t>(kSdkMaxKeyPhraseModels)) +
                             ") has been reached with value = " +
                             IntToString(static_cast<int32_t>(kp_models_.size())));
  }
  AddKeyPhraseModel(record);
}

void SdkSession::AddKeyPhraseModel(const void* record) {
  // Everything is built beside the current state, which a failure restores:
  // the lists, and the records the decoder maps.
  std::vector<std::vector<uint8_t>> models = kp_models_;
  models.push_back(CopyRecord(record));
  std::vector<float> thresholds = kp_thresholds_;
  // A new model starts with the configured threshold, converted from 8 fraction bits: 640 becomes
  // 2.5.
  thresholds.push_back(static_cast<float>(configuration_.kpd_threshold) * (1.0f / 256.0f));

  CutRecords cut;
  // The cutting works on the whole set at once, so the earlier models are cut again from their
  // originals. A failure here has changed nothing yet.
  if (!PerformModelCutting(models, &cut)) throw grv::invalid_operation("Compacting models failed.");

  CutRecords previous = TakeCutRecords();
  PutCutRecords(std::move(cut));
  // Swapped in before the models are added, since AddModelsToKpd looks up a threshold for each
  // index. The old list stays in the local variable for the rollback.
  std::swap(kp_thresholds_, thresholds);
  try {
    if (!InitKpdOverCutRecords()) {
      throw grv::invalid_operation(
          "Adding a new model to KPD failed due to failure of KPD initialization");
    }
    AddModelsToKpd();
  } catch (...) {
    // The old list returns first, because RestoreDecoder compares its size with the number of
    // records and applies its values. The final throw passes the original error on.
    std::swap(kp_thresholds_, thresholds);
    // The failed records stay alive until the decoder no longer maps them.
    CutRecords failed = TakeCutRecords();
    RestoreDecoder(std::move(previous));
    throw;
  }
  // Updated last, when nothing can fail any more. These are the uncut originals; the decoder works
  // on the copies in cut_, and the next addition cuts from here again.
  kp_models_ = std::move(models);
}

bool SdkSession::PerformModelCutting(const std::vector<std::vector<uint8_t>>& models,
                                     CutRecords* out) const {
  constexpr const char* kFn = "SdkSession::PerformModelCutting";
  const SdkConfiguration& c = configuration_;
  if (c.acoustic_model.empty()) {
    SDK_LOG(kLogError, kLogSdk, kFn, "No acoustic model found!");
    return false;
  }
  if (c.silence_states.empty()) {
    SDK_LOG(kLogError, kLogSdk, kFn, "No silence states found!");
    return false;
  }
  if (c.rejection_states.empty()) {
    SDK_LOG(kLogError, kLogSdk, kFn, "No rejection states found!");
    return false;
  }
  CutRecords cut;
  cut.kp_models = models;
  // With no models, or with an acoustic model of the TDNN type, the records are used whole and the
  // cutter is not run.
  if (models.empty() || TlvLoadHeader(c.acoustic_model.data()).type == kTlvTypeTdnnModel) {
    cut.acoustic_model = c.acoustic_model;
    cut.silence_states = c.silence_states;
    cut.rejection_states = c.rejection_states;
  } else {
    try {
      ModelCutter cutter(AsRecord(c.acoustic_model), AsRecord(c.silence_states),
                         AsRecord(c.rejection_states));
      // The cutter gets writable pointers into the copies, so the records in the models argument
      // stay as they were.
      for (std::vector<uint8_t>& model : cut.kp_models) cutter.AddKeyPhraseModel(AsRecord(model));
      cutter.Cut(&cut.acoustic_model, &cut.silence_states, &cut.rejection_states);
    } catch (const std::runtime_error& e) {
      SDK_LOG(kLogError, kLogSdk, kFn, "%s", e.what());
      return false;
    }
  }
  *out = std::move(cut);
  return true;
}

void SdkSession::AddModelsToKpd() {
  // The position in the list ties a model to its threshold, so both lists must have the same order
  // and length. A failure stops the loop with earlier models already added, which the callers undo
  // by restoring or clearing the decoder.
  for (uint16_t i = 0; i < cut_.kp_models.size(); ++i) {
    KpdContext* kpd = components_facade_.kpd_context();
    const int32_t code =
        kpd != nullptr ? KpdAddModel(kpd, AsRecord(cut_.kp_models[i])) : kEngineFailure;
    if (code != kEngineSuccess) {
      throw grv::invalid_operation("Adding a new model to KPD failed. Error code: " +
                                   IntToString(code));
    }
    if (i >= kp_thresholds_.size() ||
        !components_facade_.SetKpdKeyPhraseThreshold(i, kp_thresholds_[i])) {
      throw grv::invalid_operation("Initializing threshold for a new model failed.");
    }
  }
}

void SdkSession::SetModelThreshold(uint16_t model_index, float threshold) {
  const KpdContext* kpd = components_facade_.kpd_context();
  // With two stored thresholds, index 2 is refused below. When the decoder holds no models that
  // check is skipped, and the facade's answer decides which error is raised.
  const bool has_models = kpd != nullptr && kpd->models != nullptr && kpd->models_count > 0;
  // The stored list decides as well as the decoder: an index the session
  // has no model for is refused before the decoder is touched.
  if (has_models && model_index >= kp_thresholds_.size()) {
    SDK_LOG(kLogError, kLogKpd, "KpdInitDetectionThreshold",
            "Model idx (%u) >= number of added models (%u) ", static_cast<unsigned>(model_index),
            static_cast<unsigned>(kp_thresholds_.size()));
    throw grv::invalid_argument("Model index out of upper boundary");
  }
  if (!components_facade_.SetKpdKeyPhraseThreshold(model_index, threshold)) {
    throw grv::not_allocated(
        "There is no KPD component initialized or no KP model added to the session");
  }
  if (model_index >= kp_thresholds_.size()) {
    throw grv::invalid_argument("Model index out of upper boundary");
  }
  // Kept in step with the decoder, because adding a model later re-initialises it and applies the
  // thresholds from this list.
  kp_thresholds_[model_index] = threshold;
}

void SdkSession::Feed(const int16_t* frame) {
  switch (components_facade_.ProcessFrame(frame, false)) {
    // Feed does not tell the caller which of these three codes came back; what was found has to be
    // read through GetResults.
    case kEngineSuccess:
    case kEngineNo:
    case kEngineNotReady:
      return;
    case kEngineComponentMissing:
      throw grv::not_allocated("One or more of required components(acc, mfcc, kpd) not allocated");
    case kEngineNotInitialized:
      throw grv::not_configured();
    case kEngineNoMemory:
      throw grv::constraints_exceeded();
    default:
      throw grv::session_unrecoverable_error("frame processing error raised");
  }
}

bool SdkSession::Flush() {
  constexpr const char* kFn = "SdkSession::Flush";
  // Each call does one step, feeding at most one silent frame. The mode stays on between calls, so
  // a later call continues with the counter where it stood, until Reset or a successful Init ends
  // the mode.
  if (!flush_mode_) {
    SDK_LOG(kLogInfo, kLogSdk, kFn, "Entering flush mode");
    flush_mode_ = true;
    IZubComponentIntegerOutputProvider* delay_provider =
        output_providers_.GetIntegerProvider(kOutputProcessingDelay);
    if (delay_provider == nullptr) throw grv::runtime_exception();
    int32_t delay = 0;
    delay_provider->GetResults(&delay);
    // A delay of 1000 samples gives 840. The steps below then feed a frame at 840 and at 680, and
    // at 520 no frame is fed.
    flush_sample_counter_ =
        static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(delay) - kFlushFrameSamples));
    SDK_LOG(kLogDebug, kLogSdk, kFn, "Reset flush_sample_counter");
  }
  SDK_LOG(kLogDebug, kLogSdk, kFn, "flush_sample_counter: %d",
          static_cast<int>(flush_sample_counter_));
  if (flush_sample_counter_ >= kFlushMinSamples) {
    flush_sample_counter_ = static_cast<int16_t>(flush_sample_counter_ - kFlushFrameSamples);
    // Success ends this step at once; any other result falls through to the end-point check in the
    // same call.
    if (components_facade_.ProcessFrame(SdkSilentFrame(), true) == kEngineSuccess) return true;
  }
  KpdContext* kpd = components_facade_.kpd_context();
  if (configuration_.endpoint_timeout == 0 || kpd == nullptr) return false;
  KpdReset(kpd);
  SessionUpdateResults(session_context_.get(), kEngineNo, false);
  return SessionVerifyEndpointing(session_context_.get(), endpointing_context_.get(),
                                  components_facade_.endpointing_results(), 0) == kEngineSuccess;
}

// Moves the records out and leaves an empty set. The buffers themselves stay in place, so the
// decoder's pointers hold as long as the returned object lives. Ignoring the result frees the
// records at once, which is why the decoder is cleared beforehand.
SdkSession::CutRecords SdkSession::TakeCutRecords() { return std::exchange(cut_, CutRecords()); }

void SdkSession::PutCutRecords(CutRecords records) { cut_ = std::move(records); }

bool SdkSession::InitKpdOverCutRecords() {
  // Three of the pointers lead into cut_ and the last into the configuration, so neither may be
  // changed while the decoder still uses them.
  return components_facade_.InitKpd(AsRecord(cut_.acoustic_model), AsRecord(cut_.silence_states),
                                    AsRecord(cut_.rejection_states),
                                    AsRecord(configuration_.scoring_descriptor));
}

void SdkSession::RestoreDecoder(CutRecords previous) {
  PutCutRecords(std::move(previous));
  // Expects the thresholds to be rolled back already. If the decoder was not initialised before,
  // the acoustic model is empty; after Init without models both counts are 0 and the decoder is
  // set up again.
  if (cut_.acoustic_model.empty() || cut_.kp_models.size() != kp_thresholds_.size()) {
    // There was no decoder with models to go back to.
    ClearDecoder();
    return;
  }
  try {
    // A false result and an exception lead to the same fallback. Nothing thrown in this block
    // escapes, so the caller can rethrow its own error.
    if (InitKpdOverCutRecords()) {
      AddModelsToKpd();
      return;
    }
  } catch (...) {
  }
  // The records that worked before no longer do (memory ran out): the
  // session ends up as after a failed initialisation, without models.
  ClearDecoder();
  TakeCutRecords();
  kp_models_.clear();
  kp_thresholds_.clear();
}

void SdkSession::ClearDecoder() {
  // Zeroing the attached decoder drops its models and every pointer into
  // the records; a decoder that was never attached maps nothing.
  KpdContext* kpd = session_context_->kpd;
  if (kpd != nullptr) SetKpdContext(session_context_.get(), kpd);
}

bool GetResults(SdkSession& session, uint32_t type, int32_t* buffer, uint32_t* size) {
  return ReadResults(session.output_providers().GetIntegerProvider(type), buffer, size);
}

// Takes the provider directly, and a null one is refused as an unknown type; the integer version
// looks its provider up by type.
bool GetResults(IZubComponentFloatOutputProvider* provider, float* buffer, uint32_t* size) {
  return ReadResults(provider, buffer, size);
}
