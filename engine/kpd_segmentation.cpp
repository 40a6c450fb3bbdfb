/*
 * Finds the start and end frame of a detected phrase by moving entry frames along the chain
 * together with the best path. KpdKeyPhraseSegmentationCalculateSegments advances the entry table
 * and fills segment_start, then segment_end; KpdKeyPhraseSegmentationUpdateInternalState sees
 * those values and moves the state from idle through detected and start known to complete. All
 * progress is kept in the KpModel, and the end is not looked for until the state says the start is
 * known. GetKeyPhraseSegments only reads the outcome.
 */
#include "engine/kpd_segmentation.h"

#include "common/sdk_logger.h"
#include "engine/engine_status.h"
#include "engine/fixed_point.h"
#include "engine/kpd_kernels.h"

namespace {

// Marks a segment boundary as not found yet; the state machine waits for as long as a field holds
// this value.
constexpr int32_t kUnknownFrame = -1;

bool IsSet(uint32_t frame) { return frame != kKpdUnsetFrame; }

// Start pass: the entry frame of the phrase's first state moves along
// with the best path; ties favour copying.
void PropagateStart(KpModel* model, uint32_t n, uint32_t begin, uint32_t position) {
  uint32_t* entry = model->entry_frames;
  const int32_t* c = model->chain_scores;
  // Filled in before the pass below so that the next state can inherit it in the same frame. With
  // begin 1, position 20 and an unset entry, entry[1] becomes 19, and entry[2] follows if c[2] <=
  // c[1].
  if (!IsSet(entry[begin])) entry[begin] = position - 1u;
  // Must precede the update of entry[begin], because state begin + 1 needs the value from before
  // that copy. When begin equals n the range is empty and only the first state is handled.
  KpdActiveChainKernels().follow(entry, c, begin + 1, n);
  // At the first state the copy is made even from an unset state, which
  // clears it.
  if (c[begin] <= c[begin - 1]) entry[begin] = entry[begin - 1];
}

// End pass: the state after the phrase keeps an entry only while the best
// path reaches it from the phrase.
void PropagateEnd(KpModel* model, uint32_t n, uint32_t begin) {
  // The range extends to n + 1, the state after the phrase, whose entry the end test reads.
  KpdActiveChainKernels().reach(model->entry_frames, model->chain_scores, begin + 1, n + 1);
}

}  // namespace

// Makes at most one transition per call. Nothing here leaves the complete state.
void KpdKeyPhraseSegmentationUpdateInternalState(KpModel* model) {
  if (model == nullptr) return;
  constexpr const char* kFn = "KpdKeyPhraseSegmentationUpdateInternalState";
  switch (model->segmentation_state) {
    case kKpdSegmentationIdle:
      // Both boundaries are reset on detection; values left from an earlier phrase would otherwise
      // pass as already found.
      if (model->detected == 1) {
        model->segment_start = kUnknownFrame;
        model->segment_end = kUnknownFrame;
        model->segmentation_state = kKpdSegmentationDetected;
      }
      break;
    case kKpdSegmentationDetected:
      if (model->segment_start != kUnknownFrame) {
        // Any value other than -1 moves the state on; a different negative one is only logged in
        // addition.
        if (model->segment_start < 0) {
          SDK_LOG(kLogError, kLogKpd, kFn, "Invalid value of segmentation start frame: %d",
                  model->segment_start);
        }
        model->segmentation_state = kKpdSegmentationStartKnown;
      }
      break;
    case kKpdSegmentationStartKnown:
      if (model->segment_end != kUnknownFrame) {
        if (model->segment_end < 0) {
          SDK_LOG(kLogError, kLogKpd, kFn, "Invalid value of segmentation end frame: %d",
                  model->segment_end);
        }
        model->segmentation_state = kKpdSegmentationComplete;
      }
      break;
    default:
      break;
  }
}

