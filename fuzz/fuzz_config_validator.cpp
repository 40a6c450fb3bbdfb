// Bytes as a host configuration through the validator, the snapshot and the
// deep copy. Input: u32 acoustic-model size, u32 algorithm-configuration
// size (both little-endian, clipped to the bytes present), the two regions,
// and the rest as the key-phrase model of one detection configuration. Each
// region sits in an exact-size heap block, so AddressSanitizer sees any read
// past it. The copy must answer as its source: the same snapshot and the
// same validation.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "include/sorbik.h"
#include "multichannel/config_validator.h"
#include "multichannel/configuration_snapshot.h"
#include "multichannel/sorbik_configuration.h"

namespace {

using Region = DataBufferTemplate<const unsigned char>;

// A region copied into its own block of exactly its size.
class Block {
 public:
  Block(const uint8_t* data, size_t size) : bytes_(new unsigned char[size == 0 ? 1 : size]), size_(size) {
    if (size != 0) std::memcpy(bytes_.get(), data, size);
  }
  Region region() const { return {bytes_.get(), static_cast<uint32_t>(size_)}; }

 private:
  std::unique_ptr<unsigned char[]> bytes_;
  size_t size_;
};

class Detection : public IZubDetectionConfig {
 public:
  explicit Detection(Region model) : model_(model) {}
  Region GetKeyPhraseModel() const override { return model_; }
  float GetThreshold() const override { return 0.5f; }
  int32_t GetStartCompensation() const override { return 0; }
  int32_t GetEndCompensation() const override { return 0; }

 private:
  Region model_;
};

class Config : public ISorbikConfig {
 public:
  Config(Region acoustic_model, Region algo_config, Region model)
      : acoustic_model_(acoustic_model), algo_config_(algo_config), detection_(model) {}
  Region GetAcousticModel() const override { return acoustic_model_; }
  Region GetAlgoConfig() const override { return algo_config_; }
  uint16_t GetSdkLogLevel() const override { return 3; }
  uint16_t GetSdkLogMask() const override { return 0xFFFF; }
  uint8_t GetDetectionConfigsCount() const override { return 1; }
  uint32_t GetDetectionConfig(uint8_t index, const IZubDetectionConfig** out) const override {
    if (index != 0) return 1;
    *out = &detection_;
    return 0;
  }
  bool IsVadEnabled() const override { return true; }

 private:
  Region acoustic_model_;
  Region algo_config_;
  Detection detection_;
};

uint32_t TakeSize(const uint8_t*& data, size_t& size) {
  uint32_t value = 0;
  const size_t n = std::min<size_t>(size, 4);
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

uint32_t Validate(const ISorbikConfig* config) {
  SorbikConfigValidator validator(config, nullptr);
  validator.ValidateConfiguration();
  return validator.status();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t acoustic_model_size = std::min<size_t>(TakeSize(data, size), size);
  const Block acoustic_model(data, acoustic_model_size);
  data += acoustic_model_size;
  size -= acoustic_model_size;
  const size_t algo_config_size = std::min<size_t>(TakeSize(data, size), size);
  const Block algo_config(data, algo_config_size);
  data += algo_config_size;
  size -= algo_config_size;
  const Block model(data, size);

  const Config config(acoustic_model.region(), algo_config.region(), model.region());
  const uint32_t status = Validate(&config);
  if (status != 0 && status != 2) std::abort();

  ConfigurationSnapshot stored;
  if (GetRequiredInitializationKind(stored, &config) != kInitializationFull) std::abort();
  const SorbikConfiguration copy(&config);
  if (!GetConfigurationChanges(ConfigurationSnapshot(&copy), stored).empty()) std::abort();
  if (Validate(&copy) != status) std::abort();
  return 0;
}
