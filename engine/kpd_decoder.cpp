/*
 * Turns a stream of feature vectors into one vector of acoustic scores per frame. Initialisation
 * builds on itself: the ring fixes the window length, the chosen scorer fixes the number of
 * outputs, and only then can the two score buffers be sized. Per frame, a vector goes into the
 * ring, the oldest-first window is scored into scores_current when the frame is not skipped, and
 * scores_selected is left pointing at the scores to read. The two score buffers swap roles at each
 * scored frame; in mode 2 the older one also carries the extrapolated values. A reset restarts the
 * ring and the score scale but keeps the buffers.
 */
#include "engine/kpd_decoder.h"

#include <cstring>

#include "common/sdk_logger.h"
#include "engine/engine_status.h"
#include "engine/fixed_point.h"
#include "engine/kpd_kernels.h"

namespace {

constexpr const char* kInitFn = "KpdDecoderInit";

// 0x200000080 in block floating point: exponent FxNormShift of it, mantissa
// its normalised top 16 bits.
constexpr int64_t kScoreScale = 0x200000080ll;

// Offset of the model-type word in an acoustic-model file header.
constexpr uint64_t kModelTypeOffset = 8;

// Alignment of the external scorer's buffers (its vectorised code).
constexpr uint32_t kScorerAlignment = 64;

// Needs feature_vector_size set and nonzero beforehand, as it divides by it. input_size counts
// int16 elements, hence two bytes each. Read and write positions start together at the base, and
// ring_missing starts at a whole window.
int32_t InitRing(KpdDecoderContext* decoder, MemoryPool* memory_pool, uint32_t input_size) {
  if (memory_pool == nullptr || input_size == 0) return kEngineInvalidParameter;
  void* block = nullptr;
  const int32_t status = MemoryPoolAllocate(memory_pool, input_size * 2u, 8, &block);
  if (status != kEngineSuccess) return status;
  // Advance wraps on equality with the ring's end, so the window has to be a whole number of
  // vectors: 143 elements of 13 give 11 slots and the eleventh step lands exactly on the end.
  if (input_size % decoder->feature_vector_size != 0) return kEngineInvalidParameter;
  decoder->ring_base = static_cast<int16_t*>(block);
  decoder->ring_length = input_size;
  decoder->ring_missing = static_cast<uint16_t>(input_size);
  decoder->frame_size = decoder->feature_vector_size;
  decoder->ring_read = decoder->ring_base;
  decoder->ring_write = decoder->ring_base;
  return kEngineSuccess;
}

// A DNN whose input or outputs do not fit the decoder's buffers would make
// the input normalisation fail on every frame or the extrapolation run past
// the score buffers.
int32_t CheckDnnFitsDecoder(const KpdDecoderContext* decoder) {
  const DnnAcousticModel& dnn = decoder->dnn;
  // ring_length comes from InitRing, which therefore has to run before the model is loaded.
  if (dnn.header.input_size > decoder->ring_length) {
    SDK_LOG(kLogError, kLogKpd, kInitFn,
            "DNN input size (%u) exceeds the feature window (%u) (KpdDecoderInit failed)!",
            dnn.header.input_size, decoder->ring_length);
    return kEngineDnnFormat;
  }
  // The score buffers get widest_output entries, while extrapolation walks header.output_count of
  // them.
  if (dnn.header.output_count > dnn.widest_output) {
    SDK_LOG(kLogError, kLogKpd, kInitFn,
            "DNN output count (%u) exceeds the widest layer (%u) (KpdDecoderInit failed)!",
            dnn.header.output_count, dnn.widest_output);
    return kEngineDnnFormat;
  }
  return kEngineSuccess;
}

// The release below reads decoder->dnn, so the caller must pass a context that is either zeroed or
// was initialised before.
int32_t InitBuiltInDnn(KpdDecoderContext* decoder, const void* payload, uint64_t payload_size,
                       MemoryPool* memory_pool) {
  decoder->external_scorer = 0;
  decoder->input_fraction_bits = 8;
  decoder->output_fraction_bits = kKpdScoreFractionBits;
  // A decoder initialised before keeps its model until now.
  DnnAcousticModelRelease(&decoder->dnn);
  std::memset(&decoder->dnn, 0, sizeof decoder->dnn);
  int32_t status = DnnAcousticModelInitFromMemory(&decoder->dnn, payload, payload_size, memory_pool);
  if (status != kEngineSuccess) return status;
  status = DnnAcousticModelAllocBuffers(&decoder->dnn, memory_pool, &decoder->dnn_buffers);
  if (status != kEngineSuccess) return status;
  status = CheckDnnFitsDecoder(decoder);
  if (status != kEngineSuccess) return status;
  // This is the size of the score buffers, and so the place of their guard word, not the number of
  // usable scores. KpdDecoderAcousticOutputs reports the latter from the last layer.
  decoder->outputs_count = decoder->dnn.widest_output;
  return kEngineSuccess;
}

// The layout checks of a descriptor; silent, as the caller's own checks
// have logged whatever they found.
bool IsDescriptorUsable(const ScoringDataDescriptor& d, uint16_t feature_vector_size) {
  // The difference becomes a shift count in KpdRescaleExternalScores and must stay below the 32
  // bits of a score: 55 fraction bits give 31 and pass, 56 give 32 and are refused.
  const int32_t fraction_offset = int32_t{d.score_fraction_bits} - kKpdScoreFractionBits;
  // A length of zero would pass these tests, but InitRing has already refused it. The bit widths
  // are fixed because the ring holds int16 elements and the score buffers int32 values.
  return d.feature_vector_length <= kKpdMaxWindowFrames * feature_vector_size &&
         d.feature_vector_length % feature_vector_size == 0 && d.output_vector_length != 0 &&
         d.feature_bit_width == 16 && d.score_bit_width == 32 && fraction_offset > -32 &&
         fraction_offset < 32 && d.mode_flag <= 1;
}

// Skips the payload's leading padding and reads its model type. False when
// the payload ends before the type word.
bool ReadPayloadModelType(const void* payload, uint64_t size, uint32_t* model_type) {
  // With two padding bytes, start is 2 and the type is read from bytes 10 to 13, so the payload
  // needs at least 14 bytes.
  const uint8_t* bytes = static_cast<const uint8_t*>(payload);
  uint64_t start = 0;
  while (start < size && bytes[start] == kKpdPayloadPaddingByte) ++start;
  // start never exceeds size, so the subtraction cannot wrap; a payload of nothing but padding
  // leaves 0 and is refused here.
  if (size - start < kModelTypeOffset + sizeof(uint32_t)) return false;
  // Copied bytewise because the padding can put the word at any address.
  std::memcpy(model_type, bytes + start + kModelTypeOffset, sizeof *model_type);
  return true;
}

int32_t InitExternalScorer(KpdDecoderContext* decoder, const void* payload, uint64_t payload_size,
                           MemoryPool* memory_pool, const ScoringProviderContext* scorer,
                           const ScoringDataDescriptor* descriptor) {
  // Reached when a scorer is passed without a descriptor: KpdDecoderInit has then sized the ring
  // for the DNN window and leaves the refusal to this check.
  if (descriptor == nullptr) {
    SDK_LOG(kLogError, kLogKpd, kInitFn,
            "Attempt to use external scoring provider without valid descriptor (KpdDecoderInit "
            "failed)!");
    return kEngineInvalidParameter;
  }
  // The reset callback may be null; KpdDecoderReset tests for it before the call.
  if (scorer->init == nullptr || scorer->score == nullptr) {
    SDK_LOG(kLogError, kLogKpd, kInitFn,
            "Scoring provider context has a null callback (KpdDecoderInit failed)!");
    return kEngineInvalidParameter;
  }
  const ScoringDataDescriptor d = *descriptor;
  if (!IsDescriptorUsable(d, decoder->feature_vector_size)) return kEngineInvalidParameter;

  decoder->external_scorer = 1;
  decoder->input_fraction_bits = d.feature_fraction_bits;
  decoder->output_fraction_bits = d.score_fraction_bits;
  decoder->scorer_context = scorer->context;
  decoder->scorer_score = scorer->score;
  decoder->scorer_reset = scorer->reset;
  // Any nonzero result becomes kEngineFailure; the scorer's own code is not passed on.
  if (scorer->init(scorer->context, payload, static_cast<uint32_t>(payload_size), descriptor) != 0) {
    return kEngineFailure;
  }
  // The payload is optional. Without one the model type stays unknown, and the default rejection
  // weight and shift set by KpdDecoderInit remain in force.
  if (payload != nullptr && payload_size != 0) {
    uint32_t model_type = 0;
    if (!ReadPayloadModelType(payload, payload_size, &model_type)) {
      SDK_LOG(kLogError, kLogKpd, kInitFn,
              "Acoustic model payload (%llu bytes) ends before its model type (KpdDecoderInit "
              "failed)!",
              static_cast<unsigned long long>(payload_size));
      return kEngineDnnFormat;
    }
    if (model_type == kAcousticModelTypeMorv) {
      decoder->rejection_weight = kKpdMorvRejectionWeight;
      decoder->rejection_shift = kKpdMorvRejectionShift;
      decoder->morv_network = 1;
    }
  }
  // Frame skipping for a Morv network happens in the decoder, and mode 2
  // would skip every frame: nothing would ever be scored.
  if (decoder->morv_network != 0 && decoder->frame_skipping_mode == kKpdFrameSkippingExtrapolate) {
    SDK_LOG(kLogError, kLogKpd, kInitFn,
            "Frame skipping mode %u is not supported with a Morv network (KpdDecoderInit failed)!",
            static_cast<unsigned>(decoder->frame_skipping_mode));
    return kEngineInvalidParameter;
  }
  decoder->outputs_count = d.output_vector_length;
  void* block = nullptr;
  // The ring's window usually wraps round its end, but the scorer takes one contiguous array, so a
  // second buffer of the same length is needed.
  const int32_t status =
      MemoryPoolAllocate(memory_pool, decoder->ring_length * 2u, kScorerAlignment, &block);
  if (status != kEngineSuccess) return status;
  decoder->linear_input = static_cast<int16_t*>(block);
  return kEngineSuccess;
}

int32_t InitScoreBuffers(KpdDecoderContext* decoder, MemoryPool* memory_pool) {
  if (decoder->outputs_count == 0) return kEngineInvalidParameter;
  // ScoreWindow computes the same byte count to find the guard word, so the two expressions must
  // stay equal.
  const uint32_t bytes = decoder->outputs_count * 4u;
  const uint32_t alignment = decoder->external_scorer != 0 ? kScorerAlignment : 4u;
  void* current = nullptr;
  int32_t status = MemoryPoolAllocateGuarded(memory_pool, bytes, alignment, &current);
  if (status != kEngineSuccess) return status;
  void* previous = nullptr;
  status = MemoryPoolAllocateGuarded(memory_pool, bytes, alignment, &previous);
  if (status != kEngineSuccess) return status;
  // The pointers are set only once both allocations have succeeded. KpdDecoderLoadFrame takes a
  // null scores_current as a decoder that was never fully set up.
  decoder->scores_current = static_cast<int32_t*>(current);
  decoder->scores_previous = static_cast<int32_t*>(previous);
  decoder->scores_selected = decoder->scores_current;
  return kEngineSuccess;
}

// The cast comes before the remainder, so a negative index still gives a phase of 0 to 2: -1
// becomes 4294967295, phase 0.
uint32_t IndexModulo3(int32_t frame_index) {
  return static_cast<uint32_t>(frame_index) % kKpdFrameSkippingPeriod;
}

int16_t* Advance(const KpdDecoderContext* decoder, int16_t* position) {
  position += decoder->frame_size;
  return position == decoder->ring_base + decoder->ring_length ? decoder->ring_base : position;
}

// The window, oldest element first, into the scorer's linear buffer.
void LineariseWindow(const KpdDecoderContext* decoder, const int16_t* window) {
  // head counts the elements from the oldest vector to the ring's end; the rest follow from the
  // base. In a 143-element ring with the window at offset 26, 117 elements are copied first, then
  // 26. A window at the base makes the second copy empty.
  const uint32_t head = static_cast<uint32_t>(decoder->ring_base + decoder->ring_length - window);
  std::memcpy(decoder->linear_input, window, head * sizeof(int16_t));
  std::memcpy(decoder->linear_input + head, decoder->ring_base,
              (decoder->ring_length - head) * sizeof(int16_t));
}

// Writes to scores_current, so the caller must have swapped the buffers first if the last scores
// are still wanted.
int32_t ScoreWindow(KpdDecoderContext* decoder, const int16_t* window) {
  const uint32_t bytes = decoder->outputs_count * 4u;
  if (decoder->external_scorer != 0) {
    LineariseWindow(decoder, window);
    if (decoder->scorer_score(decoder->scorer_context, decoder->linear_input,
                              decoder->scores_current) != 0) {
      return kEngineFailure;
    }
    // Checked before the rescaling, so scores from a call that wrote past the buffer are not used.
    const int32_t guard = CheckBlockGuard(decoder->scores_current, bytes);
    if (guard != kEngineSuccess) return guard;
    KpdRescaleExternalScores(decoder->scores_current, decoder->outputs_count,
                             decoder->output_fraction_bits);
    return kEngineSuccess;
  }
  // The DNN gets the ring's bounds along with the window and reads it in place, without the linear
  // copy.
  const FeatureRingWindow ring_window{window, decoder->ring_base,
                                      decoder->ring_base + decoder->ring_length,
                                      decoder->ring_length};
  const int32_t status = DnnForwardPass(&decoder->dnn, ring_window, decoder->dnn_buffers.rows[0],
                                        decoder->scores_current);
  if (status != kEngineSuccess) return status;
  return CheckBlockGuard(decoder->scores_current, bytes);
}

}  // namespace

