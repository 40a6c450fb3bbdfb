// The per-frame results of every channel, as the detection handlers read
// them. Frame indexes are absolute (the frame-index bias added); 0xFFFFFFFF
// marks a frame index that is not available.
#pragma once

#include <cstdint>
#include <vector>

// A frame index that is not available.
constexpr uint32_t kFrameIndexNone = 0xFFFFFFFFu;
// The score of a channel that has none for the frame.
constexpr float kNoScore = -100000.0f;

class IZubMetricsProvider {
 public:
  virtual ~IZubMetricsProvider() = default;

  // [channel][configuration]: key-phrase scores of the last frame.
  virtual const std::vector<std::vector<float>>& GetScores() const = 0;
  // [channel][2 x configuration + 0 or 1]: begin and end frame of each phrase.
  virtual const std::vector<std::vector<uint32_t>>& GetKpdSegmentation() const = 0;
  // [channel][2 x configuration + 0 or 1]: end-point pair of each phrase; an
  // end point is known when the two values differ.
  virtual const std::vector<std::vector<uint32_t>>& GetEndpoints() const = 0;
  // [channel][configuration]: nonzero when the channel flags the phrase.
  virtual const std::vector<std::vector<uint32_t>>& GetKeyPhraseDetectionEvents() const = 0;
  virtual uint32_t GetCurrentFrameIdx() const = 0;
  // 0xFFFFFFFF for a channel out of range.
  virtual uint32_t GetProcessedFrameIdx(uint8_t channel) const = 0;
  // RMS per channel over the frames begin..end (inclusive); false when it
  // cannot be computed (out then holds zeros).
  virtual bool GetRms(const int32_t& begin, const int32_t& end, std::vector<float>& out) = 0;
};
