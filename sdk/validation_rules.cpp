#include "sdk/validation_rules.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/sdk_logger.h"
#include "engine/algo_config.h"
#include "engine/dnn_acoustic_model.h"
#include "engine/linear_model.h"
#include "engine/memory_pool.h"
#include "engine/scoring_provider.h"

namespace {

uint16_t LoadU16(const uint8_t* bytes) {
  uint16_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

uint32_t LoadU32(const uint8_t* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Sizes are summed in 64 bits: a length near 2^32 cannot wrap.
uint64_t RecordSize(const TlvHeader& header) { return kTlvHeaderSize + uint64_t{header.length}; }

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};

}  // namespace

const uint32_t* SdkCrc32Table() {
  static const struct Table {
    Table() { BuildCrc32Table(entries); }
    uint32_t entries[256];
  } table;
  return table.entries;
}

uint32_t TlvBasicValidationRule::ValidateTlvHeader() {
  if (record == nullptr) {
    SetErrorMessage("Pointer to the TLV structure is null");
    return kValidationField;
  }
  const TlvHeader header = TlvLoadHeader(record);
  if (header.magic != kTlvMagic) {
    SetErrorMessage("magic number for given TLV structure is wrong");
    return kValidationField;
  }
  if (header.length == 0) {
    SetErrorMessage("length of the underlying data of TLV structure cannot be 0");
    return kValidationField;
  }
  if (header.length > kTlvMaxRecordLength) {
    SetErrorMessage("length of the underlying data of TLV structure is too large: " +
                    std::to_string(header.length));
    return kValidationField;
  }
  if (!IsTlvVersionSupported(header.type, header.version)) {
    SetErrorMessage("Unsupported TLV version");
    return kValidationVersion;
  }
  return kValidationOk;
}

uint32_t KeyPhraseModelValidator::Validate() {
  const uint32_t code = ValidateTlvHeader();
  if (code == kValidationField) return kValidationKpFormat;
  if (code != kValidationOk) return code;
  const TlvHeader header = TlvLoadHeader(record);
  if (header.type != kTlvTypeKpModel) {
    SetErrorMessage("Wrong TLV type for given key-phrase model structure. Given value is " +
                    std::to_string(header.type));
    return kValidationField;
  }
  if (header.length > kKpModelMaxRecordLength) {
    SetErrorMessage("Length of the underlying data of TLV structure is too large: " +
                    std::to_string(header.length));
    return kValidationField;
  }
  return KpdFormatIsValid(record);
}

uint32_t KeyPhraseModelValidator::KpdFormatIsValid(const TlvHeader* kp_record) {
  // A null record reaches the mapper as a null payload, which it refuses.
  TlvHeader header{};
  if (kp_record != nullptr) header = TlvLoadHeader(kp_record);
  LinearModel linear_model{};
  const int32_t status = KpLinearModelMapperInit(
      &linear_model, kp_record != nullptr ? TlvPayload(kp_record) : nullptr, header.length, header.version);
  if (status != 0) {
    SetErrorMessage("Kpd format is incorrect. Status code = " + std::to_string(status));
    return kValidationKpFormat;
  }
  const int16_t sequences_count = linear_model.header->sequences_count;  // packed: read by value
  if (sequences_count != 1) {
    SDK_LOG(kLogWarning, kLogSdk, "KeyPhraseModelValidator::KpdFormatIsValid",
            "KP model: invalid sequence count: %d", sequences_count);
  }
  return kValidationOk;
}

uint32_t AttributeBlobBasicValidationRule::ValidateTlvHeaderAndType() {
  const uint32_t code = ValidateTlvHeader();
  if (code != kValidationOk) return code;
  if (TlvLoadHeader(record).type != expectedType) {
    SetErrorMessage("TLV Type of given binary attribute is incorrect");
    return kValidationField;
  }
  return kValidationOk;
}

uint32_t AttributeBinAlgoConfigValidator::Validate() {
  const uint32_t code = ValidateTlvHeaderAndType();
  if (code != kValidationOk) return code;
  if (TlvLoadHeader(record).length != kAlgoConfigPayloadSize) {
    SetErrorMessage("Algo-config binary artifact TLV validation: payload length is invalid.");
    return kValidationLength;
  }
  AlgoConfig config;
  ReadAlgoConfigPayload(TlvPayload(record), kAlgoConfigPayloadSize, &config);
  const uint16_t skipping = config.kpd.dnn_frame_skipping_mode;
  if ((config.mfcc.freq_range != 0 && config.mfcc.freq_range != 2) ||
      (config.mfcc.mel_filters != 0 && config.mfcc.mel_filters != 1) ||
      (skipping != 0 && skipping != 2 && skipping != 3)) {
    SetErrorMessage("Incorrect value of algo-config artifact");
    return kValidationField;
  }
  return kValidationOk;
}

uint32_t AttributeScoringProviderDescriptorValidator::Validate() {
  const uint32_t code = ValidateTlvHeaderAndType();
  if (code != kValidationOk) return code;
  if (TlvLoadHeader(record).length < sizeof(ScoringDataDescriptor)) {
    SetErrorMessage("Scoring descriptor tlv validation: payload too short.");
    return kValidationField;
  }
  ScoringDataDescriptor descriptor;
  std::memcpy(&descriptor, TlvPayload(record), sizeof descriptor);
  const char* fault = nullptr;
  const uint16_t feature_vector_length = descriptor.feature_vector_length;
  if (descriptor.feature_bit_width != 16) {
    fault = "Incorrect feature bit width";
  } else if (descriptor.score_bit_width != 32) {
    fault = "Incorrect score bit width";
  } else if (feature_vector_length < 40 || feature_vector_length > 143) {
    fault = "Incorrect feature vector length";
  } else if (descriptor.output_vector_length == 0) {
    fault = "Output vector length equals zero";
  } else if (descriptor.reserved != 0) {
    fault = "Reserved field is not 0";
  }
  if (fault == nullptr) return kValidationOk;
  SetErrorMessage(fault);
  return kValidationField;
}

uint32_t AttributeAcousticModelValidator::Validate() {
  uint32_t code = ValidateTlvHeaderAndType();
  if (code != kValidationOk) return code;
  const TlvHeader package = TlvLoadHeader(record);
  if (package.length < 18) {
    SetErrorMessage("Incorrect TLV header of the container");
    return kValidationField;
  }

  // The package was checked against the 20000000-byte limit, so its end
  // lies within the record the caller vouches for.
  const uint8_t* begin = reinterpret_cast<const uint8_t*>(record);
  const uint8_t* end = begin + RecordSize(package);
  TlvParseContext context{};
  context.verify_crc = 1;
  context.strict_alignment = 0;
  context.crc_table = SdkCrc32Table();
  const uint8_t* next = begin;
  const int32_t status = ParseTlvElement(begin, end, &next, &context);
  if (status == kTlvErrVersion) return kValidationVersion;
  if (status != kTlvOk || next != end) return kValidationField;
  if (context.model_record == nullptr) return kValidationField;

  uint64_t bytes_left = package.length;
  uint32_t outputs = 0;
  const TlvHeader model = TlvLoadHeader(context.model_record);
  if (model.type == kTlvTypeTdnnModel) {
    if (model.magic != kTlvMagic || !IsTlvVersionSupported(model.type, model.version) ||
        model.length == 0 || RecordSize(model) > bytes_left) {
      SetErrorMessage("Invalid TLV header of tdnn structure");
      return kValidationField;
    }
    bytes_left -= RecordSize(model);
    if (model.length < kAcousticModelHeaderSize) {
      SetErrorMessage("Invalid size of tdnn mode - less than model header size");
      return kValidationField;
    }
    outputs = LoadU32(TlvPayload(context.model_record) + offsetof(AcousticModelFileHeader, output_count));
  } else if (!ValidateDnnModel(context.model_record, &bytes_left, &outputs)) {
    return kValidationField;
  }

  const TlvHeader* lists[2] = {context.silence_record, context.rejection_record};
  const uint16_t types[2] = {kTlvTypeSilenceStates, kTlvTypeRejectionStates};
  for (int i = 0; i < 2; ++i) {
    code = ValidateDnnMetaData(lists[i], types[i], outputs, &bytes_left);
    if (code == 3) return kValidationVersion;
    if (code != kValidationOk) return kValidationField;
  }
  return kValidationOk;
}

bool AttributeAcousticModelValidator::ValidateDnnModel(const TlvHeader* model_record,
                                                       uint64_t* bytes_left, uint32_t* outputs) {
  TlvHeader header{};
  if (model_record != nullptr) header = TlvLoadHeader(model_record);
  if (model_record == nullptr || header.magic != kTlvMagic || header.type != kTlvTypeDnnModel ||
      !IsTlvVersionSupported(header.type, header.version) || header.length == 0 ||
      RecordSize(header) > *bytes_left) {
    SetErrorMessage("Invalid TLV header of dnn structure");
    return false;
  }
  *bytes_left -= RecordSize(header);

  // The model is large (its output index table); the pool block is the
  // session's size, zeroed. Both are released whatever the loader answers.
  std::unique_ptr<DnnAcousticModel> model(new DnnAcousticModel());
  std::unique_ptr<void, FreeDeleter> block(std::calloc(1, kSessionMemoryPoolSize));
  if (block == nullptr) throw std::bad_alloc();
  MemoryPool pool{};
  MemoryPoolSetUp(&pool, block.get(), kSessionMemoryPoolSize);
  const int32_t status =
      DnnAcousticModelInitFromMemory(model.get(), TlvPayload(model_record), header.length, &pool);
  const int32_t output_count = model->output_count;
  DnnAcousticModelRelease(model.get());
  if (status != 0) {
    SetErrorMessage("Invalid parameter");
    return false;
  }
  *outputs = static_cast<uint32_t>(output_count);
  return true;
}

uint32_t AttributeAcousticModelValidator::ValidateDnnMetaData(const TlvHeader* meta_record,
                                                              uint16_t expected_type, uint32_t outputs,
                                                              uint64_t* bytes_left) {
  uint32_t code = kValidationOk;
  TlvHeader header{};
  if (meta_record == nullptr) {
    code = 6;
  } else {
    header = TlvLoadHeader(meta_record);
    if (header.magic != kTlvMagic) {
      code = 4;
    } else if (header.type != expected_type) {
      code = 1;
    } else if (!IsTlvVersionSupported(header.type, header.version)) {
      code = 3;
    }
  }
  if (code != kValidationOk) {
    SetErrorMessage("DNN Meta Data Incorrect TLV header: magic, type or version doesn't fit.");
    return code;
  }
  if (header.length == 0) {
    SetErrorMessage("DNN Meta Data Incorrect TLV header: length cannot be zero.");
    return kValidationLength;
  }
  if (RecordSize(header) > *bytes_left) {
    SetErrorMessage("DNN Meta Data TLV declared size exceeds container size");
    return kValidationLength;
  }
  *bytes_left -= RecordSize(header);
  if (header.length % 2 != 0) {
    SetErrorMessage("DNN Meta Data: data validation failed.");
    return kValidationLength;
  }
  const uint8_t* ids = TlvPayload(meta_record);
  for (uint32_t i = 0; i < header.length / 2; ++i) {
    if (LoadU16(ids + 2u * uint64_t{i}) >= outputs) {
      SetErrorMessage(
          "DNN Meta Data: found a node index exceeding number of output nodes in DNN structure.");
      return kValidationStateId;
    }
  }
  return kValidationOk;
}

uint32_t AttributeZNormPopulationBlobValidator::Validate() {
  const uint32_t code = ValidateTlvHeader();
  if (code != kValidationOk) return code;
  const TlvHeader population = TlvLoadHeader(record);
  if (population.type != kTlvTypeZnormPopulation || population.length < 18) return kValidationField;

  const uint8_t* item = TlvPayload(record);
  uint64_t remaining = population.length;
  while (remaining >= kTlvHeaderSize) {
    const TlvHeader header = TlvLoadHeader(item);
    if (header.magic != kTlvMagic || header.type != kTlvTypeZnormItem ||
        !IsTlvVersionSupported(header.type, header.version) || header.length == 0 ||
        header.length % 2 != 0 || RecordSize(header) > remaining) {
      return kValidationField;
    }
    remaining -= RecordSize(header);
    item += RecordSize(header);
    if (remaining == 0) return kValidationOk;
  }
  return kValidationField;
}
