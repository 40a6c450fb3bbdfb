/*
 * Runs SorbikConfigValidator over in-memory host configurations and checks the status, 0 for
 * accepted and 2 for refused, together with the log lines it writes. The fixture starts from a
 * valid acoustic model, algo-config and one phrase model; a test swaps a part, calls Validate and
 * compares the logger's lines with a list put together by the fixture's line builders. Those lists
 * follow the order of the checks: acoustic model, algo-config, general values, then the phrases
 * one by one, ending at the first refusal. A phrase model is tied to its package by carrying the
 * package's last word as its identifier.
 */
#include "multichannel/config_validator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/tlv.h"
#include "tests/multichannel/support/fake_host_config.h"
#include "tests/multichannel/support/recording_logger.h"
#include "tests/support/host_configuration.h"
#include "tests/support/kp_model_builder.h"
#include "tests/support/sdk_records.h"
#include "tests/support/tlv_builder.h"

namespace {

using mc_test::DetectionFault;
using mc_test::ExpectedLine;
using mc_test::FakeDetectionConfig;
using mc_test::FakeHostConfig;
using mc_test::RecordingLogger;
using mc_test::Region;

// These names are the second field of an expected line, after the level and before the message. A
// refusal logs at level 1, first from the check that failed and then from its callers, so one
// fault usually yields several lines with different names; accepted values log at level 3.
const std::string kConfiguration = "SorbikConfigValidator::ValidateConfiguration";
const std::string kGeneral = "SorbikConfigValidator::ValidateGeneralParameters";
const std::string kDetection = "SorbikConfigValidator::ValidateDetectionConfig";
const std::string kCompatibility = "SorbikConfigValidator::ValidateKpdModelsCompatibility";
const std::string kContainer = "SorbikConfigValidator::ValidateTlvContainer";

// An address as the logger's "%p" prints it.
std::string P(const void* address) {
  // 32 bytes hold "0x", the 16 digits of a 64-bit address and the terminator. The text of "%p"
  // depends on the C library, null included, so expected messages go through this helper instead
  // of spelling an address out.
  char text[32];
  std::snprintf(text, sizeof text, "%p", address);
  return text;
}

std::string Hex(uint32_t value) {
  // "0x", at most 8 digits and the terminator take 11 of the 16 bytes. There is no zero padding,
  // so an identifier of 0 is expected as "0x0".
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// Reads the trailing four bytes, which in a package are its checksum and also the identifier a
// phrase model must name. The input must hold at least 4 bytes, or the pointer would fall before
// its start. The copy avoids an unaligned read, as a record may have any length.
uint32_t LastWord(const std::vector<uint8_t>& bytes) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + bytes.size() - 4, 4);
  return value;
}

// A configuration whose every region is an exact-size heap block, so that
// any read past a region is reported.
class ValidatorTest : public ::testing::Test {
 protected:
  // The acoustic model has to be set first: the phrase is built with the identifier read from the
  // end of acoustic_model_. A test that later replaces the package with one of another checksum
  // breaks that match unless it calls SetPhrase too.
  ValidatorTest() {
    SetAcousticModel(test_support::AcousticModelPackageBuilder().Bytes());
    SetAlgoConfig(test_support::AlgoConfigRecord().RecordBytes());
    AddPhrase(KpModelBuilder().AcousticModelUid(LastWord(acoustic_model_)).RecordBytes());
  }

