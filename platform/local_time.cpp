/*
 * Fills a LocalTime through a clock function held in one process-wide atomic pointer, which starts
 * at the system clock.
 */
#include "platform/local_time.h"

#include <atomic>
#include <ctime>

namespace platform {

namespace {

void SystemLocalTime(LocalTime* out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  localtime_r(&now.tv_sec, &parts);
  // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
  out->year = static_cast<uint16_t>(parts.tm_year + 1900);
  out->month = static_cast<uint16_t>(parts.tm_mon + 1);
  out->day_of_week = static_cast<uint16_t>(parts.tm_wday);
  out->day = static_cast<uint16_t>(parts.tm_mday);
  out->hour = static_cast<uint16_t>(parts.tm_hour);
  out->minute = static_cast<uint16_t>(parts.tm_min);
  out->second = static_cast<uint16_t>(parts.tm_sec);
  // Truncates, so 999999999 ns gives 999, never 1000.
  out->milliseconds = static_cast<uint16_t>(now.tv_nsec / 1000000);
}

std::atomic<LocalTimeSource> g_source{&SystemLocalTime};

}  // namespace

// The pointer is never null, because SetLocalTimeSource replaces null with SystemLocalTime.
void GetLocalTime(LocalTime* out) {
  if (out != nullptr) g_source.load(std::memory_order_acquire)(out);
}

LocalTimeSource SetLocalTimeSource(LocalTimeSource source) {
  return g_source.exchange(source != nullptr ? source : &SystemLocalTime, std::memory_order_acq_rel);
}

}  // namespace platform
