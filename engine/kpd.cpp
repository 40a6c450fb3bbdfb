/*
 * Scores key-phrase models against a stream of feature frames. KpdInit sets up the decoder and the
 * rejection and silence lists, KpdAddModel then appends phrase models, and KpdScoreModels is
 * called for each frame. A frame's acoustic scores go into the shared decoder context, from which
 * each enabled model updates its own chain, detection flag, segmentation and endpoint. Model slots
 * and chains live in the caller's memory pool, so the pool must outlive the context's use.
 * KpdReset restarts the stream but keeps the models and their thresholds.
 */
#include "engine/kpd.h"

#include <cstring>

#include "common/sdk_logger.h"
#include "engine/engine_status.h"
#include "engine/fixed_point.h"
#include "engine/kpd_endpoint.h"
#include "engine/kpd_score.h"
#include "engine/kpd_segmentation.h"

namespace {

// Compared with the record's length before its payload is read as a ScoringDataDescriptor.
constexpr uint16_t kDescriptorMinLength = 16;

// An absent record gives a null payload here and length 0 from LengthOf, so KpdInit can hand an
// optional acoustic model to the decoder without a branch.
const void* PayloadOf(const TlvHeader* record) {
  return record != nullptr ? TlvPayload(record) : nullptr;
}

uint32_t LengthOf(const TlvHeader* record) {
  return record != nullptr ? TlvLoadHeader(record).length : 0u;
}

// Selects only the wording of the log messages; both lists are read by the same rules.
enum class StateList { kRejection, kSilence };

// A rejection or silence list: int16 acoustic-output indexes.
int32_t ReadStateList(StateList which, const TlvHeader* record, uint32_t outputs,
                      const int16_t** states, uint32_t* count) {
  constexpr const char* kFn = "KpdInit";
  // The list handed back is the record's payload, not a copy, so the record must stay in memory as
  // long as the context uses it.
  const int16_t* list = static_cast<const int16_t*>(PayloadOf(record));
  const uint32_t length = LengthOf(record);
  if (length < sizeof(int16_t)) {
    if (which == StateList::kRejection) {
      SDK_LOG(kLogError, kLogKpd, kFn, "Incorrect parameters, rm_buffer = %p, rm_buffer_s = %d",
              static_cast<const void*>(list), FxU32ToI32Wrap(length));
    } else {
      SDK_LOG(kLogError, kLogKpd, kFn,
              "Incorrect parameters, sm_buffer = %p, sm_buffer_s = %d (expected >= "
              "sizeof(int16_t))",
              static_cast<const void*>(list), FxU32ToI32Wrap(length));
    }
    return kEngineInvalidParameter;
  }
  // An odd trailing byte is ignored: 5 bytes give 2 entries.
  const uint32_t entries = length / 2u;
  // Checked once here, against the number of outputs the decoder reports, because the per-frame
  // code uses the list without testing it again. The results are written only after the whole list
  // has passed.
  for (uint32_t i = 0; i < entries; ++i) {
    const int16_t index = LinearModelEntry(list, i);
    if (index < 0 || static_cast<uint32_t>(index) >= outputs) {
      if (which == StateList::kRejection) {
        SDK_LOG(kLogError, kLogKpd, kFn, "Rejection model index out of range!");
      } else {
        SDK_LOG(kLogError, kLogKpd, kFn, "Silence model index out of range!");
      }
      return kEngineDnnFormat;
    }
  }
  *states = list;
  *count = entries;
  return kEngineSuccess;
}

bool IsSupportedFormat(uint16_t version) {
  return version == kLinearModelFormatLpm1 || version == kLinearModelFormat6 ||
         version == kLinearModelFormat1337;
}

// The decoder reads scores[states[k]] for the phrase states 1..N: each must
// name an output of the acoustic model or the external scorer.
int32_t CheckPhraseStates(const LinearModel& linear_model, uint32_t outputs) {
  // Entry 0 of sequences is N, the number of the last phrase state. ScoreModel and KpdAddModel
  // read it from the same place.
  const int16_t n = LinearModelEntry(linear_model.sequences, 0);
  // Entry 0 of states is not checked, and an N below 1 checks nothing. The counter is wider than
  // N, so it cannot overflow at the largest int16.
  for (int32_t k = 1; k <= n; ++k) {
    const int16_t state = LinearModelEntry(linear_model.states, static_cast<uint32_t>(k));
    if (state < 0 || static_cast<uint32_t>(state) >= outputs) {
      SDK_LOG(kLogError, kLogKpd, "KpdAddModel",
              "Incorrect model, linear_model->states[%d] = %d (expected 0 .. %d)", k, state,
              FxU32ToI32Wrap(outputs - 1u));
      return kEngineDnnFormat;
    }
  }
  return kEngineSuccess;
}

// Puts the chain at its starting point: element 0 at zero and every other element at the floor.
// For N = 3 the chain has 5 elements, so elements 1 to 4 get the floor. A model without a chain is
// left alone, frame_max included.
void ResetChain(KpModel* model) {
  if (model->chain_scores == nullptr) return;
  model->chain_scores[0] = 0;
  for (uint32_t k = 1; k < model->chain_length; ++k) model->chain_scores[k] = kKpdChainFloor;
  model->frame_max = 0;
}

// The threshold test and KpdGetModelScore both go through here, so a caller sees the same scale
// that detection used. A scale of 0 means the model has no normalisation and the raw score is
// passed on. max_score, by contrast, is kept in raw units.
int32_t NormalizedScore(const KpModel& model) {
  const LinearModelHeader header = *model.linear_model.header;
  if (header.normalization_scale == 0) return model.kp_score;
  return KpdNormalizeScore(header.normalization_offset, header.normalization_scale,
                           model.kp_score);
}

// Whether the frame's key-phrase score counts. The external scorer's scores
// always count; with the built-in DNN format 1337 wants state N to lead the
// chain, the older formats a non-negative C[N] until the model detects.
bool ScoreCounts(const KpdDecoderContext& decoder, const KpModel& model, int32_t final_score) {
  if (decoder.external_scorer != 0) return true;
  if (model.format == kLinearModelFormat1337) return model.final_state_best != 0;
  // detected is still the value from earlier frames, because ScoreModel sets it only after this
  // test. With C[N] = -5 the score is dropped before detection and counts after it.
  return final_score >= 0 || model.detected == 1;
}

// Takes one model through one frame. The order matters: decode, score, detect, segment, then track
// the endpoint, with each step reading fields that an earlier one has set.
void ScoreModel(KpdContext* context, uint16_t index, uint32_t position) {
  KpModel* model = &context->models[index];
  KpdDecoderDecodeFrame(&context->decoder, model);
  const int16_t n = LinearModelEntry(model->linear_model.sequences, 0);
  const int32_t* c = model->chain_scores;
  // The score is the lead of the last phrase state over chain element 0, so a level common to both
  // cancels before scaling.
  const int32_t kp = KpdScaledScoreDifference(&context->decoder, c[n], c[0]);
  // A score that does not count becomes the lowest int32, so it cannot raise max_score.
  const int32_t frame_score = ScoreCounts(context->decoder, *model, c[n]) ? kp : kKpdNoScore;
  // Saved before the update, so comparing the two later shows whether this frame set a new
  // maximum.
  model->previous_max_score = model->max_score;
  model->kp_score = frame_score;
  if (frame_score > model->max_score) model->max_score = frame_score;

  const int32_t normalized = NormalizedScore(*model);
  // Reaching the threshold is enough: with 128 stored, 128 detects and 127 does not. The flag then
  // stays set until KpModelReset, so the message appears once per detection.
  if (model->detected == 0 && normalized >= model->threshold) {
    model->detected = 1;
    SDK_LOG(kLogDebug, kLogKpd, "KpdScoreModels", "KPD: Key phrase detection [model %d]: %d",
            static_cast<int>(index), normalized);
  }

  // Runs from the detecting frame onward, that frame included, and before the segments are
  // calculated.
  if (model->detected == 1) KpdKeyPhraseSegmentationUpdateInternalState(model);
  KpdKeyPhraseSegmentationCalculateSegments(model, position);
  // Tested after the calculation, so a change to the detected state is acted on in this same
  // frame.
  if (model->segmentation_state == kKpdSegmentationDetected) {
    KpdKeyPhraseSegmentationUpdateInternalState(model);
  }
  uint32_t start = kKpdUnsetFrame;
  uint32_t end = kKpdUnsetFrame;
  GetKeyPhraseSegments(context, index, &start, &end);

  KpdTrackEndpoint(context, model);
}

}  // namespace

