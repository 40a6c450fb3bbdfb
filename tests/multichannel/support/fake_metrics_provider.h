// Metrics for the detection handlers' tests: whole per-frame tables played
// one frame at a time, and an RMS request that is recorded and answered
// from fixed values.
//
//   mc_test::FakeMetricsProvider metrics(/*channels=*/2, /*configs=*/1);
//   metrics.frames.push_back(metrics.EmptyFrame());
//   metrics.frames.back().detections[1][0] = 1;
//   metrics.Advance();  // the tables now show that frame
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "multichannel/metrics_provider.h"

namespace mc_test {

// One frame's tables, as the sessions manager fills them.
struct MetricsFrame {
  std::vector<std::vector<float>> scores;           // [channel][configuration]
  std::vector<std::vector<uint32_t>> segmentation;  // [channel][2 x configuration + 0/1]
  std::vector<std::vector<uint32_t>> endpoints;     // [channel][2 x configuration + 0/1]
  std::vector<std::vector<uint32_t>> detections;    // [channel][configuration]
  uint32_t current_frame = 0;
  std::vector<uint32_t> processed_frames;  // [channel]
};

struct RmsRequest {
  int32_t begin;
  int32_t end;
};

class FakeMetricsProvider : public IZubMetricsProvider {
 public:
  // The tables start as EmptyFrame().
  FakeMetricsProvider(uint32_t channels, uint32_t configs);

  // Tables with the sessions manager's prefills: scores -100000.0,
  // segmentation and end points 0xFFFFFFFF, no detection, frame indexes 0.
  MetricsFrame EmptyFrame() const;
  // Shows the next frame of `frames`; false when there is none left.
  bool Advance();

  const std::vector<std::vector<float>>& GetScores() const override { return current.scores; }
  const std::vector<std::vector<uint32_t>>& GetKpdSegmentation() const override {
    return current.segmentation;
  }
  const std::vector<std::vector<uint32_t>>& GetEndpoints() const override {
    return current.endpoints;
  }
  const std::vector<std::vector<uint32_t>>& GetKeyPhraseDetectionEvents() const override {
    return current.detections;
  }
  uint32_t GetCurrentFrameIdx() const override { return current.current_frame; }
  // 0xFFFFFFFF for a channel beyond processed_frames.
  uint32_t GetProcessedFrameIdx(uint8_t channel) const override;
  // Records the span; out = rms_values and the answer rms_result (zeros,
  // one per channel, when rms_result is false).
  bool GetRms(const int32_t& begin, const int32_t& end, std::vector<float>& out) override;

  MetricsFrame current;
  std::vector<MetricsFrame> frames;
  size_t next_frame = 0;

  std::vector<RmsRequest> rms_requests;
  std::vector<float> rms_values;
  bool rms_result = true;

 private:
  uint32_t channels_;
  uint32_t configs_;
};

}  // namespace mc_test
