#include "multichannel/sorbik.h"

#include <algorithm>
#include <utility>

#include "multichannel/config_validator.h"
#include "multichannel/host_config_access.h"
#include "multichannel/host_log.h"
#include "multichannel/sdk_seam.h"

namespace {

constexpr uint32_t kFrameSamples = 160;
constexpr uint32_t kComponentAll = 0;
constexpr uint32_t kComponentKeyPhraseDecoder = 4;

}  // namespace

Sorbik::Sorbik(ISorbikLogger* logger, uint8_t channels)
    : logger_(logger), sessions_manager_(logger, channels) {
  UpdateChannelsCount(channels);
  HOST_LOG(logger_, kHostLogInfo, "Sorbik::Sorbik", "Create Sorbik instance %p.", static_cast<void*>(this));
}

Sorbik::~Sorbik() {
  HOST_LOG(logger_, kHostLogInfo, "Sorbik::~Sorbik", "Destroy Sorbik instance %p.", static_cast<void*>(this));
}

void Sorbik::UpdateChannelsCount(uint8_t channels) {
  channels_count_ = channels;
  samples_per_frame_ = static_cast<uint32_t>(channels) * kFrameSamples;
  feed_ = channels == 1 ? &Sorbik::FeedSinglechannel : &Sorbik::FeedMultichannel;
  // The per-channel frame buffers are reused by every multi-channel feed.
  frame_buffer_.assign(channels > 1 ? channels : 0, std::vector<short>(kFrameSamples, 0));
  HOST_LOG(logger_, kHostLogInfo, "Sorbik::UpdateChannelsCount", "Initialization finished");
}

ESorbikStatusCode Sorbik::UpdateConfiguration(const ISorbikConfig* config) {
  HOST_LOG(logger_, kHostLogInfo, "Sorbik::UpdateConfiguration", "Configuration update request started");
  SorbikConfigValidator validator(config, logger_);
  validator.ValidateConfiguration();
  if (validator.status() != 0) {
    HOST_LOG(logger_, kHostLogError, "Sorbik::UpdateConfiguration", "Invalid config");
    return static_cast<ESorbikStatusCode>(validator.status());
  }
  if (AnyHandlerInState(kStateIdDetecting)) {
    HOST_LOG(logger_, kHostLogInfo, "Sorbik::UpdateConfiguration",
             "Detection in progress - Configuration update delayed");
    pending_configuration_ = std::make_unique<SorbikConfiguration>(config);
    return kSorbikSuccess;
  }
  // An update applied now supersedes an older delayed one, which would
  // otherwise overwrite it after the next detection.
  pending_configuration_.reset();
  return ExecuteConfigurationUpdate(config);
}

ESorbikStatusCode Sorbik::ExecuteConfigurationUpdate(const ISorbikConfig* config) {
  HOST_LOG(logger_, kHostLogInfo, "Sorbik::ExecuteConfigurationUpdate", "Updating configuration started");
  const uint32_t kind = GetRequiredInitializationKind(configuration_snapshot_, config);
  const ESorbikStatusCode status = sessions_manager_.UpdateConfiguration(config, kind);
  if (status != kSorbikSuccess) {
    HOST_LOG(logger_, kHostLogError, "Sorbik::ExecuteConfigurationUpdate",
             "Sorbik reconfiguration failed. Error code %d", static_cast<int>(status));
    // The SDK is configured only up to the failing step: forget the snapshot
    // so that the next offer, even of the same configuration, sets up all.
    configuration_snapshot_ = ConfigurationSnapshot();
    if (kind == kInitializationFull) {
      // The tables now follow the new configuration; unconfigured handlers
      // keep the list in step with them and detect nothing.
      CreateDetectionHandlers(config);
      ResetInternalState();
    }
    return status;
  }
  if (kind == kInitializationNone) return kSorbikSuccess;
  if (kind == kInitializationFull) CreateDetectionHandlers(config);
  if (kind >= kInitializationPartial) ResetInternalState();
  const ESorbikStatusCode handlers_status = UpdateDetectionEventConfig(config);
  if (handlers_status != kSorbikSuccess) configuration_snapshot_ = ConfigurationSnapshot();
  return handlers_status;
}

ESorbikStatusCode Sorbik::UpdateDetectionEventConfig(const ISorbikConfig* config) {
  const uint8_t count = config->GetDetectionConfigsCount();
  for (uint32_t i = 0; i < count; ++i) {
    const IZubDetectionConfig* detection_config = FetchDetectionConfig(*config, static_cast<uint8_t>(i));
    if (detection_config == nullptr || i >= configuration_detection_handlers_.size()) {
      if (detection_config == nullptr) {
        HOST_LOG(logger_, kHostLogError, "Sorbik::UpdateDetectionEventConfig", "No configuration %d available",
                 static_cast<int>(i));
      }
      HOST_LOG(logger_, kHostLogError, "Sorbik::UpdateDetectionEventConfig",
               "Coudn't Update detection events configuration. Error code %d", 3);
      return kSorbikConfigNotApplied;
    }
    configuration_detection_handlers_[i].SetConfiguration(detection_config);
  }
  return kSorbikSuccess;
}

