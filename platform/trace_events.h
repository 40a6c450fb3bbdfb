// Event tracing as the library sees it: a provider registers with an enable
// callback, writes events, and unregisters. Trace sessions (the consumer side)
// enable providers with a level and keywords and collect what they write.
// This stands in for the operating system's tracing service on this platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

struct ProviderId {
  uint8_t bytes[16];
};

bool operator==(const ProviderId& a, const ProviderId& b);

struct EventDescriptor {
  uint16_t id;
  uint8_t version;
  uint8_t channel;
  uint8_t level;
  uint8_t opcode;
  uint16_t task;
  uint64_t keyword;
};

struct EventDataItem {
  const void* data;
  uint32_t size;
};

using RegistrationHandle = uint64_t;

// Called whenever a trace session enables (code 1) or disables (code 0) the
// provider; may run on a thread other than the one that registered.
using EnableCallback = void (*)(const ProviderId* provider, uint32_t control_code, uint8_t level,
                                uint64_t match_any_keyword, uint64_t match_all_keyword,
                                const void* filter_data, void* callback_context);

constexpr uint32_t kTraceControlDisable = 0;
constexpr uint32_t kTraceControlEnable = 1;

constexpr uint32_t kTraceSuccess = 0;
constexpr uint32_t kTraceInvalidHandle = 6;
constexpr uint32_t kTraceInvalidParameter = 87;

uint32_t EventRegister(const ProviderId* provider, EnableCallback callback, void* callback_context,
                       RegistrationHandle* handle);
uint32_t EventUnregister(RegistrationHandle handle);
uint32_t EventWrite(RegistrationHandle handle, const EventDescriptor* descriptor, uint32_t item_count,
                    const EventDataItem* items);

struct RecordedEvent {
  ProviderId provider;
  EventDescriptor descriptor;
  std::vector<std::vector<uint8_t>> items;
};

// A trace session. While it has a provider enabled it receives the events that
// pass its level and keyword filter. Destroying it disables what it enabled.
class TraceSession {
 public:
  TraceSession();
  ~TraceSession();
  TraceSession(const TraceSession&) = delete;
  TraceSession& operator=(const TraceSession&) = delete;

  // Enables the provider now, or at its registration if it is not registered
  // yet; the provider's callback runs on a separate thread, as the OS would.
  void EnableProvider(const ProviderId& provider, uint8_t level, uint64_t match_any_keyword,
                      uint64_t match_all_keyword);
  void DisableProvider(const ProviderId& provider);

  // Returns and forgets the events received so far.
  std::vector<RecordedEvent> TakeEvents();
};

}  // namespace platform
