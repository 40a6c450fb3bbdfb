/*
 * Drives the two SetAttribute overloads of SdkConfigurationHandler, one taking text and one taking
 * a binary TLV record, and checks the fields stored, the log lines written and the exceptions
 * thrown. The fixture's handler writes into a single SdkConfiguration through a pointer, while a
 * trace capture collects the lines. Refusals are checked by taking a fingerprint of the record
 * before and after the call. The overloads number their attributes separately: 4 is the algo
 * config as a record but unknown as text. The string conversions beneath the text overload are
 * tested at the end without the fixture.
 */
#include "sdk/sdk_configuration_handler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/sdk_logger.h"
#include "sdk/sdk_errors.h"
#include "sdk/value_conversion.h"
#include "tests/support/sdk_records.h"
#include "tests/support/tlv_builder.h"
#include "tests/support/trace_capture.h"

namespace {

using test_support::AcousticModelPackageBuilder;
using test_support::HasLineEnding;

// Every field of the record, in a form that compares bit for bit.
std::string Fingerprint(const SdkConfiguration& c) {
  // The untouched-record checks rest on this text, so a field added to SdkConfiguration has to be
  // printed here or a change to it goes unnoticed. The external scoring provider enters only as
  // present or absent.
  std::ostringstream out;
  out << c.reset_kpd << ' ' << c.accu_buffering << ' ' << c.vad_threshold << ' ' << c.vad_short_mean_frames << ' '
      << c.vad_long_mean_frames << ' ' << c.vad_long_mean_ramp_frames << ' ' << c.vad_long_mean_speech_update_frames
      << ' ' << c.vad_range << ' ' << c.vad_min_speech << ' ' << c.vad_max_silence << ' ' << c.vad_leader << ' '
      << c.audio_quality_normalizator << ' ' << c.audio_quality_min_utterance_duration << ' ' << c.max_phrase_length
      << ' ' << c.silence_scoring_weight << ' ' << c.endpoint_timeout << ' ' << c.kpd_threshold << ' '
      << c.endpoint_score_stability << ' ' << c.endpoint_compensation << ' ' << c.has_acoustic_model_uid << ' '
      << c.acoustic_model_uid << ' ' << c.acoustic_model_package_version << ' ' << c.z_norm_population.feature_size
      << ' ' << c.z_norm_population.fraction_bits << ' ' << c.external_scoring_provider.has_value() << '|';
  // The length prefix and the closing bar keep neighbouring vectors apart: {1} then {2} gives
  // "1:1,|1:2,|", while an empty vector then {1, 2} gives "0:|2:1,2,|". The cast to int matters
  // because a uint8_t would be streamed as a character.
  auto bytes = [&out](const std::vector<uint8_t>& v) {
    out << v.size() << ':';
    for (uint8_t b : v) out << static_cast<int>(b) << ',';
    out << '|';
  };
  bytes(c.acoustic_model);
  bytes(c.rejection_states);
  bytes(c.silence_states);
  bytes(c.scoring_descriptor);
  bytes(c.algo_config);
  for (const auto& item : c.z_norm_population.items) bytes(item);
  // The pointer is null until constraints are set and again after a reset; nothing is printed
  // then, so null and set records differ.
  if (c.platform_constraints) {
    out << "pc " << c.platform_constraints->pms << ' ' << c.platform_constraints->kpmc << ' '
        << c.platform_constraints->mps;
  }
  return out.str();
}

// Gives each test a fresh record and handler. The logger behind them is one object for the whole
// process, so a test that changes it has to put it back.
class SdkConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::EnsureSdkTraceProviderRegistered(); }

  // Sets a text attribute that should be accepted and returns the lines of that call alone, since
  // the first TakeTexts drops whatever earlier calls logged. An exception is not caught here and
  // fails the test.
  std::vector<std::string> Set(uint32_t id, const char* value) {
    capture_.TakeTexts();
    handler_.SetAttribute(id, value);
    return capture_.TakeTexts();
  }

  // A refusal: the grv::invalid_argument text, the lines, and an untouched record.
  std::vector<std::string> Refuse(uint32_t id, const char* value, const std::string& error) {
    // Taken before the call, so the comparison after it also catches a handler that stores first
    // and throws later.
    const std::string before = Fingerprint(config_);
    capture_.TakeTexts();
    try {
      handler_.SetAttribute(id, value);
      // Reached only when SetAttribute returns normally. An exception of another type passes the
      // catch below and fails the test too.
      ADD_FAILURE() << "accepted";
    } catch (const grv::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), error);
    }
    EXPECT_EQ(Fingerprint(config_), before);
    return capture_.TakeTexts();
  }

  // A binary refusal carrying a rule's code.
  void RefuseRecord(uint32_t id, const std::vector<uint8_t>& record, uint32_t code, const std::string& message) {
    // Binary rules report through grv::internal_error with a numeric code, unlike text refusals,
    // which throw grv::invalid_argument. Both code and message are compared, so a record refused
    // by the wrong rule fails here.
    const std::string before = Fingerprint(config_);
    const ExactBlob blob(record);
    try {
      // The cast selects the binary overload. No length is passed along, so the handler has to
      // learn the record's extent from the record itself.
      handler_.SetAttribute(id, static_cast<const void*>(blob.data()));
      ADD_FAILURE() << "accepted";
    } catch (const grv::internal_error& e) {
      EXPECT_EQ(e.code(), code);
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_EQ(Fingerprint(config_), before);
  }

  // Stores a record that should be accepted. The blob lives only for this call, so later checks of
  // the configuration also rely on the handler having copied what it keeps.
  void SetRecord(uint32_t id, const std::vector<uint8_t>& record) {
    const ExactBlob blob(record);
    handler_.SetAttribute(id, static_cast<const void*>(blob.data()));
  }

  // The most talkative level, because many of the expected lines are informational and a lower
  // limit could filter them out.
  test_support::ScopedLogLevel level_{kLogVerbose};
  test_support::TraceCapture capture_;
  SdkConfiguration config_;
  // Holds a pointer to config_, so it is declared after it: members are built in this order and
  // destroyed in reverse.
  SdkConfigurationHandler handler_{&config_};
};

