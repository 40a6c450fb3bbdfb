/*
 * Rebuilds the DNN keyphrase scenario around a Morv acoustic model with hand-set weights. An
 * affine layer compares the newest frame with tone templates, a sigmoid turns each match into a
 * level, and a second affine layer turns levels into silence and tone scores. The resulting file
 * replaces the acoustic model in a copy of the DNN records, and the phrase model is rebuilt with
 * an adjusted scale. PreparedTdnnProvider takes such a model record and exposes the handle made
 * from it.
 */
#include "tests/support/morv_scenario.h"

#include <cmath>

#include "common/tlv.h"
#include "tests/support/affine_records.h"
#include "tests/support/elementwise_records.h"
#include "tests/support/kp_model_builder.h"
#include "tests/support/morv_file_builder.h"

namespace test_support {

namespace {

constexpr uint32_t kFeatures = kMorvScenarioFeatureVectorSize;
// The newest frame is the last one in the input window; the weights of all earlier frames stay
// zero.
constexpr uint32_t kNewestFrameStart = kMorvScenarioInputs - kFeatures;
constexpr float kInputScaling = 256.0f;

// The sigmoid input (projection - kThreshold) / kWidth, in Q20: with
// projections in feature units (Q8 values times a unit template) the weights
// are t 2^20 / (2^14 kWidth), as in the DNN scenario.
constexpr int32_t kSigmoidInputFractionBits = 20;
// A projection of 9000 gives sigmoid input 0 and level 0.5, and 10000 gives input 1 and about
// 0.73. The threshold must stay a multiple of kWidth, because the bias uses their integer
// quotient, 9.
constexpr int32_t kThreshold = 9000;
constexpr int32_t kWidth = 1000;
// Levels h in Q14; state weights in Q10 make the scores Q24.
constexpr int32_t kLevelFractionBits = 14;
constexpr int32_t kStateWeightOne = 1 << 10;
constexpr int32_t kLevelWeight = 8;
constexpr int32_t kScoreOne = 1 << 24;
// The decoder weighs a Morv network's scores by 2^-16 instead of the DNN's
// 204 x 2^-28: the phrase model's scale takes the difference back, so that
// a clean phrase again scores about 1.0.
constexpr int64_t kDnnEmissionWeight = 204;
constexpr int64_t kMorvEmissionWeight = int64_t{1} << 12;

LayerRecordList MakeLayers(const KeyphraseScenario& s) {
  std::vector<int16_t> templates(size_t{kScenarioTones} * kMorvScenarioInputs, 0);
  std::vector<int32_t> thresholds(kScenarioTones,
                                  -(kThreshold / kWidth) * (1 << kSigmoidInputFractionBits));
  for (size_t k = 0; k < kScenarioTones; ++k) {
    // Starts at 1, so the first feature of the frame has weight 0 and does not affect the match.
    for (uint32_t i = 1; i < kFeatures; ++i) {
      // 64 is 2^20 / 2^14. A template value of 8192 gives 524.288, stored as 524; even 32767 gives
      // only 2097, well inside int16.
      const double w = static_cast<double>(s.templates[k][i]) * 64.0 / kWidth;
      templates[k * kMorvScenarioInputs + kNewestFrameStart + i] =
          static_cast<int16_t>(std::lround(w));
    }
  }
  std::vector<int16_t> states(size_t{kScenarioOutputs} * kScenarioTones, 0);
  std::vector<int32_t> bias(kScenarioOutputs, 0);
  // 8 x 1024 = 8192, a weight of 8.0 in Q10.
  const int16_t plus = static_cast<int16_t>(kLevelWeight * kStateWeightOne);
  for (size_t k = 0; k < kScenarioTones; ++k) {
    states[kScenarioSilenceOutput * kScenarioTones + k] = static_cast<int16_t>(-plus);
  }
  // Silence scores 1 minus 8 times the sum of the levels: 1 with no tone, -7 with one tone at full
  // level.
  bias[kScenarioSilenceOutput] = kScoreOne;
  for (size_t t = 0; t < kScenarioTones; ++t) {
    const size_t row = kScenarioFirstToneOutput + t;
    for (size_t k = 0; k < kScenarioTones; ++k) {
      states[row * kScenarioTones + k] = k == t ? plus : static_cast<int16_t>(-plus);
    }
    // A tone scores -2 with no level and 6 when it alone is at full level. Against silence it wins
    // once its level passes 3/16, where 1 - 8h equals -2 + 8h; a second full tone pulls it back to
    // -2.
    bias[row] = -2 * kScoreOne;
  }
  LayerRecordList layers;
  layers.Add(MakeAffineI16Record(kScenarioTones, kMorvScenarioInputs, templates, thresholds)
                 .FractionBits(kMorvScenarioInputFractionBits, kSigmoidInputFractionBits));
  layers.Add(
      MakeActivationI16Record(kScenarioTones, 0, kSigmoidInputFractionBits, kLevelFractionBits));
  // Levels in Q14 times weights in Q10 give Q24, the format of the biases above.
  layers.Add(MakeAffineI16Record(kScenarioOutputs, kScenarioTones, states, bias)
                 .FractionBits(kLevelFractionBits, 24));
  return layers;
}

std::vector<uint8_t> MakeFile(const LayerRecordList& layers, int32_t historyFrames,
                              int32_t resetPeriod, int32_t subsamplingFactor) {
  return MorvFileBuilder(kMorvScenarioInputs, kScenarioOutputs)
      .Parameters(historyFrames, resetPeriod, subsamplingFactor)
      .InputBlock(kInputScaling)
      .Network(layers)
      .Bytes();
}

}  // namespace

const MorvScenario& MorvScenario::Get() {
  // Built once, on the first call. The initializer must use MakeFile and not MorvScenarioFile,
  // which calls Get and would re-enter this initialization.
  static const MorvScenario scenario = [] {
    const KeyphraseScenario& dnn = KeyphraseScenario::Get();
    MorvScenario s;
    s.layers = MakeLayers(dnn);
    s.file = MakeFile(s.layers, 0, -1, kMorvScenarioSubsampling);
    s.records = dnn.records;
    s.records.acoustic_model = TlvRecord::Leaf(kTlvTypeTdnnModel, 0, s.file).RecordBytes();
    std::vector<int16_t> tones;
    for (size_t k = 0; k < kScenarioTones; ++k) {
      tones.push_back(static_cast<int16_t>(kScenarioFirstToneOutput + static_cast<int16_t>(k)));
    }
    // Multiplies in 64 bits before dividing, since 204 / 4096 alone would be 0 in integers. A
    // scale of 100000 becomes 4980. The 2^12 is 2^-16 expressed in units of 2^-28.
    s.normalization_scale =
        static_cast<int32_t>(dnn.normalization_scale * kDnnEmissionWeight / kMorvEmissionWeight);
    s.records.phrases = {KpModelBuilder()
                             .Phrase(tones, kScenarioSilenceOutput)
                             .NormalizationScale(s.normalization_scale)
                             .Version(6)
                             .RecordBytes()};
    return s;
  }();
  return scenario;
}

std::vector<uint8_t> MorvScenarioFile(int32_t historyFrames, int32_t resetPeriod,
                                      int32_t subsamplingFactor) {
  return MakeFile(MorvScenario::Get().layers, historyFrames, resetPeriod, subsamplingFactor);
}

std::vector<std::vector<uint8_t>> LargestPhraseModels(size_t count) {
  // All 512 states score the first tone except state 0, which scores silence. The result is count
  // identical copies of one record.
  std::vector<int16_t> states(512, kScenarioFirstToneOutput);
  states[0] = kScenarioSilenceOutput;
  return std::vector<std::vector<uint8_t>>(
      count, KpModelBuilder().Sequences({510}).States(states).RecordBytes());
}

PreparedTdnnProvider::PreparedTdnnProvider(const std::vector<uint8_t>& tdnn_record,
                                           uint32_t feature_vector_size,
                                           int32_t input_fraction_bits)
    : provider_(KpdTdnnScoringProviderCreate()) {
  // On either early return prepared_ keeps its initial value. This size check also has to come
  // first, as the subtraction below would wrap around for a record shorter than its header.
  if (provider_ == nullptr || tdnn_record.size() < kTlvHeaderSize) return;
  const TlvHeader* record = reinterpret_cast<const TlvHeader*>(tdnn_record.data());
  const TlvHeader header = TlvLoadHeader(record);
  // Rejects a record whose stated payload length runs past the bytes given.
  if (header.length > tdnn_record.size() - kTlvHeaderSize) return;
  prepared_ = KpdTdnnScoringProvider::PrepareScoringDescriptor(
      provider_, TlvPayload(record), header.length, feature_vector_size, input_fraction_bits);
}

PreparedTdnnProvider::~PreparedTdnnProvider() { TdnnScoringProvider::TdnnRelease(provider_); }

// The provider's context points to a cell that holds the handle pointer, hence the double
// indirection. The result is null without a provider or a cell, and also when the cell itself
// holds null.
MorvHandle* PreparedTdnnProvider::handle() const {
  void* cell = provider_ == nullptr ? nullptr : provider_->scoring_provider.context;
  return cell == nullptr ? nullptr : *static_cast<MorvHandle**>(cell);
}

}  // namespace test_support