int32_t KpdDecoderInit(KpdDecoderContext* decoder, const void* acoustic_model_payload,
                       uint64_t payload_size, MemoryPool* memory_pool,
                       const AlgoConfigKpd* algo_config, const ScoringProviderContext* scorer,
                       const ScoringDataDescriptor* descriptor) {
  if (decoder == nullptr) return kEngineInvalidParameter;
  // Defaults come first because InitExternalScorer replaces them for a Morv network.
  decoder->rejection_weight = kKpdRejectionWeight;
  decoder->rejection_shift = kKpdRejectionShift;
  decoder->morv_network = 0;
  decoder->external_scorer = 0;
  // Nulled before anything can fail, so that after a failed second initialisation
  // KpdDecoderLoadFrame reports an uninitialised decoder instead of using old buffers.
  decoder->scores_current = decoder->scores_previous = decoder->scores_selected = nullptr;
  decoder->ring_base = nullptr;

  uint32_t input_size = 0;
  // The descriptor decides the window size here, whereas the scorer decides further down which
  // back end is set up.
  if (descriptor == nullptr) {
    if (algo_config == nullptr) {
      SDK_LOG(kLogError, kLogKpd, kInitFn,
              "Attempt to use external scoring provider without valid algo config (KpdDecoderInit "
              "failed)!");
      return kEngineInvalidParameter;
    }
    decoder->feature_vector_size = kKpdDnnFeatureVectorSize;
    input_size = kKpdDnnInputSize;
    if (algo_config->feature_vector_size != kKpdDnnFeatureVectorSize) {
      SDK_LOG(kLogError, kLogKpd, kInitFn,
              "Attempt to configure KPD with DNN and wrong algo config - feature vector size "
              "mismatch (KpdDecoderInit failed)!");
      return kEngineInvalidParameter;
    }
  } else {
    if (algo_config == nullptr) return kEngineInvalidParameter;
    decoder->feature_vector_size = algo_config->feature_vector_size;
    input_size = descriptor->feature_vector_length;
    if (decoder->feature_vector_size == 0) {
      SDK_LOG(kLogError, kLogKpd, kInitFn,
              "Attempt to configure KPD with feature vector size 0 (KpdDecoderInit failed)!");
      return kEngineInvalidParameter;
    }
  }

  int32_t status = InitRing(decoder, memory_pool, input_size);
  if (status != kEngineSuccess) return status;

  // Stored before the back end is set up, since InitExternalScorer tests it against the Morv
  // network.
  decoder->frame_skipping_mode = algo_config->dnn_frame_skipping_mode;
  if (decoder->frame_skipping_mode != kKpdFrameSkippingNone &&
      decoder->frame_skipping_mode != kKpdFrameSkippingExtrapolate &&
      decoder->frame_skipping_mode != kKpdFrameSkippingHold) {
    return kEngineInvalidParameter;
  }

  status = scorer == nullptr
               ? InitBuiltInDnn(decoder, acoustic_model_payload, payload_size, memory_pool)
               : InitExternalScorer(decoder, acoustic_model_payload, payload_size, memory_pool,
                                    scorer, descriptor);
  if (status != kEngineSuccess) return status;
  return InitScoreBuffers(decoder, memory_pool);
}