// Rebuilds the context from scratch. The silence and rejection records are required, along with an
// acoustic model or a scoring descriptor. The models pointer is set only at the very end, so after
// a failure past the first parameter check KpdAddModel answers kEngineNotInitialized.
int32_t KpdInit(KpdContext* context, const ScoringProviderContext* external_scorer,
                const TlvHeader* acoustic_model_, const TlvHeader* silence_model_,
                const TlvHeader* rejection_model_, const TlvHeader* tlv_scoring_data_descriptor,
                MemoryPool* memory_pool, uint32_t /*unused*/, const AlgoConfigKpd* algo_config,
                bool check_uid, uint32_t uid) {
  constexpr const char* kFn = "KpdInit";
  if (context == nullptr || memory_pool == nullptr || rejection_model_ == nullptr ||
      silence_model_ == nullptr ||
      (acoustic_model_ == nullptr && tlv_scoring_data_descriptor == nullptr)) {
    SDK_LOG(kLogError, kLogKpd, kFn,
            "Incorrect parameters, context = %p, memory_pool = %p, rejection_model_ = %p, "
            "silence_model_ = %p, acoustic_model_ = %p, tlv_scoring_data_descriptor = %p",
            static_cast<void*>(context), static_cast<void*>(memory_pool),
            static_cast<const void*>(rejection_model_), static_cast<const void*>(silence_model_),
            static_cast<const void*>(acoustic_model_),
            static_cast<const void*>(tlv_scoring_data_descriptor));
    return kEngineInvalidParameter;
  }
  // Until this call succeeds the context takes no models and has no state
  // lists.
  context->models = nullptr;
  context->models_count = 0;
  context->max_models = 0;
  context->decoder.rejection_states = nullptr;
  context->decoder.rejection_states_count = 0;
  context->decoder.silence_states = nullptr;
  context->decoder.silence_states_count = 0;

  context->memory_pool = memory_pool;
  void* block = nullptr;
  // All slots are reserved at once, so a model never moves when another is added. The chains are
  // allocated later, one for each model.
  int32_t status =
      MemoryPoolAllocate(memory_pool, kKpdMaxModels * static_cast<uint32_t>(sizeof(KpModel)), 4,
                         &block);
  if (status != kEngineSuccess) {
    SDK_LOG(kLogError, kLogKpd, kFn, "Fail, MemoryPoolAllocate returned status = %d", status);
    return status;
  }
  // Pool memory is zeroed once by its owner; a repeated initialisation over
  // a rewound pool must not see old models.
  std::memset(block, 0, kKpdMaxModels * sizeof(KpModel));

  const ScoringDataDescriptor* descriptor = nullptr;
  if (tlv_scoring_data_descriptor != nullptr) {
    const TlvHeader header = TlvLoadHeader(tlv_scoring_data_descriptor);
    if (header.version != kScoringDescriptorRecordVersion) return kEngineDescriptorVersion;
    if (header.length < kDescriptorMinLength) return kEngineInvalidParameter;
    descriptor =
        reinterpret_cast<const ScoringDataDescriptor*>(TlvPayload(tlv_scoring_data_descriptor));
  }

  // A null algo_config selects the built-in defaults.
  const AlgoConfigKpd config = algo_config != nullptr ? *algo_config : kDefaultAlgoConfig.kpd;
  status = KpdDecoderInit(&context->decoder, PayloadOf(acoustic_model_), LengthOf(acoustic_model_),
                          memory_pool, &config, external_scorer, descriptor);
  if (status != kEngineSuccess) return status;

  context->models_count = 0;
  context->endpoint_stability_frames = 0;
  context->endpoint_compensation_frames = 0;
  // models is still null here; the zero count set above keeps the loop in KpdReset from touching
  // it.
  KpdReset(context);

  // The number of outputs is known only once the decoder is initialised, so the state lists have
  // to be read after it.
  const uint32_t outputs = KpdDecoderAcousticOutputs(&context->decoder);
  status = ReadStateList(StateList::kRejection, rejection_model_, outputs,
                         &context->decoder.rejection_states,
                         &context->decoder.rejection_states_count);
  if (status != kEngineSuccess) return status;
  status = ReadStateList(StateList::kSilence, silence_model_, outputs,
                         &context->decoder.silence_states, &context->decoder.silence_states_count);
  if (status != kEngineSuccess) return status;

  // Models can be added only to a context whose initialisation succeeded.
  context->models = static_cast<KpModel*>(block);
  context->max_models = kKpdMaxModels;
  // Slots not yet filled are enabled too, so a model takes part in scoring as soon as it is added.
  std::memset(context->model_enabled, 1, sizeof context->model_enabled);
  context->check_uid = check_uid ? 1 : 0;
  context->uid = uid;
  return kEngineSuccess;
}

