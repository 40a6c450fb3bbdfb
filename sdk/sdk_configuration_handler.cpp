/*
 * Turns attribute ids and their values into changes of the configuration record. A text value is
 * converted and checked, then stored by a switch or through a table of 16-bit fields; a few ids go
 * to the logger instead of the record. A binary value is first put to a validation rule, and then
 * its records are copied into vectors the configuration owns, so the caller's buffer is not needed
 * afterwards. Conversion errors raised as standard exceptions are translated at the public text
 * entry point.
 */
#include "sdk/sdk_configuration_handler.h"

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "common/sdk_logger.h"
#include "engine/algo_config.h"
#include "sdk/algo_config_text.h"
#include "sdk/platform_constraints.h"
#include "sdk/sdk_errors.h"
#include "sdk/validation_rules.h"
#include "sdk/value_conversion.h"

namespace {

constexpr const char* kSetAttribute = "SdkConfigurationHandler::SetAttribute";
constexpr const char* kOutOfRange = "Argument passed to set attribute method is out of range!";
constexpr uint64_t kMaxUint32 = 4294967295u;

// A null value is shown as an empty text, never as a null %s.
const char* Shown(const char* value) { return value != nullptr ? value : ""; }

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

void ThrowIfRefused(IValidationRule& rule) {
  const uint32_t code = rule.Validate();
  if (code != kValidationOk) throw grv::internal_error(rule.GetErrorMessage(), code);
}

// Copies header and payload together, with the size taken from the header itself. The pointer must
// not be null and the stated length must already have been checked, as nothing here limits the
// read.
std::vector<uint8_t> WholeRecord(const TlvHeader* record) {
  const uint8_t* begin = reinterpret_cast<const uint8_t*>(record);
  return std::vector<uint8_t>(begin, begin + kTlvHeaderSize + TlvLoadHeader(record).length);
}

// Used for the text form; the binary form relies on its own rule. Frame skipping mode 1 is refused
// although 0, 2 and 3 pass.
bool IsAcceptedAlgoConfig(const AlgoConfig& config) {
  const uint16_t skipping = config.kpd.dnn_frame_skipping_mode;
  return (config.mfcc.freq_range == 0 || config.mfcc.freq_range == 2) &&
         (config.mfcc.mel_filters == 0 || config.mfcc.mel_filters == 1) &&
         (skipping == 0 || skipping == 2 || skipping == 3);
}

// The 16-bit text attributes that are stored in the record.
struct SixteenBitField {
  uint32_t id;
  uint16_t SdkConfiguration::*field;
  const char* label;   // the line is label, the stored value, suffix
  const char* suffix;
};

// A plain 16-bit setting needs just a row here. Attributes with another effect, such as the flags
// and the logger's settings, are handled by the switch in SetSixteenBitAttribute, which is reached
// when no row matches.
constexpr SixteenBitField kSixteenBitFields[] = {
    {kAttrVadThreshold, &SdkConfiguration::vad_threshold, "VAD threshold=", ""},
    {kAttrVadShortMeanFrames, &SdkConfiguration::vad_short_mean_frames, "VAD short mean frames=", ""},
    {kAttrVadLongMeanFrames, &SdkConfiguration::vad_long_mean_frames, "VAD long mean frames=", ""},
    {kAttrVadLongMeanRampFrames, &SdkConfiguration::vad_long_mean_ramp_frames,
     "VAD long mean ramp frames=", ""},
    {kAttrVadLongMeanSpeechUpdateFrames, &SdkConfiguration::vad_long_mean_speech_update_frames,
     "VAD long mean speech update frames=", ""},
    {kAttrVadRange, &SdkConfiguration::vad_range, "VAD range=", ""},
    {kAttrVadMinSpeech, &SdkConfiguration::vad_min_speech, "VAD min speech=", ""},
    {kAttrVadMaxSilence, &SdkConfiguration::vad_max_silence, "VAD max silence=", ""},
    {kAttrVadLeader, &SdkConfiguration::vad_leader, "VAD leader=", ""},
    {kAttrAudioQualityNormalizator, &SdkConfiguration::audio_quality_normalizator,
     "Audio quality normalizator=", ""},
    {kAttrAudioQualityMinUtteranceDuration, &SdkConfiguration::audio_quality_min_utterance_duration,
     "Audio quality min utterance duration=", " [ms]"},
    {kAttrMaxPhraseLength, &SdkConfiguration::max_phrase_length, "Max phrase length=", " in frames"},
};

}  // namespace