int32_t KpdDecoderLoadFrame(KpdDecoderContext* decoder, int32_t frame_index,
                            const int16_t features[]) {
  if (decoder == nullptr || features == nullptr) return kEngineInvalidParameter;
  if (decoder->ring_base == nullptr || decoder->scores_current == nullptr) {
    return kEngineNotInitialized;
  }
  // The vector is stored even for frames that will be skipped, so the next scored window has no
  // gaps. Once the ring is full, the slot written is that of the oldest vector.
  std::memcpy(decoder->ring_write, features, decoder->frame_size * sizeof(int16_t));
  decoder->ring_write = Advance(decoder, decoder->ring_write);
  // For the DNN this runs 143, 130, down to 0 at the eleventh push. From then on it is set back to
  // 13 after each window, so every further push completes one.
  decoder->ring_missing = static_cast<uint16_t>(decoder->ring_missing - decoder->frame_size);
  if (decoder->ring_missing != 0) return kEngineNotReady;

  // After the first eleven pushes both positions are at the base and the window starts there. The
  // read position then moves to 13; the twelfth push overwrites elements 0 to 12, and the window
  // starting at 13 is again oldest first.
  const int16_t* window = decoder->ring_read;
  decoder->ring_read = Advance(decoder, decoder->ring_read);
  decoder->ring_missing = decoder->frame_size;

  const uint32_t phase = IndexModulo3(frame_index);
  if (decoder->morv_network != 0) {
    const bool scored = decoder->frame_skipping_mode == kKpdFrameSkippingNone ||
                        (decoder->frame_skipping_mode == kKpdFrameSkippingHold && phase == 0);
    // scores_selected is not touched, so the frame reuses the scores selected last.
    if (!scored) return kEngineSuccess;
  } else if (decoder->frame_skipping_mode != kKpdFrameSkippingNone && phase != 0) {
    if (decoder->frame_skipping_mode == kKpdFrameSkippingExtrapolate) {
      KpdDecoderExtrapolateScores(decoder, frame_index, false);
    }
    return kEngineSuccess;
  }

  // The last scored frame becomes the previous one, which gives the slope for extrapolation. In
  // mode 2 the buffer about to be overwritten holds only used-up estimates, because extrapolation
  // never writes to scores_current.
  int32_t* swap = decoder->scores_current;
  decoder->scores_current = decoder->scores_previous;
  decoder->scores_previous = swap;
  const int32_t status = ScoreWindow(decoder, window);
  if (status != kEngineSuccess) return status;

  decoder->scores_selected = decoder->scores_current;
  // Prepares the estimate for the next frame in scores_previous; this frame still reads the real
  // scores.
  if (decoder->frame_skipping_mode == kKpdFrameSkippingExtrapolate && decoder->morv_network == 0) {
    KpdDecoderExtrapolateScores(decoder, frame_index, true);
  }
  return kEngineSuccess;
}

