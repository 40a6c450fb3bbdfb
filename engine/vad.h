// Voice-activity detector: classifies each 160-sample frame as speech or
// non-speech by comparing a short-term mean of frame energies with a
// long-term mean. The long-term sum is kept exactly as two 32-bit halves and
// read through a normalised mantissa with a binary exponent; the ratio
// threshold is raised in quiet conditions, measured against the highest
// long-term mean seen. During speech the long mean is updated only every
// speech_update_frames frames so that speech does not drag it up.
#ifndef KWS_ENGINE_VAD_H_
#define KWS_ENGINE_VAD_H_

#include <cstdint>

constexpr uint32_t kVadFrameSamples = 160;
constexpr uint16_t kVadShortRingSize = 15;
constexpr uint16_t kVadLongRingSize = 150;
// Reference level after a reset: the quiet-condition distance starts near 1.
constexpr int32_t kVadInitialReferenceLevel = 15000000;
// Floor of the long sum's binary exponent.
constexpr int32_t kVadMinLongExponent = 4;

// Parameters of VadInit.
struct VadConfig {
  uint16_t threshold;                       // ratio threshold, 8 fraction bits (256 = equal means)
  uint16_t short_mean_frames;               // 1..15
  uint16_t long_mean_frames;                // 1..150
  uint16_t long_mean_ramp_frames;           // frames in the long ring before any frame can be speech
  uint16_t long_mean_speech_update_frames;  // speech frames between two long-mean updates
  uint16_t range;                           // weight of the quiet-condition term, 8 fraction bits
};

// Caller-owned, 4-aligned; VadInit zeroes it.
struct VadContext {
  int32_t threshold;  // config threshold << 16: a ratio with 24 fraction bits
  int16_t range;
  int32_t reference_level;  // highest long mean seen plus one
  int32_t ratio;            // short mean / long mean of the last frame, 24 fraction bits
  int16_t min_sample_magnitude;
  int32_t frame_energy;  // round(sum of s^2 / 256) of the last frame
  int32_t long_mean;     // rounded long-term mean of frame values
  uint16_t short_mean_frames;
  uint16_t short_write_index;
  uint16_t short_fill;
  int32_t short_ring[kVadShortRingSize];
  uint16_t long_mean_frames;
  uint16_t ramp_frames;
  uint16_t long_write_index;
  uint16_t long_fill;
  uint16_t speech_update_frames;
  uint16_t speech_update_counter;
  int32_t long_exponent;  // e, never below 4
  int32_t long_ring[kVadLongRingSize];
  int32_t long_sum_low;       // sum of (m AND 0xFFFF)
  int32_t long_sum_high;      // sum of (m >> 16)
  int32_t long_sum_mantissa;  // L = round(S / 2^e), S = high * 65536 + low
};

// 0, or -4 (null context or configuration, ring length 0 or beyond the ring
// size) or -18 (context not 4-aligned), each with an ERR line.
int32_t VadInit(VadContext* vad_context, const VadConfig* vad_config);

// Restarts the ramp and the reference level; keeps the configuration.
// 0, or -4 for a null context.
int32_t VadReset(VadContext* vad_context);

// 0 speech, 1 non-speech (also for a null context or frame, which leave
// everything untouched).
int32_t VadClassify(VadContext* vad_context, const int16_t* frame);

// Pushes the frame value m into the long ring and renormalises the long sum.
void VadUpdateLongMean(VadContext* vad_context, int32_t m);

// The frame energy E = round-half-up(sum of s^2 over the 160 samples / 256),
// from a 56-bit accumulation of 8192 s^2 that never saturates (the sum stays
// below 2^51). The SSE2 form (x86-64 baseline) sums the squares exactly in
// 64 bits and matches the scalar reference bit for bit; VadFrameEnergy is
// the one VadClassify runs.
int32_t VadFrameEnergyScalar(const int16_t frame[kVadFrameSamples]);
int32_t VadFrameEnergySse2(const int16_t frame[kVadFrameSamples]);
int32_t VadFrameEnergy(const int16_t frame[kVadFrameSamples]);

#endif  // KWS_ENGINE_VAD_H_