// ---- Text attributes ------------------------------------------------------------------

void SdkConfigurationHandler::SetAttribute(uint32_t id, const char* value) {
  // The grv exceptions derive from std::logic_error directly, not from std::invalid_argument, so
  // refusals thrown further down pass both handlers unchanged. The standard exceptions are caught
  // here, logged with the offending text and replaced by the SDK's own type.
  try {
    SetTextAttribute(id, value);
  } catch (const std::invalid_argument& e) {
    SDK_LOG(kLogError, kLogSdk, kSetAttribute, "Invalid argument passed to set attribute method(%s) Message: %s",
            Shown(value), e.what());
    throw grv::invalid_argument("Invalid argument passed to set attribute method!");
  } catch (const std::out_of_range& e) {
    SDK_LOG(kLogError, kLogSdk, kSetAttribute, "Argument passed to set attribute(%s) is out of range. Message: %s",
            Shown(value), e.what());
    throw grv::invalid_argument(kOutOfRange);
  }
}

void SdkConfigurationHandler::SetTextAttribute(uint32_t id, const char* value) {
  SdkConfiguration& config = *configuration_;
  switch (id) {
    case kAttrReset:
      config.Reset();
      return;
    case kAttrPlatformConstraints: {
      // Parsing fills a local map, and the assignment step runs only if parsing succeeded, so a
      // malformed string does not reach the stored constraints.
      std::map<std::string, uint32_t> parsed;
      if (!PlatformConstraints::ParsePlatformConstraintsString(value, &parsed) ||
          !PlatformConstraints::AssignPlatformConstraints(parsed, config.platform_constraints)) {
        throw grv::invalid_argument("Incorrect format of Dremar constraints string");
      }
      return;
    }
    case kAttrLogFile:
      // The name is not used: the logger writes trace events only. A failed
      // registration is not the caller's concern.
      SdkLogger::GetInstance().RegisterTraceProvider();
      SDK_LOG(kLogInfo, kLogSdk, "InitLogger", "%s %s", kSdkProductName, kSdkBuildVersion);
      return;
    case kAttrSilenceScoringWeight:
      // If the conversion throws, the assignment does not happen and the old weight stays; the
      // other converted fields below work the same way.
      config.silence_scoring_weight = Convert64BitValueToInt32(value, "silence scoring weight");
      SDK_LOG(kLogVerbose, kLogSdk, kSetAttribute, "Silence scoring weight=%d", config.silence_scoring_weight);
      return;
    case kAttrAlgoConfigText:
      SetAlgoConfigText(value);
      return;
    case kAttrKpdThreshold:
      config.kpd_threshold = Convert64BitValueToInt32(value, "endpointing configuration");
      // The factor is 1/256, for the 8 fraction bits: a stored 640 is logged as 2.50.
      SDK_LOG(kLogInfo, kLogSdk, kSetAttribute, "KPD threshold=%.2f",
              static_cast<double>(static_cast<float>(config.kpd_threshold) * 0.00390625f));
      return;
    case kAttrEndpointCompensation:
      config.endpoint_compensation = Convert64BitValueToInt32(value, "endpointing configuration");
      SDK_LOG(kLogVerbose, kLogSdk, kSetAttribute, "Endpoint compensation=%d", config.endpoint_compensation);
      return;
    case kAttrEndpointTimeout:
    case kAttrEndpointScoreStability: {
      const int64_t v = ConvertStringToInt64(value);
      // One comparison refuses both ends: -1 turns into 18446744073709551615 as an unsigned value
      // and is above the limit, as is 4294967296, while 4294967295 still passes.
      if (static_cast<uint64_t>(v) > kMaxUint32) {
        SDK_LOG(kLogError, kLogSdk, kSetAttribute,
                "Argument passed to set endpointing attribute is out of range defined by uint32!");
        throw grv::invalid_argument(kOutOfRange);
      }
      if (id == kAttrEndpointTimeout) {
        config.endpoint_timeout = static_cast<uint32_t>(v);
        SDK_LOG(kLogVerbose, kLogSdk, kSetAttribute, "Endpoint timeout=%d [ms]",
                static_cast<int>(config.endpoint_timeout));
      } else {
        config.endpoint_score_stability = static_cast<uint32_t>(v);
        SDK_LOG(kLogVerbose, kLogSdk, kSetAttribute, "Endpoint score stability=%d",
                static_cast<int>(config.endpoint_score_stability));
      }
      return;
    }
    default:
      // Unknown ids end up here too. They are refused after the value has been converted, so a bad
      // value is reported before a bad id.
      SetSixteenBitAttribute(id, value);
      return;
  }
}

