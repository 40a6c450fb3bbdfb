// An event sink that keeps every call it receives, in order, and the event
// the calls describe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/sorbik.h"

namespace mc_test {

class RecordingEventSink : public IZubDetectionEvent {
 public:
  void SetEventType(uint32_t type) override;
  void SetChannel(uint8_t channel) override;
  void SetConfigId(uint8_t config_id) override;
  void SetScores(const float* values, uint64_t count) override;
  void SetSegmentation(uint32_t begin_frame, uint32_t end_frame) override;
  void SetRms(const float* values, uint64_t count) override;

  // The operation names in call order ("SetEventType", ...).
  const std::vector<std::string>& calls() const { return calls_; }
  // The fields as received.
  const DetectionEvent& event() const { return event_; }
  void Clear();

 private:
  std::vector<std::string> calls_;
  DetectionEvent event_;
};

}  // namespace mc_test
