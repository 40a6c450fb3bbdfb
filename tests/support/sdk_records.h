// Builds the records the SDK's binary attributes take, on the TLV, DNN and
// phrase-model builders: acoustic-model packages (type 203), scoring-provider
// descriptors (106), algorithm-configuration artifacts (107) and z-norm
// populations (202 of 103 items). Every part is a TlvRecord, so any header
// field of any record can be broken with the TlvRecord setters.
//
//   auto bytes = AcousticModelPackageBuilder().Version(1337).Tdnn(292)
//                    .SilenceStates({0, 1}).Bytes();
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/algo_config.h"
#include "engine/scoring_provider.h"
#include "tests/support/tlv_builder.h"

namespace test_support {

// The DNN file of a small network ({13, 8, 6}: 6 outputs).
std::vector<uint8_t> SmallDnnModelFile();
constexpr uint32_t kSmallDnnModelOutputs = 6;

// A T-DNN model payload of size bytes (at least the 116-byte file header)
// with the output count at payload offset 112; the rest is filler.
std::vector<uint8_t> TdnnHeaderStub(uint32_t outputs, size_t size = 116);

// A silence (101) or rejection (102) list of u16 output ids.
TlvRecord StateListRecord(uint16_t type, const std::vector<uint16_t>& ids, uint16_t version = 0);

class AcousticModelPackageBuilder {
 public:
  // Version 1 with the small DNN model, silence states {0, 1} and rejection
  // states {2}.
  AcousticModelPackageBuilder();

  AcousticModelPackageBuilder& Version(uint16_t version);  // 0, 1 or 1337 (or any other)
  AcousticModelPackageBuilder& DnnModel(std::vector<uint8_t> file);  // a type-2 record of the file
  AcousticModelPackageBuilder& Tdnn(uint32_t outputs, size_t payload_size = 116);  // a type-9 record
  AcousticModelPackageBuilder& Model(TlvRecord record);  // any model record, for faults
  AcousticModelPackageBuilder& NoModel();
  AcousticModelPackageBuilder& SilenceStates(const std::vector<uint16_t>& ids);
  AcousticModelPackageBuilder& RejectionStates(const std::vector<uint16_t>& ids);
  AcousticModelPackageBuilder& Silence(TlvRecord record);
  AcousticModelPackageBuilder& Rejection(TlvRecord record);
  AcousticModelPackageBuilder& NoSilence();
  AcousticModelPackageBuilder& NoRejection();
  // Children after the three (descriptors, key-phrase models, containers...).
  AcousticModelPackageBuilder& AddChild(TlvRecord record);
  // Versions 1 and 1337 end on a 4-byte boundary; by default the children are
  // padded to one. Off: the package's length follows the children exactly.
  AcousticModelPackageBuilder& PadToFourBytes(bool pad);

  // The package record, for header and trailer faults.
  TlvRecord Record() const;
  std::vector<uint8_t> Bytes() const;

 private:
  uint16_t version_ = 1;
  std::optional<TlvRecord> model_;
  std::optional<TlvRecord> silence_;
  std::optional<TlvRecord> rejection_;
  std::vector<TlvRecord> extra_;
  bool pad_ = true;
};

// A valid descriptor: 16-bit features of 143 values, 32-bit scores, 292 outputs.
ScoringDataDescriptor DefaultScoringDescriptor();
TlvRecord ScoringDescriptorRecord(const ScoringDataDescriptor& descriptor = DefaultScoringDescriptor(),
                                  uint16_t version = 1);

// The artifact of a configuration (default {0, 0, 2, 13}), version 1.
TlvRecord AlgoConfigRecord(const AlgoConfig& config = kDefaultAlgoConfig, uint16_t version = 1);

// A z-norm item (103) and a population (202, version 0: feature size 13;
// version 1: 40) of items back to back.
TlvRecord ZNormItemRecord(std::vector<uint8_t> payload, uint16_t version = 0);
TlvRecord ZNormPopulationRecord(std::vector<TlvRecord> items, uint16_t version = 0);

}  // namespace test_support
