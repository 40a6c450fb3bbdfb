// A synthetic key phrase that the whole engine can detect: three tones in a
// fixed order. Each tone sits at the peak of one mel filter of the classic
// MFCC (filters 5, 10 and 16, 20-8000 Hz), so the project's own front end
// gives each a distinct cepstral shape.
//
// The models are made by the project's own writers:
// - a DNN acoustic model (143 inputs, 5 outputs: silence, rejection and the
//   three tone states) whose first layer holds one template per tone, the
//   mean direction of the MFCC of that tone after noise, applied to the
//   newest frame of the window; the second layer turns the template
//   detectors into state scores;
// - a version-6 phrase model with N = 3 over the tone states.
// The audio is seeded low-level noise around the tones (or around noise
// bursts), built with the generators of audio.h.
//
// scenario_configuration.h turns the records into an SDK configuration and
// drives a channel through the components facade.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/accumulator.h"
#include "engine/algo_config.h"
#include "engine/frontend/front_end.h"
#include "engine/kpd.h"
#include "engine/session.h"
#include "engine/vad.h"
#include "tests/support/audio.h"
#include "tests/support/dnn_model_builder.h"

namespace test_support {

// ---- The tones ---------------------------------------------------------------------

constexpr size_t kScenarioTones = 3;
// Mel filters (0-based, classic MFCC over 20-8000 Hz) whose peaks the tones sit at.
constexpr std::array<uint32_t, kScenarioTones> kScenarioToneFilters = {5, 10, 16};
constexpr size_t kScenarioToneFrames = 30;        // 300 ms each
constexpr size_t kScenarioToneRampSamples = 160;  // 10 ms fades
constexpr int16_t kScenarioToneAmplitude = 8000;
constexpr int16_t kScenarioNoiseLevel = 100;  // uniform in [-100, 100]
constexpr size_t kScenarioLeadFrames = 50;
// Longer than the accumulator's maximum silence (70 + 1 frames) plus the
// end-point stability (34 frames), so the utterance ends after the end point.
constexpr size_t kScenarioTailFrames = 150;

// Acoustic outputs of the scenario's DNN.
constexpr int16_t kScenarioSilenceOutput = 0;
constexpr int16_t kScenarioRejectionOutput = 1;
constexpr int16_t kScenarioFirstToneOutput = 2;
constexpr uint32_t kScenarioOutputs = 5;

// The frequency of tone k: the power bin of the largest weight of its mel
// filter, 31.25 Hz apart.
double ScenarioToneFrequency(size_t tone);

// ---- Models ------------------------------------------------------------------------

// The records a channel's decoder is built from, each a whole TLV record.
struct EngineModelRecords {
  std::vector<uint8_t> acoustic_model;        // type 2: the DNN file
  std::vector<uint8_t> silence_states;        // type 101
  std::vector<uint8_t> rejection_states;      // type 102
  std::vector<std::vector<uint8_t>> phrases;  // type 4 each
  std::vector<float> thresholds;              // one per phrase
};

struct KeyphraseScenario {
  DnnTestModel dnn;
  // Per tone, the unit direction of its mean MFCC (c0 left out, so the
  // level does not matter), times 2^14.
  std::array<std::array<int16_t, 13>, kScenarioTones> templates{};
  EngineModelRecords records;
  // The raw key-phrase score scale: the phrase model maps raw scores so
  // that a clean full phrase scores about 1.0.
  int32_t normalization_scale = 0;

  // Built once from the front end's own output.
  static const KeyphraseScenario& Get();
};

// ---- Audio -------------------------------------------------------------------------

struct ScenarioAudio {
  Audio samples;
  // Per tone or burst, in the order played: first frame and first frame after.
  std::vector<size_t> onsets;
  std::vector<size_t> offsets;
};

// Lead noise, the tones in the given order (indexes 0..2), tail noise. The
// tones are scaled by gain_db; the noise keeps its level.
ScenarioAudio MakeToneSequence(const std::vector<size_t>& tones, double gain_db = 0.0,
                               uint32_t seed = 1);

// The same timing with `count` noise bursts of the given level in the tones'
// places.
ScenarioAudio MakeNoiseBursts(size_t count, int16_t level, uint32_t seed = 1);

}  // namespace test_support
