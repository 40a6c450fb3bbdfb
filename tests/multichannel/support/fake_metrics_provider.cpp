#include "tests/multichannel/support/fake_metrics_provider.h"

namespace mc_test {

FakeMetricsProvider::FakeMetricsProvider(uint32_t channels, uint32_t configs)
    : rms_values(channels, 0.0f), channels_(channels), configs_(configs) {
  current = EmptyFrame();
}

MetricsFrame FakeMetricsProvider::EmptyFrame() const {
  MetricsFrame frame;
  frame.scores.assign(channels_, std::vector<float>(configs_, -100000.0f));
  frame.segmentation.assign(channels_, std::vector<uint32_t>(2 * configs_, 0xFFFFFFFFu));
  frame.endpoints = frame.segmentation;
  frame.detections.assign(channels_, std::vector<uint32_t>(configs_, 0));
  frame.processed_frames.assign(channels_, 0);
  return frame;
}

bool FakeMetricsProvider::Advance() {
  if (next_frame >= frames.size()) return false;
  current = frames[next_frame++];
  return true;
}

uint32_t FakeMetricsProvider::GetProcessedFrameIdx(uint8_t channel) const {
  return channel < current.processed_frames.size() ? current.processed_frames[channel]
                                                   : 0xFFFFFFFFu;
}

bool FakeMetricsProvider::GetRms(const int32_t& begin, const int32_t& end,
                                 std::vector<float>& out) {
  rms_requests.push_back({begin, end});
  if (rms_result) {
    out = rms_values;
  } else {
    out.assign(channels_, 0.0f);
  }
  return rms_result;
}

}  // namespace mc_test