void Sorbik::CreateDetectionHandlers(const ISorbikConfig* config) {
  configuration_detection_handlers_.clear();
  const uint8_t count = config->GetDetectionConfigsCount();
  configuration_detection_handlers_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    configuration_detection_handlers_.emplace_back(static_cast<uint8_t>(i), logger_);
  }
}

ESorbikStatusCode Sorbik::Feed(const DataBufferTemplate<const short>& audio) {
  detected_events_.clear();
  const ESorbikStatusCode status = (this->*feed_)(audio);
  if (status != kSorbikSuccess) return status;
  return CreateEventToEmit();
}

ESorbikStatusCode Sorbik::FeedSinglechannel(const DataBufferTemplate<const short>& audio) {
  if (audio.data == nullptr || audio.size % kFrameSamples != 0) {
    HOST_LOG(logger_, kHostLogError, "Sorbik::FeedSinglechannel",
             "Invalid amount of data! Input data buffer size: %d, \" \"data null: %d, expected size: %d, "
             "channels count: %du",
             static_cast<int>(audio.size), audio.data == nullptr ? 1 : 0, static_cast<int>(samples_per_frame_),
             static_cast<unsigned>(channels_count_));
    return kSorbikBadInput;
  }
  const uint32_t frames = audio.size / kFrameSamples;
  for (uint32_t f = 0; f < frames; ++f) {
    if (!sessions_manager_.FeedSingleChannel(audio.data + static_cast<size_t>(kFrameSamples) * f)) {
      HOST_LOG(logger_, kHostLogError, "Sorbik::FeedSinglechannel", "sessions_manager_.Feed() failed, data size: %d",
               static_cast<int>(audio.size));
      return kSorbikProcessingFailure;
    }
    if (RunHandlers() >= 0) {
      HOST_LOG(logger_, kHostLogError, "Sorbik::FeedSinglechannel", "configuration_detection_handler.Process() failed");
      return kSorbikProcessingFailure;
    }
  }
  return kSorbikSuccess;
}

ESorbikStatusCode Sorbik::FeedMultichannel(const DataBufferTemplate<const short>& audio) {
  // Whole frames only: a partial frame is refused rather than dropped, and
  // without channels there is nothing to divide by.
  const bool whole = samples_per_frame_ != 0 && audio.size % samples_per_frame_ == 0;
  if (audio.data == nullptr || !whole) {
    const uint32_t frames = samples_per_frame_ != 0 ? audio.size / samples_per_frame_ : 0;
    HOST_LOG(logger_, kHostLogError, "Sorbik::FeedMultichannel",
             "ExtractDataForEachChannel() failed with status %d, input data buffer size: %d, is input \" \"data "
             "null: %d, expected size: %d, channels count: %du, audio data container size: %d,\" \"frames count: %du",
             1, static_cast<int>(audio.size), audio.data == nullptr ? 1 : 0, static_cast<int>(samples_per_frame_),
             static_cast<unsigned>(channels_count_), static_cast<int>(frames), static_cast<unsigned>(frames));
    return kSorbikBadInput;
  }
  const uint32_t frames = audio.size / samples_per_frame_;
  for (uint32_t f = 0; f < frames; ++f) {
    ExtractFrame(audio.data, f);
    if (!sessions_manager_.FeedMultiChannel(frame_buffer_)) {
      HOST_LOG(logger_, kHostLogError, "Sorbik::FeedMultichannel", "FeedMultiChannel() failed, frames size: %d",
               static_cast<int>(frame_buffer_.size()));
      return kSorbikProcessingFailure;
    }
    if (RunHandlers() >= 0) {
      HOST_LOG(logger_, kHostLogError, "Sorbik::FeedMultichannel", "configuration_detection_handler.Process() failed");
      return kSorbikProcessingFailure;
    }
  }
  return kSorbikSuccess;
}

void Sorbik::ExtractFrame(const short* block, uint32_t frame) {
  const short* source = block + static_cast<size_t>(frame) * samples_per_frame_;
  for (uint32_t s = 0; s < kFrameSamples; ++s) {
    for (uint32_t c = 0; c < channels_count_; ++c) frame_buffer_[c][s] = source[s * channels_count_ + c];
  }
}

