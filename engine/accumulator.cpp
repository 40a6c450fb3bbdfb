/*
 * Collects fixed-size audio frames in a ring and uses a per-frame speech flag to decide when
 * buffered audio may be read back as overlapping windows. AccumulatorFeed stores a frame through
 * AccumulatorWriteFrame and then steps a state machine, whose transitions call BeginUtterance and
 * EndUtterance. BeginUtterance places read_index behind write_index, and AccumulatorReadFrame
 * moves it forward from there. Both sides change the same context without a lock, so calls on one
 * context must not overlap. AccumulatorInit has to succeed before frames are accepted.
 */
#include "engine/accumulator.h"

#include <cstring>

#include "common/sdk_logger.h"
#include "engine/engine_status.h"
#include "engine/memory_pool.h"

namespace {

constexpr uint32_t kMaxSampleCount = 0xFFFF;

// Unread samples from read_index up to write_index; equal indexes mean the
// whole ring is unread.
uint32_t UnreadSamples(const AccumulatorContext* ctx) {
  // Reading cannot make the indexes equal: AccumulatorReadFrame needs 400 unread samples and moves
  // on by 160, leaving at least 240. Equality therefore means full, not empty. With ring 5760,
  // read 5600 and write 160 the span wraps: 5760 - 5600 + 160 = 320.
  const uint32_t read = ctx->read_index;
  const uint32_t write = ctx->write_index;
  return write > read ? write - read : uint32_t{ctx->ring_samples} - read + write;
}

void LogStreamPositions(const AccumulatorContext* ctx) {
  SDK_LOG(kLogDebug, kLogVad, "AccumulatorFeed", "... STREAM_POS WRITE: %ld [sa] / %ld [ms], READ: %ld [sa] / %ld [ms]",
          static_cast<long>(ctx->write_stream_pos), static_cast<long>(ctx->write_stream_pos / 16),
          static_cast<long>(ctx->read_stream_pos), static_cast<long>(ctx->read_stream_pos / 16));
}

// The sample counts live in 16-bit fields and 16-bit arithmetic; a count
// that would wrap is refused rather than stored wrapped.
bool SampleCountFits(const char* name, uint16_t frames, uint32_t samples) {
  // AccumulatorInit adds one frame to the configured count, so 408 frames give 409 * 160 = 65440
  // and pass, while 409 give 65600 and are refused.
  if (samples <= kMaxSampleCount) return true;
  SDK_LOG(kLogError, kLogVad, "AccumulatorInit", "%s = %d gives %u samples, maximum is %u!", name, frames,
          samples, kMaxSampleCount);
  return false;
}

void BeginUtterance(AccumulatorContext* ctx) {
  ctx->reading_active = 1;
  // First sample of the speech run, leader_samples earlier. Init guarantees
  // leader + run <= ring, so the sum lies in [0, 2 * ring).
  uint32_t read = uint32_t{ctx->ring_samples} - ctx->leader_samples - ctx->run_samples + ctx->write_index;
  // One subtraction is enough for a sum below twice the ring. With ring 5760, leader 5120 and run
  // 640 the lengths cancel and read_index equals write_index: the ring is full, and another frame
  // written before a window is read overwrites the oldest one.
  if (read >= ctx->ring_samples) read -= ctx->ring_samples;
  ctx->read_index = static_cast<uint16_t>(read);
  SDK_LOG(kLogDebug, kLogVad, "AccumulatorFeed", "UTTERANCE BEGIN (SPEECH DETECTED)!");
  // Needs the new read_index. If 36 frames were fed and all 5760 samples are unread, the id
  // becomes 36 - 36 - 1, wrapping to 0xFFFFFFFF, and the first AccumulatorReadFrame increments it
  // to 0.
  const uint32_t dist = UnreadSamples(ctx);
  // Wraps like the frame ids do: the first window read gets the id of the
  // frame it starts in.
  ctx->processed_frame_id = ctx->input_frame_id - dist / kAccumulatorFrameSamples - 1u;
  ctx->read_stream_pos = ctx->write_stream_pos - static_cast<int64_t>(dist);
  LogStreamPositions(ctx);
  ctx->state = kAccumulatorUtterance;
}

void EndUtterance(AccumulatorContext* ctx) {
  // A snapshot that AccumulatorReadFrame does not lower. reading_active and read_index are left
  // alone so that the tail can still be read in the silence state.
  ctx->samples_left = static_cast<uint16_t>(UnreadSamples(ctx));
  ctx->state = kAccumulatorSilence;
  SDK_LOG(kLogDebug, kLogVad, "AccumulatorFeed", "UTTERANCE END (NON - SPEECH DETECTED)!");
  LogStreamPositions(ctx);
}

}  // namespace

