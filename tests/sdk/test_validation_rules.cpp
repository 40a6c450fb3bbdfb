#include "sdk/validation_rules.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/sdk_logger.h"
#include "nn/morv_acoustic_model.h"
#include "tests/support/dnn_model_builder.h"
#include "tests/support/kp_model_builder.h"
#include "tests/support/morv_networks.h"
#include "tests/support/morv_scenario.h"
#include "tests/support/sdk_records.h"
#include "tests/support/tlv_builder.h"
#include "tests/support/trace_capture.h"

namespace {

using test_support::AcousticModelPackageBuilder;
using test_support::StateListRecord;

enum class Rule { kKpModel, kAlgoConfig, kDescriptor, kAcousticModel, kZNorm };

struct Outcome {
  uint32_t code;
  std::string message;
};

Outcome RunRule(Rule rule, const void* record) {
  const TlvHeader* header = static_cast<const TlvHeader*>(record);
  auto run = [](auto&& validator) { return Outcome{validator.Validate(), validator.GetErrorMessage()}; };
  switch (rule) {
    case Rule::kKpModel:
      return run(KeyPhraseModelValidator(header));
    case Rule::kAlgoConfig:
      return run(AttributeBinAlgoConfigValidator(header));
    case Rule::kDescriptor:
      return run(AttributeScoringProviderDescriptorValidator(header));
    case Rule::kAcousticModel:
      return run(AttributeAcousticModelValidator(header));
    case Rule::kZNorm:
      return run(AttributeZNormPopulationBlobValidator(header));
  }
  return {};
}

ScoringDataDescriptor Descriptor(void (*edit)(ScoringDataDescriptor&)) {
  ScoringDataDescriptor d = test_support::DefaultScoringDescriptor();
  edit(d);
  return d;
}

TlvRecord Algo(uint16_t freq, uint16_t mel, uint16_t skip, uint16_t size = 13) {
  return test_support::AlgoConfigRecord(AlgoConfig{{freq, mel}, {skip, size}});
}

TlvRecord Item(size_t size, uint8_t seed = 0) { return test_support::ZNormItemRecord(TlvTestPayload(size, seed)); }

std::vector<uint8_t> KpWithPayloadSize(size_t size) {
  KpModelBuilder builder;
  return builder.TrailingBytes(size - builder.Payload().size()).RecordBytes();
}

std::vector<uint8_t> F32ScaledDnnFile() {
  const test_support::DnnTestModel model = test_support::MakeRandomDnnModel({13, 8, 6});
  return test_support::DnnFileBuilder::FromModel(model).UseF32Scaling(std::vector<float>(26, 0.25f)).Bytes();
}

const std::string kMetaHeader = "DNN Meta Data Incorrect TLV header: magic, type or version doesn't fit.";
const std::string kMetaNode =
    "DNN Meta Data: found a node index exceeding number of output nodes in DNN structure.";

struct RuleCase {
  const char* name;
  Rule rule;
  std::vector<uint8_t> record;
  uint32_t code;
  std::string message;
  // Versioned packages must end on a 4-byte boundary: they are placed at
  // aligned addresses only (the odd case has its own test).
  bool any_address = true;
};

std::vector<RuleCase> RuleCases() {
  const uint32_t outputs = test_support::kSmallDnnModelOutputs;
  const std::string kpd_format = "Kpd format is incorrect. Status code = -8";
  return {
      // The header checks, shared by every rule.
      {"bad magic", Rule::kDescriptor, test_support::ScoringDescriptorRecord().SetMagic(0x42555A55).RecordBytes(), 6,
       "magic number for given TLV structure is wrong"},
      {"length 0", Rule::kDescriptor, test_support::ScoringDescriptorRecord().SetLength(0).RecordBytes(), 6,
       "length of the underlying data of TLV structure cannot be 0"},
      {"length 20000001", Rule::kDescriptor,
       test_support::ScoringDescriptorRecord().SetLength(20000001).RecordBytes(), 6,
       "length of the underlying data of TLV structure is too large: 20000001"},
      // 20000000 passes the header: the algorithm rule then refuses the length
      // without reading the payload.
      {"length 20000000", Rule::kAlgoConfig, Algo(0, 0, 2).SetLength(20000000).RecordBytes(), 2,
       "Algo-config binary artifact TLV validation: payload length is invalid."},
      {"descriptor version 2", Rule::kDescriptor, test_support::ScoringDescriptorRecord({}, 2).RecordBytes(), 15,
       "Unsupported TLV version"},
      {"wrong type", Rule::kDescriptor, Algo(0, 0, 2).RecordBytes(), 6,
       "TLV Type of given binary attribute is incorrect"},

      // Key-phrase models.
      {"kp valid", Rule::kKpModel, KpModelBuilder().RecordBytes(), 0, ""},
      {"kp magic is 4", Rule::kKpModel, KpModelBuilder().Record().SetMagic(0).RecordBytes(), 4,
       "magic number for given TLV structure is wrong"},
      {"kp length 0 is 4", Rule::kKpModel, KpModelBuilder().Record().SetLength(0).RecordBytes(), 4,
       "length of the underlying data of TLV structure cannot be 0"},
      {"kp version 7", Rule::kKpModel, KpModelBuilder().Record().SetVersion(7).RecordBytes(), 15,
       "Unsupported TLV version"},
      {"kp type 2", Rule::kKpModel, KpModelBuilder().Record().SetType(2).SetVersion(0).RecordBytes(), 6,
       "Wrong TLV type for given key-phrase model structure. Given value is 2"},
      {"kp 50000 bytes", Rule::kKpModel, KpWithPayloadSize(50000), 0, ""},
      {"kp 50001 bytes", Rule::kKpModel, KpWithPayloadSize(50001), 6,
       "Length of the underlying data of TLV structure is too large: 50001"},
      {"kp model magic", Rule::kKpModel, KpModelBuilder().Magic(2015).RecordBytes(), 4, kpd_format},
      {"kp states beyond the payload", Rule::kKpModel, KpModelBuilder().StatesCount(40).RecordBytes(), 4, kpd_format},
      {"kp LPM1 begin of phrase", Rule::kKpModel, KpModelBuilder().BeginOfPhrase({1}).Version(5).RecordBytes(), 4,
       kpd_format},
      {"kp version 1337", Rule::kKpModel, KpModelBuilder().Version(1337).RecordBytes(), 0, ""},

      // Algorithm configurations.
      {"algo valid", Rule::kAlgoConfig, Algo(2, 1, 3, 0xFFFF).RecordBytes(), 0, ""},
      {"algo version 2", Rule::kAlgoConfig, test_support::AlgoConfigRecord(kDefaultAlgoConfig, 2).RecordBytes(), 0,
       ""},
      {"algo version 3", Rule::kAlgoConfig, test_support::AlgoConfigRecord(kDefaultAlgoConfig, 3).RecordBytes(), 15,
       "Unsupported TLV version"},
      {"algo length 10", Rule::kAlgoConfig, TlvRecord::Leaf(107, 1, TlvTestPayload(10)).RecordBytes(), 2,
       "Algo-config binary artifact TLV validation: payload length is invalid."},
      {"algo freq range 1", Rule::kAlgoConfig, Algo(1, 0, 2).RecordBytes(), 6, "Incorrect value of algo-config artifact"},
      {"algo mel filters 2", Rule::kAlgoConfig, Algo(0, 2, 2).RecordBytes(), 6,
       "Incorrect value of algo-config artifact"},
      {"algo skipping 1", Rule::kAlgoConfig, Algo(0, 0, 1).RecordBytes(), 6, "Incorrect value of algo-config artifact"},

      // Scoring descriptors.
      {"descriptor valid", Rule::kDescriptor, test_support::ScoringDescriptorRecord().RecordBytes(), 0, ""},
      {"descriptor unchecked fields", Rule::kDescriptor,
       test_support::ScoringDescriptorRecord(Descriptor([](ScoringDataDescriptor& d) {
         d.mode_flag = 7;
         d.feature_fraction_bits = 99;
         d.unused[0] = 1;
       })).RecordBytes(),
       0, ""},
      {"descriptor 15 bytes", Rule::kDescriptor, TlvRecord::Leaf(106, 1, TlvTestPayload(15)).RecordBytes(), 6,
       "Scoring descriptor tlv validation: payload too short."},
      {"descriptor feature bits", Rule::kDescriptor,
       test_support::ScoringDescriptorRecord(Descriptor([](ScoringDataDescriptor& d) { d.feature_bit_width = 8; }))
           .RecordBytes(),
       6, "Incorrect feature bit width"},
      {"descriptor score bits", Rule::kDescriptor,
       test_support::ScoringDescriptorRecord(Descriptor([](ScoringDataDescriptor& d) { d.score_bit_width = 16; }))
           .RecordBytes(),
       6, "Incorrect score bit width"},
      {"descriptor length 39", Rule::kDescriptor,
       test_support::ScoringDescriptorRecord(Descriptor([](ScoringDataDescriptor& d) { d.feature_vector_length = 39; }))
           .RecordBytes(),
       6, "Incorrect feature vector length"},
      {"descriptor length 40", Rule::kDescriptor,
       test_support::ScoringDescriptorRecord(Descriptor([](ScoringDataDescriptor& d) { d.feature_vector_length = 40; }))
           .RecordBytes(),
       0, ""},
      {"descriptor length 144", Rule::kDescriptor,
       test_support::ScoringDescriptorRecord(
           Descriptor([](ScoringDataDescriptor& d) { d.feature_vector_length = 144; }))
           .RecordBytes(),
       6, "Incorrect feature vector length"},
      {"descriptor no outputs", Rule::kDescriptor,
       test_support::ScoringDescriptorRecord(Descriptor([](ScoringDataDescriptor& d) { d.output_vector_length = 0; }))
           .RecordBytes(),
       6, "Output vector length equals zero"},
      {"descriptor reserved", Rule::kDescriptor,
       test_support::ScoringDescriptorRecord(Descriptor([](ScoringDataDescriptor& d) { d.reserved = 1; }))
           .RecordBytes(),
       6, "Reserved field is not 0"},

      // Acoustic-model packages.
      {"package v0", Rule::kAcousticModel, AcousticModelPackageBuilder().Version(0).Bytes(), 0, ""},
      {"package v1", Rule::kAcousticModel, AcousticModelPackageBuilder().Bytes(), 0, "", false},
      {"package v1337 t-dnn", Rule::kAcousticModel,
       AcousticModelPackageBuilder().Version(1337).Tdnn(292, 200).SilenceStates({0, 291}).Bytes(), 0, "", false},
      {"package with extra children", Rule::kAcousticModel,
       AcousticModelPackageBuilder()
           .Version(0)
           .AddChild(test_support::ScoringDescriptorRecord())
           .AddChild(test_support::AlgoConfigRecord())
           .AddChild(KpModelBuilder().Record())
           .AddChild(TlvRecord::Leaf(104, 0, TlvTestPayload(16)))
           .AddChild(TlvRecord::Container(200, 0, {KpModelBuilder().Record()}))
           .Bytes(),
       0, ""},
      {"package wrong type", Rule::kAcousticModel, AcousticModelPackageBuilder().Version(0).Record().SetType(202).RecordBytes(),
       6, "TLV Type of given binary attribute is incorrect"},
      {"package length 17", Rule::kAcousticModel, TlvRecord::Leaf(203, 0, TlvTestPayload(17)).RecordBytes(), 6,
       "Incorrect TLV header of the container"},
      {"package crc mismatch", Rule::kAcousticModel, AcousticModelPackageBuilder().Record().WithWrongTrailer().RecordBytes(),
       6, "", false},
      {"package child of unsupported version", Rule::kAcousticModel,
       AcousticModelPackageBuilder().Version(0).AddChild(test_support::ScoringDescriptorRecord({}, 2)).Bytes(), 15, ""},
      {"package rejection version 1", Rule::kAcousticModel,
       AcousticModelPackageBuilder().Version(0).Rejection(StateListRecord(102, {2}, 1)).Bytes(), 15, ""},
      {"package unknown child type", Rule::kAcousticModel,
       AcousticModelPackageBuilder().Version(0).AddChild(TlvRecord::Leaf(150, 0, TlvTestPayload(4))).Bytes(), 6, ""},
      {"package trailing junk", Rule::kAcousticModel,
       AcousticModelPackageBuilder().Version(0).PadToFourBytes(false).AddChild(
           TlvRecord::Leaf(104, 0, TlvTestPayload(16)).PaddingAfter(8)).Bytes(), 6, ""},
      {"package without model", Rule::kAcousticModel, AcousticModelPackageBuilder().Version(0).NoModel().Bytes(), 6, ""},
      // Its converted f32 scaling is the loader's allocation: released again.
      {"dnn model with f32 scaling", Rule::kAcousticModel,
       AcousticModelPackageBuilder().Version(0).DnnModel(F32ScaledDnnFile()).Bytes(), 0, ""},
      {"empty t-dnn record", Rule::kAcousticModel,
       AcousticModelPackageBuilder().Version(0).Model(TlvRecord::Leaf(9, 0, {})).Bytes(), 6,
       "Invalid TLV header of tdnn structure"},
      {"empty dnn record", Rule::kAcousticModel,
       AcousticModelPackageBuilder().Version(0).Model(TlvRecord::Leaf(2, 0, {})).Bytes(), 6,
       "Invalid TLV header of dnn structure"},
      {"t-dnn shorter than its header", Rule::kAcousticModel,
       AcousticModelPackageBuilder().Version(0).Tdnn(292, 115).Bytes(), 6,
       "Invalid size of tdnn mode - less than model header size"},
      {"dnn model refused by the loader", Rule::kAcousticModel,
       AcousticModelPackageBuilder().Version(0).Model(
           TlvRecord::Leaf(2, 0, test_support::SmallDnnModelFile()).XorByte(16)).Bytes(), 6, "Invalid parameter"},
      {"model of type 105", Rule::kAcousticModel,
       AcousticModelPackageBuilder().Version(0).Model(TlvRecord::Leaf(105, 0, test_support::SmallDnnModelFile())).Bytes(),
       6, "Invalid TLV header of dnn structure"},
      {"no silence states", Rule::kAcousticModel, AcousticModelPackageBuilder().Version(0).NoSilence().Bytes(), 6,
       kMetaHeader},
      {"no rejection states", Rule::kAcousticModel, AcousticModelPackageBuilder().Version(0).NoRejection().Bytes(), 6,
       kMetaHeader},
      {"silence states empty", Rule::kAcousticModel, AcousticModelPackageBuilder().Version(0).SilenceStates({}).Bytes(),
       6, "DNN Meta Data Incorrect TLV header: length cannot be zero."},
      {"silence states odd length", Rule::kAcousticModel,
       AcousticModelPackageBuilder().Version(0).Silence(TlvRecord::Leaf(101, 0, {1, 0, 0})).Bytes(), 6,
       "DNN Meta Data: data validation failed."},
      {"silence id equal to the outputs", Rule::kAcousticModel,
       AcousticModelPackageBuilder().Version(0).SilenceStates({0, static_cast<uint16_t>(outputs)}).Bytes(), 6,
       kMetaNode},
      {"silence id below the outputs", Rule::kAcousticModel,
       AcousticModelPackageBuilder().Version(0).SilenceStates({static_cast<uint16_t>(outputs - 1)}).Bytes(), 0, ""},
      {"rejection id 0xFFFF", Rule::kAcousticModel, AcousticModelPackageBuilder().Version(0).RejectionStates({0xFFFF}).Bytes(),
       6, kMetaNode},
      {"t-dnn id equal to its outputs", Rule::kAcousticModel,
       AcousticModelPackageBuilder().Version(0).Tdnn(3).RejectionStates({3}).Bytes(), 6, kMetaNode},

      // Z-norm populations.
      {"z-norm v0", Rule::kZNorm, test_support::ZNormPopulationRecord({Item(26), Item(2, 1)}).RecordBytes(), 0, ""},
      {"z-norm v1", Rule::kZNorm, test_support::ZNormPopulationRecord({Item(80)}, 1).RecordBytes(), 0, ""},
      {"z-norm version 2", Rule::kZNorm, test_support::ZNormPopulationRecord({Item(80)}, 2).RecordBytes(), 15,
       "Unsupported TLV version"},
      {"z-norm type 203", Rule::kZNorm, test_support::ZNormPopulationRecord({Item(8)}).SetType(203).RecordBytes(), 6, ""},
      {"z-norm length 17", Rule::kZNorm, TlvRecord::Leaf(202, 0, TlvTestPayload(17)).RecordBytes(), 6, ""},
      {"z-norm 1 byte unused", Rule::kZNorm,
       test_support::ZNormPopulationRecord({Item(8), Item(8).PaddingAfter(1)}).RecordBytes(), 6, ""},
      {"z-norm 15 bytes unused", Rule::kZNorm,
       test_support::ZNormPopulationRecord({Item(8).PaddingAfter(15)}).RecordBytes(), 6, ""},
      {"z-norm odd item", Rule::kZNorm, test_support::ZNormPopulationRecord({Item(8), Item(7)}).RecordBytes(), 6, ""},
      {"z-norm empty item", Rule::kZNorm, test_support::ZNormPopulationRecord({Item(8), Item(0)}).RecordBytes(), 6, ""},
      {"z-norm item type", Rule::kZNorm,
       test_support::ZNormPopulationRecord({Item(8), TlvRecord::Leaf(104, 0, TlvTestPayload(16))}).RecordBytes(), 6, ""},
      {"z-norm item version", Rule::kZNorm,
       test_support::ZNormPopulationRecord({test_support::ZNormItemRecord(TlvTestPayload(8), 1)}).RecordBytes(), 6, ""},
      {"z-norm item magic", Rule::kZNorm, test_support::ZNormPopulationRecord({Item(8).SetMagic(1)}).RecordBytes(), 6,
       ""},
      {"z-norm item beyond the population", Rule::kZNorm,
       test_support::ZNormPopulationRecord({Item(8), Item(8).SetLength(10)}).RecordBytes(), 6, ""},
      {"z-norm item of 4 GB", Rule::kZNorm,
       test_support::ZNormPopulationRecord({Item(8).SetLength(0xFFFFFFF0u)}).RecordBytes(), 6, ""},
  };
}

TEST(ValidationRules, EveryCheckGivesItsCodeAndMessage) {
  test_support::TraceCapture capture;  // keeps the mapper's lines out of the way
  for (const RuleCase& c : RuleCases()) {
    const std::vector<size_t> misaligns =
        c.any_address ? std::vector<size_t>{0, 1, 2, 3} : std::vector<size_t>{0, 8};
    for (size_t misalign : misaligns) {
      SCOPED_TRACE(std::string(c.name) + " at +" + std::to_string(misalign));
      const ExactBlob blob(c.record, misalign);
      const Outcome outcome = RunRule(c.rule, blob.data());
      EXPECT_EQ(outcome.code, c.code);
      EXPECT_EQ(outcome.message, c.message);
    }
  }
}

TEST(ValidationRules, NullRecordIsRefusedByEveryRule) {
  for (Rule rule : {Rule::kAlgoConfig, Rule::kDescriptor, Rule::kAcousticModel, Rule::kZNorm}) {
    const Outcome outcome = RunRule(rule, nullptr);
    EXPECT_EQ(outcome.code, 6u);
    EXPECT_EQ(outcome.message, "Pointer to the TLV structure is null");
  }
  const Outcome kp = RunRule(Rule::kKpModel, nullptr);
  EXPECT_EQ(kp.code, 4u);
  EXPECT_EQ(kp.message, "Pointer to the TLV structure is null");
}

TEST(ValidationRules, KpdFormatCheckOfANullRecordIsAFormatFault) {
  test_support::TraceCapture capture;
  KeyPhraseModelValidator rule(nullptr);
  EXPECT_EQ(rule.KpdFormatIsValid(nullptr), 4u);
  EXPECT_EQ(rule.GetErrorMessage(), "Kpd format is incorrect. Status code = -8");
}

TEST(ValidationRules, VersionedPackageAtAnOddAddressDoesNotEndOnFourBytes) {
  const std::vector<uint8_t> package = AcousticModelPackageBuilder().Bytes();
  EXPECT_EQ(RunRule(Rule::kAcousticModel, ExactBlob(package, 0).data()).code, 0u);
  const Outcome odd = RunRule(Rule::kAcousticModel, ExactBlob(package, 1).data());
  EXPECT_EQ(odd.code, 6u);
  EXPECT_EQ(odd.message, "");
}

TEST(ValidationRules, KpModelWithTwoSequencesPassesWithAWarning) {
  test_support::EnsureSdkTraceProviderRegistered();
  test_support::TraceCapture capture;
  const std::vector<uint8_t> record = KpModelBuilder().Sequences({3, 3}).BeginOfPhrase({0, 0}).RecordBytes();
  const Outcome outcome = RunRule(Rule::kKpModel, ExactBlob(record, 1).data());
  EXPECT_EQ(outcome.code, 0u);
  const std::vector<std::string> lines = capture.TakeTexts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[WRN] [SDK ] [KeyPhraseModelValidator::KpdFormatIsValid] "), std::string::npos)
      << lines[0];
  EXPECT_TRUE(test_support::HasLineEnding(lines, "] KP model: invalid sequence count: 2\n"));
}

TEST(ValidationRules, RefusedKpModelLogsTheMapperLine) {
  test_support::EnsureSdkTraceProviderRegistered();
  test_support::TraceCapture capture;
  const std::vector<uint8_t> record = KpModelBuilder().Magic(7).RecordBytes();
  EXPECT_EQ(RunRule(Rule::kKpModel, ExactBlob(record).data()).code, 4u);
  EXPECT_TRUE(test_support::HasLineEnding(capture.TakeTexts(), "] Incorrect magic number, linear_model->header->magic = 7\n"));
}

TEST(ValidationRules, SixteenBitAttributeRules) {
  struct Case {
    uint64_t value;
    uint32_t code;
    const char* message;
  };
  const Case cases[] = {
      {0, 0, ""},
      {65535, 0, ""},
      {65536, 6, "The value 65536exceeds type unsigned short range."},
      {UINT64_MAX, 6, "The value 18446744073709551615exceeds type unsigned short range."},
  };
  for (const Case& c : cases) {
    AttributeTypeOverflowValidator<unsigned short> rule(c.value);
    EXPECT_EQ(rule.Validate(), c.code) << c.value;
    EXPECT_EQ(rule.GetErrorMessage(), c.message);
  }
  AttributeNonNegativeValidator<unsigned short> non_negative;
  EXPECT_EQ(non_negative.Validate(), 0u);
  EXPECT_EQ(non_negative.GetErrorMessage(), "");
}

// A package around a real Morv file: the rule takes the output count from the
// file header, and it is the count the loaded model reports.
TEST(ValidationRules, PackageOfAMorvFileUsesTheModelsOutputCount) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  for (const test_support::MorvNetwork& network : test_support::MorvFamilyNetworks()) {
    files.emplace_back(network.family, test_support::MorvNetworkFile(network));
  }
  files.emplace_back("scenario", test_support::MorvScenario::Get().file);
  for (const auto& entry : files) {
    // Named references, not a structured binding: C++17 lambdas cannot capture one.
    const std::string& name = entry.first;
    const std::vector<uint8_t>& file = entry.second;
    std::unique_ptr<MorvAcousticModel> model(
        MorvAcousticModelCreate(file.data(), static_cast<uint32_t>(file.size())));
    ASSERT_TRUE(model) << name;
    const int32_t outputs = model->outputVectorSize();
    ASSERT_GT(outputs, 0) << name;
    const uint16_t last = static_cast<uint16_t>(outputs - 1);
    for (uint16_t version : {0, 1, 1337}) {
      SCOPED_TRACE(name + " in a package of version " + std::to_string(version));
      auto package = [&](uint16_t rejection_id) {
        return AcousticModelPackageBuilder()
            .Version(version)
            .Model(TlvRecord::Leaf(9, 0, file))
            .SilenceStates({0, last})
            .RejectionStates({rejection_id})
            .Bytes();
      };
      const size_t misalign = version == 0 ? 1 : 8;
      const Outcome passed = RunRule(Rule::kAcousticModel, ExactBlob(package(last), misalign).data());
      EXPECT_EQ(passed.code, 0u);
      EXPECT_EQ(passed.message, "");
      const Outcome beyond =
          RunRule(Rule::kAcousticModel, ExactBlob(package(static_cast<uint16_t>(outputs)), misalign).data());
      EXPECT_EQ(beyond.code, 6u);
      EXPECT_EQ(beyond.message, kMetaNode);
    }
  }
}

