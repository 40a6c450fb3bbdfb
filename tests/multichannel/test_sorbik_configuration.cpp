/*
 * Checks that a SorbikConfiguration is a full copy of a host configuration and gives the same
 * answers once its source is gone. Each test fills a FakeHostConfig, copies it through the
 * constructor, then reads the copy through its getters or through a ConfigurationSnapshot. The
 * remaining tests cover null sources, empty regions, indexes past the end and detection entries
 * that the host fails to deliver.
 */
#include "multichannel/sorbik_configuration.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "multichannel/configuration_snapshot.h"
#include "tests/multichannel/support/fake_host_config.h"

namespace {

using mc_test::DetectionFault;
using mc_test::FakeHostConfig;
using mc_test::Region;

// A null pointer gives an empty vector whatever the size says, so a region of null and 6 does not
// compare equal to six zero bytes.
std::vector<uint8_t> BytesOf(Region region) {
  if (region.data == nullptr) return {};
  return std::vector<uint8_t>(region.data, region.data + region.size);
}

// The three entries differ in every model and threshold, so a swapped or shifted index shows. The
// thresholds are exact binary fractions, which lets the tests compare floats with EXPECT_EQ.
std::unique_ptr<FakeHostConfig> HostConfig() {
  auto config = std::make_unique<FakeHostConfig>();
  config->acoustic_model = {1, 2, 3, 4, 5};
  config->algo_config = {6, 7, 8, 9, 10, 11, 12, 13};
  config->log_level = 5;
  config->log_mask = 0x12;
  config->vad_enabled = false;
  config->detection_configs.emplace_back(std::vector<uint8_t>{30, 31}, 0.25f, 7, -8);
  config->detection_configs.emplace_back(std::vector<uint8_t>{40, 41, 42}, 0.5f, 1, 2);
  config->detection_configs.emplace_back(std::vector<uint8_t>{50}, 0.125f, 0, 0);
  return config;
}

void ExpectSameSnapshots(const ConfigurationSnapshot& a, const ConfigurationSnapshot& b) {
  EXPECT_TRUE(GetConfigurationChanges(a, b).empty());
  EXPECT_EQ(a.acousticModelHash, b.acousticModelHash);
  // A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_EQ(a.detectionConfigs.size(), b.detectionConfigs.size());
}

TEST(SorbikConfiguration, OutlivesItsSourceWithTheSameAnswers) {
  auto source = HostConfig();
  // Everything expected is taken by value here, because the source can't be asked after the reset
  // below.
  const ConfigurationSnapshot source_snapshot(source.get());
  const std::vector<uint8_t> acoustic_model = source->acoustic_model;
  const std::vector<uint8_t> algo_config = source->algo_config;
  const std::vector<uint8_t> second_model = source->detection_configs[1].model;

  SorbikConfiguration copy(source.get());
  source.reset();  // the host destroys its object at once

  ExpectSameSnapshots(ConfigurationSnapshot(&copy), source_snapshot);
  EXPECT_EQ(BytesOf(copy.GetAcousticModel()), acoustic_model);
  EXPECT_EQ(BytesOf(copy.GetAlgoConfig()), algo_config);
  EXPECT_EQ(copy.GetSdkLogLevel(), 5);
  EXPECT_EQ(copy.GetSdkLogMask(), 0x12);
  EXPECT_FALSE(copy.IsVadEnabled());
  ASSERT_EQ(copy.GetDetectionConfigsCount(), 3);
  const IZubDetectionConfig* entry = nullptr;
  ASSERT_EQ(copy.GetDetectionConfig(1, &entry), 0u);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(BytesOf(entry->GetKeyPhraseModel()), second_model);
  EXPECT_EQ(entry->GetThreshold(), 0.5f);
  EXPECT_EQ(entry->GetStartCompensation(), 1);
  EXPECT_EQ(entry->GetEndCompensation(), 2);
}

TEST(SorbikConfiguration, CopyOfACopy) {
  auto source = HostConfig();
  auto first = std::make_unique<SorbikConfiguration>(source.get());
  const SorbikConfiguration second(first.get());
  // Destroyed before the second copy is read, so a pointer kept into the first would dangle. The
  // original source stays alive for the comparison.
  first.reset();
  ExpectSameSnapshots(ConfigurationSnapshot(&second), ConfigurationSnapshot(source.get()));
}

TEST(SorbikConfiguration, IndexPastTheEndLeavesOut) {
  auto source = HostConfig();
  const SorbikConfiguration copy(source.get());
  // An address that is only compared, never dereferenced. Starting from nullptr would not tell an
  // untouched output from one overwritten with null.
  const IZubDetectionConfig* sentinel = reinterpret_cast<const IZubDetectionConfig*>(&copy);
  const IZubDetectionConfig* entry = sentinel;
  // Three entries have indexes 0 to 2, so 3 is the first one outside.
  EXPECT_EQ(copy.GetDetectionConfig(3, &entry), 1u);
  EXPECT_EQ(entry, sentinel);
  EXPECT_EQ(copy.GetDetectionConfig(255, &entry), 1u);
}

TEST(SorbikConfiguration, UndeliveredEntryBecomesEmptyAndKeepsTheIndexes) {
  for (DetectionFault fault : {DetectionFault::kFail, DetectionFault::kNull}) {
    auto source = HostConfig();
    // The fault hits the middle entry, so that a neighbour after it can show whether the indexes
    // moved.
    source->SetFault(1, fault);
    const SorbikConfiguration copy(source.get());
    ASSERT_EQ(copy.GetDetectionConfigsCount(), 3);
    const IZubDetectionConfig* entry = nullptr;
    // The copy reports success for an entry its host did not deliver, and hands out an object with
    // zero values.
    ASSERT_EQ(copy.GetDetectionConfig(1, &entry), 0u);
    EXPECT_EQ(entry->GetKeyPhraseModel().data, nullptr);
    EXPECT_EQ(entry->GetKeyPhraseModel().size, 0u);
    EXPECT_EQ(entry->GetThreshold(), 0.0f);
    EXPECT_EQ(entry->GetStartCompensation(), 0);
    // 0.125 belongs to the host's entry 2. Had the copy dropped entry 1, this index would be past
    // the end.
    ASSERT_EQ(copy.GetDetectionConfig(2, &entry), 0u);
    EXPECT_EQ(entry->GetThreshold(), 0.125f);
  }
}

TEST(SorbikConfiguration, EmptyRegionsAreNull) {
  FakeHostConfig source;
  source.detection_configs.emplace_back(std::vector<uint8_t>{}, 1.0f);
  const SorbikConfiguration copy(&source);
  EXPECT_EQ(copy.GetAcousticModel().data, nullptr);
  EXPECT_EQ(copy.GetAcousticModel().size, 0u);
  EXPECT_EQ(copy.GetAlgoConfig().data, nullptr);
  const IZubDetectionConfig* entry = nullptr;
  ASSERT_EQ(copy.GetDetectionConfig(0, &entry), 0u);
  EXPECT_EQ(entry->GetKeyPhraseModel().data, nullptr);
}

TEST(SorbikConfiguration, AlgoConfigWithoutDataKeepsItsSizeAsZeros) {
  FakeHostConfig source;
  // A size without data: the copy must hand out six readable zeros, since a null pointer would
  // make BytesOf return an empty vector.
  source.algo_config_region = Region{nullptr, 6};
  const SorbikConfiguration copy(&source);
  EXPECT_EQ(BytesOf(copy.GetAlgoConfig()), std::vector<uint8_t>(6, 0));
}

TEST(SorbikConfiguration, NullSourceIsEmpty) {
  const SorbikConfiguration copy(nullptr);
  EXPECT_EQ(copy.GetDetectionConfigsCount(), 0);
  EXPECT_EQ(copy.GetAcousticModel().size, 0u);
}

}  // namespace