  // Keeps the bytes in acoustic_model_ for building expected messages and a separate heap copy for
  // the validator to read. The block is made from the member because the argument has already been
  // moved from.
  void SetAcousticModel(std::vector<uint8_t> bytes) {
    acoustic_model_ = std::move(bytes);
    blobs_.push_back(std::make_unique<ExactBlob>(acoustic_model_, 3));
    config_.acoustic_model_region = Region{blobs_.back()->data(), static_cast<uint32_t>(acoustic_model_.size())};
  }
  // Works as SetAcousticModel does. An empty vector gives a region of size 0 whose pointer is the
  // block's own, so a test that needs a null pointer must overwrite the region afterwards.
  void SetAlgoConfig(std::vector<uint8_t> bytes) {
    algo_config_ = std::move(bytes);
    blobs_.push_back(std::make_unique<ExactBlob>(algo_config_, 1));
    config_.algo_config_region = Region{blobs_.back()->data(), static_cast<uint32_t>(algo_config_.size())};
  }
  // Copies the bytes into a block of their own and returns a region pointing at it. The region
  // owns nothing; it stays valid because blobs_ holds the block until the fixture is destroyed.
  Region Exact(const std::vector<uint8_t>& bytes) {
    blobs_.push_back(std::make_unique<ExactBlob>(bytes));
    return Region{blobs_.back()->data(), static_cast<uint32_t>(bytes.size())};
  }
  // phrases_ and detection_configs grow in step, so that PhraseLines(i) describes the model the
  // validator sees at index i. The default threshold matches the "0.500000" in
  // DetectionStartLines.
  void AddPhrase(const std::vector<uint8_t>& record, float threshold = 0.5f) {
    phrases_.push_back(record);
    // The entry gets no model bytes of its own; the region set on the next line supplies the
    // exact-size block instead.
    FakeDetectionConfig entry({}, threshold);
    entry.model_region = Exact(record);
    config_.detection_configs.push_back(entry);
  }
  // The index must already exist in both lists. Only the model changes; the threshold and
  // compensations of the entry stay.
  void SetPhrase(size_t index, const std::vector<uint8_t>& record) {
    phrases_[index] = record;
    config_.detection_configs[index].model_region = Exact(record);
  }

  // Clears the log first, so the recorded lines belong to this call alone, even in loops. The
  // second validator runs on the same configuration with a null logger and must reach the same
  // status. A test that counts requests or serves changing data has to allow for these two passes.
  uint32_t Validate(const ISorbikConfig* config) {
    logger_.Clear();
    SorbikConfigValidator validator(config, &logger_);
    validator.ValidateConfiguration();
    SorbikConfigValidator silent(config, nullptr);
    silent.ValidateConfiguration();
    EXPECT_EQ(silent.status(), validator.status()) << "the same without a logger";
    return validator.status();
  }
  uint32_t Validate() { return Validate(&config_); }

  // The lines logged once both containers and the general values have passed. They are built from
  // the current bytes, so call this after the last Set call; both blobs must then hold at least 4
  // bytes for LastWord.
  std::vector<ExpectedLine> GeneralLines() const {
    return {{3, kContainer, "Config: acoustic model with CRC = " + Hex(LastWord(acoustic_model_))},
            {3, kContainer, "Config: algo-config with CRC = " + Hex(LastWord(algo_config_))},
            {3, kGeneral, "Config: VAD enabled = 1"},
            {3, kGeneral, "Config: SDK Log Level = 3"},
            {3, kGeneral, "Config: SDK Log Mask = 65535"}};
  }
  static std::vector<ExpectedLine> DetectionStartLines() {
    return {{3, kDetection, "Config: KP config start"},
            {3, kDetection, "Config: KP threshold = 0.500000"},
            {3, kDetection, "Config: KP startpoint compensation = 0"},
            {3, kDetection, "Config: KP endpoint compensation   = 0"}};
  }
  // Ends with the AM UID line, the last one that accepted and incompatible phrases share. Callers
  // append what follows: the KP UID and end lines, only the end line for a package without
  // identifier, or the refusal.
  std::vector<ExpectedLine> PhraseLines(size_t index, uint32_t am_uid) const {
    std::vector<ExpectedLine> lines = DetectionStartLines();
    lines.push_back({3, kContainer, "Config: key phrase model with CRC = " + Hex(LastWord(phrases_[index]))});
    lines.push_back({3, kCompatibility, "Config: AM UID = " + Hex(am_uid)});
    return lines;
  }
  static void Append(std::vector<ExpectedLine>& lines, const std::vector<ExpectedLine>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
  }
  // The lines of an acoustic model refused by ValidateTlvContainer.
  static std::vector<ExpectedLine> AcousticModelRefused(const std::string& message) {
    // Holds no level 3 line, because the acoustic model is the first thing checked and its CRC
    // line appears only after it passes.
    return {{1, kContainer, message},
            {1, kGeneral, "Acoustic model validation failed!"},
            {1, kConfiguration, "Invalid general parameters!"}};
  }
  // General lines, then the lines of phrase 0 refused with these messages.
  std::vector<ExpectedLine> PhraseRefused(const std::vector<ExpectedLine>& refusal) const {
    std::vector<ExpectedLine> lines = GeneralLines();
    Append(lines, refusal);
    lines.push_back({1, kConfiguration, "Invalid detection config!"});
    return lines;
  }

