// The SDK logger's trace-event provider: four events, three enable bits that
// trace sessions set through the enable callback.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/trace_events.h"

// Events of the provider: (id, version, channel, level, opcode, task, keyword).
constexpr uint64_t kSdkTraceKeyword = 0x8000000000000000ull;
constexpr platform::EventDescriptor kErrorEvent{0, 0, 9, 2, 0, 0, kSdkTraceKeyword};
constexpr platform::EventDescriptor kInformationEvent{1, 0, 9, 4, 0, 0, kSdkTraceKeyword};
constexpr platform::EventDescriptor kWarningEvent{2, 0, 9, 3, 0, 0, kSdkTraceKeyword};
constexpr platform::EventDescriptor kVerboseEvent{3, 0, 9, 4, 0, 0, kSdkTraceKeyword};

// Enable bit i belongs to trace level kEnableBitLevels[i] with the provider's keyword.
constexpr uint32_t kErrorEnableBit = 0;
constexpr uint32_t kInformationEnableBit = 1;
constexpr uint32_t kWarningEnableBit = 2;
constexpr uint32_t kEnableBitCount = 3;
constexpr uint8_t kEnableBitLevels[kEnableBitCount] = {2, 4, 3};

extern const platform::ProviderId kSdkTraceProviderId;

// Written by the enable callback on the tracing service's thread and read by
// the logger without a lock, hence atomics.
struct TraceContext {
  std::atomic<platform::RegistrationHandle> registration_handle{0};
  std::atomic<uint8_t> level{0};
  std::atomic<uint64_t> match_any_keyword{0};
  std::atomic<uint64_t> match_all_keyword{0};
  std::atomic<uint32_t> is_enabled{0};
  std::atomic<uint32_t> enable_bits{0};  // bit i = enable bit i
};

TraceContext& SdkTraceContext();

inline bool EtwIsEnableBitSet(uint32_t bit) {
  return (SdkTraceContext().enable_bits.load(std::memory_order_relaxed) >> bit) & 1u;
}

uint32_t EtwRegisterProvider();
uint32_t EtwUnregisterProvider();
void EtwWriteStringEvent(const platform::EventDescriptor& descriptor, const char* text);
void EtwEnableCallback(const platform::ProviderId* provider, uint32_t control_code, uint8_t level,
                       uint64_t match_any_keyword, uint64_t match_all_keyword, const void* filter_data,
                       void* trace_context);