TEST(ValidationRules, DnnMetaDataCodesBeforeThePackageMapsThem) {
  AttributeAcousticModelValidator rule(nullptr);
  const std::vector<uint8_t> list = StateListRecord(101, {1, 2}).RecordBytes();
  struct Case {
    std::vector<uint8_t> record;
    uint16_t type;
    uint64_t bytes_left;
    uint32_t code;
  };
  const Case cases[] = {
      {list, 101, 20, 0},
      {list, 102, 20, 1},
      {StateListRecord(101, {1}).SetMagic(0).RecordBytes(), 101, 20, 4},
      {StateListRecord(101, {1}, 1).RecordBytes(), 101, 20, 3},
      {list, 101, 19, 2},
      {StateListRecord(101, {1, 5}).RecordBytes(), 101, 20, 5},
      // 16 + length wraps to 0 in 32 bits: refused before any id is read.
      {StateListRecord(101, {1, 2}).SetLength(0xFFFFFFF0u).RecordBytes(), 101, 100, 2},
  };
  for (const Case& c : cases) {
    uint64_t bytes_left = c.bytes_left;
    const ExactBlob blob(c.record, 1);
    EXPECT_EQ(rule.ValidateDnnMetaData(reinterpret_cast<const TlvHeader*>(blob.data()), c.type, 5, &bytes_left),
              c.code);
    if (c.code == 0) {
      EXPECT_EQ(bytes_left, 0u);
    }
  }
  uint64_t bytes_left = 100;
  EXPECT_EQ(rule.ValidateDnnMetaData(nullptr, 101, 5, &bytes_left), 6u);
  EXPECT_EQ(rule.GetErrorMessage(), kMetaHeader);
}

