// Checks a layer's Load makes on its record before it takes anything, each
// refusal one ERR line from RefuseLayerField naming the type, the field and
// the value; and the 64-byte header a layer's Save writes.
#pragma once

#include <cstdint>
#include <cstring>

#include "nn/layer.h"
#include "nn/layer_record_checks.h"

class LoadChecks {
 public:
  LoadChecks(const char* function, int32_t typeId, const uint8_t* record)
      : function_(function), typeId_(typeId), record_(record) {}

  const uint8_t* record() const { return record_; }
  // Bytes of data behind the 64-byte header (the size field bounds them).
  int64_t DataBytes() const { return LayerRecordDataBytes(record_, kLayerHeaderSize); }

  // Logs the refusal; always false.
  bool Refuse(const char* field, int64_t value) const;
  // A record of the class's type whose size field covers its header; a
  // maxFrames of at least 1.
  bool Header(int32_t maxFrames) const;
  bool NonNegative(const char* field, int64_t value) const;
  bool InRange(const char* field, int64_t value, int64_t lo, int64_t hi) const;
  // An offset of -1 (not in the record) or at least 0.
  bool OffsetOrAbsent(const char* field, int32_t offset) const;
  // [offset, offset + bytes) lies inside the record's data.
  bool Block(const char* field, int32_t offset, int64_t bytes) const;
  // The record Save writes fits the signed 32-bit size field.
  bool RecordSize(int64_t bytes) const;
  // Own rows and created blocks stay within the per-layer ceiling.
  bool Memory(int64_t bytes) const;
  bool OutOfMemory() const;

  // The base fields of a loaded layer, from the record's header.
  void StoreHeader(Layer& layer, int32_t maxFrames, bool ownOutputs) const;

 private:
  const char* function_;
  int32_t typeId_;
  const uint8_t* record_;
};

// The 64-byte header Save writes: type id, size, sizes and fraction bits of
// the layer, zeros where the type sets no word.
class RecordHeaderWords {
 public:
  RecordHeaderWords(const Layer& layer, uint32_t recordSize);

  void SetI32(size_t at, int32_t value) { std::memcpy(bytes_ + at, &value, sizeof value); }
  void SetI8(size_t at, int8_t value) { std::memcpy(bytes_ + at, &value, sizeof value); }
  bool Write(LayerRecordWriter& writer) const { return writer.Write(bytes_, sizeof bytes_); }

 private:
  uint8_t bytes_[kLayerHeaderSize] = {};
};
