// The records of a whole host configuration, built from a channel's engine
// records: a version-1 acoustic-model package {DNN, silence states, rejection
// states} ending in its CRC trailer, an algorithm-configuration artifact, and
// the phrase models with their acoustic_model_uid set to that trailer.
//
//   const auto& host = test_support::ScenarioHostConfiguration();
#pragma once

#include <cstdint>
#include <vector>

#include "engine/algo_config.h"
#include "tests/support/keyphrase_scenario.h"

namespace test_support {

struct HostConfiguration {
  std::vector<uint8_t> acoustic_model;        // type 203, version 1
  std::vector<uint8_t> algo_config;           // type 107
  std::vector<std::vector<uint8_t>> phrases;  // type 4 each
  std::vector<float> thresholds;              // one per phrase
  uint32_t acoustic_model_uid = 0;            // the package's trailer
};

HostConfiguration BuildHostConfiguration(const EngineModelRecords& records, const AlgoConfig& algo_config);

// The algorithm configuration the scenario's channel runs with.
AlgoConfig ScenarioAlgoConfig();
// The tone scenario's models as a host configuration (built once).
const HostConfiguration& ScenarioHostConfiguration();

}  // namespace test_support
