// The Morv fuzz target's seeds are the builder's files, one per layer family
// plus the scenario's TDNN: each seed file equals its file's bytes (after
// the kernel-set byte) and loads. Beside them, kept as found, the inputs of
// fuzz runs that stalled: each is refused at creation.
// KWS_WRITE_FUZZ_SEEDS=1 writes them afresh.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "nn/morv_acoustic_model.h"
#include "tests/support/fuzz_seed_files.h"
#include "tests/support/morv_networks.h"
#include "tests/support/morv_scenario.h"

namespace {

void ExpectSeed(const std::string& name, const std::vector<uint8_t>& file) {
  std::unique_ptr<MorvAcousticModel> model(
      MorvAcousticModelCreate(file.data(), static_cast<uint32_t>(file.size())));
  EXPECT_TRUE(model) << name;
  EXPECT_TRUE(test_support::FuzzSeedMatches("fuzz_morv", name, test_support::WithKernelSetByte(file)))
      << name;
}

TEST(MorvFuzzSeedsTest, EverySeedIsItsBuiltFile) {
  for (const test_support::MorvNetwork& net : test_support::MorvFamilyNetworks()) {
    ExpectSeed(net.family, test_support::MorvNetworkFile(net, 10, 100, 3));
  }
  ExpectSeed("scenario", test_support::MorvScenario::Get().file);
}

// Both asked a Reset to replay 21845 history rows through a stack of
// millions of operations per frame.
TEST(MorvFuzzSeedsTest, TheStalledRunsAreRefused) {
  for (const char* name : {"fuzz_morv-slow-reset-lstm-i8", "fuzz_morv-slow-reset-recurrent-i16c"}) {
    const std::vector<uint8_t> input =
        test_support::ReadFuzzSeed(test_support::FuzzSeedPath("fuzz_morv", name));
    ASSERT_GT(input.size(), 1u) << name;
    std::unique_ptr<MorvAcousticModel> model(
        MorvAcousticModelCreate(input.data() + 1, static_cast<uint32_t>(input.size() - 1)));
    EXPECT_FALSE(model) << name;
  }
}

}  // namespace