// Fills the next free slot and makes it visible only by raising models_count at the end. After an
// error the slot stays outside the count and the next call starts it afresh. KpdInit must have
// succeeded first, since the slots, the pool and the number of outputs come from it.
int32_t KpdAddModel(KpdContext* context, const TlvHeader* record) {
  if (context == nullptr || record == nullptr) return kEngineInvalidParameter;
  const TlvHeader header = TlvLoadHeader(record);
  if (!IsSupportedFormat(header.version)) return kEngineInvalidParameter;
  if (context->models == nullptr) return kEngineNotInitialized;
  if (context->models_count >= context->max_models) return kEngineNoMemory;

  KpModel* model = &context->models[context->models_count];
  // The slot may hold leftovers from an earlier call that failed part way.
  std::memset(model, 0, sizeof *model);
  model->format = header.version;
  int32_t status =
      KpLinearModelMapperInit(&model->linear_model, TlvPayload(record), header.length,
                              header.version);
  if (status != kEngineSuccess) return status;
  const LinearModelHeader lm = *model->linear_model.header;
  // Compared only when KpdInit was asked to check; otherwise a model made for any acoustic model
  // id is accepted.
  if (context->check_uid != 0 && lm.acoustic_model_uid != context->uid) {
    return kEngineModelIdMismatch;
  }
  status = CheckPhraseStates(model->linear_model, KpdDecoderAcousticOutputs(&context->decoder));
  if (status != kEngineSuccess) return status;

  // Two words of 0x80000000 in front of the chain, room for states_count + 2
  // chain scores.
  const uint32_t bytes = 4u * static_cast<uint32_t>(lm.states_count) + 16u;
  void* block = nullptr;
  status = MemoryPoolAllocate(context->memory_pool, bytes, 8, &block);
  if (status != kEngineSuccess) return status;
  int32_t* words = static_cast<int32_t*>(block);
  words[0] = kKpdNoScore;
  words[1] = kKpdNoScore;
  // Points past the two leading words, so indexes -1 and -2 stay inside the block and read as the
  // lowest score.
  model->chain_scores = words + 2;
  if (static_cast<uint32_t>(lm.states_count) > kKpdMaxChainStates) return kEngineNoMemory;

  const int16_t n = LinearModelEntry(model->linear_model.sequences, 0);
  // Elements 0 to N + 1 are in use: N = 3 gives a length of 5.
  model->chain_length = static_cast<uint16_t>(n + 2);
  // Needs the chain pointer and its length in place, or the chain would not get its starting
  // values.
  KpModelReset(model);
  // KpModelReset leaves the threshold alone, so it is set here once and a value given later
  // survives every KpdReset.
  model->threshold = kKpdUnsetThreshold;
  model->endpoint_report_pending = 0;
  model->endpoint_frame = 0;
  // The new model's index is the count before this line; the other calls take that index.
  context->models_count = static_cast<uint16_t>(context->models_count + 1);
  return kEngineSuccess;
}

