// The mutable data of one detection handler, shared by the states of its chain.
#pragma once

#include <cstdint>
#include <vector>

#include "include/sorbik.h"
#include "multichannel/metrics_provider.h"

struct DetectionHandlerContext {
  uint8_t configId = 0;           // index of the detection configuration; never changes
  int32_t startCompensation = 0;  // frames added to the begin frame of every event
  int32_t endCompensation = 0;    // frames added to the end frame of every event
  std::vector<float> scores;      // per channel: the scores at detection, then the running maxima
  uint32_t beginFrame =
      kFrameIndexNone;                  // absolute begin frame of the phrase from the segmentation
  uint32_t endFrame = kFrameIndexNone;  // absolute end frame of the phrase
  bool endFromEndpoint = false;         // the end came from the end point, not the segmentation
  uint8_t channel = 0;                  // the channel chosen at detection
  uint32_t detectionFrame = kFrameIndexNone;  // that channel's processed frame at detection
  // A segmentation end too close to the begin was reported for this phrase.
  bool shortSegmentLogged = false;
  std::vector<DetectionEvent> events;  // produced and not yet handed to the detector

  // Forgets the phrase under way; the configuration and the events stay.
  // Keeps the scores' storage so that a new detection need not allocate.
  void Clear() {
    scores.clear();
    beginFrame = kFrameIndexNone;
    endFrame = kFrameIndexNone;
    endFromEndpoint = false;
    channel = 0;
    detectionFrame = kFrameIndexNone;
    shortSegmentLogged = false;
  }
};
