/*
 * Judges a host's configuration by walking it from the general records to each detection
 * configuration in turn, stopping at the first failure. One container check serves the package,
 * the algorithm configuration and the phrase models alike; later steps read lengths and payloads
 * on the strength of its verdict, so it has to come first. The outcome turns to accepted only when
 * the walk reaches its end, and a refusal is logged again by each caller on the way out.
 */
#include "multichannel/config_validator.h"

#include <cstddef>
#include <cstring>

#include "common/tlv.h"
#include "engine/linear_model.h"
#include "multichannel/host_log.h"
#include "sdk/validation_rules.h"

namespace {

constexpr char kValidateConfiguration[] = "SorbikConfigValidator::ValidateConfiguration";
constexpr char kValidateGeneralParameters[] = "SorbikConfigValidator::ValidateGeneralParameters";
constexpr char kValidateDetectionConfig[] = "SorbikConfigValidator::ValidateDetectionConfig";
constexpr char kValidateKpdModelsCompatibility[] = "SorbikConfigValidator::ValidateKpdModelsCompatibility";
constexpr char kValidateTlvContainer[] = "SorbikConfigValidator::ValidateTlvContainer";

// Reasons of the format message.
constexpr uint32_t kFormatWrongType = 1;
constexpr uint32_t kFormatUnsupportedVersion = 3;
constexpr uint32_t kFormatWrongMagic = 4;

// The CRC region of exactly this size stands as 0 (as the record container defines).
constexpr uint32_t kUncomputedCrcRegionSize = 1024;

// Package versions that end in a CRC trailer.
bool HasTrailer(uint16_t version) { return version == 1 || version == 1337; }

uint32_t LoadU32(const unsigned char* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace

// Early returns leave status_ untouched, which on a new validator means kStatusRejected. The last
// statement raises it and nothing lowers it again, so a verdict belongs to one run on one object.
void SorbikConfigValidator::ValidateConfiguration() {
  if (config_ == nullptr) {
    HOST_LOG(logger_, kHostLogError, kValidateConfiguration, "Missing config!");
    return;
  }
  if (!ValidateGeneralParameters()) {
    HOST_LOG(logger_, kHostLogError, kValidateConfiguration, "Invalid general parameters!");
    return;
  }
  const uint8_t count = config_->GetDetectionConfigsCount();
  // A count of 0 skips the loop, and the configuration passes on its general parameters alone.
  // With the largest count, 255, the last index is 254, so the cast to uint8_t loses nothing.
  for (uint32_t i = 0; i < count; ++i) {
    // Starts as null so that a host that answers 0 without setting the pointer is caught by the
    // null test in ValidateDetectionConfig.
    const IZubDetectionConfig* detection_config = nullptr;
    if (config_->GetDetectionConfig(static_cast<uint8_t>(i), &detection_config) != 0) {
      HOST_LOG(logger_, kHostLogError, kValidateConfiguration, "Missing detection config!");
      return;
    }
    if (!ValidateDetectionConfig(detection_config)) {
      HOST_LOG(logger_, kHostLogError, kValidateConfiguration, "Invalid detection config!");
      return;
    }
  }
  status_ = kStatusAccepted;
}

bool SorbikConfigValidator::ValidateGeneralParameters() {
  if (config_ == nullptr) return false;
  if (!ValidateTlvContainer(config_->GetAcousticModel(), kTlvTypePackage, "acoustic model")) {
    HOST_LOG(logger_, kHostLogError, kValidateGeneralParameters, "Acoustic model validation failed!");
    return false;
  }
  if (!ValidateTlvContainer(config_->GetAlgoConfig(), kTlvTypeAlgoConfig, "algo-config")) {
    HOST_LOG(logger_, kHostLogError, kValidateGeneralParameters, "Validation of algo-config failed!");
    return false;
  }
  // From here on the values are only reported: no VAD flag, log level or mask makes the check
  // fail.
  HOST_LOG(logger_, kHostLogInfo, kValidateGeneralParameters, "Config: VAD enabled = %d",
           config_->IsVadEnabled() ? 1 : 0);
  HOST_LOG(logger_, kHostLogInfo, kValidateGeneralParameters, "Config: SDK Log Level = %d",
           static_cast<int>(config_->GetSdkLogLevel()));
  HOST_LOG(logger_, kHostLogInfo, kValidateGeneralParameters, "Config: SDK Log Mask = %d",
           static_cast<int>(config_->GetSdkLogMask()));
  return true;
}

// The threshold and the two compensations are logged and not judged, so even a NaN threshold
// passes. A refusal after the start message leaves the log without its end message.
bool SorbikConfigValidator::ValidateDetectionConfig(const IZubDetectionConfig* detection_config) {
  if (detection_config == nullptr) {
    HOST_LOG(logger_, kHostLogError, kValidateDetectionConfig, "Given KP detection config is null");
    return false;
  }
  HOST_LOG(logger_, kHostLogInfo, kValidateDetectionConfig, "Config: KP config start");
  HOST_LOG(logger_, kHostLogInfo, kValidateDetectionConfig, "Config: KP threshold = %f",
           static_cast<double>(detection_config->GetThreshold()));
  HOST_LOG(logger_, kHostLogInfo, kValidateDetectionConfig, "Config: KP startpoint compensation = %d",
           static_cast<int>(detection_config->GetStartCompensation()));
  HOST_LOG(logger_, kHostLogInfo, kValidateDetectionConfig, "Config: KP endpoint compensation   = %d",
           static_cast<int>(detection_config->GetEndCompensation()));
  // Fetched once and handed to both checks, so the mapping reads the very region whose length was
  // just verified.
  const DataBufferTemplate<const unsigned char> model = detection_config->GetKeyPhraseModel();
  if (!ValidateTlvContainer(model, kTlvTypeKpModel, "key phrase model")) {
    HOST_LOG(logger_, kHostLogError, kValidateDetectionConfig, "Key phrase model validation failed!");
    return false;
  }
  if (!ValidateKpdModelsCompatibility(model)) {
    HOST_LOG(logger_, kHostLogError, kValidateDetectionConfig,
             "Acoustic model and key phrase model are not compatible!");
    return false;
  }
  HOST_LOG(logger_, kHostLogInfo, kValidateDetectionConfig, "Config: KP config end");
  return true;
}

// Takes the package's CRC trailer as its identity and compares it with the acoustic_model_uid
// stored in the phrase model. Changing the package's payload normally changes the CRC, and phrase
// models made for the earlier package are then refused.
bool SorbikConfigValidator::ValidateKpdModelsCompatibility(DataBufferTemplate<const unsigned char> model) {
  if (config_ == nullptr) return false;
  // Fetched again: the package passed its check, but the host answers each
  // call anew, so nothing is read beyond the region it hands out now.
  const DataBufferTemplate<const unsigned char> acoustic_model = config_->GetAcousticModel();
  if (acoustic_model.data == nullptr || acoustic_model.size < kTlvHeaderSize) return false;
  const TlvHeader header = TlvLoadHeader(acoustic_model.data);
  const bool has_uid = HasTrailer(header.version);
  if (has_uid && acoustic_model.size < kTlvHeaderSize + kTlvTrailerSize) return false;
  const uint32_t acoustic_model_uid =
      has_uid ? LoadU32(acoustic_model.data + acoustic_model.size - kTlvTrailerSize) : 0;
  HOST_LOG(logger_, kHostLogInfo, kValidateKpdModelsCompatibility, "Config: AM UID = 0x%x",
           acoustic_model_uid);
  // A package version without a trailer carries no UID, so a phrase model that passed its own
  // container check is accepted; the UID logged above is then 0.
  if (!has_uid) return true;

  uint32_t key_phrase_uid = 0;
  if (GetKeyPhraseModelUid(model.data, &key_phrase_uid) != 0) {
    HOST_LOG(logger_, kHostLogError, kValidateKpdModelsCompatibility,
             "Could not extract UID from phrase model!");
    return false;
  }
  if (key_phrase_uid != acoustic_model_uid) {
    HOST_LOG(logger_, kHostLogError, kValidateKpdModelsCompatibility,
             "UIDs of acoustic model package and phrase model do not match!");
    return false;
  }
  HOST_LOG(logger_, kHostLogInfo, kValidateKpdModelsCompatibility, "Config: KP UID = 0x%x",
           key_phrase_uid);
  return true;
}

// Runs the mapper for its verdict on the payload; the mapped model itself is dropped, and the UID
// is copied from its offset in the raw record. *uid is written only on success.
int32_t SorbikConfigValidator::GetKeyPhraseModelUid(const unsigned char* record, uint32_t* uid) {
  if (record == nullptr || uid == nullptr) return -8;
  const TlvHeader header = TlvLoadHeader(record);
  LinearModel linear_model{};
  const int32_t status =
      KpLinearModelMapperInit(&linear_model, record + kTlvHeaderSize, header.length, header.version);
  if (status != 0) return status;
  uint32_t value;
  std::memcpy(&value, record + kTlvHeaderSize + offsetof(LinearModelHeader, acoustic_model_uid),
              sizeof value);
  *uid = value;
  return 0;
}

// Each test rests on the one before: size before the header is loaded, length before the trailer
// is located, type and version before deciding whether a trailer exists.
bool SorbikConfigValidator::ValidateTlvContainer(DataBufferTemplate<const unsigned char> region,
                                                 uint16_t expected_type, const char* name) {
  // A region too short for a header is refused before any byte is read.
  if (region.data == nullptr || region.size < kTlvHeaderSize || region.size > kMaxRegionSize) {
    HOST_LOG(logger_, kHostLogError, kValidateTlvContainer,
             "%s is missing or not valid! params = (%p, %u)", name,
             static_cast<const void*>(region.data), region.size);
    return false;
  }
  const TlvHeader header = TlvLoadHeader(region.data);
  // Added in 64 bits because a header length close to 0xFFFFFFFF plus the header would wrap in 32
  // bits and could equal a small region size. The match must be exact, so a record followed by
  // padding is refused too.
  const uint64_t record_size = uint64_t{header.length} + kTlvHeaderSize;
  if (record_size != region.size) {
    HOST_LOG(logger_, kHostLogError, kValidateTlvContainer,
             "TLV length of %s is invalid! Expected tlv size = %u, region size = %u", name,
             static_cast<unsigned>(record_size), region.size);
    return false;
  }
  uint32_t reason = 0;
  // The first mismatch decides: a record with a wrong magic reports 4 even when its type is wrong
  // as well.
  if (header.magic != kTlvMagic) {
    reason = kFormatWrongMagic;
  } else if (header.type != expected_type) {
    reason = kFormatWrongType;
  } else if (!IsTlvVersionSupported(header.type, header.version)) {
    reason = kFormatUnsupportedVersion;
  }
  if (reason != 0) {
    HOST_LOG(logger_, kHostLogError, kValidateTlvContainer,
             "TLV format of %s is incorrect. Status = %u, TLV=(%x, %u, %u, %u)", name, reason,
             header.magic, static_cast<unsigned>(header.type), static_cast<unsigned>(header.version),
             header.length);
    return false;
  }
  const unsigned char* last_word = region.data + region.size - kTlvTrailerSize;
  if (header.type == kTlvTypePackage && HasTrailer(header.version)) {
    // A payload too short for its trailer has nothing to compare.
    const bool has_room = header.length >= kTlvTrailerSize;
    // The CRC covers the payload without header and trailer. When that leaves exactly 1024 bytes,
    // the trailer has to be 0 instead of the real CRC; with 1023 or 1025 bytes the CRC is computed
    // as usual.
    const uint32_t covered = has_room ? header.length - static_cast<uint32_t>(kTlvTrailerSize) : 0;
    const uint32_t computed = !has_room || covered == kUncomputedCrcRegionSize
                                  ? 0
                                  : Crc32(SdkCrc32Table(), region.data + kTlvHeaderSize, covered);
    if (!has_room || computed != LoadU32(last_word)) {
      HOST_LOG(logger_, kHostLogError, kValidateTlvContainer,
               "Checksum check of %s failed. Params = (%p, %p, %u)", name,
               static_cast<const void*>(region.data),
               has_room ? static_cast<const void*>(last_word) : nullptr, computed);
      return false;
    }
  }
  // Only a package version with a trailer has had this word compared. For other records it is just
  // the last word of the region, logged under the same label.
  HOST_LOG(logger_, kHostLogInfo, kValidateTlvContainer, "Config: %s with CRC = 0x%x", name,
           LoadU32(last_word));
  return true;
}