// Example: a score of 900 three frames ago and 600 now give an estimate of 500 for the next frame
// and 2 x 500 - 600 = 400 for the one after, heading for 300 at the next scored frame.
void KpdDecoderExtrapolateScores(KpdDecoderContext* decoder, int32_t frame_index,
                                 bool after_scoring) {
  if (decoder == nullptr) return;
  const uint32_t n =
      decoder->external_scorer != 0 ? decoder->outputs_count : decoder->dnn.header.output_count;
  int32_t* previous = decoder->scores_previous;
  const int32_t* current = decoder->scores_current;
  const uint32_t phase = IndexModulo3(frame_index);
  if (after_scoring) {
    // There is no earlier scored frame to take a slope from. With the estimate equal to the
    // scores, both skipped frames repeat them, as 2c - c = c.
    if (frame_index == 0) {
      std::memcpy(previous, current, n * sizeof(int32_t));
      return;
    }
    // The estimate for the next frame: one third of the way on from the
    // current scores along the slope since the previous scored frame.
    KpdActiveChainKernels().extrapolate_estimate(previous, current, n);
    return;
  }
  // Works in place on the estimate, so it must run once per period: a second run in the example
  // above would turn 400 into 200.
  if (phase == 2) {
    // Two frames after the scored one: twice the estimate minus the scores.
    KpdActiveChainKernels().extrapolate_second(previous, current, n);
  }
  if (phase == 1 || phase == 2) decoder->scores_selected = decoder->scores_previous;
}

