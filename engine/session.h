// Session driver: ties one channel's engine components together. Per
// 160-sample input frame it classifies the frame (VAD), feeds the
// accumulator, pulls at most one 400-sample window out of it, computes the
// features, runs one key-phrase decoder frame, picks the best model and
// publishes the per-frame results the output readers use. A second entry
// point tracks end points per model with a time-out.
//
// The driver owns no memory: SessionContext and EndpointingContext are
// caller-owned records that the SDK allocates zeroed and fills with the
// component pointers. Nothing allocates per frame. Every function logs with
// component SESS.
#pragma once

#include <cstdint>

#include "engine/accumulator.h"
#include "engine/frontend/front_end.h"
#include "engine/kpd.h"
#include "engine/kpd_score.h"
#include "engine/vad.h"

constexpr uint32_t kSessionMaxModels = 100;
constexpr uint32_t kSessionFrameSamples = 160;
constexpr uint32_t kSessionWindowSamples = 400;
// Room for the longest feature vector (13 or 40 are used).
constexpr uint32_t kSessionFeatureCapacity = 96;
// Fraction bits of the exported network scores.
constexpr uint32_t kSessionNnScoresFractionBits = 24;

// vad_decision values.
constexpr uint32_t kSessionSpeech = 0;
constexpr uint32_t kSessionNonSpeech = 1;

// The per-frame fields from window through read_status, as copied by every
// SessionUpdateResults; the raw-feature output reads features from it.
struct SessionSnapshot {
  int16_t window[kSessionWindowSamples];
  int16_t features[kSessionFeatureCapacity];
  uint32_t vad_decision;
  uint32_t accumulator_result;
  int32_t previous_read_status;
  int32_t read_status;
};

// 4-byte aligned, zeroed by its owner.
struct SessionContext {
  VadContext* vad;  // null: every frame counts as speech
  AccumulatorContext* accumulator;
  front_end::FrontEndInterface** front_end;  // the owner's cell; the cell may hold null
  KpdContext* kpd;
  int16_t window[kSessionWindowSamples];      // the latest analysis window
  int16_t features[kSessionFeatureCapacity];  // the latest feature vector
  uint32_t vad_decision;                      // 0 speech, 1 non-speech
  uint32_t accumulator_result;                // 0 inside an utterance, 1 outside
  int32_t previous_read_status;               // window-read result of the previous frame
  int32_t read_status;                        // 0 read, -3 no window, -1, -4
  uint8_t reset_kpd_on_utterance_end;
  int32_t last_status;  // status of the latest SessionUpdateResults
  SessionSnapshot snapshot;
  int32_t scores[kSessionMaxModels];  // normalised (value x 256) as of the latest good frame
  uint32_t endpoint_begin[kSessionMaxModels];  // decoder's first_position; 0 while unknown
  uint32_t endpoint_end[kSessionMaxModels];    // frame id the phrase ended at; 0 while unknown
  // Export slots for raw network and state scores: cleared every frame and
  // never filled, so those outputs are always empty.
  uint32_t nn_scores_count;
  int32_t* nn_scores;
  uint32_t nn_scores_fraction_bits;
  int32_t* state_scores;
  uint32_t state_scores_count;
};

struct EndpointingContext {
  uint16_t timeout_frames;
  uint16_t frames_since_detection[kSessionMaxModels];
};

struct EndpointingResult {
  uint32_t samples_since_detection;
  uint32_t length_samples;
  uint32_t detection_delay_samples;
};

struct BestScores {
  int32_t model;  // index of the best model
  int32_t score;  // its normalised score; kKpdNoScore when there is none
};

// Window and features zeroed, decisions 1, both read statuses -3, the
// accumulator's frame ids 0. Everything else is kept.
void SessionContextReset(SessionContext* session_context);

// One input frame: VAD decision (1 when skip_vad is set, 0 without a VAD),
// accumulator feed, then SessionCalculateScores. Its status, or -4 (null
// argument) or -5 (a decoder without models).
int32_t SessionVerifyFrame(SessionContext* session_context,
                           const int16_t frame[kSessionFrameSamples], BestScores* best,
                           bool skip_vad);

// Extracts features and, when a window was read, runs one decoder frame and
// picks the best model (ties keep the lower index). 1 without a window,
// otherwise the decoder's status (0, -3, or its failure), or -1/-4 from the
// window read.
int32_t SessionCalculateScores(SessionContext* session_context, BestScores* best);

// Reads the next window and computes its features. 0, 1 (no window; at the
// first such frame after an utterance the front end and decoder are reset
// when the context asks for it), -1 (bad accumulator state), -4 (no
// accumulator).
int32_t SessionExtractFeatures(SessionContext* session_context);

// Records status, snapshots the per-frame fields, refreshes the model scores
// (refresh_scores, status 0) and the per-model end-point pairs.
void SessionUpdateResults(SessionContext* session_context, int32_t status, bool refresh_scores);

// Per model: starts end-point tracking on the frame after a detection, reads
// finished end points and forces one after timeout_frames tracked frames.
// 0 when an end point is reported for some model, 1 for none, -4 (null
// argument, more than 100 models, a decoder failure), -15.
int32_t SessionVerifyEndpointing(SessionContext* session_context,
                                 EndpointingContext* endpointing_context,
                                 EndpointingResult results[kSessionMaxModels], uint32_t unused);

// All counters 0 and timeout_frames = round(timeout_ms / 10), clamped to
// 16 bits. 0, or -4 for a null context.
int32_t SessionConfigureEndpointing(EndpointingContext* endpointing_context, uint32_t timeout_ms);

// Catch-up step run before each input frame: when the accumulator does not
// buffer and the unread backlog holds at least the minimum-speech length
// (more than two frames), one extra SessionCalculateScores runs, so a
// backlog drains two windows per input frame. Its status when it ran, 1
// when nothing ran, -4 for a null argument.
int32_t SessionFlushAccuBuffer(SessionContext* session_context, BestScores* best);

// Store a component pointer. 0, or -4 (with an ERR line) for a null
// argument. SetKpdContext also zeroes the decoder context, releasing what
// an earlier initialisation left outside the pool.
int32_t SetVadContext(SessionContext* session_context, VadContext* vad_context);
int32_t SetAccumulatorContext(SessionContext* session_context, AccumulatorContext* acc_context);
int32_t SetKpdContext(SessionContext* session_context, KpdContext* kpd_context);