// These values are a baseline for other tests: the reset test starts its expected record from
// them, and the session copy test expects 240 and 280 again.
TEST_F(SdkConfigurationTest, Defaults) {
  const SdkConfiguration c;
  EXPECT_TRUE(c.reset_kpd);
  EXPECT_FALSE(c.accu_buffering);
  EXPECT_EQ(c.vad_threshold, 280);
  EXPECT_EQ(c.vad_short_mean_frames, 3);
  EXPECT_EQ(c.vad_long_mean_frames, 150);
  EXPECT_EQ(c.vad_long_mean_ramp_frames, 15);
  EXPECT_EQ(c.vad_long_mean_speech_update_frames, 75);
  EXPECT_EQ(c.vad_range, 190);
  EXPECT_EQ(c.vad_min_speech, 3);
  EXPECT_EQ(c.vad_max_silence, 70);
  EXPECT_EQ(c.vad_leader, 32);
  EXPECT_EQ(c.audio_quality_normalizator, 22);
  EXPECT_EQ(c.audio_quality_min_utterance_duration, 700);
  EXPECT_EQ(c.max_phrase_length, 240);
  EXPECT_EQ(c.silence_scoring_weight, 35);
  EXPECT_EQ(c.endpoint_timeout, 0u);
  EXPECT_EQ(c.kpd_threshold, 2147483391);
  EXPECT_EQ(c.endpoint_score_stability, 34u);
  EXPECT_EQ(c.endpoint_compensation, 0);
  EXPECT_TRUE(c.acoustic_model.empty() && c.silence_states.empty() && c.rejection_states.empty());
  EXPECT_FALSE(c.has_acoustic_model_uid);
  EXPECT_EQ(c.platform_constraints, nullptr);
  EXPECT_FALSE(c.external_scoring_provider.has_value());
  EXPECT_TRUE(c.z_norm_population.items.empty());
  EXPECT_EQ(c.z_norm_population.feature_size, 0u);
}

