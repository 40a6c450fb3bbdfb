// The Morv variant of the key-phrase scenario: the same three tones scored by
// a time-delay network through the TDNN scoring provider.
//
// The network (65 inputs: 5 frames x 13 MFCC, oldest first; input scaling
// 256, so 8 fraction bits; S = 3):
//   affine 101, 65 -> 3: the tone templates on the newest frame, giving the
//     sigmoid input (projection - 9000) / 1000 with 20 fraction bits;
//   activation 40 (sigmoid), 3 values in Q14;
//   affine 101, 3 -> 5: the state scores of the DNN scenario as int32 with
//     24 fraction bits (silence, rejection, the three tones).
//
//   const auto& morv = test_support::MorvScenario::Get();
//   test_support::ScenarioChannel channel(morv.records);  // scenario_configuration.h
#pragma once

#include <cstdint>
#include <vector>

#include "nn/tdnn_scoring_provider.h"
#include "tests/support/keyphrase_scenario.h"
#include "tests/support/layer_record_builder.h"

namespace test_support {

constexpr uint32_t kMorvScenarioInputs = 65;
constexpr int32_t kMorvScenarioSubsampling = 3;
constexpr uint32_t kMorvScenarioFeatureVectorSize = 13;
constexpr int32_t kMorvScenarioInputFractionBits = 8;

struct MorvScenario {
  LayerRecordList layers;
  std::vector<uint8_t> file;  // the Morv file
  // The DNN scenario's records with the acoustic model replaced by the
  // type-9 record of the file, and the phrase model scaled for the
  // decoder's weighting of Morv scores.
  EngineModelRecords records;
  int32_t normalization_scale = 0;

  static const MorvScenario& Get();
};

// The Morv file of the scenario's network with other schedule parameters.
std::vector<uint8_t> MorvScenarioFile(int32_t historyFrames, int32_t resetPeriod,
                                      int32_t subsamplingFactor);

// `count` phrase models of the largest chain the decoder takes (512 states,
// all on output 2), as type-4 records.
std::vector<std::vector<uint8_t>> LargestPhraseModels(size_t count);

// A TDNN provider prepared as the facade prepares one (fs 13, q 8) over a
// type-9 record; released with the object.
class PreparedTdnnProvider {
 public:
  explicit PreparedTdnnProvider(const std::vector<uint8_t>& tdnn_record,
                                uint32_t feature_vector_size = kMorvScenarioFeatureVectorSize,
                                int32_t input_fraction_bits = kMorvScenarioInputFractionBits);
  ~PreparedTdnnProvider();
  PreparedTdnnProvider(const PreparedTdnnProvider&) = delete;
  PreparedTdnnProvider& operator=(const PreparedTdnnProvider&) = delete;

  bool prepared() const { return prepared_; }
  KpdTdnnScoringProvider* provider() const { return provider_; }
  const ScoringProviderContext* scorer() const { return &provider_->scoring_provider; }
  const TlvHeader* descriptor_record() const { return provider_->descriptor_record(); }
  // The handle the init callback made (null before).
  MorvHandle* handle() const;

 private:
  KpdTdnnScoringProvider* provider_;
  bool prepared_ = false;
};

}  // namespace test_support
