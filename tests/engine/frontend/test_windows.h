// 400-sample analysis windows for the front-end tests: tones, sweeps,
// full-scale squares and seeded noise, each starting at a sample offset so
// that consecutive frames of one signal can be built.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <random>

namespace frontend_test {

using Window = std::array<int16_t, 400>;

constexpr double kPi = 3.14159265358979323846;

inline int16_t ClampSample(double v) {
  const double r = std::lround(v);
  return static_cast<int16_t>(r > 32767 ? 32767 : (r < -32768 ? -32768 : r));
}

// Samples [offset, offset + 400) of a sine.
inline Window Tone(double hz, double amplitude, int offset = 0) {
  Window w{};
  for (int n = 0; n < 400; ++n) w[n] = ClampSample(amplitude * std::sin(2 * kPi * hz * (n + offset) / 16000.0));
  return w;
}

// Samples [offset, offset + 400) of a linear sweep from f0 to f1 over `span` samples.
inline Window Chirp(double f0, double f1, int span, double amplitude, int offset) {
  Window w{};
  for (int n = 0; n < 400; ++n) {
    const double t = (n + offset) / 16000.0;
    const double rate = (f1 - f0) / (span / 16000.0);
    w[n] = ClampSample(amplitude * std::sin(2 * kPi * (f0 * t + 0.5 * rate * t * t)));
  }
  return w;
}

// A full-scale square wave.
inline Window Square(double hz, int offset = 0) {
  Window w{};
  for (int n = 0; n < 400; ++n) {
    w[n] = std::sin(2 * kPi * hz * (n + offset) / 16000.0) >= 0 ? int16_t{32767} : int16_t{-32768};
  }
  return w;
}

inline Window Noise(uint32_t seed, int amplitude) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(-amplitude, amplitude);
  Window w{};
  for (auto& s : w) s = static_cast<int16_t>(dist(rng));
  return w;
}

}  // namespace frontend_test