void SdkConfigurationHandler::SetSixteenBitAttribute(uint32_t id, const char* value) {
  const int64_t v = ConvertStringToInt64(value);
  AttributeTypeOverflowValidator<unsigned short> overflow(static_cast<uint64_t>(v));
  // Thrown as the standard type, so SetAttribute logs the text and reports it as out of range.
  if (overflow.Validate() != kValidationOk) throw std::out_of_range("Invalid attribute!");
  AttributeNonNegativeValidator<unsigned short> non_negative;
  ThrowIfRefused(non_negative);

  const uint16_t stored = static_cast<uint16_t>(v);
  SdkConfiguration& config = *configuration_;
  for (const SixteenBitField& entry : kSixteenBitFields) {
    if (entry.id == id) {
      config.*entry.field = stored;
      SDK_LOG(kLogVerbose, kLogSdk, kSetAttribute, "%s%d%s", entry.label, config.*entry.field, entry.suffix);
      return;
    }
  }
  switch (id) {
    case kAttrResetKpd:
      // Any non-zero number counts as true: 2 switches the flag on just as 1 does.
      config.reset_kpd = stored != 0;
      SDK_LOG(kLogVerbose, kLogSdk, kSetAttribute, "Reset KPD=%s", TrueFalse(config.reset_kpd));
      return;
    case kAttrAccuBuffering:
      config.accu_buffering = stored != 0;
      SDK_LOG(kLogVerbose, kLogSdk, kSetAttribute, "Accu buffering = %s", TrueFalse(config.accu_buffering));
      return;
    case kAttrLogMaxLevel:
      // This level and the component mask live in the logger singleton, not in the record, so the
      // reset attribute does not restore them.
      SdkLogger::GetInstance().ExchangeMaxLevel(stored);
      return;
    case kAttrLogComponentMask:
      SdkLogger::GetInstance().ExchangeComponentMask(uint64_t{stored});
      return;
    default:
      SDK_LOG(kLogError, kLogSdk, kSetAttribute, "Unknown attribute id=%d", static_cast<int>(id));
      throw grv::invalid_argument("Unknown attribute id!");
  }
}

void SdkConfigurationHandler::SetAlgoConfigText(const char* value) {
  if (value == nullptr) {
    SDK_LOG(kLogError, kLogSdk, kSetAttribute, "Algo config text is null");
    throw grv::invalid_argument("Invalid algo config!");
  }
  std::string description;
  // The text is read twice: here for a readable description, which carries the error message on
  // failure, and below for the binary payload. The stored configuration changes only after both
  // passes and the value check have succeeded.
  const int format_status = FormatAlgoConfigText(value, &description);
  if (format_status != 0) {
    SDK_LOG(kLogError, kLogSdk, kSetAttribute,
            "Parsing text algo config failed with status code = %d and message = %s", format_status,
            description.c_str());
    throw grv::invalid_argument("Invalid algo config!");
  }
  std::vector<uint8_t> payload;
  const int parse_status = ParseAlgoConfigText(value, &payload);
  if (parse_status == -3) throw grv::invalid_argument("Algo config serialization error!");
  if (parse_status != 0) throw grv::invalid_argument("Algo config value parsing error!");
  AlgoConfig config;
  // The payload is decoded again so that the accepted values are checked on the bytes to be
  // stored, not on the text.
  if (!ReadAlgoConfigPayload(payload.data(), payload.size(), &config)) {
    throw grv::invalid_argument("Algo config serialization error!");
  }
  if (!IsAcceptedAlgoConfig(config)) throw grv::invalid_argument("Incorrect value of algo-config artifact!");
  // Brings the payload to its fixed size, with zeros for missing bytes. No header is stored in
  // front, and readers tell the two forms apart by the stored size.
  payload.resize(kAlgoConfigPayloadSize);
  configuration_->algo_config = std::move(payload);
  SDK_LOG(kLogInfo, kLogSdk, kSetAttribute, "%s", description.c_str());
}

