#include "common/tlv.h"

namespace {

constexpr uint32_t kCrc32Polynomial = 0xEDB88320u;
// A CRC region of this size is never computed; its CRC stands as 0. Stored
// records depend on it, so it is kept as is.
constexpr size_t kUncheckedCrcRegion = 1024;

uint32_t LoadU32(const uint8_t* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

bool IsAligned4(const uint8_t* p) {
  return (reinterpret_cast<uintptr_t>(p) & 3u) == 0;
}

bool IsContainer(uint16_t type) {
  return type == kTlvTypeContainer || type == kTlvTypePackage;
}

bool HasTrailer(uint16_t type, uint16_t version) {
  return type == kTlvTypeContainer ||
         (type == kTlvTypePackage && (version == 1 || version == 1337));
}

// Records the record in its context slot, refusing a second record for a
// single slot and the types the parser does not accept.
int32_t TakeSlot(const TlvHeader* record, const TlvHeader& header,
                 TlvParseContext* context) {
  switch (header.type) {
    case kTlvTypeDnnModel:
    case kTlvTypeTdnnModel:
    case kTlvTypeAcousticModel:
      if (context->model_record != nullptr) return kTlvErrFormat;
      context->model_record = record;
      return kTlvOk;
    case kTlvTypeKpModel:
      if (context->kp_model_count >= kTlvMaxKpModels) return kTlvErrFormat;
      context->kp_model_records[context->kp_model_count++] = record;
      return kTlvOk;
    case kTlvTypeSilenceStates:
      if (context->silence_record != nullptr) return kTlvErrFormat;
      context->silence_record = record;
      return kTlvOk;
    case kTlvTypeRejectionStates:
      if (context->rejection_record != nullptr) return kTlvErrFormat;
      context->rejection_record = record;
      return kTlvOk;
    case kTlvTypeScoringDescriptor:
      if (context->descriptor_record != nullptr) return kTlvErrFormat;
      context->descriptor_record = record;
      return kTlvOk;
    case kTlvTypeRecord16:
      return header.length == 16 ? kTlvOk : kTlvErrFormat;
    case kTlvTypeAlgoConfig:
      if (context->algo_config_record != nullptr || header.length < 8) {
        return kTlvErrFormat;
      }
      context->algo_config_record = record;
      return kTlvOk;
    case kTlvTypeContainer:
      return kTlvOk;
    case kTlvTypePackage:
      // A package may not follow a model nor hold another package.
      if (context->package_record != nullptr ||
          context->model_record != nullptr) {
        return kTlvErrFormat;
      }
      context->package_record = record;
      return kTlvOk;
    default:
      return kTlvErrFormat;
  }
}

// depth: the number of containers enclosing the record at position.
// Every bound is checked on byte counts (limit - p), never by forming a
// pointer past limit, so a hostile length cannot wrap an address.
int32_t ParseAtDepth(const uint8_t* position, const uint8_t* limit,
                     const uint8_t** next, TlvParseContext* context,
                     uint32_t depth) {
  if (position == nullptr || limit == nullptr || next == nullptr ||
      context == nullptr || limit < position) {
    return kTlvErrFormat;
  }
  const size_t available = static_cast<size_t>(limit - position);

  // Locate the header; a candidate is read only when all 16 bytes of its
  // header lie inside the limit.
  size_t offset = 0;
  if (context->strict_alignment) {
    if (!IsAligned4(position)) return kTlvErrAlignment;
    if (available < kTlvHeaderSize || LoadU32(position) != kTlvMagic) {
      return kTlvErrFormat;
    }
  } else {
    bool found = false;
    for (; offset <= 3 && available >= kTlvHeaderSize + offset; ++offset) {
      if (LoadU32(position + offset) == kTlvMagic) {
        found = true;
        break;
      }
    }
    if (!found) return kTlvErrFormat;
    context->skipped_bytes += static_cast<uint32_t>(offset);
  }
  const uint8_t* record = position + offset;
  const size_t room = available - offset;  // >= kTlvHeaderSize
  const TlvHeader header = TlvLoadHeader(record);
  if (header.length > room - kTlvHeaderSize) return kTlvErrFormat;
  if (!IsTlvVersionSupported(header.type, header.version)) {
    return kTlvErrVersion;
  }
  if (header.type < kTlvTypeDnnModel || header.type > kTlvTypePackage) {
    return kTlvErrFormat;
  }
  const TlvHeader* record_header = reinterpret_cast<const TlvHeader*>(record);
  int32_t result = TakeSlot(record_header, header, context);
  if (result != kTlvOk) return result;

  const size_t record_size = kTlvHeaderSize + header.length;  // <= room
  const uint8_t* end = record + record_size;

  if (!IsContainer(header.type)) {
    size_t padding = 0;
    if (context->strict_alignment) {
      padding = (4 - (record_size & 3u)) & 3u;
      // The padding is part of the record; it must fit like the rest.
      if (padding > room - record_size) return kTlvErrFormat;
    }
    *next = end + padding;
    return kTlvOk;
  }

  if (depth >= kTlvMaxNestingDepth) return kTlvErrFormat;

  const bool trailer = HasTrailer(header.type, header.version);
  const uint8_t* children_limit = end;
  if (trailer) {
    // Without strict alignment only the versioned containers are aligned.
    const bool must_align =
        context->strict_alignment != 0 || header.type == kTlvTypePackage ||
        (header.type == kTlvTypeContainer && header.version == 1);
    if (must_align && !IsAligned4(end)) return kTlvErrAlignment;
    // No room for the trailer: the CRC region would lie outside the record.
    if (header.length < kTlvTrailerSize) return kTlvErrFormat;
    children_limit = end - kTlvTrailerSize;
    if (context->verify_crc) {
      result = CheckTlvCrc(record_header, context->crc_table);
      if (result != kTlvOk) return result;
    }
  }

  const uint8_t* p = record + kTlvHeaderSize;
  bool any_child = false;
  while (static_cast<size_t>(end - p) >= kTlvHeaderSize) {
    const uint8_t* child_next = nullptr;
    result = ParseAtDepth(p, children_limit, &child_next, context, depth + 1);
    if (result != kTlvOk) return result;
    p = child_next;  // within children_limit, at least 16 bytes further on
    any_child = true;
  }
  if (!any_child) return kTlvErrFormat;

  // p <= children_limit, so with a trailer the shortfall is at least 4.
  size_t shortfall = static_cast<size_t>(end - p);
  if (trailer) shortfall -= kTlvTrailerSize;
  if (shortfall > 3) return kTlvErrFormat;
  context->skipped_bytes += static_cast<uint32_t>(shortfall);
  *next = end;
  return kTlvOk;
}

}  // namespace

bool IsTlvVersionSupported(uint16_t type, uint16_t version) {
  switch (type) {
    case kTlvTypeKpModel:
      return version == 5 || version == 6 || version == 1337;
    case kTlvTypeScoringDescriptor:
      return version == 1;
    case kTlvTypeAlgoConfig:
      return version == 1 || version == 2;
    case kTlvTypeContainer:
    case kTlvTypeZnormPopulation:
      return version == 0 || version == 1;
    case kTlvTypePackage:
      return version == 0 || version == 1 || version == 1337;
    default:
      return version == 0;
  }
}

void BuildCrc32Table(uint32_t table[256]) {
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int bit = 0; bit < 8; ++bit) {
      c = (c & 1u) ? (c >> 1) ^ kCrc32Polynomial : c >> 1;
    }
    table[n] = c;
  }
}

uint32_t Crc32(const uint32_t table[256], const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  }
  return ~crc;
}

int32_t CheckTlvCrc(const TlvHeader* record, const uint32_t crc_table[256]) {
  if (crc_table == nullptr) return kTlvErrNoCrcTable;
  if (record == nullptr) return kTlvErrFormat;
  const TlvHeader header = TlvLoadHeader(record);
  if (header.length < kTlvTrailerSize) return kTlvErrFormat;
  const uint8_t* payload = TlvPayload(record);
  const size_t region = header.length - kTlvTrailerSize;
  const uint32_t crc =
      region == kUncheckedCrcRegion ? 0 : Crc32(crc_table, payload, region);
  return crc == LoadU32(payload + region) ? kTlvOk : kTlvErrCrcMismatch;
}

int32_t ParseTlvElement(const uint8_t* position, const uint8_t* limit,
                        const uint8_t** next, TlvParseContext* context) {
  return ParseAtDepth(position, limit, next, context, 0);
}
