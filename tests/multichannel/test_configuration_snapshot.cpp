/*
 * Checks how two host configurations are compared to decide how much must be initialized again. A
 * ConfigurationSnapshot reduces a configuration to model hashes and plain values,
 * GetConfigurationChanges lists the items that differ between two snapshots, and
 * GetRequiredInitializationKind turns that list into the strongest kind needed: 0 nothing, 1 on
 * the fly, 2 partial, 3 full. The last one also replaces the stored snapshot with the new
 * configuration's, so offering the same configuration again normally gives 0.
 */
#include "multichannel/configuration_snapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "tests/multichannel/support/fake_host_config.h"

namespace {

using mc_test::DetectionFault;
using mc_test::FakeDetectionConfig;
using mc_test::FakeHostConfig;

// Snapshots compare hashes only, so any bytes serve as models here.
FakeHostConfig TwoPhraseConfig() {
  // The shared starting point of the comparisons. The two entries differ in each field, so a
  // snapshot that mixed them up would be noticed. Tests change single fields by index and rely on
  // the 8-byte acoustic model and on there being two entries.
  FakeHostConfig config;
  config.acoustic_model = {1, 2, 3, 4, 5, 6, 7, 8};
  config.algo_config = {9, 9, 9, 9};
  config.log_level = 3;
  config.log_mask = 0x3F;
  config.vad_enabled = true;
  config.detection_configs.emplace_back(std::vector<uint8_t>{10, 11, 12}, 0.5f, 2, 3);
  config.detection_configs.emplace_back(std::vector<uint8_t>{20, 21, 22, 23}, 0.75f, -4, 5);
  return config;
}

TEST(HashBlob, KnownValues) {
  const unsigned char digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // The expected numbers pin the hash itself, not just its consistency. Zero length and a null
  // pointer, even with a length of 5, give the same value, which is not 0 and so differs from the
  // hash field of an empty snapshot.
  EXPECT_EQ(HashBlob(digits, 9), 0x4DEB45E8AA3DE696ull);
  EXPECT_EQ(HashBlob(digits, 0), 0xFFFFFFFF00000000ull);
  EXPECT_EQ(HashBlob(nullptr, 0), 0xFFFFFFFF00000000ull);
  EXPECT_EQ(HashBlob(nullptr, 5), 0xFFFFFFFF00000000ull);
  const unsigned char other[] = {'1', '2', '3', '4', '5', '6', '7', '8', '8'};
  EXPECT_NE(HashBlob(other, 9), HashBlob(digits, 9));
}

TEST(InitializationKindByChange, EveryItem) {
  const std::map<ConfigurationChange, InitializationKind> expected = {
      {kChangeAcousticModel, kInitializationFull},        {kChangeLogParameters, kInitializationOnTheFly},
      {kChangeVadEnabled, kInitializationFull},           {kChangeDetectionConfigCount, kInitializationFull},
      {kChangeKeyPhraseModel, kInitializationPartial},    {kChangeThreshold, kInitializationOnTheFly},
      {kChangeCompensation, kInitializationOnTheFly},
  };
  // Comparing whole maps also catches an item that was added or dropped, not just one with a
  // changed kind.
  EXPECT_EQ(InitializationKindByChange, expected);
}

TEST(ConfigurationSnapshot, RecordsTheConfiguration) {
  const FakeHostConfig config = TwoPhraseConfig();
  const ConfigurationSnapshot snapshot(&config);
  EXPECT_EQ(snapshot.acousticModelHash, HashBlob(config.acoustic_model.data(), 8));
  EXPECT_EQ(snapshot.logLevel, 3);
  EXPECT_EQ(snapshot.logMask, 0x3F);
  EXPECT_TRUE(snapshot.vadEnabled);
  ASSERT_EQ(snapshot.detectionConfigs.size(), 2u);
  const DetectionConfigSnapshot& second = snapshot.detectionConfigs.at(1);
  EXPECT_EQ(second.keyPhraseModelHash, HashBlob(config.detection_configs[1].model.data(), 4));
  EXPECT_EQ(second.threshold, 0.75f);
  EXPECT_EQ(second.startCompensation, -4);
  EXPECT_EQ(second.endCompensation, 5);
  // One request per entry: the snapshot reads its fields from a single answer instead of asking
  // the host again for each.
  EXPECT_EQ(config.requests(0), 1u);
  EXPECT_EQ(config.requests(1), 1u);
}

TEST(ConfigurationSnapshot, UnreadableEntriesAreZeros) {
  for (DetectionFault fault : {DetectionFault::kFail, DetectionFault::kNull}) {
    FakeHostConfig config = TwoPhraseConfig();
    config.SetFault(0, fault);
    const ConfigurationSnapshot snapshot(&config);
    // An unreadable entry keeps its place with zero values. The count therefore stays 2 and the
    // entry after it is still recorded.
    ASSERT_EQ(snapshot.detectionConfigs.size(), 2u);
    const DetectionConfigSnapshot& first = snapshot.detectionConfigs.at(0);
    EXPECT_EQ(first.keyPhraseModelHash, 0u);
    EXPECT_EQ(first.threshold, 0.0f);
    EXPECT_EQ(first.startCompensation, 0);
    EXPECT_EQ(first.endCompensation, 0);
    EXPECT_EQ(snapshot.detectionConfigs.at(1).threshold, 0.75f);
  }
}

TEST(ConfigurationSnapshot, NullConfigurationIsTheEmptySnapshot) {
  const ConfigurationSnapshot snapshot(nullptr);
  EXPECT_EQ(snapshot.acousticModelHash, 0u);
  EXPECT_TRUE(snapshot.detectionConfigs.empty());
}

// One row: change edits a fresh copy of the two-phrase configuration, items is the exact set of
// differences expected, and kind is the strongest initialization among them, or 0 for an empty
// set.
struct PairCase {
  const char* name;
  std::function<void(FakeHostConfig&)> change;
  ConfigurationChanges items;
  uint32_t kind;
};

TEST(GetConfigurationChanges, PairsOfConfigurations) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const PairCase cases[] = {
      {"the same", [](FakeHostConfig&) {}, {}, 0},
      {"acoustic model", [](FakeHostConfig& c) { c.acoustic_model[7] ^= 1; }, {kChangeAcousticModel}, 3},
      {"log level", [](FakeHostConfig& c) { c.log_level = 4; }, {kChangeLogParameters}, 1},
      {"log mask", [](FakeHostConfig& c) { c.log_mask = 1; }, {kChangeLogParameters}, 1},
      {"voice activity", [](FakeHostConfig& c) { c.vad_enabled = false; }, {kChangeVadEnabled}, 3},
      {"algorithm configuration only", [](FakeHostConfig& c) { c.algo_config = {1}; }, {}, 0},
      {"threshold", [](FakeHostConfig& c) { c.detection_configs[1].threshold = 0.8f; }, {kChangeThreshold}, 1},
      {"threshold and voice activity",
       [](FakeHostConfig& c) {
         // The threshold alone would need kind 1 and voice activity needs 3; the result is the
         // larger, not a sum.
         c.detection_configs[0].threshold = 0.1f;
         c.vad_enabled = false;
       },
       {kChangeVadEnabled, kChangeThreshold},
       3},
      {"start compensation", [](FakeHostConfig& c) { c.detection_configs[0].start_compensation = 0; },
       {kChangeCompensation}, 1},
      {"end compensation", [](FakeHostConfig& c) { c.detection_configs[1].end_compensation = 6; },
       {kChangeCompensation}, 1},
      {"key-phrase model", [](FakeHostConfig& c) { c.detection_configs[1].model.push_back(0); },
       {kChangeKeyPhraseModel}, 2},
      {"model, threshold and compensation of two entries",
       [](FakeHostConfig& c) {
         // The differences are spread over both entries but reported as one set, without saying
         // which entry changed. The model asks for kind 2 and outweighs the other two items.
         c.detection_configs[0].model[0] = 99;
         c.detection_configs[1].threshold = 0.0f;
         c.detection_configs[1].end_compensation = 0;
       },
       {kChangeKeyPhraseModel, kChangeThreshold, kChangeCompensation},
       2},
      {"log level and a model", [](FakeHostConfig& c) {
         // Kind 1 for the log level and kind 2 for the model give 2.
         c.log_level = 0;
         c.detection_configs[0].model[0] = 99;
       },
       {kChangeLogParameters, kChangeKeyPhraseModel}, 2},
      {"an entry added",
       [](FakeHostConfig& c) { c.detection_configs.push_back(c.detection_configs[0]); },
       {kChangeDetectionConfigCount}, 3},
      {"an entry removed, the other changed: entries not compared",
       [](FakeHostConfig& c) {
         // With one entry left against two, only the count is reported. The threshold edit on the
         // remaining entry shows this, as kChangeThreshold is not expected.
         c.detection_configs.pop_back();
         c.detection_configs[0].threshold = 0.2f;
       },
       {kChangeDetectionConfigCount}, 3},
      {"no entries", [](FakeHostConfig& c) { c.detection_configs.clear(); }, {kChangeDetectionConfigCount}, 3},
      {"NaN threshold", [nan](FakeHostConfig& c) { c.detection_configs[0].threshold = nan; },
       {kChangeThreshold}, 1},
      {"an entry becomes unreadable", [](FakeHostConfig& c) { c.SetFault(1, DetectionFault::kFail); },
       {kChangeKeyPhraseModel, kChangeThreshold, kChangeCompensation}, 2},
      {"everything",
       [](FakeHostConfig& c) {
         // An emptied model counts as a change because the hash of no bytes differs from that of
         // the old eight.
         c.acoustic_model.clear();
         c.log_mask = 0;
         c.vad_enabled = false;
         c.detection_configs[0].threshold = 0.3f;
       },
       {kChangeAcousticModel, kChangeLogParameters, kChangeVadEnabled, kChangeThreshold},
       3},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeHostConfig before = TwoPhraseConfig();
    FakeHostConfig after = TwoPhraseConfig();
    c.change(after);
    // The new snapshot is the first argument and the old one the second.
    EXPECT_EQ(GetConfigurationChanges(ConfigurationSnapshot(&after), ConfigurationSnapshot(&before)), c.items);

    // A separate snapshot is needed because the next call overwrites it with the state of after.
    ConfigurationSnapshot stored(&before);
    EXPECT_EQ(GetRequiredInitializationKind(stored, &after), c.kind);
    // The stored snapshot is now the new configuration's.
    EXPECT_EQ(GetConfigurationChanges(ConfigurationSnapshot(&after), stored).count(kChangeAcousticModel), 0u);
  }
}