  FakeHostConfig config_;
  RecordingLogger logger_;
  std::vector<uint8_t> acoustic_model_;
  std::vector<uint8_t> algo_config_;
  std::vector<std::vector<uint8_t>> phrases_;
  // Regions in config_ are raw pointers into these blocks. Replaced blocks are kept rather than
  // freed, so copies of a region, such as a duplicated detection entry, stay readable until the
  // test ends.
  std::vector<std::unique_ptr<ExactBlob>> blobs_;
};

TEST_F(ValidatorTest, AcceptsAValidConfigurationWithEveryLine) {
  // A copy of the first entry shares its model region, so both entries read the same block. The
  // negative values show that thresholds and compensations are logged with their sign and not
  // refused.
  FakeDetectionConfig second = config_.detection_configs[0];
  second.threshold = -1.25f;
  second.start_compensation = -7;
  second.end_compensation = 12;
  config_.detection_configs.push_back(second);
  // Keeps phrases_ in step with the entry added by hand; PhraseLines(1, uid) reads phrases_[1].
  phrases_.push_back(phrases_[0]);
  ASSERT_EQ(Validate(), 0u);

  const uint32_t uid = LastWord(acoustic_model_);
  std::vector<ExpectedLine> expected = GeneralLines();
  for (size_t i = 0; i < 2; ++i) {
    Append(expected, PhraseLines(i, uid));
    expected.push_back({3, kCompatibility, "Config: KP UID = " + Hex(uid)});
    expected.push_back({3, kDetection, "Config: KP config end"});
  }
  // The loop wrote default values for both entries. There are 5 general lines and 8 per phrase, so
  // the second phrase starts at 5 + 8 = 13 with its start line, and its threshold and two
  // compensations are at 14, 15 and 16.
  expected[14] = {3, kDetection, "Config: KP threshold = -1.250000"};
  expected[15] = {3, kDetection, "Config: KP startpoint compensation = -7"};
  expected[16] = {3, kDetection, "Config: KP endpoint compensation   = 12"};
  EXPECT_EQ(logger_.Expected(), expected);
}

TEST_F(ValidatorTest, NoDetectionConfigurationPasses) {
  // Zero entries are valid: the loop over phrases has nothing to do and the log ends after the
  // general lines.
  config_.detection_configs.clear();
  EXPECT_EQ(Validate(), 0u);
  EXPECT_EQ(logger_.Expected(), GeneralLines());
}

TEST_F(ValidatorTest, NullConfiguration) {
  EXPECT_EQ(Validate(nullptr), 2u);
  EXPECT_EQ(logger_.Expected(), (std::vector<ExpectedLine>{{1, kConfiguration, "Missing config!"}}));
}

TEST_F(ValidatorTest, AcousticModelRegions) {
  // 15 bytes are one short of the 16-byte record header. The block is exactly that long, so
  // reading a whole header from it would be noticed.
  const ExactBlob short_blob(std::vector<uint8_t>(acoustic_model_.begin(), acoustic_model_.begin() + 15));
  struct RegionCase {
    const char* name;
    Region region;
  };
  // Two cases claim far more bytes than the block behind the pointer holds, so the size has to be
  // refused before anything at its end is read. Every case ends in the same message, which repeats
  // the pointer and size as given.
  const RegionCase cases[] = {
      {"null", {nullptr, 100}},
      {"null and empty", {nullptr, 0}},
      {"empty", {config_.acoustic_model_region->data, 0}},
      {"20,000,001 bytes", {config_.acoustic_model_region->data, 20000001}},
      {"4 GiB - 1", {config_.acoustic_model_region->data, 0xFFFFFFFFu}},
      {"1 byte", {short_blob.data(), 1}},
      {"15 bytes", {short_blob.data(), 15}},
  };
  for (const RegionCase& c : cases) {
    SCOPED_TRACE(c.name);
    config_.acoustic_model_region = c.region;
    EXPECT_EQ(Validate(), 2u);
    const std::string message = "acoustic model is missing or not valid! params = (" + P(c.region.data) + ", " +
                                std::to_string(c.region.size) + ")";
    EXPECT_EQ(logger_.Expected(), AcousticModelRefused(message));
  }
}