TEST_F(SdkConfigurationTest, AcceptedTextAttributesStoreAndLog) {
  struct Case {
    uint32_t id;
    const char* value;
    // Widening to int64_t lets one table hold bool, signed and unsigned fields: both INT32_MIN and
    // 4294967295 keep their value.
    std::function<int64_t(const SdkConfiguration&)> field;
    int64_t stored;
    const char* line;  // "" when the attribute logs nothing
  };
  // The number's prefix picks its base: 0x10 is 16 and 010 is 8. reset_kpd is true for any nonzero
  // value, and 256 shows that the whole number is tested, as its low byte is 0. The KPD threshold
  // is stored raw but logged divided by 256, so 256 reads 1.00 and -2147483648 reads -8388608.00.
  // An endpoint timeout of 4294967295 is stored unsigned yet logged as -1.
  const Case cases[] = {
      {0, "65535", [](const SdkConfiguration& c) { return c.vad_threshold; }, 65535, "] VAD threshold=65535\n"},
      {0, "0x10", [](const SdkConfiguration& c) { return c.vad_threshold; }, 16, "] VAD threshold=16\n"},
      {0, "010", [](const SdkConfiguration& c) { return c.vad_threshold; }, 8, "] VAD threshold=8\n"},
      {0, "  42", [](const SdkConfiguration& c) { return c.vad_threshold; }, 42, "] VAD threshold=42\n"},
      {5, "4", [](const SdkConfiguration& c) { return c.vad_short_mean_frames; }, 4, "] VAD short mean frames=4\n"},
      {6, "140", [](const SdkConfiguration& c) { return c.vad_long_mean_frames; }, 140, "] VAD long mean frames=140\n"},
      {7, "16", [](const SdkConfiguration& c) { return c.vad_long_mean_ramp_frames; }, 16,
       "] VAD long mean ramp frames=16\n"},
      {8, "76", [](const SdkConfiguration& c) { return c.vad_long_mean_speech_update_frames; }, 76,
       "] VAD long mean speech update frames=76\n"},
      {9, "191", [](const SdkConfiguration& c) { return c.vad_range; }, 191, "] VAD range=191\n"},
      {1, "5", [](const SdkConfiguration& c) { return c.vad_min_speech; }, 5, "] VAD min speech=5\n"},
      {2, "71", [](const SdkConfiguration& c) { return c.vad_max_silence; }, 71, "] VAD max silence=71\n"},
      {3, "0", [](const SdkConfiguration& c) { return c.vad_leader; }, 0, "] VAD leader=0\n"},
      {11, "0", [](const SdkConfiguration& c) { return c.audio_quality_normalizator; }, 0,
       "] Audio quality normalizator=0\n"},
      {12, "100", [](const SdkConfiguration& c) { return c.audio_quality_min_utterance_duration; }, 100,
       "] Audio quality min utterance duration=100 [ms]\n"},
      {31, "100", [](const SdkConfiguration& c) { return c.max_phrase_length; }, 100,
       "] Max phrase length=100 in frames\n"},
      {10, "0", [](const SdkConfiguration& c) { return c.reset_kpd; }, 0, "] Reset KPD=false\n"},
      {10, "256", [](const SdkConfiguration& c) { return c.reset_kpd; }, 1, "] Reset KPD=true\n"},
      {33, "1", [](const SdkConfiguration& c) { return c.accu_buffering; }, 1, "] Accu buffering = true\n"},
      {24, "-5", [](const SdkConfiguration& c) { return c.silence_scoring_weight; }, -5,
       "] Silence scoring weight=-5\n"},
      {26, "-2147483648", [](const SdkConfiguration& c) { return c.kpd_threshold; }, INT32_MIN,
       "] KPD threshold=-8388608.00\n"},
      {26, "256", [](const SdkConfiguration& c) { return c.kpd_threshold; }, 256, "] KPD threshold=1.00\n"},
      {29, "2147483647", [](const SdkConfiguration& c) { return c.endpoint_compensation; }, INT32_MAX,
       "] Endpoint compensation=2147483647\n"},
      {25, "", [](const SdkConfiguration& c) { return c.endpoint_timeout; }, 0, "] Endpoint timeout=0 [ms]\n"},
      {25, "4294967295", [](const SdkConfiguration& c) { return c.endpoint_timeout; }, 4294967295,
       "] Endpoint timeout=-1 [ms]\n"},
      {28, "0x22", [](const SdkConfiguration& c) { return c.endpoint_score_stability; }, 34,
       "] Endpoint score stability=34\n"},
  };
  // The cases share one record with no reset between them, which works because each looks only at
  // the field it has just set.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " = '" + c.value + "'");
    const std::vector<std::string> lines = Set(c.id, c.value);
    EXPECT_EQ(c.field(config_), c.stored);
    // An assertion that stops the test, because the checks below index lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(HasLineEnding(lines, c.line)) << lines[0];
    EXPECT_NE(lines[0].find("[SDK ] [SdkConfigurationHandler::SetAttribute] "), std::string::npos) << lines[0];
  }
}

TEST_F(SdkConfigurationTest, RefusedTextAttributesLeaveTheRecord) {
  // Text that is not entirely a number gives the first error; a number that does not fit the
  // attribute gives the second.
  const std::string invalid = "Invalid argument passed to set attribute method!";
  const std::string range = "Argument passed to set attribute method is out of range!";
  const std::string endpoint_range =
      "] Argument passed to set endpointing attribute is out of range defined by uint32!\n";
  struct Case {
    uint32_t id;
    const char* value;
    std::string error;
    std::string line;
  };
  // The order of the checks shows in the table. Parsing comes first and clamps at 64 bits, so
  // twenty nines fail as out of range, not as malformed. Most ids then need 0 to 65535, and this
  // precedes the id lookup: id 4 with 70000 is out of range, while with 5 it is unknown. Ids 25
  // and 28 are held to uint32, and 24, 26 and 29 to int32, each with a line of its own. A null
  // value is malformed and is logged as empty parentheses.
  const Case cases[] = {
      {0, "42 ", invalid, "] Invalid argument passed to set attribute method(42 ) Message: Incorrect value\n"},
      {0, "4x", invalid, "] Invalid argument passed to set attribute method(4x) Message: Incorrect value\n"},
      {0, "0x", invalid, "] Invalid argument passed to set attribute method(0x) Message: Incorrect value\n"},
      {0, nullptr, invalid, "] Invalid argument passed to set attribute method() Message: Incorrect value\n"},
      {25, nullptr, invalid, "] Invalid argument passed to set attribute method() Message: Incorrect value\n"},
      {26, "x", invalid, "] Invalid argument passed to set attribute method(x) Message: Incorrect value\n"},
      {0, "65536", range, "] Argument passed to set attribute(65536) is out of range. Message: Invalid attribute!\n"},
      {0, "-1", range, "] Argument passed to set attribute(-1) is out of range. Message: Invalid attribute!\n"},
      {0, "99999999999999999999", range,
       "] Argument passed to set attribute(99999999999999999999) is out of range. Message: Invalid attribute!\n"},
      {14, "65536", range, "] Argument passed to set attribute(65536) is out of range. Message: Invalid attribute!\n"},
      {4, "70000", range, "] Argument passed to set attribute(70000) is out of range. Message: Invalid attribute!\n"},
      {4, "5", "Unknown attribute id!", "] Unknown attribute id=4\n"},
      {15, "0", "Unknown attribute id!", "] Unknown attribute id=15\n"},
      {38, "0", "Unknown attribute id!", "] Unknown attribute id=38\n"},
      {25, "4294967296", range, endpoint_range},
      {25, "-1", range, endpoint_range},
      {28, "-99999999999999999999", range, endpoint_range},
      {26, "2147483648", range,
       "] Argument passed to set endpointing configuration attribute is out of range defined by int32!\n"},
      {29, "-2147483649", range,
       "] Argument passed to set endpointing configuration attribute is out of range defined by int32!\n"},
      {24, "2147483648", range,
       "] Argument passed to set silence scoring weight attribute is out of range defined by int32!\n"},
  };
  // Away from the defaults, so that a refusal that stored anything shows.
  for (uint32_t id : {0u, 24u, 25u, 26u, 28u, 29u}) Set(id, "9");
  // A correct refusal stores nothing, so the 9s set above are still in place for each case.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " = '" + (c.value ? c.value : "(null)") + "'");
    const std::vector<std::string> lines = Refuse(c.id, c.value, c.error);
    EXPECT_TRUE(HasLineEnding(lines, c.line)) << (lines.empty() ? "" : lines.back());
  }
}

