/*
 * Checks how a trace provider and a session meet: registration, the enable callback, and which
 * written events the session keeps. A session may enable a provider before it is registered; the
 * registration then runs the callback. Written events pass the session's level and keyword filter
 * and wait there until TakeEvents removes them.
 */
#include "platform/trace_events.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

const platform::ProviderId kProvider{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
constexpr uint64_t kKeyword = 0x8000000000000000ull;

// Filled on another thread and read without a lock. That works because the callback has finished
// when EventRegister or DisableProvider returns. The code starts at 99 so that a callback which
// never ran cannot look like a real control code.
struct CallbackLog {
  int calls = 0;
  uint32_t code = 99;
  uint8_t level = 0;
  uint64_t any = 0, all = 0;
  std::thread::id thread;
};

void RecordCallback(const platform::ProviderId*, uint32_t code, uint8_t level, uint64_t any, uint64_t all,
                    const void*, void* context) {
  auto* log = static_cast<CallbackLog*>(context);
  ++log->calls;
  log->code = code;
  log->level = level;
  log->any = any;
  log->all = all;
  log->thread = std::this_thread::get_id();
}

uint32_t WriteText(platform::RegistrationHandle handle, uint8_t level, const char* text) {
  platform::EventDescriptor d{7, 0, 9, level, 0, 0, kKeyword};
  // The extra byte carries the terminating NUL, which lets the test read the recorded item back as
  // a C string.
  platform::EventDataItem item{text, static_cast<uint32_t>(std::strlen(text) + 1)};
  return platform::EventWrite(handle, &d, 1, &item);
}

TEST(TraceEvents, EnableCallbackRunsOnAnotherThreadAtRegistrationAndEnable) {
  CallbackLog log;
  platform::TraceSession session;
  session.EnableProvider(kProvider, 4, kKeyword, 0);  // before the provider exists
  platform::RegistrationHandle handle = 0;
  ASSERT_EQ(platform::EventRegister(&kProvider, &RecordCallback, &log, &handle), platform::kTraceSuccess);
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.code, platform::kTraceControlEnable);
  EXPECT_EQ(log.level, 4);
  EXPECT_EQ(log.any, kKeyword);
  EXPECT_NE(log.thread, std::this_thread::get_id());

  session.DisableProvider(kProvider);
  EXPECT_EQ(log.calls, 2);
  EXPECT_EQ(log.code, platform::kTraceControlDisable);
  EXPECT_EQ(platform::EventUnregister(handle), platform::kTraceSuccess);
  EXPECT_EQ(platform::EventUnregister(handle), platform::kTraceInvalidHandle);
}

TEST(TraceEvents, SessionReceivesEventsThatPassItsLevelAndKeywords) {
  platform::RegistrationHandle handle = 0;
  ASSERT_EQ(platform::EventRegister(&kProvider, nullptr, nullptr, &handle), platform::kTraceSuccess);
  platform::TraceSession session;
  // A write that no session wants still reports success; the event is just not recorded.
  EXPECT_EQ(WriteText(handle, 2, "before"), platform::kTraceSuccess);  // not enabled yet
  session.EnableProvider(kProvider, 3, kKeyword, 0);
  WriteText(handle, 2, "error");
  WriteText(handle, 4, "info");  // above the session's level
  std::vector<platform::RecordedEvent> events = session.TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].descriptor.id, 7);
  ASSERT_EQ(events[0].items.size(), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(events[0].items[0].data()), "error");
  EXPECT_TRUE(session.TakeEvents().empty());

  // Replaces the session's earlier settings. The events carry the top bit alone, which shares no
  // bit with 0x1.
  session.EnableProvider(kProvider, 0, 0x1, 0);  // keyword does not match
  WriteText(handle, 2, "dropped");
  EXPECT_TRUE(session.TakeEvents().empty());
  platform::EventUnregister(handle);
  EXPECT_EQ(WriteText(handle, 2, "gone"), platform::kTraceInvalidHandle);
}

TEST(TraceEvents, BadArgumentsAreRefused) {
  platform::RegistrationHandle handle = 0;
  EXPECT_EQ(platform::EventRegister(nullptr, nullptr, nullptr, &handle), platform::kTraceInvalidParameter);
  EXPECT_EQ(platform::EventRegister(&kProvider, nullptr, nullptr, nullptr), platform::kTraceInvalidParameter);
  // Handle 1 does not come from a registration here, but the null descriptor decides the status.
  EXPECT_EQ(platform::EventWrite(1, nullptr, 0, nullptr), platform::kTraceInvalidParameter);
}

}  // namespace
