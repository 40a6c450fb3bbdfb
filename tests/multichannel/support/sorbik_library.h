// The shipped library loaded the way a host loads it: dlopen and the four
// exports resolved by their decorated names. Loaded once per process.
//
//   const mc_test::SorbikLibrary& lib = mc_test::SorbikLibrary::Get();
//   ISorbik* detector = nullptr;
//   lib.get_instance(&config, &logger, 2, detector);
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "include/sorbik.h"
#include "tests/support/audio.h"

namespace mc_test {

struct SorbikLibrary {
  using GetInstanceFn = ESorbikStatusCode (*)(const ISorbikConfig*, ISorbikLogger*, unsigned char, ISorbik*&);
  using ReleaseInstanceFn = void (*)(ISorbik*);
  using VersionFn = const char* (*)();

  GetInstanceFn get_instance = nullptr;
  ReleaseInstanceFn release_instance = nullptr;
  VersionFn api_version = nullptr;
  VersionFn build_version = nullptr;

  // Fails the running test (and returns nulls) when a name does not resolve.
  static const SorbikLibrary& Get();
};

// A detector released through the library's own export.
struct ReleaseThroughLibrary {
  void operator()(ISorbik* detector) const { SorbikLibrary::Get().release_instance(detector); }
};
using DetectorPtr = std::unique_ptr<ISorbik, ReleaseThroughLibrary>;

// Channel c's samples at c, c + channels, ...; shorter channels are padded
// with zeros to the longest.
std::vector<int16_t> Interleave(const std::vector<test_support::Audio>& channels);

inline DataBufferTemplate<const short> AudioOf(const std::vector<int16_t>& samples, size_t offset = 0,
                                               size_t count = SIZE_MAX) {
  const size_t n = count == SIZE_MAX ? samples.size() - offset : count;
  return {samples.data() + offset, static_cast<uint32_t>(n)};
}

}  // namespace mc_test
