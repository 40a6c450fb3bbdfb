#include "multichannel/sessions_manager.h"

#include <algorithm>
#include <exception>
#include <string>

#include "common/int_to_string.h"
#include "common/tlv.h"
#include "engine/fixed_point.h"
#include "multichannel/configuration_snapshot.h"
#include "multichannel/host_config_access.h"
#include "multichannel/host_log.h"
#include "multichannel/sdk_seam.h"
#include "sdk/algo_config_text.h"

namespace {

// Attributes the front sets (text unless noted).
constexpr uint32_t kAttrAcousticModel = 1;  // binary
constexpr uint32_t kAttrMinSpeech = 1;
constexpr uint32_t kAttrLeaderFrames = 3;
constexpr uint32_t kAttrAlgoConfig = 4;  // binary
constexpr uint32_t kAttrLogLevel = 13;
constexpr uint32_t kAttrLogMask = 14;
constexpr uint32_t kAttrLogFile = 23;
constexpr uint32_t kAttrEndpointTimeout = 25;
constexpr uint32_t kAttrScoreStability = 28;
constexpr uint32_t kAttrEndpointCompensation = 29;
constexpr uint32_t kAttrResetToDefaults = 30;
constexpr uint32_t kAttrAccumulatorBuffering = 33;

// Session components.
constexpr uint32_t kComponentVad = 2;
constexpr uint32_t kComponentKpd = 4;

// Session outputs.
constexpr uint32_t kOutputEndpoints = 9;
constexpr uint32_t kOutputSegmentation = 10;
constexpr uint32_t kOutputFrameIndexes = 11;
constexpr uint32_t kOutputFrameEnergy = 12;
constexpr uint32_t kOutputDetections = 13;

constexpr const char* kLogFileName = "SorbikSdk.log";

// The bias applied to an outgoing unsigned frame index: 32-bit wrap-around.
inline uint32_t AddBias(uint32_t value, int32_t bias) {
  return value + static_cast<uint32_t>(bias);
}

// Adds the bias to every value of the row but the "none" mark.
void AddBiasExcept(std::vector<uint32_t>& row, int32_t bias, uint32_t mark) {
  for (uint32_t& value : row) {
    if (value != mark) value = AddBias(value, bias);
  }
}

// An integer output into a whole row; the row's size is the room.
int32_t ReadIntRow(SdkSeam& sdk, uint32_t id, uint32_t type, std::vector<uint32_t>& row) {
  uint32_t size = static_cast<uint32_t>(row.size());
  return sdk.IZubGetIntOutput(id, type, reinterpret_cast<int32_t*>(row.data()), &size);
}

template <typename T>
void FillRows(std::vector<std::vector<T>>& table, T value) {
  for (auto& row : table) std::fill(row.begin(), row.end(), value);
}

template <typename T>
void SizeRows(std::vector<std::vector<T>>& table, size_t rows, size_t columns) {
  table.assign(rows, std::vector<T>(columns));
}

}  // namespace

