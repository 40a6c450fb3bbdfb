// Conversion of text attribute values to numbers.
#pragma once

#include <cstdint>
#include <string>

// strtoll in base 0 (blanks before, optional sign, 0x hexadecimal, leading-0
// octal): an empty text is 0, a number beyond 64 bits its nearest limit.
// Throws std::invalid_argument "Incorrect value" for a null text, for
// unconverted characters (a trailing blank included) and for a failed read.
int64_t ConvertStringToInt64(const char* value);

// ConvertStringToInt64 limited to int32; outside it logs an ERR line naming
// the attribute and throws grv::invalid_argument.
int32_t Convert64BitValueToInt32(const char* value, std::string attribute_name);
