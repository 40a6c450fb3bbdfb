#include "tests/support/keyphrase_scenario.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/tlv.h"
#include "engine/engine_status.h"
#include "engine/frontend/front_end_tables.h"
#include "engine/memory_pool.h"
#include "tests/support/kp_model_builder.h"
#include "tests/support/kpd_tables.h"
#include "tests/support/tlv_builder.h"

namespace test_support {

namespace {

constexpr uint32_t kFeatures = 13;
constexpr uint32_t kWindowFrames = 11;
// The templates look at the newest frame of the DNN's window, so a tone
// state scores the frame the decoder is at.
constexpr uint32_t kTemplateFrame = kWindowFrames - 1;
constexpr float kCmnRate = 0.02f;
constexpr int32_t kTemplateOne = 1 << 14;

// Layer 0 maps a template projection p (feature units, 8 fraction bits) to
// the sigmoid input (p - kProjectionThreshold) / kProjectionWidth: a tone
// whose projection is 3000 units past the threshold gives level ~254, one
// 3000 units short of it level ~1. A clean tone projects 20000 to 40000
// units onto its own template; the running mean halves that over 300 ms.
constexpr int32_t kProjectionThreshold = 9000;
constexpr int32_t kProjectionWidth = 1000;
constexpr uint32_t kLayer0WeightFractionBits = 12;
// Inputs reach layer 0 as f / 4 (scale 1.0 in Q13, 6 fraction bits) and its
// products are shifted left by 24 - 12 - 6; the layer's output in Q24 is then
// 16 x sum(w f).
constexpr int16_t kUnitScale = 1 << 13;

// Layer 1 (8-bit weights, 0 fraction bits, biases with 8): state scores in
// units of 1.0, with h the template levels (0..1):
//   silence    1 - 8 (h0 + h1 + h2)
//   rejection  0
//   tone k     8 hk - 8 (the other two) - 2
constexpr int8_t kLevelWeight = 8;
constexpr int32_t kSilenceBias = 1 * 256;
constexpr int32_t kToneBias = -2 * 256;

constexpr uint32_t kNoiseSeedBase = 7001;

front_end::FrontEndInterface* MakeFrontEnd() {
  front_end::FrontEndInterface* fe = nullptr;
  const AlgoConfigMfcc config{kFreqRange20To8000Hz, kMelFiltersClassicMfcc};
  const int32_t status = front_end::FrontEndCreate(&fe, kCmnRate, &config);
  if (status != kEngineSuccess) {
    delete fe;
    throw std::runtime_error("FrontEndCreate failed: " + std::to_string(status));
  }
  return fe;
}

// The mean MFCC of the steady part of a tone heard after noise, as the
// channel's front end sees it from the start of a stream.
std::array<double, kFeatures> MeanToneFeatures(size_t tone) {
  Audio audio = Concat({Noise(kScenarioLeadFrames * kFrameSamples, kScenarioNoiseLevel,
                              kNoiseSeedBase + static_cast<uint32_t>(tone)),
                        Tone(kScenarioToneFrames * kFrameSamples, ScenarioToneFrequency(tone),
                             kScenarioToneAmplitude, kScenarioToneRampSamples)});
  std::unique_ptr<front_end::FrontEndInterface> fe(MakeFrontEnd());
  std::array<double, kFeatures> mean{};
  int16_t features[kSessionFeatureCapacity] = {};
  const size_t first = kScenarioLeadFrames + 3;
  const size_t last = kScenarioLeadFrames + kScenarioToneFrames - 3;  // windows stay inside
  size_t used = 0;
  for (size_t f = 0; f < last; ++f) {
    fe->ProcessFrame(&audio[f * kFrameSamples], features);
    if (f < first) continue;
    for (uint32_t i = 0; i < kFeatures; ++i) mean[i] += features[i];
    ++used;
  }
  for (double& m : mean) m /= static_cast<double>(used);
  return mean;
}

std::array<int16_t, kFeatures> UnitTemplate(const std::array<double, kFeatures>& mean) {
  double norm = 0.0;
  for (uint32_t i = 1; i < kFeatures; ++i) norm += mean[i] * mean[i];
  norm = std::sqrt(norm);
  if (norm <= 0.0) throw std::runtime_error("a tone gave no cepstral shape");
  std::array<int16_t, kFeatures> unit{};
  for (uint32_t i = 1; i < kFeatures; ++i) {
    unit[i] = static_cast<int16_t>(std::lround(mean[i] / norm * kTemplateOne));
  }
  return unit;
}

DnnTestModel MakeScenarioDnn(const std::array<std::array<int16_t, kFeatures>, kScenarioTones>& t) {
  DnnTestModel model;
  model.input_size = kWindowFrames * kFeatures;
  for (uint32_t i = 0; i < model.input_size; ++i) {
    model.scaling.push_back(0);
    model.scaling.push_back(kUnitScale);
  }

  DnnTestLayer templates;
  templates.rows = kScenarioTones;
  templates.cols = model.input_size;
  templates.weight_fraction_bits = kLayer0WeightFractionBits;
  templates.bias_fraction_bits = 24;
  templates.weights16.assign(size_t{templates.rows} * templates.cols, 0);
  for (uint32_t k = 0; k < kScenarioTones; ++k) {
    for (uint32_t i = 1; i < kFeatures; ++i) {
      // 16 w = u 2^24 / width with u = t / 2^14.
      const double w = static_cast<double>(t[k][i]) * 64.0 / kProjectionWidth;
      templates.weights16[k * templates.cols + kTemplateFrame * kFeatures + i] =
          static_cast<int16_t>(std::lround(w));
    }
    templates.biases.push_back(-(kProjectionThreshold / kProjectionWidth) * (1 << 24));
  }
  model.layers.push_back(std::move(templates));

  DnnTestLayer states;
  states.rows = kScenarioOutputs;
  states.cols = kScenarioTones;
  states.weight_fraction_bits = 0;
  states.bias_fraction_bits = 8;
  states.weights8.assign(size_t{states.rows} * states.cols, 0);
  states.biases.assign(states.rows, 0);
  for (uint32_t k = 0; k < kScenarioTones; ++k) {
    states.weights8[kScenarioSilenceOutput * kScenarioTones + k] = -kLevelWeight;
  }
  states.biases[kScenarioSilenceOutput] = kSilenceBias;
  for (uint32_t s = 0; s < kScenarioTones; ++s) {
    const uint32_t row = static_cast<uint32_t>(kScenarioFirstToneOutput) + s;
    for (uint32_t k = 0; k < kScenarioTones; ++k) {
      states.weights8[row * kScenarioTones + k] = k == s ? kLevelWeight : -kLevelWeight;
    }
    states.biases[row] = kToneBias;
  }
  model.layers.push_back(std::move(states));
  return model;
}

// Adds the part to the audio from sample `at`, saturating.
void MixInto(Audio& audio, size_t at, const Audio& part) {
  for (size_t i = 0; i < part.size() && at + i < audio.size(); ++i) {
    const int32_t v = int32_t{audio[at + i]} + part[i];
    audio[at + i] = static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
  }
}

ScenarioAudio NoiseBed(size_t parts, uint32_t seed) {
  ScenarioAudio out;
  const size_t frames = kScenarioLeadFrames + parts * kScenarioToneFrames + kScenarioTailFrames;
  out.samples = Noise(frames * kFrameSamples, kScenarioNoiseLevel, seed);
  for (size_t p = 0; p < parts; ++p) {
    out.onsets.push_back(kScenarioLeadFrames + p * kScenarioToneFrames);
    out.offsets.push_back(kScenarioLeadFrames + (p + 1) * kScenarioToneFrames);
  }
  return out;
}

}  // namespace

double ScenarioToneFrequency(size_t tone) {
  if (tone >= kScenarioTones) throw std::out_of_range("no such tone");
  const front_end::MelFilterSet& set = front_end::GetFrontEndTables().mfcc_20_8000;
  const uint32_t filter = kScenarioToneFilters[tone];
  size_t offset = 0;
  for (uint32_t j = 0; j < filter; ++j) offset += static_cast<size_t>(set.counts[j]);
  int32_t best_bin = set.starts[filter];
  uint64_t best = 0;
  for (int32_t k = 0; k < set.counts[filter]; ++k) {
    if (set.weights[offset + static_cast<size_t>(k)] > best) {
      best = set.weights[offset + static_cast<size_t>(k)];
      best_bin = set.starts[filter] + k;
    }
  }
  return best_bin * (static_cast<double>(kSampleRate) / front_end::kFftLength);
}

const KeyphraseScenario& KeyphraseScenario::Get() {
  static const KeyphraseScenario scenario = [] {
    KeyphraseScenario s;
    for (size_t k = 0; k < kScenarioTones; ++k) s.templates[k] = UnitTemplate(MeanToneFeatures(k));
    s.dnn = MakeScenarioDnn(s.templates);
    s.records.acoustic_model =
        TlvRecord::Leaf(kTlvTypeDnnModel, 1, WriteDnnModelFile(s.dnn)).RecordBytes();
    s.records.silence_states = KpdStateListRecord(kTlvTypeSilenceStates, {kScenarioSilenceOutput});
    s.records.rejection_states =
        KpdStateListRecord(kTlvTypeRejectionStates, {kScenarioRejectionOutput});
    // A clean phrase scores about 13000 raw: 3 tones of ~28 frames, each
    // frame 2 x (6 - 0) x 12.75. The scale brings that to about 1.0 (256).
    s.normalization_scale = static_cast<int32_t>((int64_t{256} << 24) / 13000);
    std::vector<int16_t> outputs;
    for (size_t k = 0; k < kScenarioTones; ++k) {
      outputs.push_back(static_cast<int16_t>(kScenarioFirstToneOutput + static_cast<int16_t>(k)));
    }
    s.records.phrases.push_back(KpModelBuilder()
                                    .Phrase(outputs, kScenarioSilenceOutput)
                                    .NormalizationScale(s.normalization_scale)
                                    .Version(6)
                                    .RecordBytes());
    // Just below a clean phrase's peak (about 1.06): the detection falls in
    // the last frames of the third tone, where the decoder also closes the
    // segment. Two of the tones, in any order, reach about 0.75.
    s.records.thresholds.push_back(1.02f);
    return s;
  }();
  return scenario;
}

ScenarioAudio MakeToneSequence(const std::vector<size_t>& tones, double gain_db, uint32_t seed) {
  ScenarioAudio out = NoiseBed(tones.size(), seed);
  const double gain = std::pow(10.0, gain_db / 20.0);
  const int16_t amplitude = static_cast<int16_t>(std::lround(kScenarioToneAmplitude * gain));
  for (size_t p = 0; p < tones.size(); ++p) {
    MixInto(out.samples, out.onsets[p] * kFrameSamples,
            Tone(kScenarioToneFrames * kFrameSamples, ScenarioToneFrequency(tones[p]), amplitude,
                 kScenarioToneRampSamples));
  }
  return out;
}

ScenarioAudio MakeNoiseBursts(size_t count, int16_t level, uint32_t seed) {
  ScenarioAudio out = NoiseBed(count, seed);
  for (size_t p = 0; p < count; ++p) {
    MixInto(
        out.samples, out.onsets[p] * kFrameSamples,
        Noise(kScenarioToneFrames * kFrameSamples, level, seed * 31u + static_cast<uint32_t>(p)));
  }
  return out;
}

}  // namespace test_support
