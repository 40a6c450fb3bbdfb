/*
 * Derives a second keyphrase scenario from the shared one by spreading its outputs over a wider
 * final layer. VariantRow() maps each scenario output to its new row, MakeVariantDnn() moves
 * weights and biases there and fills the other rows with a pattern, and Get() writes the records
 * with state ids that match the new rows. The network and the state lists must use the same
 * mapping, or silence, rejection and tones would be read from filler rows.
 */
#include "tests/support/variant_scenario.h"

#include <array>

#include "common/tlv.h"
#include "tests/support/kp_model_builder.h"
#include "tests/support/kpd_tables.h"
#include "tests/support/tlv_builder.h"

namespace test_support {

namespace {

// Where each scenario output lands in the variant.
uint16_t VariantRow(uint32_t scenario_output) {
  if (scenario_output == static_cast<uint32_t>(kScenarioSilenceOutput)) return kVariantSilenceOutput;
  if (scenario_output == static_cast<uint32_t>(kScenarioRejectionOutput)) {
    return kVariantRejectionOutput;
  }
  // Tone outputs are numbered from kScenarioFirstToneOutput, so the difference is the index into
  // the tone table. Silence and rejection must be handled before this, and callers pass only
  // outputs below kScenarioOutputs.
  return kVariantToneOutputs[scenario_output - static_cast<uint32_t>(kScenarioFirstToneOutput)];
}

DnnTestModel MakeVariantDnn(const DnnTestModel& scenario) {
  DnnTestModel model = scenario;
  // Refers to the original scenario and not to the copy, so the old weights stay readable after
  // the copy's last layer is resized and overwritten.
  const DnnTestLayer& states = scenario.layers.back();
  DnnTestLayer& last = model.layers.back();
  const uint32_t cols = states.cols;
  last.rows = kVariantOutputs;
  last.weights8.assign(size_t{kVariantOutputs} * cols, 0);
  last.biases.assign(kVariantOutputs, 0);
  // Unused rows: a fixed pattern that differs from row to row.
  for (uint32_t r = 0; r < kVariantOutputs; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      // Gives weights from -15 to 15: row 1, column 2 is 33 % 31 - 15 = -13. The remainder is cast
      // to signed before the subtraction, which would otherwise wrap.
      last.weights8[r * cols + c] = static_cast<int8_t>(static_cast<int32_t>((r * 7 + c * 13) % 31) - 15);
    }
    // Biases lie between -256 and 255; row 6 gives 582 % 512 - 256 = -186.
    last.biases[r] = static_cast<int32_t>(r * 97 % 512) - 256;
  }
  // Must follow the pattern loop, which fills every row, including those that receive scenario
  // outputs here.
  for (uint32_t s = 0; s < kScenarioOutputs; ++s) {
    const uint16_t row = VariantRow(s);
    for (uint32_t c = 0; c < cols; ++c) last.weights8[row * cols + c] = states.weights8[s * cols + c];
    last.biases[row] = states.biases[s];
  }
  // Corrections (weight x 128 per input level) interleaving dropped and kept
  // rows. On the kept rows they only push silence and rejection further down
  // while a tone sounds, so the phrase is still detected.
  last.corrections = {
      {1, 0, 1},                                                // dropped
      {static_cast<int16_t>(kVariantSilenceOutput), 1, -1},     // kept
      {9, 2, -2},                                               // dropped
      {static_cast<int16_t>(kVariantRejectionOutput), 0, -1},  // kept
      {10, 1, 3},                                               // dropped, last row
      {static_cast<int16_t>(kVariantSilenceOutput), 2, -1},     // kept
  };
  return model;
}

}  // namespace

const std::vector<uint16_t>& VariantKeptOutputs() {
  // Built once on the first call, so the returned reference stays valid for later callers. Silence
  // comes first, then rejection, then the tones in table order.
  static const std::vector<uint16_t> kept = {kVariantSilenceOutput, kVariantRejectionOutput,
                                             kVariantToneOutputs[0], kVariantToneOutputs[1],
                                             kVariantToneOutputs[2]};
  return kept;
}

const VariantScenario& VariantScenario::Get() {
  // The lambda runs once, on the first call, and fetches the base scenario itself, so callers need
  // no setup order.
  static const VariantScenario variant = [] {
    const KeyphraseScenario& scenario = KeyphraseScenario::Get();
    VariantScenario v;
    v.dnn = MakeVariantDnn(scenario.dnn);
    v.records.acoustic_model =
        TlvRecord::Leaf(kTlvTypeDnnModel, 0, WriteDnnModelFile(v.dnn)).RecordBytes();
    v.records.silence_states =
        KpdStateListRecord(kTlvTypeSilenceStates, {static_cast<int16_t>(kVariantSilenceOutput)});
    v.records.rejection_states = KpdStateListRecord(
        kTlvTypeRejectionStates, {static_cast<int16_t>(kVariantRejectionOutput)});
    std::vector<int16_t> outputs;
    // Keeps the tones in table order, which is the order in which the phrase lists its outputs.
    for (uint16_t o : kVariantToneOutputs) outputs.push_back(static_cast<int16_t>(o));
    v.records.phrases.push_back(KpModelBuilder()
                                    .Phrase(outputs, static_cast<int16_t>(kVariantSilenceOutput))
                                    .NormalizationScale(scenario.normalization_scale)
                                    .Version(6)
                                    .RecordBytes());
    // Thresholds are taken over unchanged, like the normalization scale above.
    v.records.thresholds = scenario.records.thresholds;
    return v;
  }();
  return variant;
}

}  // namespace test_support
