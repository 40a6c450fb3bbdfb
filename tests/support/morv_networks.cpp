/*
 * Builds small layer chains with reproducible random data and packs them into Morv files. Each
 * family function fills a MorvNetwork whose records must fit together: a record's input count and
 * fraction bits follow from the record before it, and outputs repeats the last one's output count
 * for the file header. One generator runs through all the families, so the data of each depends on
 * the draws made before it.
 */
#include "tests/support/morv_networks.h"

#include <random>
#include <stdexcept>

#include "tests/support/affine_records.h"
#include "tests/support/elementwise_records.h"
#include "tests/support/lstm_records.h"
#include "tests/support/morv_file_builder.h"
#include "tests/support/random_values.h"
#include "tests/support/recurrent_records.h"

namespace test_support {

namespace {

constexpr int32_t n = kMorvNetworkInputs;

// Weights before bias, whatever order a compiler evaluates arguments in.
LayerRecordBuilder AffineRecord(int32_t out, int32_t in, std::mt19937& rng) {
  const std::vector<int16_t> weights =
      RandomValues<int16_t>(size_t(out) * size_t(in), -300, 300, rng);
  const std::vector<int32_t> bias = RandomValues<int32_t>(size_t(out), -5000, 5000, rng);
  return MakeAffineI16Record(out, in, weights, bias);
}

MorvNetwork Elementwise(std::mt19937& rng) {
  MorvNetwork net{"elementwise", {}, n, true};
  // The fraction bits chain from 8 to 8, 12, 12 and back to 8; the last shift of 4 is the step
  // from 12 to 8. C++17 evaluates each Add before the arguments of the next, so the values are
  // drawn in chain order.
  net.layers.Add(MakeAddShiftI16Record(RandomValues<int16_t>(n, -50, 50, rng)).FractionBits(8, 8))
      .Add(MakeRescaleI16Record(RandomValues<int16_t>(n, -300, 300, rng)).FractionBits(8, 12))
      .Add(MakeAddShiftI32Record(RandomValues<int32_t>(n, -5000, 5000, rng)).FractionBits(12, 12))
      .Add(MakeShiftI16Record(n, 4).FractionBits(12, 8));
  return net;
}

MorvNetwork Affine(std::mt19937& rng) {
  MorvNetwork net{"affine", {}, 4, false};
  net.layers.Add(AffineRecord(6, n, rng))
      .Add(MakeShiftI16Record(6, 8).FractionBits(16, 8))
      .Add(AffineRecord(4, 6, rng));
  return net;
}

MorvNetwork Lstm(std::mt19937& rng) {
  MorvNetwork net{"lstm", {}, 6, true};
  LstmI16Data a;
  // Here n is 8, u is 6, c is 5 and p is 6, which gives 4 x 5 x 8 = 160 input weights, 120
  // recurrent ones, 20 gate biases and 30 projection weights. Changing a size means changing the
  // literal counts below as well.
  a.sizes = MakeLstmSizes(n, 6, 5, 6, 10);
  a.inputWeights = RandomValues<int16_t>(4 * 5 * n, -2000, 2000, rng);
  a.recurrentWeights = RandomValues<int16_t>(4 * 5 * 6, -2000, 2000, rng);
  a.gateBias = RandomValues<int32_t>(4 * 5, -(1 << 20), 1 << 20, rng);
  for (auto& v : a.peepholes) v = RandomValues<int16_t>(5, -1000, 1000, rng);
  a.projectionWeights = RandomValues<int16_t>(6 * 5, -2000, 2000, rng);
  a.projectionBias = RandomValues<int32_t>(6, -(1 << 20), 1 << 20, rng);
  a.stateMultiplier = 20000;
  a.stateShift = 15;
  a.cellClip = 30.0f;
  net.layers.Add(MakeLstmI16Record(a));
  return net;
}

MorvNetwork Recurrent(std::mt19937& rng) {
  MorvNetwork net{"recurrent", {}, 6, true};
  RecurrentI16Data d;
  // The time concatenation ahead of this layer joins three rows of 8, so it reads 24 values and wx
  // holds 6 x 24 = 144.
  d.n = 3 * n;
  d.u = 6;
  d.wx = RandomValues<int16_t>(size_t(d.u) * d.n, -400, 400, rng);
  d.wh = RandomValues<int16_t>(size_t(d.u) * d.u, -400, 400, rng);
  d.bias = RandomValues<int32_t>(d.u, -5000, 5000, rng);
  d.state = std::vector<int16_t>(d.u, 0);
  net.layers.Add(MakeTimeConcatRecord(n, {0, 1, 2})).Add(MakeRecurrentI16Record(d, 10));
  return net;
}

MorvNetwork Tdnn(std::mt19937& rng) {
  MorvNetwork net{"tdnn", {}, 5, false};
  // The offsets span five frames but pick three, so the affine layer has 3 x 8 = 24 inputs.
  net.layers.Add(MakeTimeConcatRecord(n, {0, 2, 4})).Add(AffineRecord(5, 3 * n, rng));
  return net;
}

MorvNetwork Wrapper(std::mt19937& rng) {
  MorvNetwork net{"wrapper", {}, 4, false};
  // The wrapper record comes after the affine record it wraps and repeats its sizes, 4 and 8.
  net.layers.Add(AffineRecord(4, n, rng)).Add(MakeWrapperRecord(4, n, 0, 2, 1));
  return net;
}

}  // namespace

std::vector<MorvNetwork> MorvFamilyNetworks() {
  // The fixed seed makes every call return the same data. Reordering the calls below, or drawing
  // one more value in an early family, changes the families after it.
  std::mt19937 rng(11);
  std::vector<MorvNetwork> nets;
  nets.push_back(Elementwise(rng));
  nets.push_back(Affine(rng));
  nets.push_back(Lstm(rng));
  nets.push_back(Recurrent(rng));
  nets.push_back(Tdnn(rng));
  nets.push_back(Wrapper(rng));
  return nets;
}

MorvNetwork MorvFamilyNetwork(const std::string& family) {
  // Builds the whole list and picks from it, so the data equals that of MorvFamilyNetworks; a
  // generator started for one family alone would give other values.
  for (MorvNetwork& net : MorvFamilyNetworks()) {
    if (net.family == family) return net;
  }
  throw std::invalid_argument("no Morv network family " + family);
}

MorvNetwork MorvSlowResetNetwork(const std::string& name) {
  if (name == "slow-reset-lstm-i8") {
    LstmI8Data d;
    // c 0 and p 10 as stored: c below 1 makes both the outputSize.
    d.sizes = MakeLstmSizes(6, 882, 0, 10, 8);
    // MakeLstmSizes set both fraction bits to 8; only the output side becomes 10.
    d.sizes.outputFractionBits = 10;
    // No weight vector is filled in, so the record depends on this flag to mark the blocks absent.
    d.createData = true;
    MorvNetwork net{name, {}, 882, true};
    net.layers.Add(MakeLstmI8Record(d));
    return net;
  }
  if (name == "slow-reset-recurrent-i16c") {
    MorvNetwork net{name, {}, 6, true};
    net.layers.Add(MakeTimeConcatRecord(n, {0, 1, 2}))
        .Add(MakeCreatedRecurrentRecord(403, 3 * n, 6, 10, 0, 655360));
    return net;
  }
  throw std::invalid_argument("no slow-reset network " + name);
}

std::vector<uint8_t> MorvNetworkFile(const MorvNetwork& network, int32_t historyFrames,
                                     int32_t resetPeriod, int32_t subsamplingFactor) {
  return MorvFileBuilder(kMorvNetworkInputs, static_cast<uint32_t>(network.outputs))
      .Parameters(historyFrames, resetPeriod, subsamplingFactor)
      .InputBlock(256.0f)
      .Network(network.layers)
      .Bytes();
}

}  // namespace test_support