TEST_F(ValidatorTest, AcousticModelLengths) {
  const size_t size = acoustic_model_.size();
  std::vector<uint8_t> longer = acoustic_model_;
  longer.push_back(0);
  const std::vector<uint8_t> shorter(acoustic_model_.begin(), acoustic_model_.end() - 1);
  // The record's own length field is unchanged in both variants, so the expected size stays the
  // original one while the region is one byte more or less. The two must be equal; spare bytes at
  // the end are refused as well.
  for (const std::vector<uint8_t>* bytes : std::initializer_list<const std::vector<uint8_t>*>{&longer, &shorter}) {
    SetAcousticModel(*bytes);
    EXPECT_EQ(Validate(), 2u);
    EXPECT_EQ(logger_.Expected(),
              AcousticModelRefused("TLV length of acoustic model is invalid! Expected tlv size = " +
                                   std::to_string(size) + ", region size = " + std::to_string(bytes->size())));
  }
  // A length near 4 GiB: the expected size is computed without wrapping.
  SetAcousticModel(test_support::AcousticModelPackageBuilder().Record().SetLength(0xFFFFFFF8u).RecordBytes());
  // Adding the 16-byte header to 0xFFFFFFF8 gives 4,294,967,304, which 32 bits would cut down to
  // 8. Only the start of the message is compared, so the printed size is not pinned here.
  EXPECT_EQ(Validate(), 2u);
  ASSERT_FALSE(logger_.lines().empty());
  EXPECT_EQ(logger_.lines()[0].message.rfind("TLV length of acoustic model is invalid!", 0), 0u);
}

TEST_F(ValidatorTest, AcousticModelFormats) {
  struct FormatCase {
    const char* name;
    TlvRecord record;
    std::string fields;  // status and header as logged, the length appended
  };
  // The logged status tells which header field failed: 1 for the type, 3 for the version, 4 for
  // the magic. The case with both magic and type wrong expects 4, so the magic is judged before
  // the type. The magic is printed in hex, the type and version in decimal.
  const FormatCase cases[] = {
      {"a phrase model", KpModelBuilder().Record(), "1, TLV=(42555a54, 4, 6, "},
      {"wrong magic", test_support::AcousticModelPackageBuilder().Record().SetMagic(0x11223344),
       "4, TLV=(11223344, 203, 1, "},
      {"wrong magic and type", test_support::AcousticModelPackageBuilder().Record().SetMagic(0).SetType(4),
       "4, TLV=(0, 4, 1, "},
      {"version 2", test_support::AcousticModelPackageBuilder().Version(2).Record(), "3, TLV=(42555a54, 203, 2, "},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = c.record.RecordBytes();
    SetAcousticModel(bytes);
    EXPECT_EQ(Validate(), 2u);
    // The length field counts everything after the 16-byte header, the trailer included, hence the
    // size minus 16.
    EXPECT_EQ(logger_.Expected(), AcousticModelRefused("TLV format of acoustic model is incorrect. Status = " +
                                                       c.fields + std::to_string(bytes.size() - 16) + ")"));
  }
}