void KpdKeyPhraseSegmentationCalculateSegments(KpModel* model, uint32_t position) {
  if (model == nullptr || model->chain_scores == nullptr) return;
  constexpr const char* kFn = "KpdKeyPhraseSegmentationCalculateSegments";
  const uint32_t state = model->segmentation_state;
  // Once complete, the entry table and both boundaries stay as they are.
  if (state == kKpdSegmentationComplete) return;
  // The mapper keeps N in 1..510 and the begin state in 1..N, so every index
  // below stays inside the chain and the 512-entry table.
  const uint32_t n = static_cast<uint16_t>(LinearModelEntry(model->linear_model.sequences, 0));
  const uint32_t begin = LinearModelBeginOfPhrase(model->linear_model);

  // The start pass also runs while idle, so that when a detection arrives the last state already
  // carries the frame at which its path entered the phrase.
  if (state == kKpdSegmentationIdle || state == kKpdSegmentationDetected) {
    PropagateStart(model, n, begin, position);
    if (state == kKpdSegmentationDetected) {
      // Read as signed, so an entry of 2^31 or more turns negative and is refused. segment_start
      // then stays unknown and the next frame tries again.
      const int32_t start = FxU32ToI32Wrap(model->entry_frames[n]);
      if (start >= 0) {
        model->segment_start = start;
      } else {
        SDK_LOG(kLogError, kLogKpd, kFn,
                "Invalid value of frame during calculation of segmentation start frame: %d",
                start);
      }
    }
    return;
  }
  if (state != kKpdSegmentationStartKnown) return;
  PropagateEnd(model, n, begin);
  // The phrase is over when the state after it was reached from the phrase and holds the best
  // score of the frame. The end is the frame before: position 80 gives 79, while position 0 has no
  // frame before it and is only logged.
  if (IsSet(model->entry_frames[n + 1]) && model->chain_scores[n + 1] == model->frame_max) {
    if (position == 0) {
      SDK_LOG(kLogError, kLogKpd, kFn,
              "Invalid value of frame during calculation of segmentation end frame: %d",
              FxU32ToI32Wrap(position));
    } else {
      model->segment_end = FxU32ToI32Wrap(position - 1u);
    }
  }
}

// Both pointers are required, even though *end is written only in the complete state.
int32_t GetKeyPhraseSegments(const KpdContext* context, uint16_t model, uint32_t* start,
                             uint32_t* end) {
  constexpr const char* kFn = "GetKeyPhraseSegments";
  if (context == nullptr) {
    SDK_LOG(kLogError, kLogKpd, kFn, "Context is null");
    return kEngineInvalidParameter;
  }
  if (start == nullptr) {
    SDK_LOG(kLogError, kLogKpd, kFn, "Start frame idx pointer is null");
    return kEngineInvalidParameter;
  }
  if (end == nullptr) {
    SDK_LOG(kLogError, kLogKpd, kFn, "End frame idx pointer is null");
    return kEngineInvalidParameter;
  }
  // Checked ahead of the index, so a context without models returns kEngineNotInitialized and not
  // an invalid parameter.
  if (context->models_count == 0 || context->models == nullptr) {
    SDK_LOG(kLogError, kLogKpd, kFn, "No KP models");
    return kEngineNotInitialized;
  }
  if (model >= context->models_count) {
    SDK_LOG(kLogError, kLogKpd, kFn, "Given model idx (%u) is out of scope (%u)",
            static_cast<unsigned>(model), static_cast<unsigned>(context->models_count));
    return kEngineInvalidParameter;
  }
  const KpModel& m = context->models[model];
  switch (m.segmentation_state) {
    case kKpdSegmentationIdle:
    case kKpdSegmentationDetected:
      return kEngineNotReady;
    // A partial result: *start is valid and *end is untouched, which the caller can tell from
    // kEngineSegmentNotReady.
    case kKpdSegmentationStartKnown:
      *start = static_cast<uint32_t>(m.segment_start);
      SDK_LOG(kLogDebug, kLogKpd, kFn, "Phrase segmentation start frame: %d", m.segment_start);
      return kEngineSegmentNotReady;
    case kKpdSegmentationComplete:
      *start = static_cast<uint32_t>(m.segment_start);
      *end = static_cast<uint32_t>(m.segment_end);
      SDK_LOG(kLogDebug, kLogKpd, kFn, "Phrase segmentation boundaries: %d %d", m.segment_start,
              m.segment_end);
      return kEngineSuccess;
    default:
      SDK_LOG(kLogError, kLogKpd, kFn, "Unknown segmentation state: %d",
              FxU32ToI32Wrap(m.segmentation_state));
      return kEngineNotInitialized;
  }
}