TEST(ValidationRules, DnnModelNeedsItsWholeRecordInTheBytesLeft) {
  AttributeAcousticModelValidator rule(nullptr);
  const std::vector<uint8_t> file = test_support::SmallDnnModelFile();
  const uint64_t record_size = 16 + file.size();
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    uint64_t bytes_left;
    bool valid;
  };
  const Case cases[] = {
      {"exact room", TlvRecord::Leaf(2, 0, file).RecordBytes(), record_size, true},
      {"one byte short", TlvRecord::Leaf(2, 0, file).RecordBytes(), record_size - 1, false},
      // 16 + length wraps to 0 in 32 bits; the loader must never see it.
      {"length wraps", TlvRecord::Leaf(2, 0, file).SetLength(0xFFFFFFF0u).RecordBytes(), 1000,
       false},
  };
  for (const Case& c : cases) {
    uint64_t bytes_left = c.bytes_left;
    uint32_t outputs = 0;
    const ExactBlob blob(c.record, 1);
    EXPECT_EQ(rule.ValidateDnnModel(reinterpret_cast<const TlvHeader*>(blob.data()), &bytes_left,
                                    &outputs),
              c.valid)
        << c.name;
    if (c.valid) {
      EXPECT_EQ(bytes_left, 0u) << c.name;
      EXPECT_EQ(outputs, test_support::kSmallDnnModelOutputs) << c.name;
    } else {
      EXPECT_EQ(bytes_left, c.bytes_left) << c.name;
      EXPECT_EQ(rule.GetErrorMessage(), "Invalid TLV header of dnn structure") << c.name;
    }
  }
}

}  // namespace
