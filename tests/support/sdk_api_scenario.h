// The tone scenario driven through the SDK's operations as the multi-channel
// front drives it: the configuration by attributes, a session set up with
// IZubInit(2), IZubInit(4), the phrase models and their thresholds, and the
// six reads the front makes after every frame. The same reads are offered on
// a facade-driven channel's providers, so the two runs compare frame by frame.
// Nothing here allocates on the per-frame path.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/session.h"
#include "sdk/output_providers.h"
#include "sdk/sdk_api.h"
#include "sdk/sdk_configuration_handler.h"
#include "sdk/sdk_errors.h"
#include "tests/support/keyphrase_scenario.h"
#include "tests/support/scenario_configuration.h"
#include "tests/support/sdk_records.h"

namespace test_support {

// What the front reads after each frame: the scores and outputs 9, 10, 11,
// 12 and 13, each with its status and size.
struct FrontReads {
  static constexpr size_t kReads = 6;
  static constexpr uint32_t kRoom = 2 * kSessionMaxModels;

  int32_t status[kReads] = {};
  uint32_t size[kReads] = {};
  float scores[kRoom] = {};
  float energy[kRoom] = {};
  int32_t ints[4][kRoom] = {};  // outputs 9, 10, 11, 13

  // Read i's status, size and values (as bits for the floats).
  bool operator==(const FrontReads& o) const {
    for (size_t i = 0; i < kReads; ++i) {
      if (status[i] != o.status[i] || size[i] != o.size[i]) return false;
    }
    const auto same = [](const void* a, const void* b, uint32_t n) {
      return std::memcmp(a, b, n * sizeof(int32_t)) == 0;
    };
    if (status[0] == kSdkSuccess && !same(scores, o.scores, size[0])) return false;
    for (size_t t = 0; t < 4; ++t) {
      const size_t read = t < 3 ? t + 1 : 5;
      if (status[read] == kSdkSuccess && !same(ints[t], o.ints[t], size[read])) return false;
    }
    return status[4] != kSdkSuccess || same(energy, o.energy, size[4]);
  }

