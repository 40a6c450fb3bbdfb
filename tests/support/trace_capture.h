// Test side of the SDK logger's output: a trace session that enables the SDK
// provider and hands back the lines it wrote, and a fixed clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/local_time.h"
#include "platform/trace_events.h"

namespace test_support {

struct CapturedLine {
  uint16_t event_id;
  uint8_t trace_level;
  std::string text;  // the payload without its terminating zero
  bool zero_terminated;
};

class TraceCapture {
 public:
  static constexpr uint64_t kAllKeywords = 0x8000000000000000ull;

  // Enables the SDK provider with the given trace level (0 = all) and keywords.
  explicit TraceCapture(uint8_t level = 0, uint64_t match_any = kAllKeywords, uint64_t match_all = 0);
  ~TraceCapture();

  void Enable(uint8_t level, uint64_t match_any, uint64_t match_all);
  void Disable();

  // Lines received since the last call.
  std::vector<CapturedLine> Take();
  // Texts only, for the common case.
  std::vector<std::string> TakeTexts();

 private:
  platform::TraceSession session_;
};

// Installs a fixed local time for its lifetime.
class FixedClock {
 public:
  explicit FixedClock(const platform::LocalTime& time);
  ~FixedClock();

 private:
  platform::LocalTimeSource previous_;
};

// Registers the SDK logger's trace provider (once per process) so that lines reach a capture.
void EnsureSdkTraceProviderRegistered();

// Some line ends with tail (a message is checked as "] message\n").
bool HasLineEnding(const std::vector<std::string>& lines, const std::string& tail);
// Lines that contain text.
size_t CountContaining(const std::vector<std::string>& lines, const std::string& text);

// Raises the SDK logger's maximum level for its lifetime (trace by default).
class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(uint16_t level = 6);
  ~ScopedLogLevel();
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

 private:
  uint16_t previous_;
};

}  // namespace test_support
