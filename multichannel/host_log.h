// Lines for the host's logger. Every line's format is "%s:%d: \"message\"",
// assembled at compile time from the message literal, with the logging
// function's qualified name and the source line as its first two arguments.
// Text that comes from data must be passed as a "%s" argument, never inside
// the message. Quotation marks that a message shows are part of its format,
// written escaped (\"). Pass u64 and size_t values cast to the conversion's
// type.
//
//   HOST_LOG(logger_, kHostLogError, "Sorbik::Reset", "Invalid config %d", status);
#pragma once

#include <cstdint>

#include "include/sorbik.h"

// Levels of the host's log.
constexpr uint32_t kHostLogError = 1;
constexpr uint32_t kHostLogInfo = 3;
constexpr uint32_t kHostLogDetail = 4;

// Never called: lets the compiler check each line's format against its
// arguments, which the host's variadic Log cannot declare.
inline void HostLogCheckFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void HostLogCheckFormat(const char*, ...) {}

// A no-op for a null logger; the arguments are then not evaluated.
#define HOST_LOG(logger, level, function, message, ...)                                         \
  do {                                                                                         \
    ISorbikLogger* const host_log_target_ = (logger);                                          \
    if (host_log_target_ != nullptr) {                                                         \
      if (false) HostLogCheckFormat("%s:%d: \"" message "\"", (function), __LINE__, ##__VA_ARGS__); \
      host_log_target_->Log((level), "%s:%d: \"" message "\"", (function), __LINE__, ##__VA_ARGS__); \
    }                                                                                          \
  } while (0)