// The value is one below INT32_MIN. The line carries the name of the conversion helper, not of
// SetAttribute, and the handler adds no second line when the exception passes through it.
TEST_F(SdkConfigurationTest, Int32RangeLineNamesItsFunction) {
  const std::vector<std::string> lines =
      Refuse(26, "-2147483649", "Argument passed to set attribute method is out of range!");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[ERR] [SDK ] [Convert64BitValueToInt32] "), std::string::npos) << lines[0];
}

TEST_F(SdkConfigurationTest, LoggerAttributesActOnTheLogger) {
  SdkLogger& logger = SdkLogger::GetInstance();
  // Saved because the mask belongs to the process-wide logger and would otherwise stay changed for
  // the tests that follow.
  const uint64_t mask = logger.ComponentMask();
  Set(14, "65535");
  EXPECT_EQ(logger.ComponentMask(), 0xFFFFu);
  logger.ExchangeComponentMask(mask);
  Set(13, "2");
  EXPECT_EQ(logger.MaxLevel(), 2);
  // Back to the fixture's level before attribute 23 is tried, so that the INF line expected from
  // it does not depend on the level of 2 set above.
  logger.ExchangeMaxLevel(kLogVerbose);
  const std::string before = Fingerprint(config_);
  // Attribute 23 accepts a null name as well as a file name and logs the same banner for both.
  for (const char* name : {"sdk.log", static_cast<const char*>(nullptr)}) {
    const std::vector<std::string> lines = Set(23, name);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[INF] [SDK ] [InitLogger] GorviZubSDK 2.5.900.25\n"), std::string::npos) << lines[0];
  }
  // Starting the logger again must leave the trace provider registered, since the captured lines
  // come through it.
  EXPECT_TRUE(logger.IsTraceProviderRegistered());
  EXPECT_EQ(Fingerprint(config_), before);
}

TEST_F(SdkConfigurationTest, ResetKeepsResetKpdAndMinimumUtterance) {
  // Everything is moved off its default first, both the fields that survive the reset and those
  // that return, so that either kind of mistake shows in the fingerprint.
  Set(10, "0");
  Set(12, "100");
  Set(0, "1");
  Set(25, "500");
  Set(26, "7");
  Set(33, "1");
  Set(19, "pms=1;kpmc=2;mps=3;kpmp=4");
  SetRecord(1, AcousticModelPackageBuilder().Bytes());
  SetRecord(2, test_support::ZNormPopulationRecord({test_support::ZNormItemRecord({1, 2})}, 1).RecordBytes());
  SetRecord(3, test_support::ScoringDescriptorRecord().RecordBytes());
  // Assigned directly on the record, not through an attribute, so that the reset has a provider to
  // clear.
  config_.external_scoring_provider = ScoringProviderContext{};
  // Attribute 30 is the reset. It accepts a null value and logs nothing.
  EXPECT_TRUE(Set(30, nullptr).empty());

  // Starts from the defaults and adds what outlives the reset. Besides the two fields in the
  // test's name, feature_size and fraction_bits of the last population stay: its items are gone,
  // but feature_size is still 40 where a fresh record has 0.
  SdkConfiguration expected;
  expected.reset_kpd = false;
  expected.audio_quality_min_utterance_duration = 100;
  expected.z_norm_population.feature_size = 40;
  expected.z_norm_population.fraction_bits = 8;
  EXPECT_EQ(Fingerprint(config_), Fingerprint(expected));
  EXPECT_EQ(config_.platform_constraints, nullptr);
}

