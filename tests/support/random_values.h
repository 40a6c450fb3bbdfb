// Vectors of uniformly drawn integers for test records and benchmark inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace test_support {

// n values drawn from lo..hi by rng, converted to T.
template <typename T>
std::vector<T> RandomValues(size_t n, int lo, int hi, std::mt19937& rng) {
  std::uniform_int_distribution<int> pick(lo, hi);
  std::vector<T> v(n);
  for (T& x : v) x = static_cast<T>(pick(rng));
  return v;
}

// The same from a generator of its own, seeded with seed.
template <typename T>
std::vector<T> RandomValues(size_t n, int lo, int hi, uint32_t seed) {
  std::mt19937 rng(seed);
  return RandomValues<T>(n, lo, hi, rng);
}

}  // namespace test_support
