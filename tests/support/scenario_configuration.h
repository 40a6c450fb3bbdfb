// The tone scenario's SDK configuration, set through the attribute handler
// as a host would set it, and one channel driven through the components
// facade the way an SDK session assembles it (VAD and accumulator, then the
// decoder over the configuration's records, then the phrase models with
// their thresholds).
//
//   test_support::ScenarioChannel channel(KeyphraseScenario::Get().records);
//   for (size_t f = 0; f < FrameCount(audio); ++f)
//     channel.facade().ProcessFrame(FramePtr(audio, f), false);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/algo_config.h"
#include "engine/session.h"
#include "engine/scoring_provider.h"
#include "engine/vad.h"
#include "nn/tdnn_scoring_provider.h"
#include "sdk/components_facade.h"
#include "sdk/output_providers.h"
#include "sdk/sdk_configuration.h"
#include "tests/support/keyphrase_scenario.h"

namespace test_support {

// What the scenario's attributes are set to.
struct ScenarioChannelConfig {
  VadConfig vad{280, 3, 150, 15, 75, 190};
  uint16_t min_speech_frames = 3;
  uint16_t max_silence_frames = 70;
  uint16_t leader_frames = 32;
  bool accumulator_buffering = false;
  AlgoConfigMfcc mfcc{kFreqRange20To8000Hz, kMelFiltersClassicMfcc};
  AlgoConfigKpd kpd{kKpdFrameSkippingNone, 13};
  uint32_t endpoint_timeout_ms = 2000;  // 0: no end-point checks
  uint32_t endpoint_stability_frames = 34;
  int32_t endpoint_compensation_frames = 0;
  bool reset_kpd_on_utterance_end = true;
  // A T-DNN model scores through the facade's own provider. Set, it scores
  // instead through the configuration's external scorer: what this makes of
  // the callbacks of a provider prepared from the model (a test's wrapper).
  std::function<ScoringProviderContext(const ScoringProviderContext&)> wrap_scorer;
};

// The acoustic-model package (type 203, version 0: no identifier) of the
// records' acoustic model (DNN or T-DNN) and state lists.
std::vector<uint8_t> ScenarioAcousticModelPackage(const EngineModelRecords& records);

// A configuration made by text attributes and binary attributes 1 (the
// package) and 4 (the algorithm configuration). Throws what the handler
// throws.
SdkConfiguration MakeScenarioConfiguration(const EngineModelRecords& records,
                                           const ScenarioChannelConfig& config = {});

class PreparedTdnnProvider;

class ScenarioChannel {
 public:
  // Builds the facade and initialises it; status() tells whether all of it
  // succeeded (0) or which step failed (negative engine status, or -1 for a
  // refused initialisation).
  explicit ScenarioChannel(const EngineModelRecords& records,
                           const ScenarioChannelConfig& config = {});
  ~ScenarioChannel();
  ScenarioChannel(const ScenarioChannel&) = delete;
  ScenarioChannel& operator=(const ScenarioChannel&) = delete;

  int32_t status() const { return status_; }
  ZubComponentsFacade& facade() { return *facade_; }
  ZubComponentOutputProviderContainer& outputs() { return *outputs_; }
  const SdkConfiguration& configuration() const { return configuration_; }

  // The session's reset of every component: front end, VAD, accumulator,
  // decoder, session context.
  void ResetAll();

 private:
  int32_t Build(const ScenarioChannelConfig& config);

  SdkConfiguration configuration_;
  std::vector<std::vector<uint8_t>> phrases_;
  std::vector<float> thresholds_;
  std::unique_ptr<SessionContext> session_;
  std::unique_ptr<EndpointingContext> endpointing_;
  std::unique_ptr<ZubComponentOutputProviderContainer> outputs_;
  std::unique_ptr<PreparedTdnnProvider> wrapped_provider_;
  std::unique_ptr<ZubComponentsFacade> facade_;
  int32_t status_ = 0;
};

// The network handle of the facade's own TDNN provider (null before the
// decoder loaded it, or without one).
MorvHandle* TdnnProviderHandle(const ZubComponentsFacade& facade);

}  // namespace test_support
