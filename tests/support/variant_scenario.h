// A variant of the key-phrase scenario whose DNN has more outputs than the
// phrase uses: unused outputs sit between and after the used ones, and the
// last layer carries weight corrections on kept and on unused rows. Model
// cutting must reduce it to the scenario's five states without changing one
// bit of their scores.
//
//   const auto& variant = test_support::VariantScenario::Get();
//   // variant.records: the DNN (type 2), silence, rejection, the phrase.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/dnn_model_builder.h"
#include "tests/support/keyphrase_scenario.h"

namespace test_support {

// Outputs of the variant DNN.
constexpr uint32_t kVariantOutputs = 11;
constexpr uint16_t kVariantSilenceOutput = 0;
constexpr uint16_t kVariantRejectionOutput = 2;
constexpr uint16_t kVariantToneOutputs[kScenarioTones] = {5, 6, 8};
// The used outputs, ascending: cutting keeps these and renumbers them 0..4.
const std::vector<uint16_t>& VariantKeptOutputs();

struct VariantScenario {
  DnnTestModel dnn;
  // The DNN record, silence {0}, rejection {2}, the phrase over {5, 6, 8}
  // with the scenario's normalisation, and its threshold.
  EngineModelRecords records;

  static const VariantScenario& Get();
};

}  // namespace test_support