TEST_F(ValidatorTest, AcousticModelChecksums) {
  for (uint16_t version : {1, 1337}) {
    SCOPED_TRACE(version);
    const TlvRecord good = test_support::AcousticModelPackageBuilder().Version(version).Record();
    // The trailer of the good package is the value the validator should compute for the damaged
    // one, because only the stored trailer differs. The message gives that computed value in
    // decimal, after the addresses of the package and of its trailer.
    const uint32_t computed = LastWord(good.RecordBytes());
    SetAcousticModel(TlvRecord(good).WithWrongTrailer().RecordBytes());
    EXPECT_EQ(Validate(), 2u);
    const uint8_t* data = config_.acoustic_model_region->data;
    const std::string message = "Checksum check of acoustic model failed. Params = (" + P(data) + ", " +
                                P(data + acoustic_model_.size() - 4) + ", " +
                                std::to_string(computed) + ")";
    EXPECT_EQ(logger_.Expected(), AcousticModelRefused(message));
  }
}

TEST_F(ValidatorTest, CrcRegionOf1024BytesStandsAsZero) {
  // Children of exactly 1024 bytes before the trailer.
  const TlvRecord package = TlvRecord::Container(203, 1, {TlvRecord::Leaf(2, 0, TlvTestPayload(1008))});
  // The leaf is a 16-byte header plus 1008 payload bytes, which makes the 1024 bytes between the
  // package header and the trailer. The builder writes 0 as the trailer, and the assertions
  // confirm both facts before the validator is asked.
  const std::vector<uint8_t> with_zero = package.RecordBytes();
  ASSERT_EQ(with_zero.size(), 16u + 1024 + 4);
  ASSERT_EQ(LastWord(with_zero), 0u);
  SetAcousticModel(with_zero);
  // The trailer is also the package's identifier, so the phrase has to name 0 to be compatible.
  SetPhrase(0, KpModelBuilder().AcousticModelUid(0).RecordBytes());
  EXPECT_EQ(Validate(), 0u);

  // The counterpart: the same package with the value from ReferenceCrc32 as trailer is refused,
  // and the computed value in the message is 0. The trailer address is data + 1040, that is 16 +
  // 1024.
  const uint32_t real_crc = ReferenceCrc32(with_zero.data() + 16, 1024);
  SetAcousticModel(TlvRecord(package).WithTrailer(real_crc).RecordBytes());
  EXPECT_EQ(Validate(), 2u);
  const uint8_t* data = config_.acoustic_model_region->data;
  EXPECT_EQ(logger_.Expected(),
            AcousticModelRefused("Checksum check of acoustic model failed. Params = (" + P(data) + ", " +
                                 P(data + 1040) + ", 0)"));
}

TEST_F(ValidatorTest, PackageTooShortForItsTrailer) {
  // The total size agrees with the length field, so the length check passes and the checksum step
  // is reached. With fewer than 4 bytes after the header there is no trailer to point at, and the
  // message shows a null address and 0.
  for (uint32_t length : {0u, 1u, 3u}) {
    SCOPED_TRACE(length);
    SetAcousticModel(TlvRecord::Leaf(203, 1337, TlvTestPayload(length)).RecordBytes());
    EXPECT_EQ(Validate(), 2u);
    EXPECT_EQ(logger_.Expected(),
              AcousticModelRefused("Checksum check of acoustic model failed. Params = (" +
                                 P(config_.acoustic_model_region->data) + ", " + P(nullptr) + ", 0)"));
  }
}

TEST_F(ValidatorTest, Version0PackageHasNoIdentifier) {
  SetAcousticModel(test_support::AcousticModelPackageBuilder().Version(0).Bytes());
  // The identifier matches nothing in the package, yet the phrase is accepted: with a version 0
  // package the comparison is left out. AM UID is logged as 0x0 and no KP UID line follows.
  SetPhrase(0, KpModelBuilder().AcousticModelUid(0x12345678).RecordBytes());
  ASSERT_EQ(Validate(), 0u);
  std::vector<ExpectedLine> expected = GeneralLines();
  Append(expected, PhraseLines(0, 0));
  expected.push_back({3, kDetection, "Config: KP config end"});
  EXPECT_EQ(logger_.Expected(), expected);
}

