/*
 * Builds sample vectors for tests by arithmetic alone. Each generator returns a new vector, Concat
 * joins vectors into one signal, and FramePtr points at one frame within it. That pointer borrows
 * from the vector, so it holds only while the vector lives and is not resized.
 */
#include "tests/support/audio.h"

#include <cmath>
#include <cstdlib>

namespace test_support {

namespace {

// xorshift32: tiny, portable and good enough for test noise.
uint32_t NextRandom(uint32_t* state) {
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *state = x;
  return x;
}

int16_t ClampToInt16(long v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

}  // namespace

Audio Silence(size_t samples) { return Audio(samples, 0); }

Audio Constant(size_t samples, int16_t value) { return Audio(samples, value); }

Audio Noise(size_t samples, int16_t level, uint32_t seed) {
  Audio out(samples, 0);
  if (level <= 0) return out;
  // xorshift has a fixed point at 0; mix the seed so every seed is usable.
  uint32_t state = seed * 2654435761u + 0x9E3779B9u;
  // The mix maps seeds one to one, because its multiplier is odd, so exactly one seed reaches 0
  // and is moved to 1.
  if (state == 0) state = 1;
  const uint32_t span = 2u * static_cast<uint32_t>(level) + 1u;
  for (int16_t& s : out) {
    // With level 3 the span is 7, and the remainder 0..6 becomes -3..3.
    s = static_cast<int16_t>(static_cast<int32_t>(NextRandom(&state) % span) - level);
  }
  return out;
}

Audio Tone(size_t samples, double frequency_hz, int16_t amplitude, size_t ramp_samples, double phase) {
  Audio out(samples, 0);
  const double two_pi = 6.283185307179586476925286766559;
  for (size_t i = 0; i < samples; ++i) {
    double gain = 1.0;
    if (ramp_samples > 0) {
      if (i < ramp_samples) gain = static_cast<double>(i) / static_cast<double>(ramp_samples);
      // With 10 samples and a ramp of 4 the gains are 0, 0.25, 0.5, 0.75, 1, 1, 0.75, 0.5, 0.25,
      // 0. Where the two ramps overlap, the smaller gain wins.
      const size_t from_end = samples - 1 - i;
      if (from_end < ramp_samples) {
        const double tail = static_cast<double>(from_end) / static_cast<double>(ramp_samples);
        if (tail < gain) gain = tail;
      }
    }
    const double t = static_cast<double>(i) / kSampleRate;
    const double v = gain * amplitude * std::sin(two_pi * frequency_hz * t + phase);
    out[i] = ClampToInt16(std::lround(v));
  }
  return out;
}

Audio Square(size_t samples, size_t half_period, int16_t high, int16_t low) {
  Audio out(samples, 0);
  if (half_period == 0) half_period = 1;
  for (size_t i = 0; i < samples; ++i) out[i] = (i / half_period) % 2 == 0 ? high : low;
  return out;
}

Audio FrameNumbered(size_t frames, uint32_t first_frame) {
  Audio out(frames * kFrameSamples, 0);
  for (size_t f = 0; f < frames; ++f) {
    const uint16_t bits = static_cast<uint16_t>(first_frame + f);
    // Frame 40000 is stored as 40000 - 65536 = -25536, and FrameNumberOf turns it back into 40000.
    const int16_t value = bits <= 0x7FFF ? static_cast<int16_t>(bits) : static_cast<int16_t>(int32_t{bits} - 65536);
    for (size_t i = 0; i < kFrameSamples; ++i) out[f * kFrameSamples + i] = value;
  }
  return out;
}

Audio Concat(std::initializer_list<Audio> parts) {
  size_t total = 0;
  for (const Audio& part : parts) total += part.size();
  Audio out;
  out.reserve(total);
  for (const Audio& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const int16_t* FramePtr(const Audio& audio, size_t frame) {
  // Only whole frames count: with 400 samples frame 1 ends at 320 and passes, while frame 2 would
  // need 480 and aborts.
  if ((frame + 1) * kFrameSamples > audio.size()) std::abort();  // a test bug, not a case
  return audio.data() + frame * kFrameSamples;
}

}  // namespace test_support