int32_t AccumulatorInit(AccumulatorContext* acc_context, uint16_t min_speech_frames,
                        uint16_t max_silence_frames, uint16_t leader_frames, int16_t* ring,
                        uint16_t ring_samples, uint8_t buffering) {
  static const char kFn[] = "AccumulatorInit";
  if (acc_context == nullptr || ring == nullptr) {
    SDK_LOG(kLogError, kLogVad, kFn, "Incorrect parameters, buf = %p, ctx = %p!", static_cast<void*>(ring),
            static_cast<void*>(acc_context));
    return kEngineInvalidParameter;
  }
  if (!VerifyMemoryAlignment(acc_context, 4) || !VerifyMemoryAlignment(ring, 2)) {
    SDK_LOG(kLogError, kLogVad, kFn, "VerifyMemoryAlignment returned false!");
    return kEngineAlignment;
  }
  if (max_silence_frames < leader_frames) {
    SDK_LOG(kLogError, kLogVad, kFn, "max_silence_frames = %d is expected to be >= leader_frames = %d",
            max_silence_frames, leader_frames);
    return kEngineInvalidParameter;
  }
  if (max_silence_frames == 0) {
    SDK_LOG(kLogError, kLogVad, kFn, "max_silence_frames equals 0!");
    return kEngineInvalidParameter;
  }
  if (min_speech_frames == 0) {
    SDK_LOG(kLogError, kLogVad, kFn, "min_speech_frames equals 0!");
    return kEngineInvalidParameter;
  }
  const uint32_t min_speech_samples = (uint32_t{min_speech_frames} + 1u) * kAccumulatorFrameSamples;
  const uint32_t max_silence_samples = (uint32_t{max_silence_frames} + 1u) * kAccumulatorFrameSamples;
  const uint32_t leader_samples = uint32_t{leader_frames} * kAccumulatorFrameSamples;
  // leader_frames <= max_silence_frames, so the leader fits whenever the
  // maximum silence does.
  if (!SampleCountFits("min_speech_frames", min_speech_frames, min_speech_samples) ||
      !SampleCountFits("max_silence_frames", max_silence_frames, max_silence_samples)) {
    return kEngineInvalidParameter;
  }
  // Frames are written whole at write_index, so the ring must end on a frame.
  if (ring_samples % kAccumulatorFrameSamples != 0) {
    SDK_LOG(kLogError, kLogVad, kFn, "ring_samples = %d is not a multiple of %u!", ring_samples,
            kAccumulatorFrameSamples);
    return kEngineInvalidParameter;
  }

  // The refusals above leave the caller's context untouched; from here on it is overwritten.
  // Zeroing also restarts the frame ids and stream positions, which AccumulatorReset keeps.
  std::memset(acc_context, 0, sizeof *acc_context);
  acc_context->ring = ring;
  acc_context->min_speech_samples = static_cast<uint16_t>(min_speech_samples);
  acc_context->max_silence_samples = static_cast<uint16_t>(max_silence_samples);
  acc_context->leader_samples = static_cast<uint16_t>(leader_samples);
  acc_context->ring_samples = ring_samples;
  acc_context->buffering_enabled = buffering;

  // BeginUtterance steps back over leader and speech run together, so both must be in the ring at
  // once. A ring of 0 samples passes the whole-frame test but fails here, as min_speech_samples is
  // at least 320.
  const uint32_t needed = leader_samples + min_speech_samples;
  if (needed > ring_samples) {
    SDK_LOG(kLogError, kLogVad, kFn,
            "AcumulatorGetBufferSamplesCount returned %d, buffer.samples_count = %d, expected equality!",
            static_cast<int>(needed), ring_samples);
    acc_context->ring = nullptr;  // a refused context must not be fed
    return kEngineInvalidParameter;
  }
  // A ring shorter than one window would never yield a window, so an
  // utterance could never be read or drained.
  if (ring_samples < kAccumulatorWindowSamples) {
    // The one length that gets this far is 320, with no leader and min_speech_frames = 1.
    SDK_LOG(kLogError, kLogVad, kFn, "ring_samples = %d is shorter than a window of %u samples!", ring_samples,
            kAccumulatorWindowSamples);
    acc_context->ring = nullptr;
    return kEngineInvalidParameter;
  }

  SDK_LOG(kLogDebug, kLogVad, kFn, "Accumulator initialized with params:");
  SDK_LOG(kLogDebug, kLogVad, kFn, "min_speech: frames = %d, samples = %d", min_speech_frames,
          acc_context->min_speech_samples);
  SDK_LOG(kLogDebug, kLogVad, kFn, "max_silence: frames = %d, samples = %d", max_silence_frames,
          acc_context->max_silence_samples);
  SDK_LOG(kLogDebug, kLogVad, kFn, "leader: frames = %d, samples = %d", leader_frames,
          acc_context->leader_samples);
  SDK_LOG(kLogDebug, kLogVad, kFn, "buffer samples count: %d", ring_samples);
  acc_context->state = kAccumulatorSilence;
  // Without a leader the fill phase must be skipped, or the first frame would be spent on it and
  // its VAD decision ignored.
  acc_context->leader_filled = acc_context->leader_samples == 0 ? 1u : 0u;
  acc_context->reading_active = 0;
  acc_context->read_index = 0;
  acc_context->write_index = 0;
  acc_context->run_samples = 0;
  acc_context->samples_left = 0;
  return kEngineSuccess;
}