TEST_F(ValidatorTest, AlgoConfigRefusals) {
  struct AlgoCase {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;  // empty: the region message
  };
  const TlvRecord good = test_support::AlgoConfigRecord();
  const AlgoCase cases[] = {
      {"missing", {}, ""},
      {"type 4", KpModelBuilder().RecordBytes(), "TLV format of algo-config is incorrect. Status = 1, TLV=(42555a54, 4, 6, "},
      {"version 3", TlvRecord(good).SetVersion(3).RecordBytes(),
       "TLV format of algo-config is incorrect. Status = 3, TLV=(42555a54, 107, 3, 8)"},
      {"one byte more", [&] { auto b = good.RecordBytes(); b.push_back(1); return b; }(),
       "TLV length of algo-config is invalid! Expected tlv size = 24, region size = 25"},
  };
  for (const AlgoCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetAlgoConfig(c.bytes);
    // The empty vector alone would leave a pointer to a block, while the expected message names a
    // null one.
    if (c.bytes.empty()) config_.algo_config_region = Region{nullptr, 0};
    EXPECT_EQ(Validate(), 2u);
    // The four lines are the acoustic model's CRC, the refusal and one line from each of the two
    // callers. The general values are not among them, since they are logged only after the
    // algo-config passes.
    ASSERT_EQ(logger_.lines().size(), 4u);
    const std::string message =
        c.message.empty() ? "algo-config is missing or not valid! params = (" + P(nullptr) + ", 0)" : c.message;
    // Compared as a prefix because the "type 4" case leaves out the phrase record's length.
    EXPECT_EQ(logger_.lines()[1].message.rfind(message, 0), 0u) << logger_.lines()[1].message;
    EXPECT_EQ(logger_.Expected()[2], (ExpectedLine{1, kGeneral, "Validation of algo-config failed!"}));
    EXPECT_EQ(logger_.Expected()[3], (ExpectedLine{1, kConfiguration, "Invalid general parameters!"}));
  }
}

TEST_F(ValidatorTest, UndeliveredDetectionConfigurations) {
  // The two faults end at different levels. A failed request is reported by ValidateConfiguration
  // itself, while a null entry gets as far as ValidateDetectionConfig, which adds its own line
  // first.
  config_.SetFault(0, DetectionFault::kFail);
  EXPECT_EQ(Validate(), 2u);
  std::vector<ExpectedLine> expected = GeneralLines();
  expected.push_back({1, kConfiguration, "Missing detection config!"});
  EXPECT_EQ(logger_.Expected(), expected);

  config_.SetFault(0, DetectionFault::kNull);
  EXPECT_EQ(Validate(), 2u);
  EXPECT_EQ(logger_.Expected(), PhraseRefused({{1, kDetection, "Given KP detection config is null"}}));

  // The first failure ends the check: index 2 is never asked for.
  config_.ClearFaults();
  config_.detection_configs.resize(3, config_.detection_configs[0]);
  config_.SetFault(1, DetectionFault::kFail);
  // Resets the counters so that the zero expected for index 2 speaks only of the call below, which
  // covers the runs with and without a logger.
  config_.ResetRequests();
  EXPECT_EQ(Validate(), 2u);
  EXPECT_EQ(config_.requests(2), 0u);
}

