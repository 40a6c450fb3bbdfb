/*
 * Assembles a host configuration from separate engine records. The acoustic package is serialised
 * first, because its last four bytes become the uid that is then written into a copy of each
 * phrase model. The scenario functions feed the tone scenario's records through the same path.
 */
#include "tests/support/host_configuration.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "common/tlv.h"
#include "engine/linear_model.h"
#include "tests/support/scenario_configuration.h"
#include "tests/support/sdk_records.h"

namespace test_support {

namespace {

// The payload of a whole record as a package child of its type: version 0,
// the only one the package format accepts for a model or a state list.
TlvRecord PackageChildOf(const std::vector<uint8_t>& record) {
  // Guards the header load and the iterator arithmetic below; a record of exactly the header size
  // gives an empty payload.
  if (record.size() < kTlvHeaderSize) throw std::invalid_argument("not a record");
  const TlvHeader header = TlvLoadHeader(record.data());
  // The type is kept but the version is replaced: the scenario's DNN record, made with version 1,
  // goes in as 0.
  return TlvRecord::Leaf(header.type, 0,
                         std::vector<uint8_t>(record.begin() + kTlvHeaderSize, record.end()));
}

uint32_t LastWord(const std::vector<uint8_t>& bytes) {
  uint32_t value;
  // memcpy avoids an unaligned read; the vector must hold at least four bytes.
  std::memcpy(&value, bytes.data() + bytes.size() - sizeof value, sizeof value);
  return value;
}

}  // namespace

HostConfiguration BuildHostConfiguration(const EngineModelRecords& records, const AlgoConfig& algo_config) {
  HostConfiguration host;
  host.acoustic_model = AcousticModelPackageBuilder()
                            .Version(1)
                            .Model(PackageChildOf(records.acoustic_model))
                            .Silence(PackageChildOf(records.silence_states))
                            .Rejection(PackageChildOf(records.rejection_states))
                            .Bytes();
  host.acoustic_model_uid = LastWord(host.acoustic_model);
  host.algo_config = AlgoConfigRecord(algo_config).RecordBytes();
  const size_t uid_offset = kTlvHeaderSize + offsetof(LinearModelHeader, acoustic_model_uid);
  // Taken by value, so the patch leaves the caller's records unchanged. Order is kept, which keeps
  // thresholds matched to phrases by index.
  for (std::vector<uint8_t> phrase : records.phrases) {
    // The whole uid field must fit before it is overwritten in place.
    if (phrase.size() < uid_offset + sizeof host.acoustic_model_uid) throw std::invalid_argument("short phrase");
    std::memcpy(phrase.data() + uid_offset, &host.acoustic_model_uid, sizeof host.acoustic_model_uid);
    host.phrases.push_back(std::move(phrase));
  }
  host.thresholds = records.thresholds;
  return host;
}

AlgoConfig ScenarioAlgoConfig() {
  const ScenarioChannelConfig channel;
  return AlgoConfig{channel.mfcc, channel.kpd};
}

const HostConfiguration& ScenarioHostConfiguration() {
  static const HostConfiguration host =
      BuildHostConfiguration(KeyphraseScenario::Get().records, ScenarioAlgoConfig());
  return host;
}

}  // namespace test_support
