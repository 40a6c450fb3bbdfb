// A deep copy of a host configuration, kept while an update waits: it owns
// copies of every blob and value and answers every query as its source did
// when it was copied, so the host may destroy or change its own object.
#pragma once

#include <cstdint>
#include <vector>

#include "include/sorbik.h"

class SorbikDetectionConfig : public IZubDetectionConfig {
 public:
  SorbikDetectionConfig() = default;
  // A copy of source; a null source gives an empty entry.
  explicit SorbikDetectionConfig(const IZubDetectionConfig* source);

  DataBufferTemplate<const unsigned char> GetKeyPhraseModel() const override;
  float GetThreshold() const override { return threshold_; }
  int32_t GetStartCompensation() const override { return start_compensation_; }
  int32_t GetEndCompensation() const override { return end_compensation_; }

 private:
  std::vector<unsigned char> key_phrase_model_;
  float threshold_ = 0.0f;
  int32_t start_compensation_ = 0;
  int32_t end_compensation_ = 0;
};

class SorbikConfiguration : public ISorbikConfig {
 public:
  // A detection configuration the source does not deliver becomes an empty
  // entry, so the indexes stay those of the source. A null source gives an
  // empty configuration.
  explicit SorbikConfiguration(const ISorbikConfig* source);

  DataBufferTemplate<const unsigned char> GetAcousticModel() const override;
  DataBufferTemplate<const unsigned char> GetAlgoConfig() const override;
  uint16_t GetSdkLogLevel() const override { return log_level_; }
  uint16_t GetSdkLogMask() const override { return log_mask_; }
  uint8_t GetDetectionConfigsCount() const override;
  uint32_t GetDetectionConfig(uint8_t index, const IZubDetectionConfig** out) const override;
  bool IsVadEnabled() const override { return vad_enabled_; }

 private:
  std::vector<unsigned char> acoustic_model_;
  std::vector<unsigned char> algo_config_;
  uint16_t log_level_ = 0;
  uint16_t log_mask_ = 0;
  bool vad_enabled_ = false;
  std::vector<SorbikDetectionConfig> detection_configs_;
};

