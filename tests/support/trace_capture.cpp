/*
 * Connects tests to the logger's trace output and to its surroundings. A TraceCapture enables the
 * SDK provider on its own session, and Take() drains the recorded events into lines that the
 * helper functions can search. FixedClock and ScopedLogLevel swap a process-wide setting on
 * construction and put the old one back on destruction, so nested instances must end in reverse
 * order.
 */
#include "tests/support/trace_capture.h"

#include <algorithm>
#include <atomic>

#include "common/sdk_logger.h"
#include "common/trace_provider.h"

namespace test_support {

namespace {
std::atomic<const platform::LocalTime*> g_fixed_time{nullptr};

// Dereferences the pointer without a check, so g_fixed_time must be set before this function is
// installed as the time source.
void FixedTimeSource(platform::LocalTime* out) { *out = *g_fixed_time.load(); }
}  // namespace

TraceCapture::TraceCapture(uint8_t level, uint64_t match_any, uint64_t match_all) {
  Enable(level, match_any, match_all);
}

TraceCapture::~TraceCapture() = default;

void TraceCapture::Enable(uint8_t level, uint64_t match_any, uint64_t match_all) {
  session_.EnableProvider(kSdkTraceProviderId, level, match_any, match_all);
}

void TraceCapture::Disable() { session_.DisableProvider(kSdkTraceProviderId); }

std::vector<CapturedLine> TraceCapture::Take() {
  std::vector<CapturedLine> lines;
  for (const platform::RecordedEvent& event : session_.TakeEvents()) {
    CapturedLine line{event.descriptor.id, event.descriptor.level, {}, false};
    // Only the first item becomes text. An event without items still yields a line, with empty
    // text and zero_terminated false.
    if (!event.items.empty()) {
      const std::vector<uint8_t>& payload = event.items.front();
      line.zero_terminated = !payload.empty() && payload.back() == 0;
      // Removes at most one zero, so a second trailing zero would stay visible in the text.
      line.text.assign(payload.begin(), payload.end() - (line.zero_terminated ? 1 : 0));
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> TraceCapture::TakeTexts() {
  std::vector<std::string> texts;
  for (CapturedLine& line : Take()) texts.push_back(std::move(line.text));
  return texts;
}

FixedClock::FixedClock(const platform::LocalTime& time) {
  // Static, so the address in g_fixed_time stays valid after the clock object is gone.
  static platform::LocalTime storage;
  storage = time;
  g_fixed_time.store(&storage);
  previous_ = platform::SetLocalTimeSource(&FixedTimeSource);
}

FixedClock::~FixedClock() { platform::SetLocalTimeSource(previous_); }

void EnsureSdkTraceProviderRegistered() { SdkLogger::GetInstance().RegisterTraceProvider(); }

bool HasLineEnding(const std::vector<std::string>& lines, const std::string& tail) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    // The size test keeps the subtraction from wrapping when the line is shorter than tail.
    return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
  });
}

size_t CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

ScopedLogLevel::ScopedLogLevel(uint16_t level) : previous_(SdkLogger::GetInstance().ExchangeMaxLevel(level)) {}

ScopedLogLevel::~ScopedLogLevel() { SdkLogger::GetInstance().ExchangeMaxLevel(previous_); }

}  // namespace test_support
