// Synthesised test audio (16-bit samples at 16 kHz), so that no test needs
// recorded files. Every generator is deterministic: the same arguments give
// the same samples on every platform (noise comes from a fixed integer
// generator, not from <random> distributions).
//
//   auto audio = test_support::Concat({test_support::Silence(20 * 160),
//                                      test_support::Noise(50 * 160, 3000, 7)});
//   const int16_t* frame_3 = test_support::FramePtr(audio, 3);
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace test_support {

constexpr size_t kFrameSamples = 160;
constexpr uint32_t kSampleRate = 16000;

using Audio = std::vector<int16_t>;

// All zero.
Audio Silence(size_t samples);

// Every sample equal to value.
Audio Constant(size_t samples, int16_t value);

// Uniform white noise in [-level, level] (level 0..32767) from the seed.
// Its mean square is about level^2 / 3.
Audio Noise(size_t samples, int16_t level, uint32_t seed);

// amplitude * sin(2 pi f t + phase) rounded to the nearest integer, with a
// linear fade-in over the first ramp_samples and a fade-out over the last
// ramp_samples (0 = no ramp).
Audio Tone(size_t samples, double frequency_hz, int16_t amplitude, size_t ramp_samples = 0,
           double phase = 0.0);

// A square wave that holds `high` for half_period samples, then `low` for
// half_period samples, starting with high. half_period 1 alternates sample
// by sample (high, low, high, ...). Full scale by default.
Audio Square(size_t samples, size_t half_period, int16_t high = 32767, int16_t low = -32768);

// `frames` frames of 160 samples where every sample of frame i holds
// first_frame + i (taken modulo 2^16 as int16), so a window shows which
// frames it was cut from.
Audio FrameNumbered(size_t frames, uint32_t first_frame = 0);

// The frame number held by a sample of FrameNumbered audio.
inline uint32_t FrameNumberOf(int16_t sample) { return static_cast<uint16_t>(sample); }

// The parts one after another.
Audio Concat(std::initializer_list<Audio> parts);

// Start of frame i (160 samples) of the audio; the audio must hold it.
const int16_t* FramePtr(const Audio& audio, size_t frame);

// Number of whole 160-sample frames.
inline size_t FrameCount(const Audio& audio) { return audio.size() / kFrameSamples; }

}  // namespace test_support