TEST_F(SdkConfigurationTest, SessionCopyIsDeepAndKeepsItsValues) {
  Set(31, "100");
  Set(0, "300");
  Set(19, "pms=1;kpmc=2;mps=3;kpmp=4");
  SetRecord(2, test_support::ZNormPopulationRecord({test_support::ZNormItemRecord({1, 2})}).RecordBytes());
  const SdkConfiguration copy = config_.SessionCopy();
  // max_phrase_length does not travel with the copy: the record holds 100, yet the copy has the
  // default 240. The VAD threshold of 300 does travel.
  EXPECT_EQ(copy.max_phrase_length, 240);
  EXPECT_EQ(copy.vad_threshold, 300);
  ASSERT_NE(copy.platform_constraints, nullptr);
  // Equal contents behind different pointers: the copy owns constraints of its own, so replacing
  // or resetting those of the record cannot reach a session.
  EXPECT_NE(copy.platform_constraints.get(), config_.platform_constraints.get());
  EXPECT_EQ(copy.platform_constraints->kpmc, 2u);
  EXPECT_EQ(copy.z_norm_population.items, config_.z_norm_population.items);

  // Three kinds of change follow, a plain field, the pointed-to constraints and a full reset, and
  // none may show in the copy.
  const std::string snapshot = Fingerprint(copy);
  Set(0, "1");
  Set(19, "pms=9;kpmc=9;mps=9;kpmp=9");
  Set(30, "");
  EXPECT_EQ(Fingerprint(copy), snapshot);
  // A copy made after the reset sees the reset record, so a copy reflects the moment it was taken.
  const SdkConfiguration later = config_.SessionCopy();
  EXPECT_EQ(later.vad_threshold, 280);
  EXPECT_EQ(later.platform_constraints, nullptr);
}

TEST_F(SdkConfigurationTest, AcousticModelPackageIsStoredInParts) {
  // The expected value is a whole TLV record, header included, because the handler stores the
  // model in that form and not as a bare payload.
  const TlvRecord model = TlvRecord::Leaf(2, 0, test_support::SmallDnnModelFile());
  // Each package replaces the one before it, and starting at version 0 means the uid goes from
  // absent to present on the way.
  for (uint16_t version : {0, 1, 1337}) {
    SCOPED_TRACE(version);
    const std::vector<uint8_t> package = AcousticModelPackageBuilder().Version(version).SilenceStates({3}).Bytes();
    SetRecord(1, package);
    EXPECT_EQ(config_.acoustic_model, model.RecordBytes());
    EXPECT_EQ(config_.silence_states, test_support::StateListRecord(101, {3}).RecordBytes());
    EXPECT_EQ(config_.rejection_states, test_support::StateListRecord(102, {2}).RecordBytes());
    EXPECT_EQ(config_.acoustic_model_package_version, version);
    uint32_t trailer;
    // The uid is compared with the last four bytes of the package. memcpy is used because that
    // position need not be aligned for a uint32_t.
    std::memcpy(&trailer, package.data() + package.size() - 4, 4);
    // Version 0 carries no uid, so the flag is false and the value 0 whatever the last bytes are.
    // Versions 1 and 1337 both take the trailer.
    EXPECT_EQ(config_.has_acoustic_model_uid, version != 0);
    EXPECT_EQ(config_.acoustic_model_uid, version != 0 ? trailer : 0u);
  }
  // A T-DNN model is kept as its record too.
  const std::vector<uint8_t> tdnn = AcousticModelPackageBuilder().Tdnn(40).Bytes();
  SetRecord(1, tdnn);
  EXPECT_EQ(config_.acoustic_model, TlvRecord::Leaf(9, 0, test_support::TdnnHeaderStub(40)).RecordBytes());
}