int32_t AccumulatorReset(AccumulatorContext* acc_context) {
  if (acc_context == nullptr) {
    SDK_LOG(kLogError, kLogVad, "AccumulatorReset", "AccumulatorReset has failed! Context is null!");
    return kEngineInvalidParameter;
  }
  acc_context->state = kAccumulatorSilence;
  acc_context->overflow_count = 0;
  // A non-empty leader has to be filled again before speech can start a run. run_samples must
  // restart at 0 for that, as it also counts the fill.
  acc_context->leader_filled = acc_context->leader_samples == 0 ? 1u : 0u;
  acc_context->run_samples = 0;
  acc_context->samples_left = 0;
  acc_context->reading_active = 0;
  acc_context->read_index = 0;
  acc_context->write_index = 0;
  return kEngineSuccess;
}

int32_t AccumulatorWriteFrame(AccumulatorContext* acc_context, const int16_t* frame) {
  if (acc_context == nullptr || acc_context->ring == nullptr || frame == nullptr) return kEngineInvalidParameter;
  AccumulatorContext* const ctx = acc_context;

  // write_index and the ring length are multiples of 160, so the copy cannot cross the ring end.
  std::memcpy(ctx->ring + ctx->write_index, frame, kAccumulatorFrameSamples * sizeof(int16_t));
  // Taken against the old write_index, before it moves. With read and write both at 320, d is 0:
  // write moves to 480, read_index follows, and 160 unread samples are lost.
  const int32_t d = int32_t{ctx->read_index} - int32_t{ctx->write_index};
  uint32_t write = uint32_t{ctx->write_index} + kAccumulatorFrameSamples;
  if (write >= ctx->ring_samples) write -= ctx->ring_samples;
  ctx->write_index = static_cast<uint16_t>(write);

  // The frame just written covered the read position: the oldest unread
  // audio is gone and the whole ring is now unread.
  if (ctx->reading_active != 0 && ctx->leader_filled != 0 && d >= 0 &&
      d < static_cast<int32_t>(kAccumulatorFrameSamples)) {
    SDK_LOG(kLogWarning, kLogVad, "AccumulatorWriteFrame", "Accumulator buffer overflow: read_index: %d, write_index: %d\n",
            ctx->read_index, ctx->write_index);
    ++ctx->overflow_count;
    ctx->read_index = ctx->write_index;
  }
  return kEngineSuccess;
}