int Sorbik::RunHandlers() {
  for (size_t i = 0; i < configuration_detection_handlers_.size(); ++i) {
    ZubConfigurationDetectionHandler& handler = configuration_detection_handlers_[i];
    if (!handler.Process(&sessions_manager_)) return static_cast<int>(i);
    handler.MoveEvents(detected_events_);
  }
  return -1;
}

bool Sorbik::AnyHandlerInState(uint32_t state_id) const {
  return std::any_of(configuration_detection_handlers_.begin(), configuration_detection_handlers_.end(),
                     [state_id](const ZubConfigurationDetectionHandler& h) { return h.GetCurrentStateId() == state_id; });
}

ESorbikStatusCode Sorbik::CreateEventToEmit() {
  if (detected_events_.empty()) return kSorbikSuccess;
  HOST_LOG(logger_, kHostLogInfo, "Sorbik::CreateEventToEmit", "%d events detected.",
           static_cast<int>(detected_events_.size()));
  if (AnyHandlerInState(kStateIdDetecting) || !AnyHandlerInState(kStateIdDone)) return kSorbikSuccess;

  HOST_LOG(logger_, kHostLogInfo, "Sorbik::CreateEventToEmit", "Reset of internal components.");
  SdkSeam& sdk = Sdk();
  for (uint32_t id : sessions_manager_.GetSessionIds()) sdk.IZubReset(id, kComponentKeyPhraseDecoder);
  HOST_LOG(logger_, kHostLogInfo, "Sorbik::CreateEventToEmit", "Reseting configuration detection components.");
  for (ZubConfigurationDetectionHandler& handler : configuration_detection_handlers_) handler.ResetState();

  if (!pending_configuration_) return kSorbikSuccess;
  // The events of this call (the end of the detection among them) reach the
  // host even when the delayed update resets the internal state.
  std::vector<DetectionEvent> events = std::move(detected_events_);
  const std::unique_ptr<SorbikConfiguration> pending = std::move(pending_configuration_);
  const ESorbikStatusCode status = ExecuteConfigurationUpdate(pending.get());
  if (status != kSorbikSuccess) {
    HOST_LOG(logger_, kHostLogError, "Sorbik::CreateEventToEmit",
             "ExecuteConfigurationUpdate() returned non-success status: %d", static_cast<int>(status));
  }
  detected_events_ = std::move(events);
  return status;
}

ESorbikStatusCode Sorbik::Flush() {
  detected_events_.clear();
  if (channels_count_ == 0) return kSorbikSuccess;
  while (sessions_manager_.Flush()) {
    const int failed = RunHandlers();
    if (failed >= 0) {
      HOST_LOG(logger_, kHostLogError, "Sorbik::Flush", "configuration_detection_handler.Process() failed, idx = %d",
               failed);
      return kSorbikProcessingFailure;
    }
    CreateEventToEmit();
  }
  return kSorbikSuccess;
}

ESorbikStatusCode Sorbik::Reset() {
  HOST_LOG(logger_, kHostLogInfo, "Sorbik::Reset", "Reseting Sorbik.");
  SdkSeam& sdk = Sdk();
  for (uint32_t id : sessions_manager_.GetSessionIds()) sdk.IZubReset(id, kComponentAll);
  if (EnergyProvider* energy = sessions_manager_.GetEnergyProvider()) energy->Clear();
  sessions_manager_.ResetFrameIndexBias();
  ResetInternalState();
  return kSorbikSuccess;
}

void Sorbik::ResetInternalState() {
  HOST_LOG(logger_, kHostLogInfo, "Sorbik::ResetInternalState", "Reseting Sorbik internal state.");
  detected_events_.clear();
  for (ZubConfigurationDetectionHandler& handler : configuration_detection_handlers_) handler.ResetState();
}

ESorbikStatusCode Sorbik::GetDetectedEvent(uint8_t index, IZubDetectionEvent* sink) {
  if (index >= detected_events_.size() || sink == nullptr) return kSorbikBadInput;
  const DetectionEvent& event = detected_events_[index];
  sink->SetEventType(event.type);
  sink->SetChannel(event.channel);
  sink->SetConfigId(event.configId);
  sink->SetScores(event.scores.data(), event.scores.size());
  sink->SetSegmentation(event.beginFrame, event.endFrame);
  sink->SetRms(event.rms.data(), event.rms.size());
  return kSorbikSuccess;
}

ESorbikStatusCode Sorbik::GetMaxScore(uint8_t channel, float* out) {
  if (out == nullptr) return kSorbikBadInput;
  const std::vector<std::vector<float>>& scores = sessions_manager_.GetScores();
  if (channel >= scores.size() || scores[channel].empty()) return kSorbikBadInput;
  *out = *std::max_element(scores[channel].begin(), scores[channel].end());
  return kSorbikSuccess;
}
