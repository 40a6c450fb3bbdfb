// Audio accumulator: stores every 160-sample frame in a caller-owned ring
// and turns the per-frame VAD decisions into utterances. An utterance begins
// after min_speech_frames + 1 speech frames and is read out as 400-sample
// windows at a hop of 160, starting leader_frames before its first speech
// frame; it ends after max_silence_frames + 1 non-speech frames, after which
// the session driver drains the samples still unread (samples_left).
#ifndef KWS_ENGINE_ACCUMULATOR_H_
#define KWS_ENGINE_ACCUMULATOR_H_

#include <cstdint>

constexpr uint32_t kAccumulatorFrameSamples = 160;
constexpr uint32_t kAccumulatorWindowSamples = 400;
constexpr uint32_t kAccumulatorHopSamples = 160;
// The ring the session owns: 36 frames, exactly leader + minimum speech with
// the default settings (32 + 3 + 1 frames).
constexpr uint16_t kAccumulatorRingSamples = 5760;

enum AccumulatorState : uint32_t {
  kAccumulatorSilence = 0,
  kAccumulatorSpeechCandidate = 1,
  kAccumulatorUtterance = 2,
  kAccumulatorHangover = 3,
};

// Caller-owned, 4-aligned.
struct AccumulatorContext {
  uint32_t state;           // AccumulatorState
  int16_t* ring;            // caller-owned samples, 2-aligned
  uint32_t reading_active;  // 1 from an utterance begin until the tail is drained
  uint16_t read_index;      // first sample of the next window
  uint16_t write_index;     // where the next frame goes; a multiple of 160
  uint16_t ring_samples;
  uint32_t leader_filled;  // 1 once leader_samples have been written since the reset
  uint32_t overflow_count;
  uint16_t min_speech_samples;   // (min_speech_frames + 1) * 160
  uint16_t max_silence_samples;  // (max_silence_frames + 1) * 160
  uint16_t leader_samples;       // leader_frames * 160
  uint16_t run_samples;          // current speech / non-speech run, or the leader fill
  uint16_t samples_left;         // unread samples at the last utterance end
  uint8_t buffering_enabled;
  uint32_t input_frame_id;      // frames fed since the last session-context reset
  uint32_t processed_frame_id;  // id of the last window read
  int64_t read_stream_pos;      // stream position of read_index, in samples
  int64_t write_stream_pos;     // stream position of write_index, in samples
};

// 0; -4 for a null context or ring, inconsistent frame counts, sample counts
// beyond 16 bits, a ring that is not a whole number of frames, cannot hold a
// window or cannot hold leader and minimum speech; -18 for a misaligned
// context or ring. Every failure logs an ERR line.
int32_t AccumulatorInit(AccumulatorContext* acc_context, uint16_t min_speech_frames,
                        uint16_t max_silence_frames, uint16_t leader_frames, int16_t* ring,
                        uint16_t ring_samples, uint8_t buffering);

// Back to silence with the reading position forgotten; frame ids, stream
// positions, lengths and the ring content are kept. 0, or -4 for a null
// context.
int32_t AccumulatorReset(AccumulatorContext* acc_context);

// Stores the frame and advances the state machine with the VAD decision
// (0 speech, 1 non-speech). 0 when inside an utterance afterwards, else 1;
// 1 without any change for a null context, ring or frame.
int32_t AccumulatorFeed(AccumulatorContext* acc_context, const int16_t* frame, uint32_t vad);

// The first step of AccumulatorFeed: copies the frame to write_index and,
// when that covered the unread read position, drops the oldest unread audio.
// 0, or -4 without any change for a null context, ring or frame.
int32_t AccumulatorWriteFrame(AccumulatorContext* acc_context, const int16_t* frame);

// 0 with the next 400-sample window copied and read_index one hop further;
// -3 when not reading or fewer than 400 samples are unread (nothing changes);
// -4 for a null context, ring or window.
int32_t AccumulatorReadFrame(AccumulatorContext* acc_context, int16_t* window);

#endif  // KWS_ENGINE_ACCUMULATOR_H_