  // Output 13's detection flag of model 0 and output 10's segment of it.
  bool Detected() const { return status[5] == kSdkSuccess && size[5] > 0 && ints[3][0] != 0; }
  int32_t SegmentBegin() const { return ints[1][0]; }
  int32_t SegmentEnd() const { return ints[1][1]; }
};

// The six reads through the operations.
inline void ReadFrontOutputs(SdkApiImpl& sdk, uint32_t session_id, FrontReads* r) {
  for (uint32_t& s : r->size) s = FrontReads::kRoom;
  r->status[0] = sdk.IZubGetScores(session_id, r->scores, &r->size[0]);
  r->status[1] = sdk.IZubGetIntOutput(session_id, kOutputEndpoints, r->ints[0], &r->size[1]);
  r->status[2] = sdk.IZubGetIntOutput(session_id, kOutputSegmentation, r->ints[1], &r->size[2]);
  r->status[3] = sdk.IZubGetIntOutput(session_id, kOutputFrameIndex, r->ints[2], &r->size[3]);
  r->status[4] = sdk.IZubGetFloatOutput(session_id, kOutputFrameEnergy, r->energy, &r->size[4]);
  r->status[5] = sdk.IZubGetIntOutput(session_id, kOutputDetectionEvents, r->ints[3], &r->size[5]);
}

// The same reads straight from a facade-driven channel's providers, by the
// operations' result protocol.
template <typename Provider, typename T>
int32_t ReadProvider(Provider* provider, T* buffer, uint32_t* size) {
  if (provider == nullptr) return kSdkInvalidArgument;
  const uint32_t needed = provider->GetResultsSize(true);
  if (*size < needed) {
    *size = needed;
    return kSdkIncorrectSize;
  }
  if (!provider->GetResults(buffer)) return kSdkNoData;
  *size = needed;
  return kSdkSuccess;
}

inline void ReadFrontOutputs(ZubComponentOutputProviderContainer& outputs, FrontReads* r) {
  for (uint32_t& s : r->size) s = FrontReads::kRoom;
  r->status[0] = ReadProvider(outputs.GetScoreProvider(), r->scores, &r->size[0]);
  r->status[1] = ReadProvider(outputs.GetIntegerProvider(kOutputEndpoints), r->ints[0], &r->size[1]);
  r->status[2] =
      ReadProvider(outputs.GetIntegerProvider(kOutputSegmentation), r->ints[1], &r->size[2]);
  r->status[3] = ReadProvider(outputs.GetIntegerProvider(kOutputFrameIndex), r->ints[2], &r->size[3]);
  r->status[4] = ReadProvider(outputs.GetFloatProvider(kOutputFrameEnergy), r->energy, &r->size[4]);
  r->status[5] =
      ReadProvider(outputs.GetIntegerProvider(kOutputDetectionEvents), r->ints[3], &r->size[5]);
}

// The text attributes of the scenario's configuration with their values.
inline std::vector<std::pair<uint32_t, std::string>> ScenarioTextAttributes(
    const ScenarioChannelConfig& config = {}) {
  const auto n = [](int64_t v) { return std::to_string(v); };
  return {
      {kAttrVadThreshold, n(config.vad.threshold)},
      {kAttrVadShortMeanFrames, n(config.vad.short_mean_frames)},
      {kAttrVadLongMeanFrames, n(config.vad.long_mean_frames)},
      {kAttrVadLongMeanRampFrames, n(config.vad.long_mean_ramp_frames)},
      {kAttrVadLongMeanSpeechUpdateFrames, n(config.vad.long_mean_speech_update_frames)},
      {kAttrVadRange, n(config.vad.range)},
      {kAttrVadMinSpeech, n(config.min_speech_frames)},
      {kAttrVadMaxSilence, n(config.max_silence_frames)},
      {kAttrVadLeader, n(config.leader_frames)},
      {kAttrAccuBuffering, n(config.accumulator_buffering ? 1 : 0)},
      {kAttrEndpointTimeout, n(config.endpoint_timeout_ms)},
      {kAttrEndpointScoreStability, n(config.endpoint_stability_frames)},
      {kAttrEndpointCompensation, n(config.endpoint_compensation_frames)},
      {kAttrResetKpd, n(config.reset_kpd_on_utterance_end ? 1 : 0)},
  };
}

// The binary attributes of the scenario: the acoustic-model package (1) and
// the algorithm configuration (4), as whole records.
inline std::vector<std::pair<uint32_t, std::vector<uint8_t>>> ScenarioBinaryAttributes(
    const EngineModelRecords& records, const ScenarioChannelConfig& config = {}) {
  return {
      {kBinAttrAcousticModel, ScenarioAcousticModelPackage(records)},
      {kBinAttrAlgoConfig, AlgoConfigRecord(AlgoConfig{config.mfcc, config.kpd}).RecordBytes()},
  };
}

// Sets the scenario's configuration; the first status other than 0, else 0.
inline int32_t SetScenarioAttributes(SdkApiImpl& sdk, const EngineModelRecords& records,
                                     const ScenarioChannelConfig& config = {}) {
  for (const auto& a : ScenarioTextAttributes(config)) {
    const int32_t status = sdk.IZubSetAttribute(a.first, a.second.c_str());
    if (status != kSdkSuccess) return status;
  }
  for (const auto& a : ScenarioBinaryAttributes(records, config)) {
    const int32_t status = sdk.IZubSetBinAttribute(a.first, static_cast<const void*>(a.second.data()));
    if (status != kSdkSuccess) return status;
  }
  return kSdkSuccess;
}

// A new session set up as the front sets one up: VAD and accumulator, the
// decoder, each phrase model, each threshold. The first status other than 0,
// else 0 with the id in *session_id.
inline int32_t OpenScenarioSession(SdkApiImpl& sdk, const EngineModelRecords& records,
                                   uint32_t* session_id) {
  int32_t status = sdk.IZubInitSession(session_id);
  if (status == kSdkSuccess) status = sdk.IZubInit(*session_id, 2);
  if (status == kSdkSuccess) status = sdk.IZubInit(*session_id, 4);
  for (size_t i = 0; status == kSdkSuccess && i < records.phrases.size(); ++i) {
    status = sdk.IZubSetModel(*session_id, static_cast<const void*>(records.phrases[i].data()));
  }
  for (size_t i = 0; status == kSdkSuccess && i < records.thresholds.size(); ++i) {
    status = sdk.IZubSetModelThreshold(*session_id, static_cast<uint16_t>(i), records.thresholds[i]);
  }
  return status;
}

}  // namespace test_support
