// Changes the SDK configuration through the text and binary attributes. Every
// check runs before anything is stored, so a refused attribute leaves the
// record as it was; refusals are thrown (grv::invalid_argument, or
// grv::internal_error carrying a record rule's code).
#pragma once

#include <cstdint>

#include "common/tlv.h"
#include "sdk/sdk_configuration.h"

// Text attribute ids.
constexpr uint32_t kAttrVadThreshold = 0;
constexpr uint32_t kAttrVadMinSpeech = 1;
constexpr uint32_t kAttrVadMaxSilence = 2;
constexpr uint32_t kAttrVadLeader = 3;
constexpr uint32_t kAttrVadShortMeanFrames = 5;
constexpr uint32_t kAttrVadLongMeanFrames = 6;
constexpr uint32_t kAttrVadLongMeanRampFrames = 7;
constexpr uint32_t kAttrVadLongMeanSpeechUpdateFrames = 8;
constexpr uint32_t kAttrVadRange = 9;
constexpr uint32_t kAttrResetKpd = 10;
constexpr uint32_t kAttrAudioQualityNormalizator = 11;
constexpr uint32_t kAttrAudioQualityMinUtteranceDuration = 12;
constexpr uint32_t kAttrLogMaxLevel = 13;
constexpr uint32_t kAttrLogComponentMask = 14;
constexpr uint32_t kAttrPlatformConstraints = 19;
constexpr uint32_t kAttrLogFile = 23;
constexpr uint32_t kAttrSilenceScoringWeight = 24;
constexpr uint32_t kAttrEndpointTimeout = 25;
constexpr uint32_t kAttrKpdThreshold = 26;
constexpr uint32_t kAttrEndpointScoreStability = 28;
constexpr uint32_t kAttrEndpointCompensation = 29;
constexpr uint32_t kAttrReset = 30;
constexpr uint32_t kAttrMaxPhraseLength = 31;
constexpr uint32_t kAttrAccuBuffering = 33;
constexpr uint32_t kAttrAlgoConfigText = 37;

// Binary attribute ids.
constexpr uint32_t kBinAttrAcousticModel = 1;
constexpr uint32_t kBinAttrZNormPopulation = 2;
constexpr uint32_t kBinAttrScoringDescriptor = 3;
constexpr uint32_t kBinAttrAlgoConfig = 4;

constexpr const char* kSdkProductName = "GorviZubSDK";
constexpr const char* kSdkBuildVersion = "2.5.900.25";

class SdkConfigurationHandler {
 public:
  explicit SdkConfigurationHandler(SdkConfiguration* configuration) : configuration_(configuration) {}

  // A text attribute; value may be null (refused except by 23 and 30).
  void SetAttribute(uint32_t id, const char* value);
  // A binary attribute: record is a TlvHeader followed by its payload,
  // trusted up to the header's length.
  void SetAttribute(uint32_t id, const void* record);

  // The storing steps of binary attribute 1 (after its rule passed).
  static void StoreAmArtifacts(const TlvHeader* package, SdkConfiguration& configuration);
  static void CopyAmpVersionAndUid(const TlvHeader* package, SdkConfiguration& configuration);

 private:
  void SetTextAttribute(uint32_t id, const char* value);
  void SetSixteenBitAttribute(uint32_t id, const char* value);
  void SetAlgoConfigText(const char* value);
  void DescribeStoredAlgoConfig();

  SdkConfiguration* configuration_;
};

// The storing step of binary attribute 2 (after its rule passed): the items
// of the population replace the old ones.
void StoreZNormPopulation(const TlvHeader* population, ZNormPopulation* out);
