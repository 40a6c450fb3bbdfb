#include "common/trace_provider.h"

#include <cstring>

const platform::ProviderId kSdkTraceProviderId{{0x3c, 0x5e, 0x91, 0x07, 0xa2, 0x4b, 0x4f, 0x61, 0x9d, 0x18,
                                                0x6e, 0xc0, 0x27, 0xb5, 0x8a, 0xf4}};

TraceContext& SdkTraceContext() {
  static TraceContext context;
  return context;
}

uint32_t EtwRegisterProvider() {
  TraceContext& context = SdkTraceContext();
  if (context.registration_handle.load() != 0) return 0;
  platform::RegistrationHandle handle = 0;
  uint32_t result = platform::EventRegister(&kSdkTraceProviderId, &EtwEnableCallback, &context, &handle);
  if (result == platform::kTraceSuccess) context.registration_handle.store(handle);
  return result;
}

uint32_t EtwUnregisterProvider() {
  TraceContext& context = SdkTraceContext();
  platform::RegistrationHandle handle = context.registration_handle.exchange(0);
  if (handle == 0) return 0;
  return platform::EventUnregister(handle);
}

void EtwWriteStringEvent(const platform::EventDescriptor& descriptor, const char* text) {
  static const char kNull[] = "NULL";
  if (text == nullptr) text = kNull;
  platform::EventDataItem item{text, static_cast<uint32_t>(std::strlen(text) + 1)};
  platform::EventWrite(SdkTraceContext().registration_handle.load(), &descriptor, 1, &item);
}

void EtwEnableCallback(const platform::ProviderId* /*provider*/, uint32_t control_code, uint8_t level,
                       uint64_t match_any_keyword, uint64_t match_all_keyword, const void* /*filter_data*/,
                       void* trace_context) {
  if (trace_context == nullptr) return;
  TraceContext& context = *static_cast<TraceContext*>(trace_context);
  if (control_code == platform::kTraceControlDisable) {
    context.is_enabled.store(0, std::memory_order_relaxed);
    context.level.store(0, std::memory_order_relaxed);
    context.match_any_keyword.store(0, std::memory_order_relaxed);
    context.match_all_keyword.store(0, std::memory_order_relaxed);
    context.enable_bits.store(0, std::memory_order_relaxed);
    return;
  }
  if (control_code != platform::kTraceControlEnable) return;
  context.match_any_keyword.store(match_any_keyword, std::memory_order_relaxed);
  context.level.store(level, std::memory_order_relaxed);
  context.match_all_keyword.store(match_all_keyword, std::memory_order_relaxed);
  context.is_enabled.store(control_code, std::memory_order_relaxed);
  uint32_t bits = 0;
  for (uint32_t i = 0; i < kEnableBitCount; ++i) {
    const bool level_ok = kEnableBitLevels[i] <= level || level == 0;
    const uint64_t keyword = kSdkTraceKeyword;
    const bool keyword_ok =
        keyword == 0 || ((keyword & match_any_keyword) != 0 && (keyword & match_all_keyword) == match_all_keyword);
    if (level_ok && keyword_ok) bits |= 1u << i;
  }
  context.enable_bits.store(bits, std::memory_order_relaxed);
}
