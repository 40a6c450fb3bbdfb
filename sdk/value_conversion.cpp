#include "sdk/value_conversion.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "common/sdk_logger.h"
#include "sdk/sdk_errors.h"

namespace {

// C libraries that follow C23 read a "0b" prefix as binary in base 0; the
// attribute texts know decimal, hexadecimal and octal only, where such a text
// stops at the 'b' and is refused.
bool HasBinaryPrefix(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  if (*text == '+' || *text == '-') ++text;
  return text[0] == '0' && (text[1] == 'b' || text[1] == 'B');
}

}  // namespace

int64_t ConvertStringToInt64(const char* value) {
  if (value == nullptr || HasBinaryPrefix(value)) throw std::invalid_argument("Incorrect value");
  errno = 0;
  char* end = nullptr;
  const long long result = std::strtoll(value, &end, 0);
  if ((errno != 0 && result == 0) || *end != '\0') throw std::invalid_argument("Incorrect value");
  return static_cast<int64_t>(result);
}

int32_t Convert64BitValueToInt32(const char* value, std::string attribute_name) {
  const int64_t result = ConvertStringToInt64(value);
  if (result < INT32_MIN || result > INT32_MAX) {
    const std::string message =
        "Argument passed to set " + attribute_name + " attribute is out of range defined by int32!";
    SDK_LOG(kLogError, kLogSdk, "Convert64BitValueToInt32", "%s", message.c_str());
    throw grv::invalid_argument("Argument passed to set attribute method is out of range!");
  }
  return static_cast<int32_t>(result);
}
