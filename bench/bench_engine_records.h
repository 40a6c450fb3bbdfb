// The per-channel workload of the engine benchmarks: the built-in DNN
// (143-256-256-256-292), 10 phrase models of 30 states, and speech-like
// audio that keeps the channel inside an utterance.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/tlv.h"
#include "tests/support/audio.h"
#include "tests/support/dnn_model_builder.h"
#include "tests/support/keyphrase_scenario.h"
#include "tests/support/kp_model_builder.h"
#include "tests/support/kpd_tables.h"
#include "tests/support/tlv_builder.h"

namespace bench_engine {

constexpr int kModels = 10;
constexpr int16_t kPhraseStates = 29;  // plus the filler: 30 states
constexpr uint16_t kOutputs = 2 + kModels * kPhraseStates;

// One-second bursts of a noisy rising and falling sweep with a short pause
// after each, so the VAD keeps the utterance open.
inline test_support::Audio MakeAudio() {
  constexpr double kPi = 3.14159265358979323846;
  test_support::Audio audio = test_support::Noise(20 * 100 * test_support::kFrameSamples, 200, 11);
  for (size_t burst = 0; burst < 20; ++burst) {
    const size_t start = (burst * 100 + 10) * test_support::kFrameSamples;
    const size_t length = 80 * test_support::kFrameSamples;
    for (size_t n = 0; n < length; ++n) {
      const double t = static_cast<double>(n) / test_support::kSampleRate;
      const double f = 300.0 + 1800.0 * std::fabs(std::sin(kPi * t * (1.0 + burst % 3)));
      const double v = audio[start + n] + 7000.0 * std::sin(2 * kPi * f * t);
      audio[start + n] =
          static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
    }
  }
  return audio;
}

inline std::vector<int16_t> PhraseOutputs(int model) {
  std::vector<int16_t> outputs;
  for (int16_t k = 0; k < kPhraseStates; ++k) {
    outputs.push_back(static_cast<int16_t>(2 + model * kPhraseStates + k));
  }
  return outputs;
}

inline KpModelBuilder Phrase(int model) {
  return KpModelBuilder()
      .Phrase(PhraseOutputs(model))
      .OptSilences({1, 15})
      .JumpsTo0({10, 20})
      .Version(6);
}

// The DNN file as written, and the records a channel is built from.
inline test_support::EngineModelRecords MakeRecords(std::vector<uint8_t>* dnn_file = nullptr) {
  const std::vector<uint8_t> file = test_support::WriteDnnModelFile(
      test_support::MakeRandomDnnModel({143, 256, 256, 256, kOutputs}));
  test_support::EngineModelRecords records;
  records.acoustic_model = TlvRecord::Leaf(kTlvTypeDnnModel, 1, file).RecordBytes();
  records.silence_states = test_support::KpdStateListRecord(kTlvTypeSilenceStates, {0});
  records.rejection_states = test_support::KpdStateListRecord(kTlvTypeRejectionStates, {1});
  for (int m = 0; m < kModels; ++m) {
    records.phrases.push_back(Phrase(m).RecordBytes());
    records.thresholds.push_back(1e6f);  // steady decoding: nothing detects
  }
  if (dnn_file != nullptr) *dnn_file = file;
  return records;
}

}  // namespace bench_engine
