// The process-wide SDK configuration: everything a detection session is set
// up from apart from its key-phrase models and thresholds. Changed only
// through SdkConfigurationHandler; each session takes its own copy when it is
// created (SessionCopy), so a change reaches only later sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/scoring_provider.h"
#include "sdk/platform_constraints.h"

struct ZNormPopulation {
  std::vector<std::vector<uint8_t>> items;  // payloads of the type-103 records, in order
  uint32_t feature_size = 0;
  uint32_t fraction_bits = 0;
};

constexpr uint16_t kSdkDefaultMaxPhraseLength = 240;
constexpr int32_t kSdkDefaultKpdThreshold = 0x7FFFFEFF;

struct SdkConfiguration {
  bool reset_kpd = true;
  bool accu_buffering = false;
  uint16_t vad_threshold = 280;
  uint16_t vad_short_mean_frames = 3;
  uint16_t vad_long_mean_frames = 150;
  uint16_t vad_long_mean_ramp_frames = 15;
  uint16_t vad_long_mean_speech_update_frames = 75;
  uint16_t vad_range = 190;
  uint16_t vad_min_speech = 3;
  uint16_t vad_max_silence = 70;
  uint16_t vad_leader = 32;
  uint16_t audio_quality_normalizator = 22;
  uint16_t audio_quality_min_utterance_duration = 700;  // ms
  uint16_t max_phrase_length = kSdkDefaultMaxPhraseLength;  // frames
  int32_t silence_scoring_weight = 35;
  uint32_t endpoint_timeout = 0;  // ms; 0 = endpointing off
  int32_t kpd_threshold = kSdkDefaultKpdThreshold;  // 8 fraction bits
  uint32_t endpoint_score_stability = 34;
  int32_t endpoint_compensation = 0;
  std::vector<uint8_t> acoustic_model;  // whole model record (type 2 or 9)
  bool has_acoustic_model_uid = false;
  uint32_t acoustic_model_uid = 0;  // the package's CRC trailer
  uint16_t acoustic_model_package_version = 0;
  std::vector<uint8_t> rejection_states;  // whole type-102 record
  std::vector<uint8_t> silence_states;    // whole type-101 record
  ZNormPopulation z_norm_population;
  std::unique_ptr<PlatformConstraints> platform_constraints;
  std::optional<ScoringProviderContext> external_scoring_provider;
  std::vector<uint8_t> scoring_descriptor;  // whole type-106 record
  // The whole type-107 record (binary attribute) or the bare 8-byte payload
  // (text attribute): readers take the payload at byte 16 when more than 16
  // bytes are stored, else at byte 0.
  std::vector<uint8_t> algo_config;

  SdkConfiguration() = default;
  // Deep copies: the copy owns its own platform constraints.
  SdkConfiguration(const SdkConfiguration& other);
  SdkConfiguration& operator=(const SdkConfiguration& other);
  SdkConfiguration(SdkConfiguration&&) = default;
  SdkConfiguration& operator=(SdkConfiguration&&) = default;

  // The copy a new session keeps: a deep copy whose max_phrase_length is
  // always the default.
  SdkConfiguration SessionCopy() const;

  // Text attribute 30: every field back to its default except reset_kpd,
  // audio_quality_min_utterance_duration and the z-norm population's two
  // numbers, which keep their values.
  void Reset();
};
