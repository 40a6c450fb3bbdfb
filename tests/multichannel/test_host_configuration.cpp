// The host configuration built from the tone scenario's engine records is
// one the SDK's own record rules accept.
#include "tests/support/host_configuration.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/tlv.h"
#include "engine/linear_model.h"
#include "sdk/validation_rules.h"

namespace {

// Views the bytes in place, so the pointer holds only while the vector lives and is not resized.
const TlvHeader* Record(const std::vector<uint8_t>& bytes) { return reinterpret_cast<const TlvHeader*>(bytes.data()); }

TEST(HostConfiguration, ScenarioRecordsPassTheSdkRules) {
  const test_support::HostConfiguration& host = test_support::ScenarioHostConfiguration();
  const TlvHeader package = TlvLoadHeader(host.acoustic_model.data());
  EXPECT_EQ(package.type, kTlvTypePackage);
  EXPECT_EQ(package.version, 1);
  // The length field leaves out the 16 header bytes.
  EXPECT_EQ(package.length + 16u, host.acoustic_model.size());
  uint32_t trailer;
  std::memcpy(&trailer, host.acoustic_model.data() + host.acoustic_model.size() - 4, 4);
  // The model's uid is the last four bytes of its record, copied with memcpy because that offset
  // need not be aligned.
  EXPECT_EQ(host.acoustic_model_uid, trailer);
  EXPECT_EQ(CheckTlvCrc(Record(host.acoustic_model), SdkCrc32Table()), 0);

  AttributeAcousticModelValidator acoustic_model(Record(host.acoustic_model));
  EXPECT_EQ(acoustic_model.Validate(), kValidationOk) << acoustic_model.GetErrorMessage();
  AttributeBinAlgoConfigValidator algo_config(Record(host.algo_config));
  EXPECT_EQ(algo_config.Validate(), kValidationOk) << algo_config.GetErrorMessage();

  // Without a phrase the loop below would pass without checking anything.
  ASSERT_FALSE(host.phrases.empty());
  EXPECT_EQ(host.thresholds.size(), host.phrases.size());
  for (const std::vector<uint8_t>& phrase : host.phrases) {
    KeyPhraseModelValidator rule(Record(phrase));
    EXPECT_EQ(rule.Validate(), kValidationOk) << rule.GetErrorMessage();
    LinearModelHeader header;
    // The model's own header follows the 16 bytes of the record header.
    std::memcpy(&header, phrase.data() + 16, sizeof header);
    // A phrase model names the acoustic model it belongs to, so replacing the acoustic model means
    // rebuilding the phrases too.
    EXPECT_EQ(header.acoustic_model_uid, host.acoustic_model_uid);
  }
}

}  // namespace
