// TLV record container: the 16-byte record header, the version accepted for
// each record type, the CRC-32 trailer of containers and the recursive parser
// that walks a package and collects pointers to its parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "TLV records are little-endian and are read by copying bytes"
#endif

// Header at the start of every record; the payload follows at offset 16.
// Packed (alignment 1) so that a pointer to a header may sit at any address
// of a blob. Read fields of a header inside a blob with TlvLoadHeader.
struct __attribute__((packed)) TlvHeader {
  uint32_t magic;     // "TZUB"
  uint16_t type;
  uint16_t version;
  uint32_t length;    // payload bytes, header not included
  uint32_t reserved;  // written as 0, never read
};
static_assert(sizeof(TlvHeader) == 16, "TlvHeader is 16 bytes on the wire");
static_assert(alignof(TlvHeader) == 1, "TlvHeader may sit at any address");

constexpr size_t kTlvHeaderSize = sizeof(TlvHeader);
constexpr uint32_t kTlvMagic = 0x42555A54u;  // "TZUB" read little-endian
constexpr size_t kTlvTrailerSize = 4;

// Record types.
constexpr uint16_t kTlvTypeDnnModel = 2;
constexpr uint16_t kTlvTypeKpModel = 4;
constexpr uint16_t kTlvTypeTdnnModel = 9;
constexpr uint16_t kTlvTypeSilenceStates = 101;
constexpr uint16_t kTlvTypeRejectionStates = 102;
constexpr uint16_t kTlvTypeZnormItem = 103;
constexpr uint16_t kTlvTypeRecord16 = 104;  // a 16-byte record of a package, not kept
constexpr uint16_t kTlvTypeAcousticModel = 105;
constexpr uint16_t kTlvTypeScoringDescriptor = 106;
constexpr uint16_t kTlvTypeAlgoConfig = 107;
constexpr uint16_t kTlvTypeContainer = 200;
constexpr uint16_t kTlvTypeZnormPopulation = 202;
constexpr uint16_t kTlvTypePackage = 203;

// Parser result codes.
constexpr int32_t kTlvOk = 0;
constexpr int32_t kTlvErrNoCrcTable = -4;
constexpr int32_t kTlvErrFormat = -7;
constexpr int32_t kTlvErrCrcMismatch = -10;
constexpr int32_t kTlvErrAlignment = -18;
constexpr int32_t kTlvErrVersion = -21;

constexpr uint32_t kTlvMaxKpModels = 5;
// Containers nested inside each other, the outermost counting as 1. A blob is
// hostile input, so recursion is bounded well below any stack limit.
constexpr uint32_t kTlvMaxNestingDepth = 32;

// Caller-owned state of one parse; zero-fill before the first call. The
// pointers point into the parsed blob; the context owns nothing.
struct TlvParseContext {
  const TlvHeader* model_record;       // type 2, 9 or 105 (one shared slot)
  const TlvHeader* package_record;     // type 203
  const TlvHeader* silence_record;     // type 101
  const TlvHeader* descriptor_record;  // type 106
  const TlvHeader* rejection_record;   // type 102
  const TlvHeader* kp_model_records[kTlvMaxKpModels];  // type 4, in order
  uint32_t kp_model_count;
  const TlvHeader* algo_config_record;  // type 107
  uint32_t skipped_bytes;  // alignment slack before magics, padding at ends
  uint8_t strict_alignment;  // 1: records on 4-byte boundaries, payloads padded
  uint8_t verify_crc;        // 1: check CRC trailers
  const uint32_t* crc_table;  // 256 entries, needed when verify_crc is 1
};

// Copies a header out of a blob; safe at any address.
inline TlvHeader TlvLoadHeader(const void* record) {
  TlvHeader header;
  std::memcpy(&header, record, sizeof header);
  return header;
}

inline const uint8_t* TlvPayload(const TlvHeader* record) {
  return reinterpret_cast<const uint8_t*>(record) + kTlvHeaderSize;
}

bool IsTlvVersionSupported(uint16_t type, uint16_t version);

// Fills the standard reflected CRC-32 table (polynomial 0xEDB88320).
void BuildCrc32Table(uint32_t table[256]);

// CRC-32 as in zlib and IEEE 802.3: initial 0xFFFFFFFF, final complement.
uint32_t Crc32(const uint32_t table[256], const uint8_t* data, size_t length);

// Checks the trailer of a container whose 16 + length bytes are readable:
// 0 match, -10 mismatch, -4 null table, -7 a length below 4 (no room for the
// trailer; nothing is read). A CRC region of exactly 1024 bytes is not
// computed: it stands as 0, so such a record passes only with a zero trailer.
int32_t CheckTlvCrc(const TlvHeader* record, const uint32_t crc_table[256]);

// Checks the record at position (it must end at or before limit), fills the
// context's slots and descends into containers. On success sets *next to the
// first byte after the record and returns 0; *next is written only on success.
// A caller accepts a blob only when the result is 0 and *next is its end.
int32_t ParseTlvElement(const uint8_t* position, const uint8_t* limit,
                        const uint8_t** next, TlvParseContext* context);
