// Bytes as a record through every record rule and binary attributes 1 to 4.
// Records come as bare pointers trusted up to their header's length, so the
// harness clips that length to the bytes present (and pads an input shorter
// than a header with zeros); the copy sits in an exact-size heap block, so
// AddressSanitizer sees any read past it. A refused attribute must leave the
// configuration untouched; an accepted one must store what its rule vouched for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/tlv.h"
#include "sdk/sdk_configuration_handler.h"
#include "sdk/sdk_errors.h"
#include "sdk/validation_rules.h"

namespace {

template <typename Rule>
uint32_t Run(const TlvHeader* record) {
  Rule rule(record);
  const uint32_t code = rule.Validate();
  (void)rule.GetErrorMessage();
  return code;
}

size_t RecordSize(const std::vector<uint8_t>& record) {
  return record.size() < kTlvHeaderSize ? 0 : kTlvHeaderSize + TlvLoadHeader(record.data()).length;
}

void SetBinary(uint32_t id, const TlvHeader* record, uint32_t code) {
  SdkConfiguration configuration;
  SdkConfigurationHandler handler(&configuration);
  try {
    handler.SetAttribute(id, static_cast<const void*>(record));
  } catch (const grv::internal_error& e) {
    if (e.code() != code || code == 0) std::abort();
    if (!configuration.acoustic_model.empty() || !configuration.scoring_descriptor.empty() ||
        !configuration.algo_config.empty() || !configuration.z_norm_population.items.empty()) {
      std::abort();
    }
    return;
  }
  if (code != 0) std::abort();
  const size_t whole = kTlvHeaderSize + TlvLoadHeader(record).length;
  switch (id) {
    case kBinAttrAcousticModel:
      if (configuration.acoustic_model.size() < kTlvHeaderSize || configuration.silence_states.empty() ||
          configuration.rejection_states.empty()) {
        std::abort();
      }
      break;
    case kBinAttrZNormPopulation: {
      size_t total = 0;
      for (const auto& item : configuration.z_norm_population.items) total += kTlvHeaderSize + item.size();
      if (total + kTlvHeaderSize != whole) std::abort();
      break;
    }
    case kBinAttrScoringDescriptor:
      if (configuration.scoring_descriptor.size() != whole) std::abort();
      break;
    case kBinAttrAlgoConfig:
      if (configuration.algo_config.size() != whole || whole != 24) std::abort();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  if (bytes.size() < kTlvHeaderSize) bytes.resize(kTlvHeaderSize, 0);
  const uint32_t present = static_cast<uint32_t>(std::min<size_t>(bytes.size() - kTlvHeaderSize, UINT32_MAX));
  uint32_t length;
  std::memcpy(&length, bytes.data() + 8, sizeof length);
  length = std::min(length, present);
  std::memcpy(bytes.data() + 8, &length, sizeof length);
  bytes.resize(RecordSize(bytes));

  // An odd address when the input's first byte is odd.
  const size_t misalign = data != nullptr && size > 0 ? (data[0] & 1u) : 0;
  std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.size() + misalign]);
  std::memcpy(block.get() + misalign, bytes.data(), bytes.size());
  const TlvHeader* record = reinterpret_cast<const TlvHeader*>(block.get() + misalign);

  const uint32_t kp = Run<KeyPhraseModelValidator>(record);
  if (kp != 0 && kp != 4 && kp != 6 && kp != 15) std::abort();
  SetBinary(kBinAttrAcousticModel, record, Run<AttributeAcousticModelValidator>(record));
  SetBinary(kBinAttrZNormPopulation, record, Run<AttributeZNormPopulationBlobValidator>(record));
  SetBinary(kBinAttrScoringDescriptor, record, Run<AttributeScoringProviderDescriptorValidator>(record));
  SetBinary(kBinAttrAlgoConfig, record, Run<AttributeBinAlgoConfigValidator>(record));
  return 0;
}
