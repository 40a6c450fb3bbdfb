// Local wall-clock time with milliseconds; the clock can be replaced so that
// tests see a fixed time.
#pragma once

#include <cstdint>

namespace platform {

struct LocalTime {
  uint16_t year;
  uint16_t month;         // 1..12
  uint16_t day_of_week;   // 0 = Sunday
  uint16_t day;           // 1..31
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
};

using LocalTimeSource = void (*)(LocalTime* out);

void GetLocalTime(LocalTime* out);

// Installs a clock (null restores the system clock); returns the previous one.
LocalTimeSource SetLocalTimeSource(LocalTimeSource source);

}  // namespace platform
