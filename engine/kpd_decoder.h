// Acoustic half of the key-phrase decoder: a ring of the latest feature
// vectors, and one vector of acoustic scores (int32, 24 fraction bits) per
// frame from the built-in DNN or from an external scorer.
//
// The ring refuses to score until it holds a whole input window (11 frames
// for the DNN). Frame-skipping modes 2 and 3 score one frame in three; the
// two frames between get extrapolated scores (2) or the last ones held (3).
// Both score buffers carry a 0xBACA guard word behind them, checked after
// every write by the scorer. All memory comes from the session's pool at
// initialisation; nothing allocates per frame.
#pragma once

#include <cstdint>

#include "engine/algo_config.h"
#include "engine/dnn_acoustic_model.h"
#include "engine/dnn_inference.h"
#include "engine/memory_pool.h"
#include "engine/scoring_provider.h"

// Per-chain-state tables of a phrase model hold this many states.
constexpr uint32_t kKpdMaxChainStates = 512;

// The DNN's input window: 11 frames of 13 features.
constexpr uint16_t kKpdDnnFeatureVectorSize = 13;
constexpr uint32_t kKpdDnnWindowFrames = 11;
constexpr uint32_t kKpdDnnInputSize = kKpdDnnWindowFrames * kKpdDnnFeatureVectorSize;
// An external scorer's window holds at most this many feature vectors.
constexpr uint32_t kKpdMaxWindowFrames = 11;

// Acoustic scores are brought to this many fraction bits.
constexpr int32_t kKpdScoreFractionBits = 24;

// Weight and shift applied to acoustic scores before decoding.
constexpr int16_t kKpdRejectionWeight = 204;
constexpr uint16_t kKpdRejectionShift = 28;
constexpr int16_t kKpdMorvRejectionWeight = 1;
constexpr uint16_t kKpdMorvRejectionShift = 16;

// dnn_frame_skipping_mode values.
constexpr uint16_t kKpdFrameSkippingNone = 0;
constexpr uint16_t kKpdFrameSkippingExtrapolate = 2;
constexpr uint16_t kKpdFrameSkippingHold = 3;
// Modes 2 and 3 score frames whose index is a multiple of this.
constexpr uint32_t kKpdFrameSkippingPeriod = 3;

// Leading bytes of an external acoustic-model payload that are skipped
// before its file header is read.
constexpr uint8_t kKpdPayloadPaddingByte = 0xBB;

struct KpdDecoderContext {
  int16_t rejection_weight;
  uint16_t rejection_shift;
  int16_t score_scale_mantissa;
  int32_t score_scale_exponent;
  DnnAcousticModel dnn;  // mapped over the acoustic-model payload; unused with an external scorer
  uint32_t rejection_states_count;
  uint32_t silence_states_count;
  const int16_t* rejection_states;  // record payloads, any address: read with LinearModelEntry
  const int16_t* silence_states;
  int32_t rejection_score;  // R of the latest frame
  int32_t silence_score;    // S of the latest frame
  int32_t emissions[kKpdMaxChainStates];  // E of the Viterbi step
  // Feature ring.
  int16_t* ring_base;
  uint32_t ring_length;   // elements: the scorer's input size
  uint16_t ring_missing;  // elements still to push before the next window is whole
  int16_t* ring_read;
  int16_t* ring_write;
  uint16_t frame_size;  // elements pushed per frame
  // Score buffers, each outputs_count values followed by the guard word.
  int32_t* scores_current;
  int32_t* scores_previous;
  int32_t* scores_selected;  // what the decoder reads for this frame
  uint32_t outputs_count;
  uint16_t frame_skipping_mode;
  uint8_t input_fraction_bits;
  uint8_t output_fraction_bits;
  uint16_t feature_vector_size;
  uint8_t external_scorer;
  uint8_t morv_network;
  // Built-in DNN.
  DnnInputBuffer dnn_buffers;
  // External scorer.
  void* scorer_context;
  ScoringProviderScoreFn scorer_score;
  ScoringProviderResetFn scorer_reset;
  int16_t* linear_input;  // the window copied oldest first, 64-byte aligned
};

// Sets the decoder up for the built-in DNN mapped over the acoustic-model
// payload (no external scorer) or for an external scorer described by
// descriptor. 0, -1 (the scorer's init failed), -2, -4, -5, or a code of the
// DNN loader (-9 also for a DNN or payload that does not fit the ring or the
// score buffers).
int32_t KpdDecoderInit(KpdDecoderContext* decoder, const void* acoustic_model_payload,
                       uint64_t payload_size, MemoryPool* memory_pool,
                       const AlgoConfigKpd* algo_config, const ScoringProviderContext* scorer,
                       const ScoringDataDescriptor* descriptor);

// Pushes one feature vector (frame_size values, 8 fraction bits) and scores
// the window when it is whole and the frame is not skipped. 0, -3 (ring not
// yet full), -1 (external scorer failed), -22 (guard damaged), -5 (decoder
// not set up).
int32_t KpdDecoderLoadFrame(KpdDecoderContext* decoder, int32_t frame_index,
                            const int16_t features[]);

// Releases what the decoder owns outside the pool: the built-in DNN's
// converted f32 input scaling. The owner calls it before it drops or zeroes
// the context; a zeroed decoder releases nothing.
void KpdDecoderRelease(KpdDecoderContext* decoder);

// Empties the ring, resets the score scale and calls the scorer's reset.
void KpdDecoderReset(KpdDecoderContext* decoder);
void KpdDecoderResetScoreScale(KpdDecoderContext* decoder);

// Mode 2: after scoring, scores_previous becomes the next frame's estimate;
// on skipped frames scores_selected points at the estimate.
void KpdDecoderExtrapolateScores(KpdDecoderContext* decoder, int32_t frame_index,
                                 bool after_scoring);

// Brings scores with fraction_bits fraction bits to 24 (|fraction_bits - 24|
// must be below 32).
void KpdRescaleExternalScores(int32_t scores[], uint32_t count, int16_t fraction_bits);

// The acoustic outputs a phrase or state list may name: the DNN's last
// layer rows, or the external scorer's output count.
uint32_t KpdDecoderAcousticOutputs(const KpdDecoderContext* decoder);
