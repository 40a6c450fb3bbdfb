// Checks a layer's Load makes on its own record before it reads a block.
// Every refusal is one ERR line (component KPD) from the refusing function,
// "type <id>: <field> = <value>, <why>", and a false result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

// Logs the refusal of a record field and returns false.
bool RefuseLayerField(const char* function, int32_t typeId, const char* field, int64_t value,
                      const char* why);

// Bytes of the record behind its header: the size field minus the header
// size; negative when the size field is below the header.
int64_t LayerRecordDataBytes(const uint8_t* record, uint32_t headerSize);

// A data offset word of a layer record: its byte position in the header, its
// name in refusal lines, and whether -1 there makes the layer create all its
// data itself.
struct LayerOffsetWord {
  uint32_t position;
  const char* field;
  bool createsData;
};

// The one rule every class keeps for its data offsets: a word below -1 is
// refused wherever it stands, whether this record's configuration reads its
// block or not. When a creating word is -1 (*createsData), the blocks the
// creating words name are not read, so they are not checked against the
// record either; the caller checks only the blocks it reads
// (BlockWithinRecord). createsData may be null.
bool ReadLayerOffsetWords(const char* function, int32_t typeId, const uint8_t* record,
                          const LayerOffsetWord* words, size_t count, bool* createsData);
template <size_t N>
bool ReadLayerOffsetWords(const char* function, int32_t typeId, const uint8_t* record,
                          const LayerOffsetWord (&words)[N], bool* createsData) {
  return ReadLayerOffsetWords(function, typeId, record, words, N, createsData);
}

// True when [offset, offset + length) lies inside the data part of
// dataBytes bytes; all in 64 bits, so no sum wraps.
inline bool BlockWithinRecord(int64_t offset, int64_t length, int64_t dataBytes) {
  return offset >= 0 && length >= 0 && dataBytes >= 0 && offset <= dataBytes &&
         length <= dataBytes - offset;
}

// Byte counts beyond any valid size are held at this cap: anything that
// large is refused anyway, and a sum of a few capped terms stays exact.
constexpr int64_t kSizeCap = int64_t{1} << 60;

// Byte counts of a record's sizes: the product a x b x c of non-negative
// factors, capped at kSizeCap. a x b is held within +-kSizeCap before c
// multiplies it, so no 64-bit factors overflow the 128-bit product.
inline int64_t CappedProduct(int64_t a, int64_t b, int64_t c = 1) {
  constexpr __int128 kCap = kSizeCap;
  __int128 ab = __int128{a} * b;
  ab = ab > kCap ? kCap : (ab < -kCap ? -kCap : ab);
  const __int128 p = ab * c;
  return static_cast<int64_t>(p > kCap ? kCap : (p < -kCap ? -kCap : p));
}

// The sum of non-negative byte counts (capped products, record fields),
// capped at kSizeCap like CappedProduct, so the total can be summed or
// scaled again without wrapping.
inline int64_t CappedSum(std::initializer_list<int64_t> terms) {
  __int128 sum = 0;
  for (const int64_t term : terms) sum += term;
  return static_cast<int64_t>(sum > kSizeCap ? kSizeCap : (sum < -kSizeCap ? -kSizeCap : sum));
}

// Work figures (Layer::WorkPerFrame): products and sums of counts, capped at
// kSizeCap like the byte counts; a negative count counts as 0.
inline int64_t WorkProduct(int64_t a, int64_t b, int64_t c = 1) {
  return CappedProduct(a > 0 ? a : 0, b > 0 ? b : 0, c > 0 ? c : 0);
}
inline int64_t WorkSum(int64_t a, int64_t b, int64_t c = 0) {
  return CappedSum({a > 0 ? a : 0, b > 0 ? b : 0, c > 0 ? c : 0});
}

// value rounded up to a multiple of m (m a power of two), in 64 bits.
inline int64_t RoundUpTo(int64_t value, int64_t m) { return (value + m - 1) & ~(m - 1); }
