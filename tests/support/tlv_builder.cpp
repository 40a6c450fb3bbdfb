/*
 * Keeps a record as a description (type, version, payload or children, and requested faults) and
 * turns it into bytes only on request. Serialize() surrounds RecordBytes() with the stray and
 * padding bytes, and RecordBytes() calls Serialize() on the children, so nested containers are
 * written from the inside out. Setters may run in any order because the faults are applied at
 * fixed points while writing. The rest supplies repeatable payload bytes, a reference CRC and an
 * exactly sized heap copy.
 */
#include "tests/support/tlv_builder.h"

#include <new>
#include <stdexcept>
#include <utility>

namespace {

constexpr uint32_t kMagic = 0x42555A54u;  // "TZUB"
constexpr size_t kBlockAlignment = 16;

// Writes the low bytes of value, lowest first, and drops the rest: 0x42555A54 with bytes = 4 gives
// 54 5A 55 42. bytes must not exceed 4, since shifting a 32-bit value by 32 is undefined.
void AppendLe(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

}  // namespace

TlvRecord::TlvRecord(uint16_t type, uint16_t version, bool container)
    : type_(type), version_(version), container_(container) {}

TlvRecord TlvRecord::Leaf(uint16_t type, uint16_t version,
                          std::vector<uint8_t> payload) {
  TlvRecord record(type, version, false);
  record.payload_ = std::move(payload);
  return record;
}

TlvRecord TlvRecord::Container(uint16_t type, uint16_t version,
                               std::vector<TlvRecord> children) {
  TlvRecord record(type, version, true);
  record.children_ = std::move(children);
  return record;
}

TlvRecord& TlvRecord::WithTrailer(uint32_t value) {
  trailer_ = Trailer::kExplicit;
  trailer_value_ = value;
  return *this;
}

TlvRecord& TlvRecord::WithComputedTrailer() {
  trailer_ = Trailer::kComputed;
  return *this;
}

TlvRecord& TlvRecord::WithoutTrailer() {
  trailer_ = Trailer::kNone;
  return *this;
}

TlvRecord& TlvRecord::WithWrongTrailer() {
  trailer_ = Trailer::kWrong;
  return *this;
}

TlvRecord& TlvRecord::LeadingBytes(size_t count, uint8_t fill) {
  leading_count_ = count;
  leading_fill_ = fill;
  return *this;
}

TlvRecord& TlvRecord::PaddingAfter(size_t count, uint8_t fill) {
  padding_count_ = count;
  padding_fill_ = fill;
  return *this;
}

TlvRecord& TlvRecord::SetMagic(uint32_t magic) {
  magic_ = magic;
  return *this;
}

TlvRecord& TlvRecord::SetType(uint16_t type) {
  type_override_ = type;
  return *this;
}

TlvRecord& TlvRecord::SetVersion(uint16_t version) {
  version_override_ = version;
  return *this;
}

TlvRecord& TlvRecord::SetLength(uint32_t length) {
  length_ = length;
  return *this;
}

TlvRecord& TlvRecord::SetReserved(uint32_t reserved) {
  reserved_ = reserved;
  return *this;
}

TlvRecord& TlvRecord::XorByte(size_t offset, uint8_t mask) {
  // Masks add up over calls, and the same offset and mask given twice cancel out. The offset is
  // checked only when the record is written, because the final size is not known here.
  xors_.emplace_back(offset, mask);
  return *this;
}

TlvRecord& TlvRecord::Truncate(size_t size) {
  truncate_ = size;
  return *this;
}

bool TlvRecord::HasTrailer() const {
  switch (trailer_) {
    case Trailer::kNone:
      return false;
    case Trailer::kFormat:
      // Decides from the type and version the record was built with, not from the overrides: a
      // version 1 record of type 203 keeps its trailer after SetType(202).
      return container_ &&
             (type_ == 200 || (type_ == 203 && (version_ == 1 || version_ == 1337)));
    default:
      return true;
  }
}

std::vector<uint8_t> TlvRecord::RecordBytes() const {
  std::vector<uint8_t> body;
  if (container_) {
    for (const TlvRecord& child : children_) {
      // Using Serialize() here brings the child's leading and padding bytes into this record's
      // body, and so into its length and CRC.
      const std::vector<uint8_t> bytes = child.Serialize();
      body.insert(body.end(), bytes.begin(), bytes.end());
    }
  } else {
    body = payload_;
  }
  if (HasTrailer()) {
    uint32_t value = trailer_value_;
    if (trailer_ != Trailer::kExplicit) {
      // Computed before the trailer is appended, so the CRC does not cover itself.
      value = body.size() == 1024 ? 0 : ReferenceCrc32(body.data(), body.size());
      if (trailer_ == Trailer::kWrong) value ^= 1u;
    }
    // The trailer joins the body, so the default length counts it: 40 bytes of children give a
    // length of 44.
    AppendLe(body, value, 4);
  }

  std::vector<uint8_t> out;
  out.reserve(16 + body.size());
  AppendLe(out, magic_.value_or(kMagic), 4);
  AppendLe(out, type_override_.value_or(type_), 2);
  AppendLe(out, version_override_.value_or(version_), 2);
  AppendLe(out, length_.value_or(static_cast<uint32_t>(body.size())), 4);
  AppendLe(out, reserved_, 4);
  out.insert(out.end(), body.begin(), body.end());

  // Runs once the header and trailer are in place, so the CRC does not follow the changed bytes.
  // It comes before truncation, so offsets are checked against the full record.
  for (const auto& [offset, mask] : xors_) {
    if (offset >= out.size()) throw std::out_of_range("XorByte past the record");
    out[offset] ^= mask;
  }
  // Only ever shortens; without the size test, resize would extend the record with zeros.
  if (truncate_ && *truncate_ < out.size()) out.resize(*truncate_);
  return out;
}

std::vector<uint8_t> TlvRecord::Serialize() const {
  std::vector<uint8_t> out(leading_count_, leading_fill_);
  const std::vector<uint8_t> record = RecordBytes();
  out.insert(out.end(), record.begin(), record.end());
  out.insert(out.end(), padding_count_, padding_fill_);
  return out;
}

std::vector<uint8_t> TlvTestPayload(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t state = 0x9E3779B9u ^ seed;
  for (uint8_t& b : bytes) {
    // A linear congruential generator that wraps at 32 bits. The top byte is used because the low
    // bits of such a generator repeat after short periods. For one seed, a shorter payload is a
    // prefix of a longer one.
    state = state * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

uint32_t ReferenceCrc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial
      // is applied without a branch. Empty input skips the loops and returns 0.
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

// Memory from the aligned array form of new must be released by the matching aligned delete[]; the
// default deleter of unique_ptr would be undefined behaviour.
void ExactBlob::Free::operator()(uint8_t* block) const {
  ::operator delete[](block, std::align_val_t{kBlockAlignment});
}

// With misalign 3 and 10 bytes the block holds 13: data() starts at offset 3 and end() is the end
// of the allocation.
ExactBlob::ExactBlob(const std::vector<uint8_t>& bytes, size_t misalign)
    : block_(static_cast<uint8_t*>(::operator new[](
          misalign + bytes.size(), std::align_val_t{kBlockAlignment}))),
      misalign_(misalign),
      size_(bytes.size()) {
  for (size_t i = 0; i < size_; ++i) block_.get()[misalign_ + i] = bytes[i];
}
