/*
 * Builds the binary records that tests feed to the SDK. Each free function lays out one payload
 * and wraps it in a TlvRecord, and the package builder gathers such records as children of one
 * container. Its setters only change stored state and return the builder, so calls chain; for the
 * model, silence and rejection parts the last call wins, while added children pile up. The package
 * is put together only in Record(), which orders the children, pads them and wraps them, and
 * Bytes() serializes the result.
 */
#include "tests/support/sdk_records.h"

#include <cstring>
#include <utility>

#include "common/tlv.h"
#include "engine/dnn_acoustic_model.h"
#include "tests/support/dnn_model_builder.h"

namespace test_support {

namespace {

// Measures with Serialize(), not RecordBytes(), because a child's leading and padding bytes also
// take up room in its parent's payload.
size_t RecordSize(const TlvRecord& record) { return record.Serialize().size(); }

}  // namespace

std::vector<uint8_t> SmallDnnModelFile() {
  // The network is generated and written once, on the first call. Callers get their own copy, so a
  // test may damage the bytes without affecting later calls.
  static const std::vector<uint8_t> file = WriteDnnModelFile(MakeRandomDnnModel({13, 8, kSmallDnnModelOutputs}));
  return file;
}

std::vector<uint8_t> TdnnHeaderStub(uint32_t outputs, size_t size) {
  // Allocates at least a whole header, so the memcpy below stays in bounds for a short stub. With
  // size 50 the full header is written first and the final resize then cuts it to 50 bytes.
  std::vector<uint8_t> payload = TlvTestPayload(size < kAcousticModelHeaderSize ? kAcousticModelHeaderSize : size, 9);
  // Value-initialized, so header fields not set below are written as zero and not as filler.
  AcousticModelFileHeader header{};
  header.magic = kAcousticModelMagic;
  header.model_type = kAcousticModelTypeMorv;
  header.output_count = outputs;
  std::memcpy(payload.data(), &header, sizeof header);
  payload.resize(size);  // a stub shorter than the header keeps its first bytes
  return payload;
}

TlvRecord StateListRecord(uint16_t type, const std::vector<uint16_t>& ids, uint16_t version) {
  // Each id takes two bytes, low byte first, whatever the host's byte order: {1, 258} becomes 01
  // 00 02 01. An empty list gives an empty payload.
  std::vector<uint8_t> payload(ids.size() * 2);
  for (size_t i = 0; i < ids.size(); ++i) {
    payload[2 * i] = static_cast<uint8_t>(ids[i] & 0xFF);
    payload[2 * i + 1] = static_cast<uint8_t>(ids[i] >> 8);
  }
  return TlvRecord::Leaf(type, version, std::move(payload));
}

AcousticModelPackageBuilder::AcousticModelPackageBuilder()
    : model_(TlvRecord::Leaf(kTlvTypeDnnModel, 0, SmallDnnModelFile())),
      silence_(StateListRecord(kTlvTypeSilenceStates, {0, 1})),
      rejection_(StateListRecord(kTlvTypeRejectionStates, {2})) {}

AcousticModelPackageBuilder& AcousticModelPackageBuilder::Version(uint16_t version) {
  version_ = version;
  return *this;
}

AcousticModelPackageBuilder& AcousticModelPackageBuilder::DnnModel(std::vector<uint8_t> file) {
  model_ = TlvRecord::Leaf(kTlvTypeDnnModel, 0, std::move(file));
  return *this;
}

AcousticModelPackageBuilder& AcousticModelPackageBuilder::Tdnn(uint32_t outputs, size_t payload_size) {
  model_ = TlvRecord::Leaf(kTlvTypeTdnnModel, 0, TdnnHeaderStub(outputs, payload_size));
  return *this;
}

AcousticModelPackageBuilder& AcousticModelPackageBuilder::Model(TlvRecord record) {
  model_ = std::move(record);
  return *this;
}

// An empty optional leaves the child out of the package altogether; it does not write an empty
// record.
AcousticModelPackageBuilder& AcousticModelPackageBuilder::NoModel() {
  model_.reset();
  return *this;
}

AcousticModelPackageBuilder& AcousticModelPackageBuilder::SilenceStates(const std::vector<uint16_t>& ids) {
  silence_ = StateListRecord(kTlvTypeSilenceStates, ids);
  return *this;
}

AcousticModelPackageBuilder& AcousticModelPackageBuilder::RejectionStates(const std::vector<uint16_t>& ids) {
  rejection_ = StateListRecord(kTlvTypeRejectionStates, ids);
  return *this;
}

AcousticModelPackageBuilder& AcousticModelPackageBuilder::Silence(TlvRecord record) {
  silence_ = std::move(record);
  return *this;
}

AcousticModelPackageBuilder& AcousticModelPackageBuilder::Rejection(TlvRecord record) {
  rejection_ = std::move(record);
  return *this;
}

AcousticModelPackageBuilder& AcousticModelPackageBuilder::NoSilence() {
  silence_.reset();
  return *this;
}

AcousticModelPackageBuilder& AcousticModelPackageBuilder::NoRejection() {
  rejection_.reset();
  return *this;
}

AcousticModelPackageBuilder& AcousticModelPackageBuilder::AddChild(TlvRecord record) {
  extra_.push_back(std::move(record));
  return *this;
}

AcousticModelPackageBuilder& AcousticModelPackageBuilder::PadToFourBytes(bool pad) {
  pad_ = pad;
  return *this;
}

// Works on copies and leaves the builder unchanged, so it can be called again or adjusted in
// between. Model, silence and rejection come first in that order, whatever order the setters ran
// in, followed by the extra children in the order they were added.
TlvRecord AcousticModelPackageBuilder::Record() const {
  std::vector<TlvRecord> children;
  for (const std::optional<TlvRecord>* part : {&model_, &silence_, &rejection_}) {
    if (part->has_value()) children.push_back(**part);
  }
  for (const TlvRecord& child : extra_) children.push_back(child);
  if (pad_ && !children.empty()) {
    size_t total = 0;
    for (const TlvRecord& child : children) total += RecordSize(child);
    // The outer modulo turns a padding of 4 into 0 when the total is already aligned. Children of
    // 20 and 18 bytes total 38, so 2 bytes are added; a total of 40 adds none. Header (16 bytes)
    // and trailer (4) are multiples of 4, so aligning the children aligns the package.
    const size_t padding = (4 - total % 4) % 4;
    // The padding belongs to the last child, so it lies inside the package's payload and is
    // covered by its length and its CRC.
    if (padding != 0) children.back().PaddingAfter(padding);
  }
  return TlvRecord::Container(kTlvTypePackage, version_, std::move(children));
}

std::vector<uint8_t> AcousticModelPackageBuilder::Bytes() const { return Record().RecordBytes(); }

ScoringDataDescriptor DefaultScoringDescriptor() {
  ScoringDataDescriptor descriptor{};
  descriptor.feature_bit_width = 16;
  descriptor.feature_fraction_bits = 6;
  descriptor.score_bit_width = 32;
  descriptor.score_fraction_bits = 24;
  descriptor.feature_vector_length = 143;
  descriptor.output_vector_length = 292;
  descriptor.mode_flag = 0;
  descriptor.reserved = 0;
  return descriptor;
}

TlvRecord ScoringDescriptorRecord(const ScoringDataDescriptor& descriptor, uint16_t version) {
  // The payload is the struct's memory image, so field order and host byte order go into the
  // record as they are.
  std::vector<uint8_t> payload(sizeof descriptor);
  std::memcpy(payload.data(), &descriptor, sizeof descriptor);
  return TlvRecord::Leaf(kTlvTypeScoringDescriptor, version, std::move(payload));
}

TlvRecord AlgoConfigRecord(const AlgoConfig& config, uint16_t version) {
  std::vector<uint8_t> payload(kAlgoConfigPayloadSize);
  WriteAlgoConfigPayload(config, payload.data());
  return TlvRecord::Leaf(kTlvTypeAlgoConfig, version, std::move(payload));
}

TlvRecord ZNormItemRecord(std::vector<uint8_t> payload, uint16_t version) {
  return TlvRecord::Leaf(kTlvTypeZnormItem, version, std::move(payload));
}

TlvRecord ZNormPopulationRecord(std::vector<TlvRecord> items, uint16_t version) {
  // WithoutTrailer() returns a reference to the temporary container; returning by value copies the
  // record before that temporary is destroyed.
  return TlvRecord::Container(kTlvTypeZnormPopulation, version, std::move(items)).WithoutTrailer();
}

}  // namespace test_support
