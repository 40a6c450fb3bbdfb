// The states of a detection handler's chain. Each Process runs one frame's
// step over the metrics and says whether to stay, move on or fail.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "include/sorbik.h"
#include "multichannel/detection_handler_context.h"
#include "multichannel/metrics_provider.h"

// Results of ZubConfigurationDetectionHandlerStateBase::Process.
constexpr uint32_t kStateStay = 0;
constexpr uint32_t kStateComplete = 1;
constexpr uint32_t kStateFailed = 2;

// State ids as the detector sees them.
constexpr uint32_t kStateIdIdle = 0;
constexpr uint32_t kStateIdDetecting = 1;
constexpr uint32_t kStateIdDone = 2;

class ZubConfigurationDetectionHandlerStateBase {
 public:
  ZubConfigurationDetectionHandlerStateBase(ISorbikLogger* logger, uint32_t state_id)
      : logger_(logger), state_id_(state_id) {}
  virtual ~ZubConfigurationDetectionHandlerStateBase() = default;
  ZubConfigurationDetectionHandlerStateBase(const ZubConfigurationDetectionHandlerStateBase&) =
      delete;
  ZubConfigurationDetectionHandlerStateBase& operator=(
      const ZubConfigurationDetectionHandlerStateBase&) = delete;

  // kStateStay, kStateComplete or kStateFailed.
  virtual uint32_t Process(DetectionHandlerContext* context, IZubMetricsProvider* metrics) = 0;
  virtual uint32_t GetStateId() const { return state_id_; }

  ZubConfigurationDetectionHandlerStateBase* next_state() const { return next_state_; }
  void set_next_state(ZubConfigurationDetectionHandlerStateBase* next) { next_state_ = next; }

 protected:
  ISorbikLogger* logger_;

 private:
  uint32_t state_id_;
  ZubConfigurationDetectionHandlerStateBase* next_state_ = nullptr;
};

// A state that only waits: the first state of a handler without a
// configuration (id 0), and the last state of a finished one (id 2).
template <uint32_t kId>
class DetectionHandlerStateEmpty : public ZubConfigurationDetectionHandlerStateBase {
 public:
  explicit DetectionHandlerStateEmpty(ISorbikLogger* logger)
      : ZubConfigurationDetectionHandlerStateBase(logger, kId) {}
  uint32_t Process(DetectionHandlerContext*, IZubMetricsProvider*) override { return kStateStay; }
};

using DetectionHandlerStateChain =
    std::vector<std::unique_ptr<ZubConfigurationDetectionHandlerStateBase>>;

// The chain of a configured handler, linked in order: not detected ->
// detected (start event) -> end point ready (end event) -> done.
DetectionHandlerStateChain MakeDetectionStateChain(ISorbikLogger* logger);