// Ends the calling step with `status` and its failure line when the SDK
// refuses the call.
#define KWS_STEP_OR_FAIL(call, status, message, ...)                       \
  do {                                                                     \
    if ((call) != 0) {                                                     \
      HOST_LOG(logger_, kHostLogError, kFunction, message, ##__VA_ARGS__); \
      return (status);                                                     \
    }                                                                      \
  } while (0)

template <typename Step>
ESorbikStatusCode ZubSessionsManager::ForEachDetectionConfig(const ISorbikConfig* config,
                                                             const char* function, Step step) {
  const uint8_t count = config->GetDetectionConfigsCount();
  for (uint8_t index = 0; index < count; ++index) {
    const IZubDetectionConfig* detection = FetchDetectionConfig(*config, index);
    if (detection == nullptr) {
      HOST_LOG(logger_, kHostLogError, function, "No configuration %d available",
               static_cast<int>(index));
      return kSorbikConfigNotApplied;
    }
    const ESorbikStatusCode status = step(index, *detection);
    if (status != kSorbikSuccess) return status;
  }
  return kSorbikSuccess;
}

ZubSessionsManager::ZubSessionsManager(ISorbikLogger* logger, uint32_t channels)
    : logger_(logger), channels_(channels) {}

ZubSessionsManager::~ZubSessionsManager() {
  for (const uint32_t id : session_ids_) Sdk().IZubDestroySession(id);
}

ESorbikStatusCode ZubSessionsManager::UpdateConfiguration(const ISorbikConfig* config,
                                                          uint32_t kind) {
  static constexpr const char* kFunction = "ZubSessionsManager::UpdateConfiguration";
  if (kind < kInitializationOnTheFly || kind > kInitializationFull) {
    HOST_LOG(logger_, kHostLogInfo, kFunction,
             "Configuration not changed. Initialization not needed");
    return kSorbikSuccess;
  }
  ESorbikStatusCode status = kSorbikSuccess;
  if (kind == kInitializationFull) {
    HOST_LOG(logger_, kHostLogInfo, kFunction,
             "Performing actions specific to full initialization");
    PrepareFrameIndexCalculation();
    if ((status = SetupGlobalConfig(config)) != kSorbikSuccess) {
      HOST_LOG(logger_, kHostLogError, kFunction, "Couldn't setup global config");
      return status;
    }
    if ((status = CreateSessions(config)) != kSorbikSuccess) {
      HOST_LOG(logger_, kHostLogError, kFunction, "Couldn't create sessions");
      return status;
    }
    if ((status = InitializeEnergyProvider()) != kSorbikSuccess) {
      HOST_LOG(logger_, kHostLogError, kFunction, "Couldn't initialize session provider");
      return status;
    }
  }
  if (kind >= kInitializationPartial) {
    HOST_LOG(logger_, kHostLogInfo, kFunction,
             "Performing actions specific to partial initialization");
    if ((status = InitializeSessions(config)) != kSorbikSuccess) {
      HOST_LOG(logger_, kHostLogError, kFunction, "Couldn't initialize sessions");
      return status;
    }
  }
  HOST_LOG(logger_, kHostLogInfo, kFunction,
           "Performing actions specific to on-the-fly initialization");
  if ((status = UpdateLogParameters(config)) != kSorbikSuccess) {
    HOST_LOG(logger_, kHostLogError, kFunction, "Couldn't update log parameters");
    return status;
  }
  if ((status = UpdateThresholds(config)) != kSorbikSuccess) {
    HOST_LOG(logger_, kHostLogError, kFunction, "Couldn't update model thresholds");
    return status;
  }
  return kSorbikSuccess;
}

void ZubSessionsManager::PrepareFrameIndexCalculation() {
  if (session_ids_.empty()) return;
  // The new sessions count from their own start; the bias carries on the
  // count the handlers have seen so far.
  if (!UpdateRelativeFramesIdx()) return;
  const int32_t next_bias = FxAddWrap32(frame_index_bias_, FxU32ToI32Wrap(current_frame_));
  HOST_LOG(logger_, kHostLogDetail, "ZubSessionsManager::PrepareFrameIndexCalculation",
           "Updating frame index bias from %d to %d", frame_index_bias_, next_bias);
  frame_index_bias_ = next_bias;
}

ESorbikStatusCode ZubSessionsManager::SetupGlobalConfig(const ISorbikConfig* config) {
  static constexpr const char* kFunction = "ZubSessionsManager::SetupGlobalConfig";
  SdkSeam& sdk = Sdk();
  HOST_LOG(logger_, kHostLogInfo, kFunction, "Setting up global config");
  HOST_LOG(logger_, kHostLogInfo, kFunction, "Reseting Zub global configuration");
  KWS_STEP_OR_FAIL(sdk.IZubSetAttribute(kAttrResetToDefaults, nullptr), kSorbikBadInput,
                   "Couldn't reset configuration to default");
  HOST_LOG(logger_, kHostLogInfo, kFunction, "Setting Zub log file to %s", kLogFileName);
  KWS_STEP_OR_FAIL(sdk.IZubSetAttribute(kAttrLogFile, kLogFileName), kSorbikBadInput,
                   "Couldn't set log file");
  HOST_LOG(logger_, kHostLogInfo, kFunction, "Disabling buffering in accumulator");
  KWS_STEP_OR_FAIL(sdk.IZubSetAttribute(kAttrAccumulatorBuffering, "0"), kSorbikBadInput,
                   "Couldn't disable buffering in accumulator");

  HOST_LOG(logger_, kHostLogInfo, kFunction, "Loading and setting acoustic model");
  const DataBufferTemplate<const unsigned char> model = config->GetAcousticModel();
  if (model.size == 0) HOST_LOG(logger_, kHostLogError, kFunction, "No acoustic model");
  KWS_STEP_OR_FAIL(sdk.IZubSetBinAttribute(kAttrAcousticModel, model.data), kSorbikBadInput,
                   "Couldn't set acoustic model");

  const DataBufferTemplate<const unsigned char> algo = config->GetAlgoConfig();
  if (algo.size != 0) {
    HOST_LOG(logger_, kHostLogInfo, kFunction, "Loading and setting algo-config");
    // The description is only logged; it never stops the step.
    std::string text;
    if (DescribeAlgoConfig(reinterpret_cast<const TlvHeader*>(algo.data), &text) != 0) {
      HOST_LOG(logger_, kHostLogError, kFunction, "Parsing algo config failed due to %s",
               text.c_str());
    } else {
      HOST_LOG(logger_, kHostLogInfo, kFunction, "%s", text.c_str());
    }
    KWS_STEP_OR_FAIL(sdk.IZubSetBinAttribute(kAttrAlgoConfig, algo.data), kSorbikBadInput,
                     "Couldn't set algo-config");
  }

  HOST_LOG(logger_, kHostLogInfo, kFunction, "Endpointing activation");
  KWS_STEP_OR_FAIL(sdk.IZubSetAttribute(kAttrEndpointTimeout, "850"), kSorbikConfigNotApplied,
                   "Couldn't activate endpointing (Timeout)");
  KWS_STEP_OR_FAIL(sdk.IZubSetAttribute(kAttrScoreStability, "34"), kSorbikConfigNotApplied,
                   "Couldn't activate endpointing (Score stability)");
  KWS_STEP_OR_FAIL(sdk.IZubSetAttribute(kAttrEndpointCompensation, "0"), kSorbikConfigNotApplied,
                   "Couldn't activate endpointing (Endpoint compensation)");

  if (config->IsVadEnabled()) return kSorbikSuccess;
  HOST_LOG(logger_, kHostLogInfo, kFunction, "User requested to disable VAD.");
  KWS_STEP_OR_FAIL(sdk.IZubSetAttribute(kAttrMinSpeech, "2"), kSorbikConfigNotApplied,
                   "Couldn't disable VAD (min speech)");
  KWS_STEP_OR_FAIL(sdk.IZubSetAttribute(kAttrLeaderFrames, "0"), kSorbikConfigNotApplied,
                   "Couldn't disable VAD (leader frames)");
  return kSorbikSuccess;
}

ESorbikStatusCode ZubSessionsManager::CreateSessions(const ISorbikConfig* config) {
  static constexpr const char* kFunction = "ZubSessionsManager::CreateSessions";
  SdkSeam& sdk = Sdk();
  HOST_LOG(logger_, kHostLogInfo, kFunction, "Creating sessions");
  for (const uint32_t id : session_ids_) sdk.IZubDestroySession(id);
  session_ids_.clear();
  session_ids_.reserve(channels_);

  // Sized here once; every frame only overwrites them.
  const size_t configs = config->GetDetectionConfigsCount();
  SizeRows(scores_, channels_, configs);
  SizeRows(kpd_segmentation_, channels_, 2 * configs);
  SizeRows(endpoints_, channels_, 2 * configs);
  SizeRows(kpd_detection_events_, channels_, configs);
  frame_energy_.assign(channels_, 0.0f);
  processed_frames_.assign(channels_, 0);

  for (uint32_t channel = 0; channel < channels_; ++channel) {
    uint32_t id = 0;
    KWS_STEP_OR_FAIL(sdk.IZubInitSession(&id), kSorbikConfigNotApplied,
                     "Couldn't create ZUB session for channel %d", static_cast<int>(channel));
    HOST_LOG(logger_, kHostLogInfo, kFunction, "ZUB Session %d for channel %d created",
             static_cast<int>(id), static_cast<int>(channel));
    session_ids_.push_back(id);
  }
  return kSorbikSuccess;
}

ESorbikStatusCode ZubSessionsManager::InitializeEnergyProvider() {
  static constexpr const char* kFunction = "ZubSessionsManager::InitializeEnergyProvider";
  HOST_LOG(logger_, kHostLogInfo, kFunction, "Creating Energy Provider");
  try {
    energy_provider_ = std::make_unique<EnergyProvider>(static_cast<uint8_t>(channels_));
    HOST_LOG(logger_, kHostLogInfo, kFunction, "Allocated Audio Energy Buffer: %d",
             static_cast<int>(energy_provider_->capacity()));
    return kSorbikSuccess;
  } catch (const std::exception& error) {
    HOST_LOG(logger_, kHostLogError, kFunction,
             "Couldn't create Energy Provider. Error message: %s", error.what());
    return kSorbikProcessingFailure;
  }
}

ESorbikStatusCode ZubSessionsManager::InitializeSessions(const ISorbikConfig* config) {
  static constexpr const char* kFunction = "ZubSessionsManager::InitializeSessions";
  SdkSeam& sdk = Sdk();
  HOST_LOG(logger_, kHostLogInfo, kFunction, "Initializing sessions");
  const bool vad_enabled = config->IsVadEnabled();
  for (const uint32_t id : session_ids_) {
    if (vad_enabled) {
      KWS_STEP_OR_FAIL(sdk.IZubInit(id, kComponentVad), kSorbikConfigNotApplied,
                       "Couldn't initialize VAD component for session %d", static_cast<int>(id));
      HOST_LOG(logger_, kHostLogInfo, kFunction, "VAD enabled.");
    }
    // Drops the models the session had.
    KWS_STEP_OR_FAIL(sdk.IZubInit(id, kComponentKpd), kSorbikConfigNotApplied,
                     "Couldn't initialize KPD component for session %d", static_cast<int>(id));
  }
  // Model number i of every session is detection configuration i.
  return ForEachDetectionConfig(
      config, kFunction, [&](uint8_t, const IZubDetectionConfig& detection) -> ESorbikStatusCode {
        const DataBufferTemplate<const unsigned char> model = detection.GetKeyPhraseModel();
        for (const uint32_t id : session_ids_) {
          KWS_STEP_OR_FAIL(sdk.IZubSetModel(id, model.data), kSorbikConfigNotApplied,
                           "Couldn't add KP model for session %d", static_cast<int>(id));
        }
        return kSorbikSuccess;
      });
}

ESorbikStatusCode ZubSessionsManager::UpdateLogParameters(const ISorbikConfig* config) {
  static constexpr const char* kFunction = "ZubSessionsManager::UpdateLogParameters";
  SdkSeam& sdk = Sdk();
  const uint16_t level = config->GetSdkLogLevel();
  HOST_LOG(logger_, kHostLogInfo, kFunction, "Setting Zub log level to %d",
           static_cast<int>(level));
  KWS_STEP_OR_FAIL(sdk.IZubSetAttribute(kAttrLogLevel, IntToString(level).c_str()), kSorbikBadInput,
                   "Couldn't set log level");
  const uint16_t mask = config->GetSdkLogMask();
  HOST_LOG(logger_, kHostLogInfo, kFunction, "Setting Zub log components mask to %d",
           static_cast<int>(mask));
  KWS_STEP_OR_FAIL(sdk.IZubSetAttribute(kAttrLogMask, IntToString(mask).c_str()), kSorbikBadInput,
                   "Couldn't set log components");
  return kSorbikSuccess;
}

ESorbikStatusCode ZubSessionsManager::UpdateThresholds(const ISorbikConfig* config) {
  static constexpr const char* kFunction = "ZubSessionsManager::UpdateThresholds";
  SdkSeam& sdk = Sdk();
  HOST_LOG(logger_, kHostLogInfo, kFunction, "Updating thresholds");
  return ForEachDetectionConfig(
      config, kFunction,
      [&](uint8_t index, const IZubDetectionConfig& detection) -> ESorbikStatusCode {
        const float threshold = detection.GetThreshold();
        for (const uint32_t id : session_ids_) {
          HOST_LOG(logger_, kHostLogDetail, kFunction,
                   "Setting kpd threshold %.2f to kpd model %d for session with id %d",
                   static_cast<double>(threshold), static_cast<int>(index), static_cast<int>(id));
          KWS_STEP_OR_FAIL(sdk.IZubSetModelThreshold(id, index, threshold), kSorbikConfigNotApplied,
                           "Couldn't add KP model threshold for session %d", static_cast<int>(id));
        }
        return kSorbikSuccess;
      });
}

bool ZubSessionsManager::UpdateRelativeFramesIdx() {
  SdkSeam& sdk = Sdk();
  // session_ids_ never outnumbers processed_frames_: both follow channels_.
  for (size_t channel = 0; channel < session_ids_.size(); ++channel) {
    int32_t indexes[2] = {0, 0};
    uint32_t size = 2;
    if (sdk.IZubGetIntOutput(session_ids_[channel], kOutputFrameIndexes, indexes, &size) != 0) {
      HOST_LOG(logger_, kHostLogError, "ZubSessionsManager::UpdateRelativeFramesIdx",
               "Error when fetching frames indexes");
      return false;
    }
    current_frame_ = static_cast<uint32_t>(indexes[0]);
    processed_frames_[channel] = static_cast<uint32_t>(indexes[1]);
  }
  return true;
}

bool ZubSessionsManager::SessionsReady(const char* function, uint32_t needed) const {
  if (session_ids_.size() == channels_ && session_ids_.size() >= needed) return true;
  HOST_LOG(logger_, kHostLogError, function, "Missing sessions: %d of %d channels have one",
           static_cast<int>(session_ids_.size()), static_cast<int>(channels_));
  return false;
}

bool ZubSessionsManager::FeedSingleChannel(const short* frame) {
  static constexpr const char* kFunction = "ZubSessionsManager::FeedSingleChannel";
  if (!SessionsReady(kFunction, 1)) return false;
  const int32_t status = Sdk().IZubFeedAudioFrame(session_ids_[0], frame);
  if (status != 0) {
    HOST_LOG(logger_, kHostLogError, kFunction,
             "Error during feeding single channel with audio frame: session "
             "%d, status %d",
             static_cast<int>(session_ids_[0]), status);
    return false;
  }
  return GetMetrics();
}

bool ZubSessionsManager::FeedMultiChannel(const std::vector<std::vector<short>>& frame) {
  static constexpr const char* kFunction = "ZubSessionsManager::FeedMultiChannel";
  // The SDK reads 160 samples from every buffer.
  const bool shaped = frame.size() == channels_ &&
                      std::all_of(frame.begin(), frame.end(),
                                  [](const std::vector<short>& b) { return b.size() >= 160; });
  if (!shaped) {
    HOST_LOG(logger_, kHostLogError, kFunction, "Incorrect audio data container given");
    return false;
  }
  if (!SessionsReady(kFunction)) return false;
  SdkSeam& sdk = Sdk();
  for (uint32_t channel = 0; channel < channels_; ++channel) {
    const int32_t status = sdk.IZubFeedAudioFrame(session_ids_[channel], frame[channel].data());
    if (status != 0) {
      HOST_LOG(logger_, kHostLogError, kFunction,
               "Error during feeding with audio frame: channel %d, session %d, "
               "status %d",
               static_cast<int>(channel), static_cast<int>(session_ids_[channel]), status);
      return false;
    }
  }
  return GetMetrics();
}

bool ZubSessionsManager::Flush() {
  static constexpr const char* kFunction = "ZubSessionsManager::Flush";
  if (!SessionsReady(kFunction)) return false;
  SdkSeam& sdk = Sdk();
  uint32_t finished = 0;
  // Finished sessions are called again in every round.
  for (const uint32_t id : session_ids_) {
    const int32_t status = sdk.IZubFlush(id);
    if (status > 0) {
      HOST_LOG(logger_, kHostLogError, kFunction,
               "Encountered error during flush: session %d, status %d \\n", static_cast<int>(id),
               status);
      ++finished;
    } else if (status < 0) {
      ++finished;
    }
  }
  if (finished == channels_) return false;
  return GetMetrics();
}

bool ZubSessionsManager::GetMetrics() {
  static constexpr const char* kFunction = "ZubSessionsManager::GetMetrics";
  if (!SessionsReady(kFunction)) return false;
  SdkSeam& sdk = Sdk();
  FillRows(scores_, kNoScore);
  FillRows(kpd_segmentation_, kFrameIndexNone);
  FillRows(endpoints_, kFrameIndexNone);
  FillRows(kpd_detection_events_, 0u);
  std::fill(frame_energy_.begin(), frame_energy_.end(), 0.0f);

  // A negative status (nothing to return) leaves the row as prefilled; a
  // positive one fails the frame with the read's line.
#define KWS_READ_OR_FAIL(read, what)                                                 \
  do {                                                                               \
    const int32_t read_status = (read);                                              \
    if (read_status > 0) {                                                           \
      HOST_LOG(logger_, kHostLogError, kFunction,                                    \
               "Error when fetching " what ". channel=%d, session_id=%d, status=%d", \
               static_cast<int>(channel), static_cast<int>(id), read_status);        \
      return false;                                                                  \
    }                                                                                \
  } while (0)

  for (uint32_t channel = 0; channel < channels_; ++channel) {
    const uint32_t id = session_ids_[channel];
    std::vector<float>& scores = scores_[channel];
    uint32_t size = static_cast<uint32_t>(scores.size());
    KWS_READ_OR_FAIL(sdk.IZubGetScores(id, scores.data(), &size), "scores");
    KWS_READ_OR_FAIL(ReadIntRow(sdk, id, kOutputSegmentation, kpd_segmentation_[channel]),
                     "segmentation");
    AddBiasExcept(kpd_segmentation_[channel], frame_index_bias_, kFrameIndexNone);
    // The end points' failure line names the segmentation too.
    KWS_READ_OR_FAIL(ReadIntRow(sdk, id, kOutputEndpoints, endpoints_[channel]), "segmentation");
    AddBiasExcept(endpoints_[channel], frame_index_bias_, 0);
    size = 1;
    KWS_READ_OR_FAIL(sdk.IZubGetFloatOutput(id, kOutputFrameEnergy, &frame_energy_[channel], &size),
                     "frame energy");
    KWS_READ_OR_FAIL(ReadIntRow(sdk, id, kOutputDetections, kpd_detection_events_[channel]),
                     "key phrase detection data");
  }
#undef KWS_READ_OR_FAIL

  if (energy_provider_ == nullptr) {
    HOST_LOG(logger_, kHostLogError, kFunction, "No Energy Provider created");
    return false;
  }
  if (frame_energy_.size() != energy_provider_->channels()) {
    HOST_LOG(logger_, kHostLogError, kFunction, "Incorrect size of energy input vector (%d)",
             static_cast<int>(frame_energy_.size()));
    return false;
  }
  energy_provider_->PushFrame(frame_energy_);

  if (!UpdateRelativeFramesIdx()) return false;
  current_frame_ = AddBias(current_frame_, frame_index_bias_);
  for (uint32_t& value : processed_frames_) value = AddBias(value, frame_index_bias_);
  return true;
}

uint32_t ZubSessionsManager::GetProcessedFrameIdx(uint8_t channel) const {
  if (channel < processed_frames_.size()) return processed_frames_[channel];
  HOST_LOG(logger_, kHostLogError, "ZubSessionsManager::GetProcessedFrameIdx",
           "Given channel index(%d) is out of upper bound(%d)", static_cast<int>(channel),
           static_cast<int>(processed_frames_.size()));
  return kFrameIndexNone;
}

bool ZubSessionsManager::GetRms(const int32_t& begin, const int32_t& end, std::vector<float>& out) {
  static constexpr const char* kFunction = "ZubSessionsManager::GetRms";
  if (energy_provider_ == nullptr) {
    HOST_LOG(logger_, kHostLogError, kFunction, "No Energy Provider created");
    out.assign(channels_, 0.0f);
    return false;
  }
  const int8_t status = energy_provider_->GetRms(FxSubWrap32(begin, frame_index_bias_),
                                                 FxSubWrap32(end, frame_index_bias_), out);
  if (status == 0) return true;
  HOST_LOG(logger_, kHostLogError, kFunction,
           "RMS calculation for audio segment returned status: %d", static_cast<int>(status));
  return status > 0;
}