TEST_F(SdkConfigurationTest, RefusedPackageKeepsThePreviousModel) {
  // A valid model goes in first, so that each refusal below has something to overwrite if it
  // stored too early.
  SetRecord(1, AcousticModelPackageBuilder().Bytes());
  // A silence state equal to the output count is already refused, because indices start at 0 and
  // the last valid one is the count less one.
  RefuseRecord(1, AcousticModelPackageBuilder().SilenceStates({test_support::kSmallDnnModelOutputs}).Bytes(), 6,
               "DNN Meta Data: found a node index exceeding number of output nodes in DNN structure.");
  RefuseRecord(1, AcousticModelPackageBuilder().Rejection(test_support::StateListRecord(102, {1}, 1)).Bytes(), 15, "");
  RefuseRecord(1, AcousticModelPackageBuilder().Record().WithWrongTrailer().RecordBytes(), 6, "");
  // A well-formed scoring descriptor under the population's id: the record's type has to match the
  // attribute, not merely be valid in itself.
  RefuseRecord(2, test_support::ScoringDescriptorRecord().RecordBytes(), 6, "");
  RefuseRecord(3, test_support::ScoringDescriptorRecord({}, 2).RecordBytes(), 15, "Unsupported TLV version");
  // A freq_range of 1 is refused, while 0 and 2 are accepted elsewhere in these tests. The next
  // record has the right type but a payload of the wrong length, which gives a different code.
  RefuseRecord(4, test_support::AlgoConfigRecord(AlgoConfig{{1, 0}, {2, 13}}).RecordBytes(), 6,
               "Incorrect value of algo-config artifact");
  RefuseRecord(4, TlvRecord::Leaf(107, 1, TlvTestPayload(10)).RecordBytes(), 2,
               "Algo-config binary artifact TLV validation: payload length is invalid.");
  const std::string before = Fingerprint(config_);
  // The record is valid, so the id alone causes the refusal. An unknown id throws
  // grv::invalid_argument and not grv::internal_error, which is why RefuseRecord does not fit
  // here.
  const std::vector<uint8_t> record = test_support::AlgoConfigRecord().RecordBytes();
  EXPECT_THROW(handler_.SetAttribute(5, static_cast<const void*>(record.data())), grv::invalid_argument);
  EXPECT_TRUE(HasLineEnding(capture_.TakeTexts(), "] Unknown attribute id=5\n"));
  EXPECT_EQ(Fingerprint(config_), before);
}

TEST_F(SdkConfigurationTest, DescriptorAndZNormPopulationAreStored) {
  const std::vector<uint8_t> descriptor = test_support::ScoringDescriptorRecord().RecordBytes();
  SetRecord(3, descriptor);
  // The descriptor is kept as the complete record, whereas the population below is taken apart and
  // its items are kept as payloads without their headers.
  EXPECT_EQ(config_.scoring_descriptor, descriptor);

  SetRecord(2, test_support::ZNormPopulationRecord({test_support::ZNormItemRecord(TlvTestPayload(26)),
                                                    test_support::ZNormItemRecord({7, 8})})
                   .RecordBytes());
  ASSERT_EQ(config_.z_norm_population.items.size(), 2u);
  EXPECT_EQ(config_.z_norm_population.items[0], TlvTestPayload(26));
  EXPECT_EQ(config_.z_norm_population.items[1], (std::vector<uint8_t>{7, 8}));
  // The feature size does not follow from the item lengths: it is 13 here with items of 26 and 2
  // bytes.
  EXPECT_EQ(config_.z_norm_population.feature_size, 13u);
  EXPECT_EQ(config_.z_norm_population.fraction_bits, 8u);
  // A new population replaces the items.
  SetRecord(2, test_support::ZNormPopulationRecord({test_support::ZNormItemRecord({1, 2, 3, 4})}, 1).RecordBytes());
  ASSERT_EQ(config_.z_norm_population.items.size(), 1u);
  EXPECT_EQ(config_.z_norm_population.feature_size, 40u);
}

// Calls the static storing steps directly, past the checks that SetAttribute makes on a record, so
// each step has to refuse bad input by itself.
TEST_F(SdkConfigurationTest, StoringStepsRefuseWhatTheRuleWouldHaveCaught) {
  const std::string before = Fingerprint(config_);
  EXPECT_THROW(SdkConfigurationHandler::StoreAmArtifacts(nullptr, config_), grv::invalid_argument);
  EXPECT_TRUE(HasLineEnding(capture_.TakeTexts(), "] Error parsing acoustic model package TLV, error id = -4\n"));
  const std::vector<uint8_t> no_silence = AcousticModelPackageBuilder().Version(0).NoSilence().Bytes();
  // The package still contains a model but lacks silence states. The final fingerprint shows that
  // nothing of it was kept, so a step may not store one part before it has found the others.
  EXPECT_THROW(SdkConfigurationHandler::StoreAmArtifacts(reinterpret_cast<const TlvHeader*>(no_silence.data()), config_),
               grv::invalid_argument);
  EXPECT_TRUE(HasLineEnding(capture_.TakeTexts(), "] Error parsing acoustic model package TLV, error id = -7\n"));

  EXPECT_THROW(SdkConfigurationHandler::CopyAmpVersionAndUid(nullptr, config_), grv::invalid_argument);
  EXPECT_TRUE(HasLineEnding(capture_.TakeTexts(), "] Input blob is NULL\n"));
  const std::vector<uint8_t> descriptor = test_support::ScoringDescriptorRecord().RecordBytes();
  // Written as try and catch because the message is compared too, which EXPECT_THROW cannot do.
  try {
    SdkConfigurationHandler::CopyAmpVersionAndUid(reinterpret_cast<const TlvHeader*>(descriptor.data()), config_);
    ADD_FAILURE();
  } catch (const grv::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Input blob is not an Acoustic Model");
  }
  EXPECT_TRUE(HasLineEnding(capture_.TakeTexts(), "] Input blob with type = 106 is not an Acoustic Model\n"));
  EXPECT_EQ(Fingerprint(config_), before);
}

