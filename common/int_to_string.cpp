#include "common/int_to_string.h"

#include <sstream>

std::string IntToString(int32_t value) {
  std::ostringstream stream;
  stream << value;
  return stream.str();
}
