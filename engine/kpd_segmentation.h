// Where a detected key phrase lies in time. The decoder keeps no Viterbi
// back-pointers; instead each model carries one entry frame per chain state,
// pushed along the chain every frame by comparing neighbouring chain
// scores. After a detection a small state machine reads the phrase's start
// from state N, then waits for the state after the phrase to hold the
// frame's best score, which gives the end.
#pragma once

#include <cstdint>

#include "engine/kpd.h"

// segmentation_state values.
constexpr uint32_t kKpdSegmentationIdle = 0;
constexpr uint32_t kKpdSegmentationDetected = 1;
constexpr uint32_t kKpdSegmentationStartKnown = 2;
constexpr uint32_t kKpdSegmentationComplete = 3;

// Advances the state machine: idle -> detected once the model has detected,
// -> start known, -> complete as the frames become known.
void KpdKeyPhraseSegmentationUpdateInternalState(KpModel* model);

// Pushes the entry frames along the chain after the frame's Viterbi step and
// records the start or the end; boundaries are position - 1, the frame
// before the one being decoded.
void KpdKeyPhraseSegmentationCalculateSegments(KpModel* model, uint32_t position);

// 0 (start and end written), -19 (start written, end not yet known), -3
// (nothing known yet, nothing written), -4, -5.
int32_t GetKeyPhraseSegments(const KpdContext* context, uint16_t model, uint32_t* start,
                             uint32_t* end);