// Clears what a model has gathered from the stream: scores, detection, chain, segmentation and
// endpoint tracking. The phrase model, the threshold, the chain's memory and the endpoint report
// fields stay.
void KpModelReset(KpModel* model) {
  if (model == nullptr) return;
  model->endpoint_tracking = 0;
  model->kp_score = kKpdNoScore;
  model->previous_max_score = kKpdNoScore;
  model->max_score = kKpdNoScore;
  model->detected = 0;
  ResetChain(model);
  for (uint32_t& frame : model->entry_frames) frame = kKpdUnsetFrame;
  model->segment_start = -1;
  model->segment_end = -1;
  model->segmentation_state = kKpdSegmentationIdle;
  SDK_LOG(kLogDebug, kLogKpd, "KpModelReset", "KP is reset.");
}

void KpdReset(KpdContext* context) {
  if (context == nullptr) {
    SDK_LOG(kLogError, kLogKpd, "KpdReset", "KpdReset has failed! Context is null!");
    return;
  }
  for (uint16_t i = 0; i < context->models_count; ++i) {
    KpModel* model = &context->models[i];
    // An endpoint still being tracked has to be finalised before KpModelReset clears the flag and
    // before the frame counter returns to 0. A disabled model skips this step but is still reset.
    if (model->endpoint_tracking != 0 && context->model_enabled[i] != 0) {
      KpdFinalizeEndpoint(context, i, nullptr, nullptr);
    }
    model->endpoint_report_pending = 1;
    KpModelReset(model);
  }
  context->frame_counter = 0;
  // Until the next frame loads, KpdGetModelScore returns this status instead of a score.
  context->status = kEngineNotReady;
  KpdDecoderReset(&context->decoder);
}

