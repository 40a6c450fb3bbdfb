// The audio the SDK and detector benchmarks loop over: the tone scenario's
// phrase, the tones in another order, noise bursts.
#pragma once

#include "tests/support/audio.h"
#include "tests/support/keyphrase_scenario.h"

inline const test_support::Audio& BenchScenarioAudio() {
  static const test_support::Audio audio = [] {
    const test_support::ScenarioAudio phrase = test_support::MakeToneSequence({0, 1, 2}, 0.0, 3);
    const test_support::ScenarioAudio reversed = test_support::MakeToneSequence({2, 1, 0}, -6.0, 4);
    const test_support::ScenarioAudio bursts = test_support::MakeNoiseBursts(3, 4000, 5);
    return test_support::Concat({phrase.samples, reversed.samples, bursts.samples});
  }();
  return audio;
}
