#include "tests/multichannel/support/recording_event_sink.h"

namespace mc_test {

namespace {

std::vector<float> CopyValues(const float* values, uint64_t count) {
  if (values == nullptr) return {};
  return std::vector<float>(values, values + count);
}

}  // namespace

void RecordingEventSink::SetEventType(uint32_t type) {
  calls_.push_back("SetEventType");
  event_.type = type;
}

void RecordingEventSink::SetChannel(uint8_t channel) {
  calls_.push_back("SetChannel");
  event_.channel = channel;
}

void RecordingEventSink::SetConfigId(uint8_t config_id) {
  calls_.push_back("SetConfigId");
  event_.configId = config_id;
}

void RecordingEventSink::SetScores(const float* values, uint64_t count) {
  calls_.push_back("SetScores");
  event_.scores = CopyValues(values, count);
}

void RecordingEventSink::SetSegmentation(uint32_t begin_frame, uint32_t end_frame) {
  calls_.push_back("SetSegmentation");
  event_.beginFrame = begin_frame;
  event_.endFrame = end_frame;
}

void RecordingEventSink::SetRms(const float* values, uint64_t count) {
  calls_.push_back("SetRms");
  event_.rms = CopyValues(values, count);
}

void RecordingEventSink::Clear() {
  calls_.clear();
  event_ = DetectionEvent{};
}

}  // namespace mc_test