// Releases the decoder only. Model slots and chains belong to the caller's pool and are not handed
// back here.
void KpdRelease(KpdContext* context) {
  if (context == nullptr) return;
  KpdDecoderRelease(&context->decoder);
}

int32_t KpdScoreModels(KpdContext* context, const int16_t features[], uint32_t position,
                       uint8_t /*unused*/) {
  constexpr const char* kFn = "KpdScoreModels";
  if (context == nullptr) {
    SDK_LOG(kLogError, kLogKpd, kFn, "Context is null");
    return kEngineInvalidParameter;
  }
  if (features == nullptr) {
    SDK_LOG(kLogError, kLogKpd, kFn, "Features are null");
    return kEngineInvalidParameter;
  }
  KpdDecoderContext* decoder = &context->decoder;
  // The counter moves on only at the end of a successful call, so a frame that is not ready or
  // fails leaves its number to the next call.
  const int32_t status =
      KpdDecoderLoadFrame(decoder, FxU32ToI32Wrap(context->frame_counter), features);
  // Stored before any return, so that KpdGetModelScore reports the same outcome as this call.
  context->status = status;
  // Returned without a log line, unlike the failures below: the decoder simply has no scores for
  // this frame yet.
  if (status == kEngineNotReady) return status;
  if (status != kEngineSuccess) {
    SDK_LOG(kLogError, kLogKpd, kFn, "KpdDecoderLoadFrame returned %d! Scoring failed!", status);
    if (status == kEngineGuardDamaged && decoder->external_scorer != 0) {
      SDK_LOG(kLogError, kLogKpd, kFn,
              "Internal memory overrun error! Probable cause - external scoring provider wrote "
              "outside of score buffer.");
    }
    return status;
  }

  // A Morv network skips frames here rather than in the scorer.
  bool skipped = false;
  // In the periodic case frame 0 is always scored, since 0 modulo the period is 0. A skipped frame
  // still advances the counter and returns success, and the models keep the scores of the last
  // scored frame.
  if (decoder->morv_network != 0 && decoder->frame_skipping_mode != kKpdFrameSkippingNone) {
    skipped = decoder->frame_skipping_mode == kKpdFrameSkippingExtrapolate ||
              context->frame_counter % kKpdFrameSkippingPeriod != 0;
  }
  if (!skipped) {
    const int32_t* scores = decoder->scores_selected;
    // Worked out once per frame, before the loop, because all models share this decoder context.
    decoder->rejection_score = KpdWeightedScore(
        KpdMaxScoreOverStates(scores, decoder->rejection_states, decoder->rejection_states_count),
        decoder->rejection_weight, decoder->rejection_shift);
    decoder->silence_score = KpdWeightedScore(
        KpdMaxScoreOverStates(scores, decoder->silence_states, decoder->silence_states_count),
        decoder->rejection_weight, decoder->rejection_shift);
    for (uint16_t i = 0; i < context->models_count; ++i) {
      if (context->model_enabled[i] != 0) ScoreModel(context, i, position);
    }
    // Taken only when frame 0 is actually scored; a skipped frame 0 leaves the old value.
    if (context->frame_counter == 0) context->first_position = position;
  }
  context->frame_counter += 1;
  // Used only for the log. The shift by 4 divides by 16 samples per millisecond: 1600 samples are
  // 100 ms.
  const uint32_t samples = context->frame_counter * kKpdSamplesPerFrame;
  SDK_LOG(kLogDebug, kLogKpd, kFn, "PROCESSED DATA: %d [frames] / %d [sa] / %d [ms]",
          FxU32ToI32Wrap(context->frame_counter), FxU32ToI32Wrap(samples),
          FxU32ToI32Wrap(samples >> 4));
  return kEngineSuccess;
}