int32_t AccumulatorFeed(AccumulatorContext* acc_context, const int16_t* frame, uint32_t vad) {
  // The frame is stored first because the begin and end steps measure from the advanced
  // write_index. A refused frame changes no counter.
  if (AccumulatorWriteFrame(acc_context, frame) != kEngineSuccess) return kEngineNo;
  AccumulatorContext* const ctx = acc_context;

  ++ctx->input_frame_id;
  ctx->write_stream_pos += kAccumulatorFrameSamples;

  switch (ctx->state) {
    case kAccumulatorSilence:
      if (ctx->leader_filled == 0) {
        // The leader fills first; the VAD decision does not count yet.
        ctx->run_samples = static_cast<uint16_t>(ctx->run_samples + kAccumulatorFrameSamples);
        // A leader of 5120 samples is complete on the 32nd frame, so the 33rd is the first whose
        // VAD decision matters. Later utterances do not wait again, as the flag stays set until a
        // reset or a new initialisation.
        if (ctx->run_samples >= ctx->leader_samples) ctx->leader_filled = 1;
      } else if (vad == 0) {
        // This frame is already the first of the run. At least two are required, so the run cannot
        // be complete yet.
        ctx->run_samples = static_cast<uint16_t>(kAccumulatorFrameSamples);
        ctx->state = kAccumulatorSpeechCandidate;
      }
      break;
    case kAccumulatorSpeechCandidate:
      if (vad != 0) {
        ctx->state = kAccumulatorSilence;
      } else {
        ctx->run_samples = static_cast<uint16_t>(ctx->run_samples + kAccumulatorFrameSamples);
        if (ctx->run_samples >= ctx->min_speech_samples) BeginUtterance(ctx);
      }
      break;
    case kAccumulatorUtterance:
      if (vad == 1) {
        ctx->state = kAccumulatorHangover;
        // With max_silence_frames = 1 the limit is 320, so the second non-speech frame in a row
        // ends the utterance. Speech in between makes the next pause count from 160 again.
        ctx->run_samples = static_cast<uint16_t>(kAccumulatorFrameSamples);
      }
      break;
    case kAccumulatorHangover:
      if (vad == 0) {
        ctx->state = kAccumulatorUtterance;
      } else {
        ctx->run_samples = static_cast<uint16_t>(ctx->run_samples + kAccumulatorFrameSamples);
        if (ctx->run_samples >= ctx->max_silence_samples) EndUtterance(ctx);
      }
      break;
    default:
      break;
  }
  // Judged after the transition: the frame that completes the speech run reports success, the one
  // that completes the silence reports kEngineNo.
  return ctx->state == kAccumulatorUtterance || ctx->state == kAccumulatorHangover ? kEngineSuccess : kEngineNo;
}

int32_t AccumulatorReadFrame(AccumulatorContext* acc_context, int16_t* window) {
  if (acc_context == nullptr || acc_context->ring == nullptr || window == nullptr) return kEngineInvalidParameter;
  AccumulatorContext* const ctx = acc_context;
  if (ctx->reading_active == 0) return kEngineNotReady;

  const int32_t d = int32_t{ctx->write_index} - int32_t{ctx->read_index};
  const int32_t window_samples = static_cast<int32_t>(kAccumulatorWindowSamples);
  if (d >= window_samples) {
    std::memcpy(window, ctx->ring + ctx->read_index, kAccumulatorWindowSamples * sizeof(int16_t));
    // read_index + 400 <= write_index < ring_samples holds here, so the hop needs no wrap.
    // Successive windows share 240 samples.
    ctx->read_index = static_cast<uint16_t>(ctx->read_index + kAccumulatorHopSamples);
  } else if (d > 0) {
    return kEngineNotReady;
  } else {
    // The unread span wraps the ring end, or is the whole ring when d is 0.
    if (d + int32_t{ctx->ring_samples} < window_samples) return kEngineNotReady;
    const uint32_t to_end = uint32_t{ctx->ring_samples} - ctx->read_index;
    // With ring 5760, read 5600 and write 320, d is -5280 and 480 samples are unread: 160 come
    // from the ring end, 240 from its start, and read_index wraps to 0. If the window fits before
    // the end, the second copy moves nothing.
    const uint32_t first = to_end < kAccumulatorWindowSamples ? to_end : kAccumulatorWindowSamples;
    std::memcpy(window, ctx->ring + ctx->read_index, first * sizeof(int16_t));
    std::memcpy(window + first, ctx->ring, (kAccumulatorWindowSamples - first) * sizeof(int16_t));
    uint32_t read = uint32_t{ctx->read_index} + kAccumulatorHopSamples;
    if (read >= ctx->ring_samples) read -= ctx->ring_samples;
    ctx->read_index = static_cast<uint16_t>(read);
  }
  ++ctx->processed_frame_id;
  return kEngineSuccess;
}
