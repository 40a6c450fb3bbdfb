// Checks a layer's Load makes on its own record before it reads a block.
// Every refusal is one ERR line (component KPD) from the refusing function,
// "type <id>: <field> = <value>, <why>", and a false result.
#pragma once

#include <cstdint>

// Logs the refusal of a record field and returns false.
bool RefuseLayerField(const char* function, int32_t typeId, const char* field, int64_t value,
                      const char* why);

// Bytes of the record behind its header: the size field minus the header
// size; negative when the size field is below the header.
int64_t LayerRecordDataBytes(const uint8_t* record, uint32_t headerSize);

// True when [offset, offset + length) lies inside the data part of
// dataBytes bytes; all in 64 bits, so no sum wraps.
inline bool BlockWithinRecord(int64_t offset, int64_t length, int64_t dataBytes) {
  return offset >= 0 && length >= 0 && dataBytes >= 0 && offset <= dataBytes &&
         length <= dataBytes - offset;
}

// Byte counts of a record's sizes: the product a x b x c of non-negative
// factors, capped at 2^60 so that sums of a few of them stay exact in 64 bits
// (anything that large is refused anyway).
inline int64_t CappedProduct(int64_t a, int64_t b, int64_t c = 1) {
  constexpr __int128 kCap = __int128{1} << 60;
  const __int128 p = __int128{a} * b * c;
  return static_cast<int64_t>(p > kCap ? kCap : p);
}

// Work figures (Layer::WorkPerFrame): products and sums of counts, capped at
// 2^60 like CappedProduct; a negative count counts as 0.
inline int64_t WorkProduct(int64_t a, int64_t b, int64_t c = 1) {
  return CappedProduct(a > 0 ? a : 0, b > 0 ? b : 0, c > 0 ? c : 0);
}
inline int64_t WorkSum(int64_t a, int64_t b, int64_t c = 0) {
  constexpr int64_t kCap = int64_t{1} << 60;
  const __int128 s = __int128{a > 0 ? a : 0} + (b > 0 ? b : 0) + (c > 0 ? c : 0);
  return static_cast<int64_t>(s > kCap ? kCap : s);
}

// value rounded up to a multiple of m (m a power of two), in 64 bits.
inline int64_t RoundUpTo(int64_t value, int64_t m) { return (value + m - 1) & ~(m - 1); }
