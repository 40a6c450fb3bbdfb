/*
 * Reduces a configuration to hashes and scalars and decides how much must be set up again.
 * GetRequiredInitializationKind takes a fresh image, has it compared with the stored one, looks up
 * the kind for each change and keeps the largest. The stored image carries the state from one call
 * to the next, and comparing entry by entry works because both images number their entries from 0
 * without gaps.
 */
#include "multichannel/configuration_snapshot.h"

#include <array>

#include "multichannel/host_config_access.h"

namespace {

constexpr uint64_t kCrc64Polynomial = 0xC96C5795D7870F42ull;  // ECMA-182, reflected
constexpr uint64_t kHashStart = 0x00000000FFFFFFFFull;

// Built at compile time, one entry per byte value. The reflected form shifts right: 128 moves down
// to 1 in seven steps, and the eighth yields the polynomial itself as entry 128.
constexpr std::array<uint64_t, 256> MakeCrc64Table() {
  std::array<uint64_t, 256> table{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ kCrc64Polynomial : crc >> 1;
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint64_t, 256> kCrc64Table = MakeCrc64Table();

uint64_t HashRegion(DataBufferTemplate<const unsigned char> region) {
  return HashBlob(region.data, region.size);
}

}  // namespace

// A change item without an entry here is passed over by GetRequiredInitializationKind, so a new
// item needs its kind added.
const std::map<ConfigurationChange, InitializationKind> InitializationKindByChange = {
    {kChangeAcousticModel, kInitializationFull},
    {kChangeLogParameters, kInitializationOnTheFly},
    // The voice-activity attributes reach the sessions only when they are made.
    {kChangeVadEnabled, kInitializationFull},
    {kChangeDetectionConfigCount, kInitializationFull},
    {kChangeKeyPhraseModel, kInitializationPartial},
    {kChangeThreshold, kInitializationOnTheFly},
    {kChangeCompensation, kInitializationOnTheFly},
};

uint64_t HashBlob(const unsigned char* data, uint32_t size) {
  uint64_t crc = kHashStart;
  if (data != nullptr) {
    for (uint32_t i = 0; i < size; ++i) crc = kCrc64Table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  }
  // An empty or null blob gives 0xFFFFFFFF00000000, which differs from the 0 of an entry the host
  // did not deliver.
  return ~crc;
}

ConfigurationSnapshot::ConfigurationSnapshot(const ISorbikConfig* config) {
  if (config == nullptr) return;
  acousticModelHash = HashRegion(config->GetAcousticModel());
  logLevel = config->GetSdkLogLevel();
  logMask = config->GetSdkLogMask();
  vadEnabled = config->IsVadEnabled();
  const uint8_t count = config->GetDetectionConfigsCount();
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t index = static_cast<uint8_t>(i);
    // Created before the fetch so that an undelivered configuration still has its index, and the
    // entry count equals the host's count.
    DetectionConfigSnapshot& entry = detectionConfigs[index];
    const IZubDetectionConfig* detection_config = FetchDetectionConfig(*config, index);
    if (detection_config == nullptr) continue;  // stays all zeros
    entry.keyPhraseModelHash = HashRegion(detection_config->GetKeyPhraseModel());
    entry.threshold = detection_config->GetThreshold();
    entry.startCompensation = detection_config->GetStartCompensation();
    entry.endCompensation = detection_config->GetEndCompensation();
  }
}

void CompareDetectionConfigSnapshots(const DetectionConfigSnapshot& current,
                                     const DetectionConfigSnapshot& previous,
                                     ConfigurationChanges& changes) {
  if (current.keyPhraseModelHash != previous.keyPhraseModelHash) changes.insert(kChangeKeyPhraseModel);
  // A NaN threshold differs from itself, so it is offered again every time.
  if (!(current.threshold == previous.threshold)) changes.insert(kChangeThreshold);
  if (current.startCompensation != previous.startCompensation ||
      current.endCompensation != previous.endCompensation) {
    changes.insert(kChangeCompensation);
  }
}

ConfigurationChanges GetConfigurationChanges(const ConfigurationSnapshot& current,
                                             const ConfigurationSnapshot& previous) {
  ConfigurationChanges changes;
  if (current.acousticModelHash != previous.acousticModelHash) changes.insert(kChangeAcousticModel);
  if (current.logLevel != previous.logLevel || current.logMask != previous.logMask) {
    changes.insert(kChangeLogParameters);
  }
  if (current.vadEnabled != previous.vadEnabled) changes.insert(kChangeVadEnabled);
  if (current.detectionConfigs.size() != previous.detectionConfigs.size()) {
    // Walking maps of unequal length in step would run past the shorter one. Returning here loses
    // nothing, since a changed count already needs the full kind, the largest.
    changes.insert(kChangeDetectionConfigCount);
    return changes;
  }
  // Both maps hold keys 0 to count - 1.
  auto previous_entry = previous.detectionConfigs.begin();
  for (const auto& current_entry : current.detectionConfigs) {
    CompareDetectionConfigSnapshots(current_entry.second, previous_entry->second, changes);
    ++previous_entry;
  }
  return changes;
}

uint32_t GetRequiredInitializationKind(ConfigurationSnapshot& stored, const ISorbikConfig* config) {
  ConfigurationSnapshot snapshot(config);
  const ConfigurationChanges changes = GetConfigurationChanges(snapshot, stored);
  // Stored before the caller has applied anything: asking again with the same configuration gives
  // 0, unless a threshold is NaN.
  stored = std::move(snapshot);
  uint32_t kind = kInitializationNone;
  for (ConfigurationChange change : changes) {
    const auto found = InitializationKindByChange.find(change);
    // Larger kinds include the smaller, so the maximum suffices: a new threshold (1) together with
    // a new phrase model (2) gives 2.
    if (found != InitializationKindByChange.end() && found->second > kind) kind = found->second;
  }
  return kind;
}
