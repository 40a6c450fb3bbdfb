// Turns one detection configuration's per-frame metrics into start-of-phrase
// and end-of-phrase events: a chain of states, one step per frame.
#pragma once

#include <cstdint>
#include <vector>

#include "include/sorbik.h"
#include "multichannel/detection_handler_context.h"
#include "multichannel/detection_handler_states.h"
#include "multichannel/metrics_provider.h"

class ZubConfigurationDetectionHandler {
 public:
  // Unconfigured: waits in an empty state and detects nothing.
  ZubConfigurationDetectionHandler(uint8_t configId, ISorbikLogger* logger);

  // Rebuilds the chain, takes the compensations and starts over; the
  // configuration id and the events held stay.
  void SetConfiguration(const IZubDetectionConfig* config);  // config not null

  // One frame's step: the current state and every state it completes into.
  // False when a state failed: the handler stays in it and runs it again
  // next frame.
  bool Process(IZubMetricsProvider* metrics);

  // Appends the events held to target, in order, and forgets them.
  void MoveEvents(std::vector<DetectionEvent>& target);
  // Forgets the phrase under way and returns to the first state.
  void ResetState();
  uint32_t GetCurrentStateId() const;

  const DetectionHandlerContext& context() const { return context_; }

 private:
  ISorbikLogger* logger_;
  DetectionHandlerStateChain states_;
  // Points into states_, whose elements keep their address when the handler moves.
  ZubConfigurationDetectionHandlerStateBase* current_state_ = nullptr;
  DetectionHandlerContext context_;
};