namespace {

// The host's object may answer differently after it was validated: a
// snapshot and a copy made then see an undelivered entry.
TEST(SorbikConfiguration, HostFailingAfterItsFirstAnswer) {
  FakeHostConfig host;
  host.acoustic_model = {1, 2, 3};
  host.detection_configs.emplace_back(std::vector<uint8_t>{7, 7}, 0.5f, 1, 1);
  host.detection_configs.emplace_back(std::vector<uint8_t>{8, 8}, 0.25f, 2, 2);
  const ConfigurationSnapshot before(&host);  // the first answer of every index
  // The last argument lets one answer through before the fault starts, and the snapshot above has
  // already used it up.
  host.SetFault(0, DetectionFault::kNull, 1);
  host.SetFault(1, DetectionFault::kFail, 1);

  // GetRequiredInitializationKind writes the newly read configuration into its first argument, so
  // it gets a copy that can change.
  ConfigurationSnapshot stored = before;
  EXPECT_EQ(GetRequiredInitializationKind(stored, &host), 2u);
  EXPECT_EQ(stored.detectionConfigs.at(0).keyPhraseModelHash, 0u);
  EXPECT_EQ(stored.detectionConfigs.at(1).threshold, 0.0f);

  const SorbikConfiguration copy(&host);
  ASSERT_EQ(copy.GetDetectionConfigsCount(), 2);
  for (uint8_t i = 0; i < 2; ++i) {
    const IZubDetectionConfig* entry = nullptr;
    ASSERT_EQ(copy.GetDetectionConfig(i, &entry), 0u);
    EXPECT_EQ(entry->GetKeyPhraseModel().size, 0u);
  }
  // Three requests per index: one for the first snapshot, one for GetRequiredInitializationKind
  // and one for the copy. A reader that asked twice for an entry would raise the count.
  EXPECT_EQ(host.requests(0), 3u);
  EXPECT_EQ(host.requests(1), 3u);
}

}  // namespace
