// Host configurations for the front's tests: plain values behind the host
// interfaces, with faults. A region can be handed out as given (any pointer
// and size); a detection configuration can fail, or come back null, at
// index k from its n-th request on, or be swapped for another object then.
//
//   mc_test::FakeHostConfig config(test_support::ScenarioHostConfiguration());
//   config.SetFault(0, mc_test::DetectionFault::kFail, /*from_request=*/1);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "include/sorbik.h"
#include "tests/support/host_configuration.h"

namespace mc_test {

using Region = DataBufferTemplate<const unsigned char>;

inline Region RegionOf(const std::vector<uint8_t>& bytes) {
  return {bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size())};
}

class FakeDetectionConfig : public IZubDetectionConfig {
 public:
  FakeDetectionConfig() = default;
  FakeDetectionConfig(std::vector<uint8_t> model, float threshold, int32_t start = 0, int32_t end = 0)
      : model(std::move(model)), threshold(threshold), start_compensation(start), end_compensation(end) {}

  Region GetKeyPhraseModel() const override {
    return model_region.has_value() ? *model_region : RegionOf(model);
  }
  float GetThreshold() const override { return threshold; }
  int32_t GetStartCompensation() const override { return start_compensation; }
  int32_t GetEndCompensation() const override { return end_compensation; }

  std::vector<uint8_t> model;
  std::optional<Region> model_region;  // handed out instead of `model`
  float threshold = 0.5f;
  int32_t start_compensation = 0;
  int32_t end_compensation = 0;
};

enum class DetectionFault {
  kFail,       // a nonzero status, *out untouched
  kNull,       // 0 with *out = null
  kAlternate,  // 0 with the alternate object
};

class FakeHostConfig : public ISorbikConfig {
 public:
  FakeHostConfig() = default;
  // The package, algorithm configuration and phrases of the records.
  explicit FakeHostConfig(const test_support::HostConfiguration& records);

  Region GetAcousticModel() const override;
  Region GetAlgoConfig() const override;
  uint16_t GetSdkLogLevel() const override { return log_level; }
  uint16_t GetSdkLogMask() const override { return log_mask; }
  uint8_t GetDetectionConfigsCount() const override;
  uint32_t GetDetectionConfig(uint8_t index, const IZubDetectionConfig** out) const override;
  bool IsVadEnabled() const override { return vad_enabled; }

  // From the from_request-th request of index on (counted from 0), answer
  // with the fault. kAlternate answers with `alternate`.
  void SetFault(uint8_t index, DetectionFault fault, uint32_t from_request = 0,
                const IZubDetectionConfig* alternate = nullptr);
  void ClearFaults() { faults_.clear(); }
  // Requests of an index so far (each GetDetectionConfig call counts).
  uint32_t requests(uint8_t index) const;
  void ResetRequests() { requests_.clear(); }

  std::vector<uint8_t> acoustic_model;
  std::vector<uint8_t> algo_config;
  std::optional<Region> acoustic_model_region;  // handed out instead of the vectors
  std::optional<Region> algo_config_region;
  uint16_t log_level = 3;
  uint16_t log_mask = 0xFFFF;
  bool vad_enabled = true;
  std::vector<FakeDetectionConfig> detection_configs;
  std::optional<uint8_t> count;  // reported instead of detection_configs.size()

 private:
  struct Fault {
    DetectionFault fault;
    uint32_t from_request;
    const IZubDetectionConfig* alternate;
  };
  std::map<uint8_t, Fault> faults_;
  mutable std::map<uint8_t, uint32_t> requests_;
};

}  // namespace mc_test