TEST_F(ValidatorTest, PhraseRefusals) {
  const uint32_t uid = LastWord(acoustic_model_);
  // For a phrase stopped at its container: no CRC or UID line has been logged yet, so the refusal
  // follows the start lines directly.
  auto refused_container = [&](const std::string& message) {
    std::vector<ExpectedLine> lines = DetectionStartLines();
    lines.push_back({1, kContainer, message});
    lines.push_back({1, kDetection, "Key phrase model validation failed!"});
    return PhraseRefused(lines);
  };
  // For a phrase whose container passed. PhraseLines reads phrases_[0] when the lambda is called,
  // so each use describes the phrase set just before it.
  auto incompatible = [&](const std::string& message) {
    std::vector<ExpectedLine> lines = PhraseLines(0, uid);
    lines.push_back({1, kCompatibility, message});
    lines.push_back({1, kDetection, "Acoustic model and key phrase model are not compatible!"});
    return PhraseRefused(lines);
  };

  SetPhrase(0, KpModelBuilder().AcousticModelUid(uid + 1).RecordBytes());
  EXPECT_EQ(Validate(), 2u);
  EXPECT_EQ(logger_.Expected(), incompatible("UIDs of acoustic model package and phrase model do not match!"));

  SetPhrase(0, KpModelBuilder().AcousticModelUid(uid).Magic(2015).RecordBytes());
  EXPECT_EQ(Validate(), 2u);
  EXPECT_EQ(logger_.Expected(), incompatible("Could not extract UID from phrase model!"));

  // A payload too short for the phrase header.
  SetPhrase(0, TlvRecord::Leaf(4, 6, TlvTestPayload(20)).RecordBytes());
  EXPECT_EQ(Validate(), 2u);
  EXPECT_EQ(logger_.Expected(), incompatible("Could not extract UID from phrase model!"));

  // Changes the region only. phrases_[0] keeps its old bytes, which does no harm because
  // refused_container does not read them.
  config_.detection_configs[0].model_region = Region{nullptr, 0};
  EXPECT_EQ(Validate(), 2u);
  EXPECT_EQ(logger_.Expected(),
            refused_container("key phrase model is missing or not valid! params = (" + P(nullptr) + ", 0)"));

  SetPhrase(0, test_support::AlgoConfigRecord().RecordBytes());
  EXPECT_EQ(Validate(), 2u);
  EXPECT_EQ(logger_.Expected(),
            refused_container("TLV format of key phrase model is incorrect. Status = 1, TLV=(42555a54, 107, 1, 8)"));
}

TEST_F(ValidatorTest, EveryTruncationIsRefused) {
  // Copies are needed because the Set calls overwrite the members the prefixes are cut from.
  const std::vector<std::vector<uint8_t>> blobs = {acoustic_model_, algo_config_, phrases_[0]};
  for (size_t which = 0; which < blobs.size(); ++which) {
    for (size_t size = 0; size < blobs[which].size(); ++size) {
      SCOPED_TRACE(testing::Message() << "blob " << which << " size " << size);
      const std::vector<uint8_t> prefix(blobs[which].begin(), blobs[which].begin() + size);
      if (which == 0) SetAcousticModel(prefix);
      if (which == 1) SetAlgoConfig(prefix);
      if (which == 2) SetPhrase(0, prefix);
      ASSERT_EQ(Validate(), 2u);
    }
    // Puts the full blobs back and requires success, so the refusals above are due to the
    // truncation and the next blob starts from a valid state.
    SetAcousticModel(blobs[0]);
    SetAlgoConfig(blobs[1]);
    SetPhrase(0, blobs[2]);
    ASSERT_EQ(Validate(), 0u);
  }
}