void KpdRescaleExternalScores(int32_t scores[], uint32_t count, int16_t fraction_bits) {
  if (scores == nullptr) return;
  if (fraction_bits > kKpdScoreFractionBits) {
    // With 28 fraction bits the shift is 4, and 1.0 goes from 2^28 to 2^24.
    const uint32_t shift = static_cast<uint32_t>(fraction_bits - kKpdScoreFractionBits);
    for (uint32_t i = 0; i < count; ++i) scores[i] = FxShiftRightArith32(scores[i], shift);
  } else if (fraction_bits < kKpdScoreFractionBits) {
    // Wraps like the scorer's own 32-bit arithmetic would.
    const uint32_t shift = static_cast<uint32_t>(kKpdScoreFractionBits - fraction_bits) & 31u;
    // With 16 fraction bits the shift is 8: 1.0 goes from 65536 to 16777216. Results have room for
    // values from -128 to just under 128, so 200.0 wraps to a negative score. Shifting as unsigned
    // keeps the wrap well defined.
    for (uint32_t i = 0; i < count; ++i) {
      scores[i] = FxU32ToI32Wrap(static_cast<uint32_t>(scores[i]) << shift);
    }
  }
}

// KpdDecoderInit does not set this pair, so a reset has to run before the scale is read. The
// exponent is computed first because the mantissa is the constant shifted by it.
void KpdDecoderResetScoreScale(KpdDecoderContext* decoder) {
  if (decoder == nullptr) return;
  decoder->score_scale_exponent = FxNormShift(kScoreScale);
  decoder->score_scale_mantissa =
      FxRoundToInt16(FxShiftLeftSat(kScoreScale, decoder->score_scale_exponent));
}

