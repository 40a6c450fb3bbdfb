// Small networks of every layer family for Morv files: records made by the
// families' record makers, chained the way the factory accepts, with random
// data of a fixed seed. Every network reads int16 rows of kMorvNetworkInputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/layer_record_builder.h"

namespace test_support {

constexpr int32_t kMorvNetworkInputs = 8;

struct MorvNetwork {
  std::string family;  // "elementwise", "affine", "lstm", "recurrent", "tdnn", "wrapper"
  LayerRecordList layers;
  int32_t outputs;  // the last layer's outputSize
  bool int16Outputs;
};

// One network per family, in the order listed above.
std::vector<MorvNetwork> MorvFamilyNetworks();
// The family's network; throws for an unknown name.
MorvNetwork MorvFamilyNetwork(const std::string& family);

// The networks of two fuzz findings (not among the families) whose Reset
// ran for seconds once 65535 history frames asked for 21845 rows at S 3:
//   "slow-reset-lstm-i8": an int8 LSTM (304) of 882 cells and outputs that
//     makes its own zero data, reading 6 of the 8 inputs;
//   "slow-reset-recurrent-i16c": a 3-frame time concatenation, then a
//     compressed recurrent layer (403) of 6 outputs whose created recurrent
//     matrix walks 655360 corrections.
// Throws for another name.
MorvNetwork MorvSlowResetNetwork(const std::string& name);

// A Morv file of a network: its input and output counts, the parameter
// block, input scaling 256, the network chunk.
std::vector<uint8_t> MorvNetworkFile(const MorvNetwork& network, int32_t historyFrames = 0,
                                     int32_t resetPeriod = -1, int32_t subsamplingFactor = 3);

}  // namespace test_support
