#pragma once

#include <cstdint>
#include <string>

// Decimal text of a signed 32-bit value, as attribute values are passed.
std::string IntToString(int32_t value);
