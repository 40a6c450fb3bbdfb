// A compact image of the last configuration the detector took (hashes of the
// models, the scalar settings) and the comparison of two images into change
// items, each of which needs one kind of initialization.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "include/sorbik.h"

// What a reconfiguration must set up again; larger kinds include smaller.
enum InitializationKind : uint32_t {
  kInitializationNone = 0,
  kInitializationOnTheFly = 1,  // log level and mask, thresholds
  kInitializationPartial = 2,   // components and key-phrase models of the sessions
  kInitializationFull = 3,      // global SDK settings, new sessions, new energy ring
};

// One difference between two configurations.
enum ConfigurationChange : uint32_t {
  kChangeAcousticModel = 1,
  kChangeLogParameters = 3,
  kChangeVadEnabled = 4,
  kChangeDetectionConfigCount = 5,
  kChangeKeyPhraseModel = 6,
  kChangeThreshold = 7,
  kChangeCompensation = 8,
};

using ConfigurationChanges = std::set<ConfigurationChange>;

// The kind each change item needs.
extern const std::map<ConfigurationChange, InitializationKind> InitializationKindByChange;

// CRC-64 (reflected ECMA-182 polynomial) started from 0x00000000FFFFFFFF,
// all bits complemented at the end. Null data hashes as an empty blob.
uint64_t HashBlob(const unsigned char* data, uint32_t size);

struct DetectionConfigSnapshot {
  uint64_t keyPhraseModelHash = 0;
  float threshold = 0.0f;
  int32_t startCompensation = 0;
  int32_t endCompensation = 0;
};

struct ConfigurationSnapshot {
  // The empty snapshot: hash 0, level 0, mask 0, voice activity off, no entries.
  ConfigurationSnapshot() = default;
  // A detection configuration the host does not deliver (a nonzero status or
  // a null object) is recorded as an all-zero entry. A null config gives the
  // empty snapshot.
  explicit ConfigurationSnapshot(const ISorbikConfig* config);

  uint64_t acousticModelHash = 0;
  uint16_t logLevel = 0;
  uint16_t logMask = 0;
  bool vadEnabled = false;
  std::map<uint8_t, DetectionConfigSnapshot> detectionConfigs;
};

ConfigurationChanges GetConfigurationChanges(const ConfigurationSnapshot& current,
                                             const ConfigurationSnapshot& previous);

// Adds items 6, 7 and 8 for one index.
void CompareDetectionConfigSnapshots(const DetectionConfigSnapshot& current,
                                     const DetectionConfigSnapshot& previous,
                                     ConfigurationChanges& changes);

// The largest kind the changes from `stored` to `config` need (0 for none).
// Replaces `stored` with the snapshot of `config`.
uint32_t GetRequiredInitializationKind(ConfigurationSnapshot& stored, const ISorbikConfig* config);