TEST(GetRequiredInitializationKind, FirstConfigurationIsFullThenNothing) {
  const FakeHostConfig config = TwoPhraseConfig();
  // A default snapshot has no entries, so the two configured phrases show up as a changed count
  // and not as changes of model or threshold.
  ConfigurationSnapshot stored;
  EXPECT_EQ(GetConfigurationChanges(ConfigurationSnapshot(&config), stored),
            (ConfigurationChanges{kChangeAcousticModel, kChangeLogParameters, kChangeVadEnabled,
                                  kChangeDetectionConfigCount}));
  EXPECT_EQ(GetRequiredInitializationKind(stored, &config), 3u);
  EXPECT_EQ(stored.acousticModelHash, HashBlob(config.acoustic_model.data(), 8));
  EXPECT_EQ(stored.detectionConfigs.size(), 2u);
  // The first call stored the configuration, so the same offer now finds no difference.
  EXPECT_EQ(GetRequiredInitializationKind(stored, &config), 0u);
}

TEST(GetRequiredInitializationKind, EmptyConfigurationAgainstTheEmptySnapshot) {
  // Only the acoustic model's hash differs: an empty blob does not hash to 0.
  FakeHostConfig config;
  // Zero log values and disabled voice activity equal those of a default snapshot, and neither
  // side has entries, which leaves the model hash as the only item: 0xFFFFFFFF00000000 against 0.
  config.log_level = 0;
  config.log_mask = 0;
  config.vad_enabled = false;
  ConfigurationSnapshot stored;
  EXPECT_EQ(GetConfigurationChanges(ConfigurationSnapshot(&config), stored),
            ConfigurationChanges{kChangeAcousticModel});
  EXPECT_EQ(GetRequiredInitializationKind(stored, &config), 3u);
}

// NaN compares unequal to itself, so storing the snapshot does not settle the threshold. The first
// offer gives 3 because the stored snapshot is empty; each later one gives 1, the kind of a
// threshold change, with everything else equal.
TEST(GetRequiredInitializationKind, NanThresholdIsAChangeOnEveryOffer) {
  FakeHostConfig config = TwoPhraseConfig();
  config.detection_configs[1].threshold = std::numeric_limits<float>::quiet_NaN();
  ConfigurationSnapshot stored;
  EXPECT_EQ(GetRequiredInitializationKind(stored, &config), 3u);
  for (int offer = 0; offer < 3; ++offer) EXPECT_EQ(GetRequiredInitializationKind(stored, &config), 1u);
}

}  // namespace