// Writes *score only when the last frame loaded successfully; otherwise the caller's value is
// untouched and the stored status says why. A context without models and an index out of range
// give different errors.
int32_t KpdGetModelScore(const KpdContext* context, uint16_t model, int32_t* score) {
  if (context == nullptr || score == nullptr) return kEngineInvalidParameter;
  if (context->models_count == 0) return kEngineNotInitialized;
  if (model >= context->models_count) return kEngineInvalidParameter;
  if (context->model_enabled[model] == 0) return kEngineNotReady;
  if (context->status == kEngineSuccess) *score = NormalizedScore(context->models[model]);
  return context->status;
}

// Stores the threshold in units of 1/256, the form ScoreModel compares with. The model must
// already have been added, since the index is checked against models_count.
int32_t KpdInitDetectionThreshold(KpdContext* context, uint16_t model, float threshold) {
  if (context == nullptr) return kEngineInvalidParameter;
  if (model >= context->models_count) {
    SDK_LOG(kLogError, kLogKpd, "KpdInitDetectionThreshold",
            "Model idx (%u) >= number of added models (%u) ", static_cast<unsigned>(model),
            static_cast<unsigned>(context->models_count));
    return kEngineInvalidParameter;
  }
  const float scaled = threshold * 256.0f;
  // Adding or subtracting a half before the truncating cast rounds to nearest, halves away from
  // zero: 0.3 gives 76.8, then 77.3, then 77, and -0.3 gives -77. Zero takes the second branch and
  // -0.5 truncates to 0.
  const float rounded = threshold > 0.0f ? scaled + 0.5f : scaled - 0.5f;
  int32_t value;
  if (rounded != rounded) {
    value = kKpdUnsetThreshold;  // not a number: as if no threshold were set
  } else if (rounded >= 2147483648.0f) {
    // The bound is 2^31 because the largest int32 has no exact float; the next float below it
    // still converts.
    value = INT32_MAX;
  } else if (rounded < -2147483648.0f) {
    // The comparison is strict because -2^31 itself fits and goes through the ordinary conversion.
    value = INT32_MIN;
  } else {
    value = static_cast<int32_t>(rounded);
  }
  // Takes effect from the next scored frame. A model that has already detected stays detected.
  context->models[model].threshold = value;
  return kEngineSuccess;
}