void KpdDecoderReset(KpdDecoderContext* decoder) {
  if (decoder == nullptr) return;
  // The old features stay in memory but cannot reach a scorer: a whole window must be pushed
  // again, which overwrites every slot.
  decoder->ring_missing = static_cast<uint16_t>(decoder->ring_length);
  decoder->ring_read = decoder->ring_base;
  decoder->ring_write = decoder->ring_base;
  KpdDecoderResetScoreScale(decoder);
  if (decoder->external_scorer != 0 && decoder->scorer_reset != nullptr) {
    // A failure is only logged, as the function has no result; the ring and the scale have been
    // reset by then.
    const int status = decoder->scorer_reset(decoder->scorer_context);
    if (status != 0) {
      SDK_LOG(kLogWarning, kLogKpd, "KpdDecoderReset",
              "Error returned from external provider reset! Status code: %d", status);
    }
  }
}

void KpdDecoderRelease(KpdDecoderContext* decoder) {
  if (decoder == nullptr) return;
  DnnAcousticModelRelease(&decoder->dnn);
}

uint32_t KpdDecoderAcousticOutputs(const KpdDecoderContext* decoder) {
  if (decoder == nullptr) return 0;
  if (decoder->external_scorer != 0) return decoder->outputs_count;
  // outputs_count would be wrong for the DNN: it is the widest layer, and would admit states
  // beyond the last layer's rows. A count that is zero or negative gives 0, so no state is
  // accepted.
  const int32_t rows = decoder->dnn.output_count;
  return rows > 0 ? static_cast<uint32_t>(rows) : 0u;
}
