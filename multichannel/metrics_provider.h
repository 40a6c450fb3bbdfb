// One frame's results of every channel's session, as the detection handlers
// read them. Frame indexes are absolute (the frame-index bias added);
// 0xFFFFFFFF stands for a frame index not yet available.
#pragma once

#include <cstdint>
#include <vector>

class IZubMetricsProvider {
 public:
  virtual ~IZubMetricsProvider() = default;
  // [channel][configuration]: the phrase scores; -100000.0 where a session gave none.
  virtual const std::vector<std::vector<float>>& GetScores() const = 0;
  // [channel][2 * configuration + 0 or 1]: begin and end of the phrase; 0xFFFFFFFF none.
  virtual const std::vector<std::vector<uint32_t>>& GetKpdSegmentation() const = 0;
  // [channel][2 * configuration + 0 or 1]: the end-point pair; once the two values
  // differ an end point is known and the second value is its end frame.
  virtual const std::vector<std::vector<uint32_t>>& GetEndpoints() const = 0;
  // [channel][configuration]: nonzero when that channel's decoder flags the phrase.
  virtual const std::vector<std::vector<uint32_t>>& GetKeyPhraseDetectionEvents() const = 0;
  virtual uint32_t GetCurrentFrameIdx() const = 0;
  // 0xFFFFFFFF for a channel out of range.
  virtual uint32_t GetProcessedFrameIdx(uint8_t channel) const = 0;
  // RMS of every channel over the frames begin..end (inclusive). False when
  // the span cannot be computed; out then holds zeros, one per channel.
  virtual bool GetRms(const int32_t& begin, const int32_t& end, std::vector<float>& out) const = 0;
};
