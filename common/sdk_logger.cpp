#include "common/sdk_logger.h"

#include <cstdarg>
#include <cstdio>

#include "common/trace_provider.h"
#include "platform/local_time.h"

namespace {

const char* LevelName(uint16_t level) {
  static const char* const kNames[] = {"CRI", "ERR", "WRN", "INF", "VRB", "DBG", "TRC"};
  return level < 7 ? kNames[level] : "ALL";
}

const char* ComponentTag(uint16_t component) {
  static const char* const kTags[] = {"VAD ", "MFCC", "KPD ", "SESS", "SDK ", "OTHR"};
  return component < 6 ? kTags[component] : "UNKN";
}

struct EventForLevel {
  const platform::EventDescriptor* descriptor;
  uint32_t enable_bit;
};

EventForLevel EventFor(uint16_t level) {
  if (level <= kLogError) return {&kErrorEvent, kErrorEnableBit};
  if (level == kLogWarning) return {&kWarningEvent, kWarningEnableBit};
  if (level == kLogInfo) return {&kInformationEvent, kInformationEnableBit};
  return {&kVerboseEvent, kInformationEnableBit};
}

}  // namespace

SdkLogger& SdkLogger::GetInstance() {
  static SdkLogger logger;
  return logger;
}

SdkLogger::~SdkLogger() {
  line_.clear();
  line_.shrink_to_fit();
  if (etw_registered_) {
    EtwUnregisterProvider();
    etw_registered_ = false;
  }
}

bool SdkLogger::RegisterTraceProvider() {
  std::lock_guard<std::mutex> lock(mutex_);
  etw_registered_ = EtwRegisterProvider() == 0;
  return etw_registered_;
}

bool SdkLogger::IsTraceProviderRegistered() {
  std::lock_guard<std::mutex> lock(mutex_);
  return etw_registered_;
}

void SdkLogger::Log(uint16_t level, uint16_t component, const char* function, const char* format, ...) {
  if (level > max_level_.load(std::memory_order_relaxed)) return;
  if (((component_mask_.load(std::memory_order_relaxed) >> (component % 64)) & 1u) == 0) return;

  std::lock_guard<std::mutex> lock(mutex_);
  va_list args;
  va_start(args, format);
  std::vsnprintf(message_, sizeof message_, format, args);
  va_end(args);

  platform::LocalTime now{};
  platform::GetLocalTime(&now);
  // Fields reduced to their printed widths; a valid time is unchanged.
  std::snprintf(timestamp_, sizeof timestamp_, "%4u-%02u-%02u %02u:%02u:%02u:%03u ", now.year % 10000u,
                now.month % 100u, now.day % 100u, now.hour % 100u, now.minute % 100u, now.second % 100u,
                now.milliseconds % 1000u);

  // The line buffer keeps its capacity, so a steady stream of lines does not allocate.
  line_.assign(timestamp_);
  line_ += '[';
  line_ += LevelName(level);
  line_ += "] [";
  line_ += ComponentTag(component);
  line_ += "] [";
  line_ += function != nullptr ? function : "";
  line_ += "] ";
  line_ += message_;
  line_ += '\n';

  const EventForLevel event = EventFor(level);
  if (EtwIsEnableBitSet(event.enable_bit)) EtwWriteStringEvent(*event.descriptor, line_.c_str());
}
