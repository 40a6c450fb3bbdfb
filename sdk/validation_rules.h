// Validation rules: every record the host hands to the SDK, and every 16-bit
// text attribute value, is checked by one of these before anything is stored.
// A rule answers a validation code (0 = valid) and, after a failure, a message;
// it never throws and copies nothing of the record it checks.
//
// Records come as bare pointers without a size: a rule trusts the header's
// length and reads nothing beyond 16 + length bytes, each field by byte copies
// so that a record may sit at any address.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "common/tlv.h"

// Validation codes.
constexpr uint32_t kValidationOk = 0;
constexpr uint32_t kValidationLength = 2;       // a length is wrong
constexpr uint32_t kValidationKpFormat = 4;     // the key-phrase model is malformed
constexpr uint32_t kValidationStateId = 5;      // a state id beyond the acoustic outputs
constexpr uint32_t kValidationField = 6;        // a header field, type or value is wrong
constexpr uint32_t kValidationVersion = 15;     // the record version is not supported

// Largest payload a record header may declare.
constexpr uint32_t kTlvMaxRecordLength = 20000000;
constexpr uint32_t kKpModelMaxRecordLength = 50000;

class IValidationRule {
 public:
  virtual ~IValidationRule() = default;
  virtual uint32_t Validate() = 0;
  virtual std::string GetErrorMessage() const = 0;
};

// A rule whose answer is fixed when it is built.
class AttributeValidator : public IValidationRule {
 public:
  uint32_t Validate() override { return status; }
  std::string GetErrorMessage() const override { return message; }

 protected:
  AttributeValidator(std::string message_text, uint32_t status_code)
      : message(std::move(message_text)), status(status_code) {}

 private:
  std::string message;
  uint32_t status;
};

template <typename T>
const char* AttributeTypeName();
template <>
inline const char* AttributeTypeName<unsigned short>() {
  return "unsigned short";
}

// Refuses a value beyond the attribute type's range (a negative text value,
// read as 64 bits and compared unsigned, is refused too).
template <typename T>
class AttributeTypeOverflowValidator : public AttributeValidator {
 public:
  explicit AttributeTypeOverflowValidator(uint64_t value)
      : AttributeValidator(Fits(value) ? std::string()
                                       : "The value " + std::to_string(value) + "exceeds type " +
                                             AttributeTypeName<T>() + " range.",
                           Fits(value) ? kValidationOk : kValidationField) {}

 private:
  static bool Fits(uint64_t value) { return value <= std::numeric_limits<T>::max(); }
};

// No unsigned value is negative: always passes.
template <typename T>
class AttributeNonNegativeValidator : public AttributeValidator {
 public:
  AttributeNonNegativeValidator() : AttributeValidator(std::string(), kValidationOk) {}
};

class TlvBasicValidationRule : public IValidationRule {
 public:
  explicit TlvBasicValidationRule(const TlvHeader* tlv_record) : record(tlv_record) {}
  std::string GetErrorMessage() const override { return message; }

  // Null pointer, magic, zero or oversized length, then the version for the
  // record's type.
  uint32_t ValidateTlvHeader();
  void SetErrorMessage(std::string text) { message = std::move(text); }

 protected:
  const TlvHeader* record;

 private:
  std::string message;
};

class KeyPhraseModelValidator : public TlvBasicValidationRule {
 public:
  explicit KeyPhraseModelValidator(const TlvHeader* tlv_record) : TlvBasicValidationRule(tlv_record) {}
  uint32_t Validate() override;
  // The decoder's own mapping of the payload: the rule refuses exactly what
  // the decoder would.
  uint32_t KpdFormatIsValid(const TlvHeader* kp_record);
};

class AttributeBlobBasicValidationRule : public TlvBasicValidationRule {
 public:
  uint32_t ValidateTlvHeaderAndType();

 protected:
  AttributeBlobBasicValidationRule(const TlvHeader* tlv_record, uint16_t expected_type)
      : TlvBasicValidationRule(tlv_record), expectedType(expected_type) {}

  uint16_t expectedType;
};

class AttributeBinAlgoConfigValidator : public AttributeBlobBasicValidationRule {
 public:
  explicit AttributeBinAlgoConfigValidator(const TlvHeader* tlv_record)
      : AttributeBlobBasicValidationRule(tlv_record, kTlvTypeAlgoConfig) {}
  uint32_t Validate() override;
};

class AttributeScoringProviderDescriptorValidator : public AttributeBlobBasicValidationRule {
 public:
  explicit AttributeScoringProviderDescriptorValidator(const TlvHeader* tlv_record)
      : AttributeBlobBasicValidationRule(tlv_record, kTlvTypeScoringDescriptor) {}
  uint32_t Validate() override;
};

class AttributeAcousticModelValidator : public AttributeBlobBasicValidationRule {
 public:
  explicit AttributeAcousticModelValidator(const TlvHeader* tlv_record)
      : AttributeBlobBasicValidationRule(tlv_record, kTlvTypePackage) {}
  uint32_t Validate() override;

  // Loads the DNN model record in place to learn its output count; bytes_left
  // (the package bytes not yet claimed by a child) shrinks by the record.
  bool ValidateDnnModel(const TlvHeader* model_record, uint64_t* bytes_left, uint32_t* outputs);
  // A state list (silence or rejection states): header, length, then every id
  // below outputs. 6 absent, 4 magic, 1 type, 3 version, 2 length, 5 an id.
  uint32_t ValidateDnnMetaData(const TlvHeader* meta_record, uint16_t expected_type, uint32_t outputs,
                               uint64_t* bytes_left);
};

class AttributeZNormPopulationBlobValidator : public AttributeBlobBasicValidationRule {
 public:
  explicit AttributeZNormPopulationBlobValidator(const TlvHeader* tlv_record)
      : AttributeBlobBasicValidationRule(tlv_record, kTlvTypeZnormPopulation) {}
  uint32_t Validate() override;
};

// The CRC-32 table the SDK's package parses use (built once).
const uint32_t* SdkCrc32Table();