// Writes the four settings in the text form of attribute 37. The feature vector size is printed as
// signed, so a stored 65535 appears as -1 and the tests can feed negative sizes through the
// parser.
std::string AlgoText(const AlgoConfig& c, const char* separator) {
  return "IZubAlgoConfig:mfcc:freq_range:" + std::to_string(c.mfcc.freq_range) + separator +
         "IZubAlgoConfig:mfcc:mel_filters:" + std::to_string(c.mfcc.mel_filters) + separator +
         "IZubAlgoConfig:kpd:dnn_frame_skipping_mode:" + std::to_string(c.kpd.dnn_frame_skipping_mode) + separator +
         "IZubAlgoConfig:kpd:feature_vector_size:" + std::to_string(static_cast<int16_t>(c.kpd.feature_vector_size));
}

// Builds the bare payload bytes, with no TLV header, which is what the text attribute is expected
// to store.
std::vector<uint8_t> Payload(const AlgoConfig& c) {
  std::vector<uint8_t> payload(kAlgoConfigPayloadSize);
  WriteAlgoConfigPayload(c, payload.data());
  return payload;
}

TEST_F(SdkConfigurationTest, AlgoConfigTextStoresTheBarePayload) {
  for (uint16_t freq : {0, 2}) {
    for (uint16_t mel : {0, 1}) {
      for (uint16_t skip : {0, 2, 3}) {
        for (int16_t size : {-32768, -1, 0, 13, 40, 32767}) {
          // The size is stored as uint16_t: -1 becomes 65535, AlgoText prints it as -1 again, and
          // the parser has to arrive at the same two bytes.
          const AlgoConfig config{{freq, mel}, {skip, static_cast<uint16_t>(size)}};
          // The separator is two characters, a backslash and an n, not a line break. The parser
          // splits on it all the same.
          const std::string text = AlgoText(config, "\\n");
          SCOPED_TRACE(text);
          Set(37, text.c_str());
          EXPECT_EQ(config_.algo_config, Payload(config));
        }
      }
    }
  }
  // Backslash-n separators: the description sees one line, one merged piece.
  const std::vector<std::string> lines = Set(37, AlgoText(AlgoConfig{{2, 1}, {3, 40}}, "\\n").c_str());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[INF] [SDK ] [SdkConfigurationHandler::SetAttribute] Algo config content: "
                          "module=mfcc,parameters=freq_range:2\\nIZubAlgoConfig:mfcc:mel_filters:1"),
            std::string::npos)
      << lines[0];
  // With real line breaks the description has one module and parameters piece per setting, joined
  // by spaces.
  const std::vector<std::string> split = Set(37, AlgoText(kDefaultAlgoConfig, "\n").c_str());
  EXPECT_TRUE(HasLineEnding(split, "] Algo config content: module=mfcc,parameters=freq_range:0 "
                                   "module=mfcc,parameters=mel_filters:0 module=kpd,parameters=dnn_frame_skipping_mode:2 "
                                   "module=kpd,parameters=feature_vector_size:13\n"));
  // In-range values keep the tree's wrap.
  Set(37, "IZubAlgoConfig:mfcc:freq_range:0\\nIZubAlgoConfig:mfcc:mel_filters:0\\n"
          "IZubAlgoConfig:kpd:dnn_frame_skipping_mode:2\\nIZubAlgoConfig:kpd:feature_vector_size:70000");
  // 70000 does not fit 16 bits and is stored as 70000 - 65536 = 4464, whereas 3e9 for the same
  // setting is refused in RefusedAlgoConfigTexts.
  EXPECT_EQ(config_.algo_config, Payload(AlgoConfig{{0, 0}, {2, 4464}}));
}

TEST_F(SdkConfigurationTest, AlgoConfigDescriptionIsLoggedAsData) {
  const std::vector<std::string> lines =
      Set(37, "IZubAlgoConfig:mfcc:freq_range:0%s%n\\nIZubAlgoConfig:mfcc:mel_filters:0\\n"
              "IZubAlgoConfig:kpd:dnn_frame_skipping_mode:0");
  // freq_range is read as 0 and the characters after the digit are ignored. The text has no
  // feature vector size, which then takes the value 13, so three settings are enough.
  EXPECT_EQ(config_.algo_config, Payload(AlgoConfig{{0, 0}, {0, 13}}));
  ASSERT_EQ(lines.size(), 1u);
  // The ignored characters still reach the log, so the description must be printed as an argument
  // and not used as a format string.
  EXPECT_NE(lines[0].find("parameters=freq_range:0%s%n"), std::string::npos) << lines[0];
}

