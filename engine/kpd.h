// Key-phrase decoder: up to 100 phrase models, each a chain of N + 2 states
// (filler, the N phrase states, the state after the phrase). Every frame the
// acoustic scores of the decoder (kpd_decoder.h) drive one Viterbi step per
// chain; the chain gives a key-phrase score, which is normalised into the
// threshold's unit (value x 256) and compared with the model's threshold.
// After a detection the phrase's segment (kpd_segmentation.h) and its end
// point are tracked.
//
// All memory comes from the session's pool: the model array at KpdInit, one
// chain buffer per model at KpdAddModel. Nothing allocates per frame.
#pragma once

#include <cstdint>

#include "common/tlv.h"
#include "engine/algo_config.h"
#include "engine/kpd_decoder.h"
#include "engine/linear_model.h"
#include "engine/memory_pool.h"
#include "engine/scoring_provider.h"

constexpr uint16_t kKpdMaxModels = 100;
// The lowest score a chain state other than the filler can hold.
constexpr int32_t kKpdChainFloor = -(1 << 28);  // 0xF0000000
// The threshold of a model until one is set: no score reaches it.
constexpr int32_t kKpdUnsetThreshold = 0x7FFFFEFF;
// A frame number that is not known.
constexpr uint32_t kKpdUnsetFrame = 0xFFFFFFFFu;
// Samples per decoder frame.
constexpr uint32_t kKpdSamplesPerFrame = 160;

struct KpModel {
  uint16_t format;  // record version: 5, 6 or 1337
  LinearModel linear_model;
  int32_t* chain_scores;  // C[0 .. N + 1]
  int32_t frame_max;      // M: the highest chain score after the latest step
  uint16_t chain_length;  // L = N + 2
  uint32_t entry_frames[kKpdMaxChainStates];  // per chain state; kKpdUnsetFrame = none
  int32_t segment_start;  // -1 = not known
  int32_t segment_end;
  uint32_t segmentation_state;  // 0 idle, 1 detected, 2 start known, 3 start and end known
  uint8_t endpoint_tracking;
  uint8_t endpoint_report_pending;
  uint32_t endpoint_stable_frames;
  uint32_t endpoint_frame;  // 0 = none yet
  int32_t kp_score;         // raw, or kKpdNoScore
  int32_t previous_max_score;
  int32_t max_score;
  int32_t threshold;  // value x 256
  uint16_t detected;
  uint8_t final_state_best;  // format 1337
};

struct KpdContext {
  int32_t status;  // result of the latest frame step
  uint32_t frame_counter;
  uint32_t first_position;
  uint16_t models_count;
  uint32_t endpoint_stability_frames;
  int32_t endpoint_compensation_frames;
  KpModel* models;
  uint16_t max_models;
  KpdDecoderContext decoder;
  MemoryPool* memory_pool;  // not owned
  uint8_t check_uid;
  uint32_t uid;
  uint8_t model_enabled[kKpdMaxModels];
};

// Sets up the decoder over the acoustic model (built-in DNN) or the external
// scorer with its descriptor record, and takes the rejection and silence
// state lists from their records (which, like the acoustic model, must
// outlive the context). algo_config null means the engine default.
// 0, -2, -4, -5, -9, -21 or a KpdDecoderInit code.
int32_t KpdInit(KpdContext* context, const ScoringProviderContext* external_scorer,
                const TlvHeader* acoustic_model_, const TlvHeader* silence_model_,
                const TlvHeader* rejection_model_, const TlvHeader* tlv_scoring_data_descriptor,
                MemoryPool* memory_pool, uint32_t unused, const AlgoConfigKpd* algo_config,
                bool check_uid, uint32_t uid);

// Adds the key-phrase model record (type 4, version 5, 6 or 1337), which must
// outlive the context. 0, -2 (no slot left, no room, or more than 512
// states), -4, -5, -8 (format), -9 (a state that is not an acoustic
// output), -16 (acoustic-model identifier mismatch).
int32_t KpdAddModel(KpdContext* context, const TlvHeader* record);

// One decoder frame: the features go into the ring; once it is full every
// enabled model takes one Viterbi step and its scores, detection, segment
// and end point are updated. 0, -3 (ring not full yet), or the decoder's
// failure. position is the caller's frame id of the window.
int32_t KpdScoreModels(KpdContext* context, const int16_t features[], uint32_t position,
                       uint8_t unused);

void KpdReset(KpdContext* context);
// Releases what the context owns outside the pool (KpdDecoderRelease); the
// owner calls it before it drops or zeroes the context.
void KpdRelease(KpdContext* context);
void KpModelReset(KpModel* model);

// The model's normalised score of the latest frame; the context's status
// (nothing written unless it is 0), or -3, -4, -5.
int32_t KpdGetModelScore(const KpdContext* context, uint16_t model, int32_t* score);

// The end point in samples and the detection delay. keep = false clears a
// finished end point that KpdReset left pending. 0, -3, -4.
int32_t KpdGetEndpoint(KpdContext* context, uint16_t model, uint32_t* length_samples,
                       uint32_t* detection_delay_samples, bool keep);

// Ends tracking now (the session's time-out). Outputs may be null.
// 0, -3, -4, -15 (not tracking).
int32_t KpdFinalizeEndpoint(KpdContext* context, uint16_t model, uint32_t* length_samples,
                            uint32_t* detection_delay_samples);

// 0, or -4 for a null context.
int32_t KpdSetEndpointingParameters(KpdContext* context, uint32_t stability_frames,
                                    int32_t compensation_frames);

// threshold (value) becomes trunc(value x 256 +- 0.5) in single precision;
// values beyond the int32 range saturate and a NaN never detects.
// 0, or -4 for a null context or a model that has not been added.
int32_t KpdInitDetectionThreshold(KpdContext* context, uint16_t model, float threshold);

// One Viterbi step of a model's chain over the decoder's selected scores
// and its frame maxima R and S. 0.
int32_t KpdDecoderDecodeFrame(KpdDecoderContext* decoder, KpModel* model);
