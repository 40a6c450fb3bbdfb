#include "tests/multichannel/support/fake_host_config.h"

namespace mc_test {

FakeHostConfig::FakeHostConfig(const test_support::HostConfiguration& records)
    : acoustic_model(records.acoustic_model), algo_config(records.algo_config) {
  for (size_t i = 0; i < records.phrases.size(); ++i) {
    const float threshold = i < records.thresholds.size() ? records.thresholds[i] : 0.5f;
    detection_configs.emplace_back(records.phrases[i], threshold);
  }
}

Region FakeHostConfig::GetAcousticModel() const {
  return acoustic_model_region.has_value() ? *acoustic_model_region : RegionOf(acoustic_model);
}

Region FakeHostConfig::GetAlgoConfig() const {
  return algo_config_region.has_value() ? *algo_config_region : RegionOf(algo_config);
}

uint8_t FakeHostConfig::GetDetectionConfigsCount() const {
  return count.has_value() ? *count : static_cast<uint8_t>(detection_configs.size());
}

uint32_t FakeHostConfig::GetDetectionConfig(uint8_t index, const IZubDetectionConfig** out) const {
  const uint32_t request = requests_[index]++;
  const auto fault = faults_.find(index);
  if (fault != faults_.end() && request >= fault->second.from_request) {
    switch (fault->second.fault) {
      case DetectionFault::kFail:
        return 1;
      case DetectionFault::kNull:
        *out = nullptr;
        return 0;
      case DetectionFault::kAlternate:
        *out = fault->second.alternate;
        return 0;
    }
  }
  if (index >= detection_configs.size()) return 1;
  *out = &detection_configs[index];
  return 0;
}

void FakeHostConfig::SetFault(uint8_t index, DetectionFault fault, uint32_t from_request,
                              const IZubDetectionConfig* alternate) {
  faults_[index] = Fault{fault, from_request, alternate};
}

uint32_t FakeHostConfig::requests(uint8_t index) const {
  const auto found = requests_.find(index);
  return found == requests_.end() ? 0 : found->second;
}

}  // namespace mc_test
