// The SDK's failures: inside the SDK every failure travels as one of these
// exceptions; the operations' guarded frame turns each into a status code, and
// no exception leaves the SDK.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// SDK status codes (int32 results of the operations). 2, 4, 6 and 15 are also
// the validation codes of refused records, which reach callers unchanged.
constexpr int32_t kSdkSuccess = 0;
constexpr int32_t kSdkNoData = -1;              // nothing for this frame; flush finished
constexpr int32_t kSdkIncorrectSize = 2;        // buffer too small; record payload length
constexpr int32_t kSdkInvalidKpFormat = 4;      // key-phrase model header or format
constexpr int32_t kSdkInvalidSession = 5;
constexpr int32_t kSdkInvalidArgument = 6;      // also: bad record header or field
constexpr int32_t kSdkNotAllocated = 7;
constexpr int32_t kSdkInvalidOutputOperation = 8;  // enrollment output outside enrollment
constexpr int32_t kSdkNotConfigured = 9;
constexpr int32_t kSdkInvalidOperation = 11;
constexpr int32_t kSdkUnrecoverable = 12;
constexpr int32_t kSdkConstraintsExceeded = 13;
constexpr int32_t kSdkUnsupportedVersion = 15;

namespace grv {

class invalid_session : public std::logic_error {
 public:
  explicit invalid_session(const std::string& message) : std::logic_error(message) {}
};

class incorrect_size : public std::logic_error {
 public:
  incorrect_size() : std::logic_error("Size of given array is incorrect") {}
};

class invalid_argument : public std::logic_error {
 public:
  explicit invalid_argument(const char* message) : std::logic_error(message) {}
};

class not_configured : public std::logic_error {
 public:
  not_configured() : std::logic_error("No model set") {}
};

// A validation rule refused a record; the rule's code becomes the status.
class internal_error : public std::logic_error {
 public:
  internal_error(const std::string& message, uint32_t code)
      : std::logic_error(message), code_(code) {}
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
};

class sdk_unrecoverable_error : public std::runtime_error {
 public:
  explicit sdk_unrecoverable_error(const char* message) : std::runtime_error(message) {}
  explicit sdk_unrecoverable_error(const std::string& message) : std::runtime_error(message) {}
};

class not_allocated : public std::runtime_error {
 public:
  explicit not_allocated(const char* message) : std::runtime_error(message) {}
  explicit not_allocated(const std::string& message) : std::runtime_error(message) {}
};

class runtime_exception : public std::runtime_error {
 public:
  runtime_exception()
      : std::runtime_error(
            "Unable to get reference to processing delay provider object (nullptr returned)") {}
};

class session_unrecoverable_error : public std::runtime_error {
 public:
  explicit session_unrecoverable_error(const char* message) : std::runtime_error(message) {}
};

class invalid_operation : public std::runtime_error {
 public:
  explicit invalid_operation(const char* message) : std::runtime_error(message) {}
  explicit invalid_operation(const std::string& message) : std::runtime_error(message) {}
};

class constraints_exceeded : public std::runtime_error {
 public:
  constraints_exceeded()
      : std::runtime_error("Constraints set on currently performed process have been exceeded") {}
};

}  // namespace grv
