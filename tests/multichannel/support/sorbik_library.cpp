#include "tests/multichannel/support/sorbik_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace mc_test {

namespace {

void* Resolve(void* handle, const char* name) {
  void* symbol = handle != nullptr ? dlsym(handle, name) : nullptr;
  EXPECT_NE(symbol, nullptr) << "unresolved export " << name;
  return symbol;
}

SorbikLibrary Load() {
  SorbikLibrary lib;
  void* handle = dlopen(KWS_SORBIK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(handle, nullptr) << dlerror();
  lib.get_instance = reinterpret_cast<SorbikLibrary::GetInstanceFn>(
      Resolve(handle, "_ZN18SorbikVerification11GetInstanceEPK13ISorbikConfigP13ISorbikLoggerhRP7ISorbik"));
  lib.release_instance = reinterpret_cast<SorbikLibrary::ReleaseInstanceFn>(
      Resolve(handle, "_ZN18SorbikVerification15ReleaseInstanceEP7ISorbik"));
  lib.api_version = reinterpret_cast<SorbikLibrary::VersionFn>(Resolve(handle, "_ZN6sorbik13GetApiVersionEv"));
  lib.build_version = reinterpret_cast<SorbikLibrary::VersionFn>(Resolve(handle, "_ZN6sorbik15GetBuildVersionEv"));
  return lib;  // stays loaded for the process
}

}  // namespace

const SorbikLibrary& SorbikLibrary::Get() {
  static const SorbikLibrary lib = Load();
  return lib;
}

std::vector<int16_t> Interleave(const std::vector<test_support::Audio>& channels) {
  size_t longest = 0;
  for (const test_support::Audio& c : channels) longest = std::max(longest, c.size());
  std::vector<int16_t> out(longest * channels.size(), 0);
  for (size_t c = 0; c < channels.size(); ++c) {
    for (size_t i = 0; i < channels[c].size(); ++i) out[i * channels.size() + c] = channels[c][i];
  }
  return out;
}

}  // namespace mc_test
