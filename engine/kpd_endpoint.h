// End-point tracking of a detected key phrase: once the session starts
// tracking, the phrase has ended when the model's running maximum score has
// not changed for endpoint_stability_frames frames (or the session's
// time-out forces it, KpdFinalizeEndpoint). The public calls are in kpd.h.
#pragma once

#include <cstdint>

#include "engine/kpd.h"

// The per-frame step, run by KpdScoreModels after the model's scores.
void KpdTrackEndpoint(KpdContext* context, KpModel* model);

// frame_counter - stable_frames + compensation when the compensation is
// below the stable count, else frame_counter; never below 0.
uint32_t KpdEndpointFrame(uint32_t frame_counter, uint32_t stable_frames, int32_t compensation);

// (stable_frames - compensation) x 160 when the compensation is below the
// stable count, else 0.
uint32_t KpdEndpointDelaySamples(uint32_t stable_frames, int32_t compensation);
