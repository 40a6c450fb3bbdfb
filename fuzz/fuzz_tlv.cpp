// Parses arbitrary bytes as a TLV record with every combination of strict
// alignment and CRC verification. The input is copied into a heap block of
// exactly its size so that AddressSanitizer sees any read past the end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/tlv.h"

namespace {

const uint32_t* CrcTable() {
  static uint32_t table[256];
  static const bool built = (BuildCrc32Table(table), true);
  (void)built;
  return table;
}

void CheckSlot(const TlvHeader* record, const uint8_t* begin, const uint8_t* end) {
  if (record == nullptr) return;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(record);
  if (p < begin || static_cast<size_t>(end - p) < kTlvHeaderSize) __builtin_trap();
  const TlvHeader header = TlvLoadHeader(record);
  if (header.magic != kTlvMagic) __builtin_trap();
  if (header.length > static_cast<size_t>(end - p) - kTlvHeaderSize) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  const uint8_t* begin = copy.get();
  const uint8_t* end = begin + size;

  for (int strict = 0; strict < 2; ++strict) {
    for (int verify = 0; verify < 2; ++verify) {
      TlvParseContext context{};
      context.strict_alignment = static_cast<uint8_t>(strict);
      context.verify_crc = static_cast<uint8_t>(verify);
      context.crc_table = CrcTable();
      const uint8_t* next = begin;
      const int32_t result = ParseTlvElement(begin, end, &next, &context);
      if (result != kTlvOk) continue;
      // A success must describe records that lie inside the input.
      if (next < begin + kTlvHeaderSize || next > end) __builtin_trap();
      if (context.kp_model_count > kTlvMaxKpModels) __builtin_trap();
      CheckSlot(context.model_record, begin, end);
      CheckSlot(context.package_record, begin, end);
      CheckSlot(context.silence_record, begin, end);
      CheckSlot(context.descriptor_record, begin, end);
      CheckSlot(context.rejection_record, begin, end);
      CheckSlot(context.algo_config_record, begin, end);
      for (uint32_t i = 0; i < context.kp_model_count; ++i) {
        CheckSlot(context.kp_model_records[i], begin, end);
      }
    }
  }
  return 0;
}
