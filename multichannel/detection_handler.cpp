#include "multichannel/detection_handler.h"

#include <iterator>
#include <memory>

ZubConfigurationDetectionHandler::ZubConfigurationDetectionHandler(uint8_t configId,
                                                                   ISorbikLogger* logger)
    : logger_(logger) {
  states_.push_back(std::make_unique<DetectionHandlerStateEmpty<kStateIdIdle>>(logger_));
  current_state_ = states_.front().get();
  context_.configId = configId;
  context_.Clear();
}

void ZubConfigurationDetectionHandler::SetConfiguration(const IZubDetectionConfig* config) {
  states_ = MakeDetectionStateChain(logger_);
  context_.startCompensation = config->GetStartCompensation();
  context_.endCompensation = config->GetEndCompensation();
  context_.Clear();
  current_state_ = states_.front().get();
}

bool ZubConfigurationDetectionHandler::Process(IZubMetricsProvider* metrics) {
  for (;;) {
    if (current_state_ == nullptr) return false;
    const uint32_t result = current_state_->Process(&context_, metrics);
    if (result == kStateStay) return true;
    if (result != kStateComplete) return false;
    current_state_ = current_state_->next_state();
  }
}

void ZubConfigurationDetectionHandler::MoveEvents(std::vector<DetectionEvent>& target) {
  target.insert(target.end(), std::make_move_iterator(context_.events.begin()),
                std::make_move_iterator(context_.events.end()));
  context_.events.clear();
}

void ZubConfigurationDetectionHandler::ResetState() {
  context_.Clear();
  current_state_ = states_.front().get();
}

uint32_t ZubConfigurationDetectionHandler::GetCurrentStateId() const {
  return current_state_->GetStateId();
}
