// The process-wide diagnostic log of the engine and the SDK. Lines that pass
// the level and component filters are formatted as
//   "YYYY-MM-DD hh:mm:ss:mmm [LVL] [COMP] [Function] message\n"
// and written as one trace event; the trace provider is the only output.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

enum LogLevel : uint16_t {
  kLogCritical = 0,
  kLogError = 1,
  kLogWarning = 2,
  kLogInfo = 3,
  kLogVerbose = 4,
  kLogDebug = 5,
  kLogTrace = 6,
};

enum LogComponent : uint16_t {
  kLogVad = 0,
  kLogMfcc = 1,
  kLogKpd = 2,
  kLogSession = 3,
  kLogSdk = 4,
  kLogOther = 5,
};

class SdkLogger {
 public:
  static constexpr uint16_t kDefaultMaxLevel = kLogInfo;
  static constexpr uint64_t kDefaultComponentMask = 0xFFFFFFFFull;
  static constexpr size_t kMessageCapacity = 256;

  static SdkLogger& GetInstance();

  void Log(uint16_t level, uint16_t component, const char* function, const char* format, ...)
      __attribute__((format(printf, 5, 6)));

  // Filters, replaced atomically and read without the lock.
  uint16_t ExchangeMaxLevel(uint16_t level) { return max_level_.exchange(level); }
  uint64_t ExchangeComponentMask(uint64_t mask) { return component_mask_.exchange(mask); }
  uint16_t MaxLevel() const { return max_level_.load(std::memory_order_relaxed); }
  uint64_t ComponentMask() const { return component_mask_.load(std::memory_order_relaxed); }

  // Registers the trace provider under the logger's lock; true when registered.
  bool RegisterTraceProvider();
  bool IsTraceProviderRegistered();

  SdkLogger(const SdkLogger&) = delete;
  SdkLogger& operator=(const SdkLogger&) = delete;

 private:
  SdkLogger() = default;
  ~SdkLogger();

  bool etw_registered_ = false;
  std::string line_;
  char timestamp_[32] = {};
  std::atomic<uint16_t> max_level_{kDefaultMaxLevel};
  std::atomic<uint64_t> component_mask_{kDefaultComponentMask};
  std::mutex mutex_;
  char message_[kMessageCapacity] = {};
};

// Shorthand for the engine and SDK: SDK_LOG(kLogError, kLogKpd, "KpdInit", "fmt", ...).
#define SDK_LOG(level, component, function, ...) \
  SdkLogger::GetInstance().Log((level), (component), (function), __VA_ARGS__)
