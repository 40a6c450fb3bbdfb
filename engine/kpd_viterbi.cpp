// One Viterbi step of a phrase chain. Every chain score has the previous
// frame's maximum subtracted, which keeps the scores near 0; states 1 ..
// N + 1 are floored at kKpdChainFloor, the filler state is not.
#include "engine/engine_status.h"
#include "engine/fixed_point.h"
#include "engine/kpd.h"
#include "engine/kpd_score.h"

namespace {

inline int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

}  // namespace

int32_t KpdDecoderDecodeFrame(KpdDecoderContext* decoder, KpModel* model) {
  if (decoder == nullptr || model == nullptr || model->chain_scores == nullptr) {
    return kEngineInvalidParameter;
  }
  const LinearModel& lm = model->linear_model;
  const LinearModelHeader header = *lm.header;
  const int16_t n = LinearModelEntry(lm.sequences, 0);
  const uint32_t length = model->chain_length;
  int32_t* c = model->chain_scores;
  int32_t* e = decoder->emissions;
  const int32_t* scores = decoder->scores_selected;
  const int32_t r = decoder->rejection_score;
  const int32_t s = decoder->silence_score;
  const int32_t previous_max = model->frame_max;

  e[0] = Max(s, r);
  for (int32_t k = 1; k <= n; ++k) {
    const int16_t output = LinearModelEntry(lm.states, static_cast<uint32_t>(k));
    e[k] = KpdWeightedScore(scores[output], decoder->rejection_weight, decoder->rejection_shift);
  }
  e[n + 1] = e[0];

  // Back to the filler from the listed states, on the previous frame's scores.
  int32_t jump = kKpdChainFloor;
  for (int32_t i = 0; i < header.jumps_to_0_count; ++i) {
    const int16_t j = LinearModelEntry(lm.jumps_to_0, static_cast<uint32_t>(i));
    jump = Max(jump, FxAddWrap32(FxSubWrap32(c[j], previous_max), r));
  }
  for (int32_t i = 0; i < header.opt_silences_count; ++i) {
    const int16_t j = LinearModelEntry(lm.opt_silences, static_cast<uint32_t>(i));
    e[j] = Max(e[j], s);
  }
  for (uint32_t k = 0; k < length; ++k) {
    c[k] = FxAddWrap32(c[k], FxSubWrap32(e[k], previous_max));
  }
  if (model->format == kLinearModelFormat1337) {
    model->final_state_best = 1;
    for (uint32_t k = 0; k < length; ++k) {
      if (k != static_cast<uint32_t>(n) && c[k] >= c[n]) {
        model->final_state_best = 0;
        break;
      }
    }
  }
  // Downwards, so that a path advances at most one state per frame.
  int32_t running_max = kKpdChainFloor;
  for (uint32_t k = length - 1; k >= 1; --k) {
    c[k] = Max(Max(c[k], c[k - 1]), kKpdChainFloor);
    running_max = Max(running_max, c[k]);
  }
  c[0] = Max(c[0], jump);
  model->frame_max = Max(running_max, c[0]);
  return kEngineSuccess;
}
