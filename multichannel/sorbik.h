// The detector behind ISorbik: validates and applies configurations, feeds
// every channel's frames to its SDK session and turns the metrics into the
// events the host reads after each call. Takes no lock itself: the
// exported functions hand out a detector that runs each of these calls under
// the library's one lock (sorbik_exports.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "include/sorbik.h"
#include "multichannel/configuration_snapshot.h"
#include "multichannel/detection_handler.h"
#include "multichannel/sessions_manager.h"
#include "multichannel/sorbik_configuration.h"

class Sorbik : public ISorbik {
 public:
  // No SDK call; the detector takes its first configuration through
  // UpdateConfiguration.
  Sorbik(ISorbikLogger* logger, uint8_t channels);
  ~Sorbik() override;
  Sorbik(const Sorbik&) = delete;
  Sorbik& operator=(const Sorbik&) = delete;

  ESorbikStatusCode Feed(const DataBufferTemplate<const short>& audio) override;
  uint64_t GetDetectedEventsCount() override { return detected_events_.size(); }
  ESorbikStatusCode GetDetectedEvent(uint8_t index, IZubDetectionEvent* sink) override;
  ESorbikStatusCode GetMaxScore(uint8_t channel, float* out) override;
  ESorbikStatusCode Flush() override;
  ESorbikStatusCode Reset() override;
  ESorbikStatusCode UpdateConfiguration(const ISorbikConfig* config) override;

 private:
  using FeedFunction = ESorbikStatusCode (Sorbik::*)(const DataBufferTemplate<const short>&);

  void UpdateChannelsCount(uint8_t channels);
  ESorbikStatusCode ExecuteConfigurationUpdate(const ISorbikConfig* config);
  ESorbikStatusCode UpdateDetectionEventConfig(const ISorbikConfig* config);
  void CreateDetectionHandlers(const ISorbikConfig* config);
  ESorbikStatusCode FeedSinglechannel(const DataBufferTemplate<const short>& audio);
  ESorbikStatusCode FeedMultichannel(const DataBufferTemplate<const short>& audio);
  // De-interleaves frame `frame` of the block into frame_buffer_.
  void ExtractFrame(const short* block, uint32_t frame);
  // One frame's step of every handler; the index of the failing handler, or -1.
  int RunHandlers();
  ESorbikStatusCode CreateEventToEmit();
  void ResetInternalState();
  bool AnyHandlerInState(uint32_t state_id) const;

  FeedFunction feed_ = nullptr;
  ISorbikLogger* logger_;
  uint8_t channels_count_ = 0;
  uint32_t samples_per_frame_ = 0;
  ConfigurationSnapshot configuration_snapshot_;
  std::unique_ptr<SorbikConfiguration> pending_configuration_;
  ZubSessionsManager sessions_manager_;
  std::vector<DetectionEvent> detected_events_;
  std::vector<ZubConfigurationDetectionHandler> configuration_detection_handlers_;
  // channels x 160 samples, sized once: one frame of every channel.
  std::vector<std::vector<short>> frame_buffer_;
};
