// One SDK session per channel: applies a host configuration to the SDK at
// the level a change needs (full: global settings, new sessions, new energy
// ring; partial: components and phrase models; on-the-fly: log parameters
// and thresholds), feeds and flushes the sessions, and collects each frame's
// results into tables read through IZubMetricsProvider.
//
// Each session numbers its frames from its own start. A full initialization
// adds the old sessions' current frame to the frame-index bias, which every
// outgoing frame index gets and every incoming one (an RMS request) loses,
// so the handlers see one continuous count.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "include/sorbik.h"
#include "multichannel/energy_provider.h"
#include "multichannel/metrics_provider.h"

class ZubSessionsManager : public IZubMetricsProvider {
 public:
  // No SDK call until the first UpdateConfiguration.
  ZubSessionsManager(ISorbikLogger* logger, uint32_t channels);
  // Destroys every session.
  ~ZubSessionsManager() override;
  ZubSessionsManager(const ZubSessionsManager&) = delete;
  ZubSessionsManager& operator=(const ZubSessionsManager&) = delete;

  // kind: 0 none, 1 on-the-fly, 2 partial, 3 full; each includes the lower
  // ones. A failing step leaves what was done before it in place.
  ESorbikStatusCode UpdateConfiguration(const ISorbikConfig* config, uint32_t kind);

  // The steps of UpdateConfiguration.
  void PrepareFrameIndexCalculation();
  ESorbikStatusCode SetupGlobalConfig(const ISorbikConfig* config);
  ESorbikStatusCode CreateSessions(const ISorbikConfig* config);
  ESorbikStatusCode InitializeEnergyProvider();
  ESorbikStatusCode InitializeSessions(const ISorbikConfig* config);
  ESorbikStatusCode UpdateLogParameters(const ISorbikConfig* config);
  ESorbikStatusCode UpdateThresholds(const ISorbikConfig* config);
  // Reads every session's own input and processed frame index (no bias).
  bool UpdateRelativeFramesIdx();

  // 160 samples to the first session, then the metrics.
  bool FeedSingleChannel(const short* frame);
  // Buffer c (160 samples) to channel c's session, then the metrics.
  bool FeedMultiChannel(const std::vector<std::vector<short>>& frame);
  // One draining round on every session, then the metrics unless every
  // session has finished; false once all have finished or on a failure.
  bool Flush();
  // Reads and biases one frame's results of every session and pushes the
  // frame energies into the ring.
  bool GetMetrics();

  const std::vector<std::vector<float>>& GetScores() const override { return scores_; }
  const std::vector<std::vector<uint32_t>>& GetKpdSegmentation() const override {
    return kpd_segmentation_;
  }
  const std::vector<std::vector<uint32_t>>& GetEndpoints() const override { return endpoints_; }
  const std::vector<std::vector<uint32_t>>& GetKeyPhraseDetectionEvents() const override {
    return kpd_detection_events_;
  }
  uint32_t GetCurrentFrameIdx() const override { return current_frame_; }
  uint32_t GetProcessedFrameIdx(uint8_t channel) const override;
  bool GetRms(const int32_t& begin, const int32_t& end, std::vector<float>& out) override;

  // SDK session of each channel (index = channel).
  const std::vector<uint32_t>& GetSessionIds() const { return session_ids_; }
  // Null until the first successful full initialization.
  EnergyProvider* GetEnergyProvider() { return energy_provider_.get(); }
  int32_t GetFrameIndexBias() const { return frame_index_bias_; }
  // A reset of the detector starts the count again from the sessions' own.
  void ResetFrameIndexBias() { frame_index_bias_ = 0; }
  const std::vector<float>& GetFrameEnergies() const { return frame_energy_; }

 private:
  // False, with a line naming `function`, unless every channel has its
  // session and there are at least `needed` sessions.
  bool SessionsReady(const char* function, uint32_t needed = 0) const;
  // step(index, configuration) for every detection configuration in order,
  // stopping at its first failure; a configuration the host does not
  // deliver ends it with 3 and a line naming `function`.
  template <typename Step>
  ESorbikStatusCode ForEachDetectionConfig(const ISorbikConfig* config, const char* function,
                                           Step step);

  ISorbikLogger* logger_;
  uint32_t channels_;
  int32_t frame_index_bias_ = 0;
  std::vector<uint32_t> session_ids_;
  uint32_t current_frame_ = 0;
  std::vector<uint32_t> processed_frames_;
  std::vector<std::vector<float>> scores_;
  std::vector<std::vector<uint32_t>> kpd_segmentation_;
  std::vector<std::vector<uint32_t>> endpoints_;
  std::vector<std::vector<uint32_t>> kpd_detection_events_;
  std::vector<float> frame_energy_;
  std::unique_ptr<EnergyProvider> energy_provider_;
};
