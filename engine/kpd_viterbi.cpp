// One Viterbi step of a phrase chain. Every chain score has the previous
// frame's maximum subtracted, which keeps the scores near 0; states 1 ..
// N + 1 are floored at kKpdChainFloor, the filler state is not.
#include "engine/engine_status.h"
#include "engine/fixed_point.h"
#include "engine/kpd.h"
#include "engine/kpd_kernels.h"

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
  const KpdChainKernels& kernels = KpdActiveChainKernels();

  e[0] = Max(s, r);
  e[n + 1] = e[0];
  if (n >= 1) {
    kernels.gather(e, scores, lm.states, 1, static_cast<uint32_t>(n), decoder->rejection_weight,
                   decoder->rejection_shift);
  }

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
  int32_t running_max;
  if (model->format == kLinearModelFormat1337) {
    kernels.add(c, e, previous_max, length);
    // State N leads when every other state's score lies below it.
    const uint32_t final_state = static_cast<uint32_t>(n);
    const uint32_t below = final_state < length ? final_state : length;
    const uint32_t above = length > final_state + 1 ? length - final_state - 1 : 0u;
    const bool lower_ahead = below != 0 && kernels.max(c, below) >= c[n];
    const bool upper_ahead = above != 0 && kernels.max(c + final_state + 1, above) >= c[n];
    model->final_state_best = lower_ahead || upper_ahead ? 0 : 1;
    running_max = kernels.advance(c, length, kKpdChainFloor);
  } else {
    running_max = kernels.step(c, e, previous_max, length, kKpdChainFloor);
  }
  c[0] = Max(c[0], jump);
  model->frame_max = Max(running_max, c[0]);
  return kEngineSuccess;
}