TEST_F(ValidatorTest, EveryByteChangeIsRefusedOrAcceptedCleanly) {
  const std::vector<uint8_t> acoustic_model = acoustic_model_;
  const std::vector<uint8_t> algo_config = algo_config_;
  const std::vector<uint8_t> phrase = phrases_[0];
  // The masks flip the lowest bit, the highest bit and all bits of a byte. Each byte is changed
  // alone, starting from the good copy.
  for (uint8_t mask : {0x01, 0x80, 0xFF}) {
    for (size_t offset = 0; offset < acoustic_model.size(); ++offset) {
      std::vector<uint8_t> bytes = acoustic_model;
      bytes[offset] ^= mask;
      SetAcousticModel(bytes);
      // The trailer covers every byte but the header's unread word; version
      // 1 changed into 0 is a package without a trailer.
      const bool accepted = (offset >= 12 && offset < 16) || (offset == 6 && mask == 0x01);
      ASSERT_EQ(Validate(), accepted ? 0u : 2u) << "package offset " << offset;
    }
    SetAcousticModel(acoustic_model);
    for (size_t offset = 0; offset < algo_config.size(); ++offset) {
      std::vector<uint8_t> bytes = algo_config;
      bytes[offset] ^= mask;
      SetAlgoConfig(bytes);
      // Only the header is checked; a changed version may still be supported.
      const uint32_t status = Validate();
      // Bytes 0 to 5 are magic and type, 8 to 11 the length. Bytes 6 and 7 are the version, for
      // which no status is asserted; from 12 on neither the unread word nor the payload affects
      // the result.
      if (offset < 6 || (offset >= 8 && offset < 12)) {
        ASSERT_EQ(status, 2u) << "algo offset " << offset;
      } else if (offset >= 12) {
        ASSERT_EQ(status, 0u) << "algo offset " << offset;
      }
    }
    SetAlgoConfig(algo_config);
    for (size_t offset = 0; offset < phrase.size(); ++offset) {
      std::vector<uint8_t> bytes = phrase;
      bytes[offset] ^= mask;
      SetPhrase(0, bytes);
      const uint32_t status = Validate();
      // Magic, type, length, the phrase's magic and its identifier.
      const bool checked = offset < 6 || (offset >= 8 && offset < 12) || (offset >= 16 && offset < 24);
      if (checked) {
        // The phrase's payload starts at 16: its magic is at 16 to 19 and its identifier at 20 to
        // 23. For the version bytes and everything from 24 on, the status is left open, but both
        // validators must still agree on it.
        ASSERT_EQ(status, 2u) << "phrase offset " << offset;
      } else if (offset >= 12 && offset < 16) {
        ASSERT_EQ(status, 0u) << "phrase offset " << offset;
      }
    }
    SetPhrase(0, phrase);
  }
}

TEST_F(ValidatorTest, ScenarioHostConfigurationPasses) {
  const FakeHostConfig scenario(test_support::ScenarioHostConfiguration());
  EXPECT_EQ(Validate(&scenario), 0u);
  EXPECT_EQ(test_support::ScenarioHostConfiguration().acoustic_model_uid,
            LastWord(test_support::ScenarioHostConfiguration().acoustic_model));
  // No level 1 message may appear, even though the status is 0.
  EXPECT_EQ(logger_.Messages(1), std::vector<std::string>{});
}

}  // namespace

namespace {

// Hands out the package first, then a region too short for a header.
class ShrinkingPackageConfig : public FakeHostConfig {
 public:
  // Counts calls to tell the first request from later ones; the counter is mutable because the
  // getter is const. An instance serves one validator run only, as a second run would get the
  // short region at once.
  Region GetAcousticModel() const override {
    return calls_++ == 0 ? FakeHostConfig::GetAcousticModel() : Region{short_.data(), 10};
  }

 private:
  ExactBlob short_{std::vector<uint8_t>(10, 0x54)};
  mutable int calls_ = 0;
};

TEST(SorbikConfigValidator, PackageShrinkingAfterItsCheckIsNotReadPast) {
  ShrinkingPackageConfig config;
  config.acoustic_model = test_support::AcousticModelPackageBuilder().Bytes();
  config.algo_config = test_support::AlgoConfigRecord().RecordBytes();
  config.detection_configs.emplace_back(
      KpModelBuilder().AcousticModelUid(LastWord(config.acoustic_model)).RecordBytes(), 0.5f);
  RecordingLogger logger;
  // Built directly instead of through the fixture's Validate, whose second validator would not see
  // the full package any more.
  SorbikConfigValidator validator(&config, &logger);
  validator.ValidateConfiguration();
  EXPECT_EQ(validator.status(), 2u);
  const std::vector<ExpectedLine> expected = {
      {1, kDetection, "Acoustic model and key phrase model are not compatible!"},
      {1, kConfiguration, "Invalid detection config!"}};
  // Only the last two lines are compared, as the earlier ones are the usual lines of a valid
  // start.
  const std::vector<ExpectedLine> lines = logger.Expected();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<ExpectedLine>(lines.end() - 2, lines.end()), expected);
  // The last level 3 message is the phrase's CRC, so no AM UID was logged from the 10-byte region,
  // which is shorter than the 16-byte header.
  EXPECT_EQ(logger.Messages(3).back(), "Config: key phrase model with CRC = " +
                                           Hex(LastWord(config.detection_configs[0].model)));
}

}  // namespace
