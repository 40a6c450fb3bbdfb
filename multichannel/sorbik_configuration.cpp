#include "multichannel/sorbik_configuration.h"

#include "multichannel/host_config_access.h"

namespace {

std::vector<unsigned char> CopyRegion(DataBufferTemplate<const unsigned char> region) {
  if (region.data == nullptr || region.size == 0) return {};
  return std::vector<unsigned char>(region.data, region.data + region.size);
}

DataBufferTemplate<const unsigned char> RegionOf(const std::vector<unsigned char>& bytes) {
  if (bytes.empty()) return {nullptr, 0};
  return {bytes.data(), static_cast<uint32_t>(bytes.size())};
}

}  // namespace

SorbikDetectionConfig::SorbikDetectionConfig(const IZubDetectionConfig* source) {
  if (source == nullptr) return;
  key_phrase_model_ = CopyRegion(source->GetKeyPhraseModel());
  threshold_ = source->GetThreshold();
  start_compensation_ = source->GetStartCompensation();
  end_compensation_ = source->GetEndCompensation();
}

DataBufferTemplate<const unsigned char> SorbikDetectionConfig::GetKeyPhraseModel() const {
  return RegionOf(key_phrase_model_);
}

SorbikConfiguration::SorbikConfiguration(const ISorbikConfig* source) {
  if (source == nullptr) return;
  const DataBufferTemplate<const unsigned char> algo_config = source->GetAlgoConfig();
  // Sized as the source says even when it gives no data.
  algo_config_.assign(algo_config.size, 0);
  log_level_ = source->GetSdkLogLevel();
  log_mask_ = source->GetSdkLogMask();
  vad_enabled_ = source->IsVadEnabled();
  acoustic_model_ = CopyRegion(source->GetAcousticModel());
  if (algo_config.data != nullptr && algo_config.size != 0) algo_config_ = CopyRegion(algo_config);
  const uint8_t count = source->GetDetectionConfigsCount();
  detection_configs_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    detection_configs_.emplace_back(FetchDetectionConfig(*source, static_cast<uint8_t>(i)));
  }
}

DataBufferTemplate<const unsigned char> SorbikConfiguration::GetAcousticModel() const {
  return RegionOf(acoustic_model_);
}

DataBufferTemplate<const unsigned char> SorbikConfiguration::GetAlgoConfig() const {
  return RegionOf(algo_config_);
}

uint8_t SorbikConfiguration::GetDetectionConfigsCount() const {
  return static_cast<uint8_t>(detection_configs_.size());
}

uint32_t SorbikConfiguration::GetDetectionConfig(uint8_t index, const IZubDetectionConfig** out) const {
  if (index >= detection_configs_.size()) return 1;
  if (out != nullptr) *out = &detection_configs_[index];
  return 0;
}