TEST_F(SdkConfigurationTest, RefusedAlgoConfigTexts) {
  struct Case {
    const char* text;
    std::string error;
    std::string line;  // "" when the refusal logs nothing
  };
  // Three settings that are accepted by themselves, so each text built on them is refused because
  // of its last line.
  const std::string three = "IZubAlgoConfig:mfcc:freq_range:0\nIZubAlgoConfig:mfcc:mel_filters:0\n"
                            "IZubAlgoConfig:kpd:dnn_frame_skipping_mode:2\n";
  // These strings need names because the table keeps only their c_str() pointers, which would
  // dangle if the strings were temporaries.
  const std::string big = three + "IZubAlgoConfig:kpd:feature_vector_size:3e9";
  const std::string freq1 = three + "IZubAlgoConfig:mfcc:freq_range:1";
  const std::string skip4 = three + "IZubAlgoConfig:kpd:dnn_frame_skipping_mode:4";
  const std::string nan = three + "IZubAlgoConfig:kpd:feature_vector_size:nan";
  // Refusals come in stages. A value that cannot be read, or freq_range 3, fails parsing even when
  // other settings are absent. A text with freq_range alone parses but fails serialization. A
  // freq_range of 1 or a skipping mode of 4 gets past both and fails the artifact check, and the
  // valid value given earlier for the same key does not hide it. Names are case-sensitive.
  const Case cases[] = {
      {nullptr, "Invalid algo config!", "] Algo config text is null\n"},
      {"a:b", "Invalid algo config!",
       "] Parsing text algo config failed with status code = -1 and message = Second check, algo config string "
       "format seems to be wrong in line: b\n"},
      {"IZubAlgoConfig:mfcc:freq_range:0", "Algo config serialization error!", ""},
      {big.c_str(), "Algo config serialization error!", ""},
      {"IZubAlgoConfig:mfcc:freq_range:x2", "Algo config value parsing error!", ""},
      {"IZubAlgoConfig:mfcc:freq_range:3", "Algo config value parsing error!", ""},
      {freq1.c_str(), "Incorrect value of algo-config artifact!", ""},
      {skip4.c_str(), "Incorrect value of algo-config artifact!", ""},
      {"izubalgoconfig:mfcc:freq_range:0", "Algo config value parsing error!", ""},
      {nan.c_str(), "Algo config value parsing error!", ""},
  };
  // Stores a valid configuration away from the defaults, so a refusal that cleared or replaced it
  // would change the fingerprint.
  Set(37, AlgoText(AlgoConfig{{2, 1}, {3, 40}}, "\n").c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    const std::vector<std::string> lines = Refuse(37, c.text, c.error);
    // An empty expected line is a check of its own: the refusal must then log nothing at all.
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_TRUE(HasLineEnding(lines, c.line)) << (lines.empty() ? "" : lines.front());
    }
  }
}

TEST_F(SdkConfigurationTest, BinaryAlgoConfigIsStoredWholeThenDescribed) {
  const std::vector<uint8_t> record = test_support::AlgoConfigRecord(AlgoConfig{{0, 1}, {3, 40}}, 2).RecordBytes();
  capture_.TakeTexts();
  SetRecord(4, record);
  // The binary form keeps the header, while the text form stores the payload alone, so code that
  // reads algo_config has to cope with both.
  EXPECT_EQ(config_.algo_config, record);
  EXPECT_TRUE(HasLineEnding(capture_.TakeTexts(),
                            "[INF] [SDK ] [SdkConfigurationHandler::SetAttribute] Algo config content: "
                            "module=mfcc,parameters=freq_range:0 module=mfcc,parameters=mel_filters:1 "
                            "module=kpd,parameters=dnn_frame_skipping_mode:3 "
                            "module=kpd,parameters=feature_vector_size:40\n"));
}

// Leading blanks and a sign are accepted, but the number must run to the end of the text. Values
// beyond 64 bits are clamped and not refused, which leaves the range check to the caller.
TEST(ValueConversion, StrtollInBaseZero) {
  EXPECT_EQ(ConvertStringToInt64(""), 0);
  EXPECT_EQ(ConvertStringToInt64("0x10"), 16);
  EXPECT_EQ(ConvertStringToInt64("0X1f"), 31);
  EXPECT_EQ(ConvertStringToInt64("010"), 8);
  EXPECT_EQ(ConvertStringToInt64(" \t-42"), -42);
  EXPECT_EQ(ConvertStringToInt64("+7"), 7);
  EXPECT_EQ(ConvertStringToInt64("99999999999999999999"), INT64_MAX);
  EXPECT_EQ(ConvertStringToInt64("-99999999999999999999"), INT64_MIN);
  // No binary prefix: newer C libraries read "0b101" as 5 in base 0.
  for (const char* bad : {"42 ", "4x", "08", "x2", "-", " ", "0b101", " -0B1", "+0b0"}) {
    EXPECT_THROW(ConvertStringToInt64(bad), std::invalid_argument) << bad;
  }
  EXPECT_THROW(ConvertStringToInt64(nullptr), std::invalid_argument);
  EXPECT_EQ(Convert64BitValueToInt32("-2147483648", "x"), INT32_MIN);
  // One above INT32_MAX. The narrowing step throws grv::invalid_argument, whereas the parser above
  // throws std::invalid_argument.
  EXPECT_THROW(Convert64BitValueToInt32("2147483648", "x"), grv::invalid_argument);
}

}  // namespace
