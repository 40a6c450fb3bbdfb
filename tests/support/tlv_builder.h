// Builds TLV records for tests: leaf records, containers of child records
// (containers nest), padding and stray leading bytes, CRC trailers, and a
// deliberate fault in any one field.
//
//   auto blob = TlvRecord::Container(203, 1, {
//                   TlvRecord::Leaf(2, 0, TlvTestPayload(64)),
//                   TlvRecord::Leaf(4, 6, TlvTestPayload(20)).PaddingAfter(2),
//               }).Serialize();
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class TlvRecord {
 public:
  static TlvRecord Leaf(uint16_t type, uint16_t version,
                        std::vector<uint8_t> payload);
  // The trailer follows the format by default: present for type 200 and for
  // type 203 of version 1 or 1337, holding the CRC-32 of the payload before
  // it (0 when that region is exactly 1024 bytes, as the format defines).
  static TlvRecord Container(uint16_t type, uint16_t version,
                             std::vector<TlvRecord> children);

  // Trailer of a container.
  TlvRecord& WithTrailer(uint32_t value);  // explicit value
  TlvRecord& WithComputedTrailer();        // even where the format has none
  TlvRecord& WithoutTrailer();
  TlvRecord& WithWrongTrailer();  // computed value with one bit flipped

  // Stray bytes before the header, and bytes after the record; both lie
  // inside the parent's payload when the record is a child.
  TlvRecord& LeadingBytes(size_t count, uint8_t fill = 0xEE);
  TlvRecord& PaddingAfter(size_t count, uint8_t fill = 0x00);

  // Header faults. They change only the header bytes written; the layout
  // and the trailer still follow the record as built.
  TlvRecord& SetMagic(uint32_t magic);
  TlvRecord& SetType(uint16_t type);
  TlvRecord& SetVersion(uint16_t version);
  TlvRecord& SetLength(uint32_t length);
  TlvRecord& SetReserved(uint32_t reserved);

  // Byte faults, applied last; offsets count from the first header byte.
  TlvRecord& XorByte(size_t offset, uint8_t mask = 0xFF);
  TlvRecord& Truncate(size_t size);  // keep the first size record bytes

  // Header, payload and trailer, without leading or padding bytes.
  std::vector<uint8_t> RecordBytes() const;
  // Leading bytes, the record and its padding.
  std::vector<uint8_t> Serialize() const;

 private:
  enum class Trailer { kFormat, kNone, kComputed, kExplicit, kWrong };

  TlvRecord(uint16_t type, uint16_t version, bool container);
  bool HasTrailer() const;

  uint16_t type_;
  uint16_t version_;
  bool container_;
  std::vector<uint8_t> payload_;
  std::vector<TlvRecord> children_;
  Trailer trailer_ = Trailer::kFormat;
  uint32_t trailer_value_ = 0;
  size_t leading_count_ = 0;
  uint8_t leading_fill_ = 0xEE;
  size_t padding_count_ = 0;
  uint8_t padding_fill_ = 0x00;
  std::optional<uint32_t> magic_;
  std::optional<uint16_t> type_override_;
  std::optional<uint16_t> version_override_;
  std::optional<uint32_t> length_;
  uint32_t reserved_ = 0;
  std::vector<std::pair<size_t, uint8_t>> xors_;
  std::optional<size_t> truncate_;
};

// Deterministic filler bytes for payloads.
std::vector<uint8_t> TlvTestPayload(size_t size, uint8_t seed = 0);

// Bit-by-bit CRC-32 (reflected 0xEDB88320, initial 0xFFFFFFFF, final
// complement): the plain reference for the table-driven one.
uint32_t ReferenceCrc32(const uint8_t* data, size_t size);

// A copy of some bytes ending exactly at the end of a 16-byte aligned heap
// block that starts misalign bytes before them: AddressSanitizer reports any
// read past the end, and data() is misalign bytes past a 16-byte boundary.
class ExactBlob {
 public:
  explicit ExactBlob(const std::vector<uint8_t>& bytes, size_t misalign = 0);
  const uint8_t* data() const { return block_.get() + misalign_; }
  const uint8_t* end() const { return data() + size_; }
  size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(uint8_t* block) const;
  };
  std::unique_ptr<uint8_t, Free> block_;
  size_t misalign_;
  size_t size_;
};