// Logged only: the record stays stored whatever the description answers.
void SdkConfigurationHandler::DescribeStoredAlgoConfig() {
  // Expects a record with its header, so it fits after the binary attribute has stored one; the
  // bare payload left by the text attribute has no header to read.
  std::string description;
  const int status =
      DescribeAlgoConfig(reinterpret_cast<const TlvHeader*>(configuration_->algo_config.data()), &description);
  if (status != 0) {
    SDK_LOG(kLogError, kLogSdk, kSetAttribute, "Parsing algo config failed with status code = %d and message = %s",
            status, description.c_str());
  } else {
    SDK_LOG(kLogInfo, kLogSdk, kSetAttribute, "%s", description.c_str());
  }
}

// ---- Binary attributes ----------------------------------------------------------------

void SdkConfigurationHandler::SetAttribute(uint32_t id, const void* record) {
  // Ids have their own numbering here: 1 is the acoustic model, while text id 1 is the VAD minimum
  // speech. The pointer type picks the overload, so record bytes held through a char pointer would
  // go to the text version.
  const TlvHeader* header = static_cast<const TlvHeader*>(record);
  SdkConfiguration& config = *configuration_;
  switch (id) {
    case kBinAttrAcousticModel: {
      AttributeAcousticModelValidator rule(header);
      ThrowIfRefused(rule);
      StoreAmArtifacts(header, config);
      return;
    }
    case kBinAttrZNormPopulation: {
      AttributeZNormPopulationBlobValidator rule(header);
      ThrowIfRefused(rule);
      StoreZNormPopulation(header, &config.z_norm_population);
      return;
    }
    case kBinAttrScoringDescriptor: {
      AttributeScoringProviderDescriptorValidator rule(header);
      ThrowIfRefused(rule);
      config.scoring_descriptor = WholeRecord(header);
      return;
    }
    case kBinAttrAlgoConfig: {
      AttributeBinAlgoConfigValidator rule(header);
      ThrowIfRefused(rule);
      config.algo_config = WholeRecord(header);
      DescribeStoredAlgoConfig();
      return;
    }
    default:
      SDK_LOG(kLogError, kLogSdk, kSetAttribute, "Unknown attribute id=%d", static_cast<int>(id));
      throw grv::invalid_argument("Unknown attribute id!");
  }
}

void SdkConfigurationHandler::StoreAmArtifacts(const TlvHeader* package, SdkConfiguration& configuration) {
  // Starts as an error so that a null package skips the parsing and ends in the same refusal as a
  // malformed one.
  int32_t code = kTlvErrNoCrcTable;
  TlvParseContext context{};
  if (package != nullptr) {
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(package);
    const uint8_t* end = begin + kTlvHeaderSize + uint64_t{TlvLoadHeader(package).length};
    context.verify_crc = 1;
    context.strict_alignment = 0;
    context.crc_table = SdkCrc32Table();
    const uint8_t* next = begin;
    code = ParseTlvElement(begin, end, &next, &context);
    // The package has to fill its stated length exactly; a successful parse that stops anywhere
    // else makes it malformed.
    if (code == kTlvOk && next != end) code = kTlvErrFormat;
    // The rule guarantees the three records; a direct caller may not have run it.
    if (code == kTlvOk && (context.model_record == nullptr || context.silence_record == nullptr ||
                           context.rejection_record == nullptr)) {
      code = kTlvErrFormat;
    }
  }
  if (code != kTlvOk) {
    SDK_LOG(kLogError, kLogSdk, "SdkConfigurationHandler::StoreAmArtifacts",
            "Error parsing acoustic model package TLV, error id = %d", code);
    throw grv::invalid_argument("Error parsing acoustic model package TLV");
  }
  // Copies first, so that a failure cannot leave half a model behind.
  std::vector<uint8_t> model = WholeRecord(context.model_record);
  std::vector<uint8_t> silence = WholeRecord(context.silence_record);
  std::vector<uint8_t> rejection = WholeRecord(context.rejection_record);
  // Placed between the copies and the moves: it can still throw, for a record that is not a
  // package, but does so before writing anything. The moves after it do not allocate, so model,
  // states, version and uid change together or not at all.
  CopyAmpVersionAndUid(package, configuration);
  configuration.acoustic_model = std::move(model);
  configuration.silence_states = std::move(silence);
  configuration.rejection_states = std::move(rejection);
}

