// The host-configuration fuzzer's seeds are these configurations, in its
// input form (u32 acoustic-model size, u32 algorithm-configuration size, the
// two records, the phrase model): each seed file equals its configuration's
// bytes, and the validator accepts it. KWS_WRITE_FUZZ_SEEDS=1 writes them afresh.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "multichannel/config_validator.h"
#include "tests/multichannel/support/fake_host_config.h"
#include "tests/support/fuzz_seed_files.h"
#include "tests/support/host_configuration.h"
#include "tests/support/kp_model_builder.h"
#include "tests/support/sdk_records.h"

namespace {

// Appends the size as four bytes in the machine's own byte order. The cast keeps the low 32 bits,
// so a size must fit in them.
void AppendSize(std::vector<uint8_t>& out, size_t size) {
  const uint32_t value = static_cast<uint32_t>(size);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + 4);
}

// The phrase model has no size field: it is whatever remains after 8 + acoustic-model size +
// algorithm-configuration size bytes. Only phrases[0] is written, so the host must have at least
// one phrase; thresholds and further phrases are not part of the input.
std::vector<uint8_t> FuzzInput(const test_support::HostConfiguration& host) {
  std::vector<uint8_t> input;
  AppendSize(input, host.acoustic_model.size());
  AppendSize(input, host.algo_config.size());
  input.insert(input.end(), host.acoustic_model.begin(), host.acoustic_model.end());
  input.insert(input.end(), host.algo_config.begin(), host.algo_config.end());
  input.insert(input.end(), host.phrases[0].begin(), host.phrases[0].end());
  return input;
}

// Builds a small configuration that passes validation, with one phrase matched to its package. The
// package comes first because the phrase takes its identifier from it.
test_support::HostConfiguration SmallConfiguration(uint16_t version) {
  test_support::HostConfiguration host;
  host.acoustic_model = test_support::AcousticModelPackageBuilder().Version(version).Bytes();
  host.algo_config = test_support::AlgoConfigRecord().RecordBytes();
  // The last four bytes are the identifier. A version 0 package has none, so the field keeps its
  // initial value and the phrase is built with that.
  if (version != 0) std::memcpy(&host.acoustic_model_uid, host.acoustic_model.data() + host.acoustic_model.size() - 4, 4);
  host.phrases.push_back(KpModelBuilder().AcousticModelUid(host.acoustic_model_uid).RecordBytes());
  host.thresholds.push_back(0.5f);
  return host;
}

TEST(HostConfigFuzzSeeds, MatchTheirConfigurations) {
  struct Seed {
    const char* name;
    test_support::HostConfiguration host;
  };
  const Seed seeds[] = {
      {"small_v0", SmallConfiguration(0)},
      {"small_v1", SmallConfiguration(1)},
      {"small_v1337", SmallConfiguration(1337)},
      {"scenario", test_support::ScenarioHostConfiguration()},
  };
  for (const Seed& seed : seeds) {
    SCOPED_TRACE(seed.name);
    const mc_test::FakeHostConfig config(seed.host);
    // Checked before the file comparison, so a seed that matches its configuration but would be
    // refused still fails the test.
    SorbikConfigValidator validator(&config, nullptr);
    validator.ValidateConfiguration();
    EXPECT_EQ(validator.status(), 0u);
    EXPECT_TRUE(test_support::FuzzSeedMatches("fuzz_config_validator", seed.name, FuzzInput(seed.host)));
  }
}

}  // namespace