void SdkConfigurationHandler::CopyAmpVersionAndUid(const TlvHeader* package, SdkConfiguration& configuration) {
  constexpr const char* kFunction = "SdkConfigurationHandler::CopyAmpVersionAndUid";
  if (package == nullptr) {
    SDK_LOG(kLogError, kLogSdk, kFunction, "Input blob is NULL");
    throw grv::invalid_argument("Input blob is NULL");
  }
  const TlvHeader header = TlvLoadHeader(package);
  if (header.type != kTlvTypePackage) {
    SDK_LOG(kLogError, kLogSdk, kFunction, "Input blob with type = %d is not an Acoustic Model", header.type);
    throw grv::invalid_argument("Input blob is not an Acoustic Model");
  }
  configuration.acoustic_model_package_version = header.version;
  // The uid is the CRC trailer; a record too short to hold one has none.
  if ((header.version == 1 || header.version == 1337) && header.length >= kTlvTrailerSize) {
    uint32_t uid;
    // The trailer is the last part of the payload and may sit at an unaligned address, so its
    // bytes are copied instead of read through a pointer.
    std::memcpy(&uid, TlvPayload(package) + header.length - kTlvTrailerSize, sizeof uid);
    configuration.has_acoustic_model_uid = true;
    configuration.acoustic_model_uid = uid;
  } else {
    // Cleared so that the uid of an earlier package is not taken for this one's.
    configuration.has_acoustic_model_uid = false;
    configuration.acoustic_model_uid = 0;
  }
}

void StoreZNormPopulation(const TlvHeader* population, ZNormPopulation* out) {
  if (population == nullptr || out == nullptr) return;
  const TlvHeader header = TlvLoadHeader(population);
  std::vector<std::vector<uint8_t>> items;
  const uint8_t* item = TlvPayload(population);
  uint64_t remaining = header.length;
  // The rule has checked the chain; the bounds keep a direct caller inside
  // the record all the same.
  while (remaining >= kTlvHeaderSize) {
    const uint32_t length = TlvLoadHeader(item).length;
    // Subtracting works because the loop condition guarantees a full header, and it avoids a sum
    // that could overflow. A record that claims more than is left ends the walk; the items before
    // it are kept.
    if (length > remaining - kTlvHeaderSize) break;
    items.emplace_back(item + kTlvHeaderSize, item + kTlvHeaderSize + length);
    // With 16-byte headers and two 8-byte payloads, 48 bytes remain at first, then 24, then 0, and
    // the loop ends.
    remaining -= kTlvHeaderSize + uint64_t{length};
    item += kTlvHeaderSize + uint64_t{length};
  }
  // Version 0 gives 13 features and version 1 gives 40, both with 8 fraction bits. For other
  // versions the numbers already in the target stay.
  if (header.version == 0) out->feature_size = 13;
  if (header.version == 1) out->feature_size = 40;
  if (header.version == 0 || header.version == 1) out->fraction_bits = 8;
  // Moved in last, so running out of memory while collecting leaves the old population whole. A
  // population without items empties the list.
  out->items = std::move(items);
}
