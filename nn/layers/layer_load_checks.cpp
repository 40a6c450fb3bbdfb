/*
 * Validates a record field by field for a layer's Load and starts the header for its Save. Header
 * has to pass before the other record reads, because it alone tests for a null record and a size
 * that covers the header. A check yields true or the false of Refuse, so a Load can chain them and
 * stop at the first failure.
 */
#include "nn/layers/layer_load_checks.h"

bool LoadChecks::Refuse(const char* field, int64_t value) const {
  return RefuseLayerField(function_, typeId_, field, value);
}

bool LoadChecks::Header(int32_t maxFrames) const {
  if (record_ == nullptr) return Refuse("record", 0);
  const int32_t type = ReadRecordI32(record_, 0);
  if (type != typeId_) return Refuse("typeId", type);
  // Read unsigned, a negative size such as -1 becomes 4294967295 and fails the upper limit.
  const uint32_t size = ReadRecordU32(record_, 4);
  if (size < kLayerHeaderSize || size > 0x7FFFFFFFu) return Refuse("recordSize", size);
  if (maxFrames < 1) return Refuse("maxFrames", maxFrames);
  return true;
}

bool LoadChecks::NonNegative(const char* field, int64_t value) const {
  return value >= 0 || Refuse(field, value);
}

bool LoadChecks::InRange(const char* field, int64_t value, int64_t lo, int64_t hi) const {
  return (value >= lo && value <= hi) || Refuse(field, value);
}

// With -1 as the marker for an absent block, -1 and 0 pass and -2 is refused.
bool LoadChecks::OffsetOrAbsent(const char* field, int32_t offset) const {
  return offset >= kBlockNotInRecord || Refuse(field, offset);
}

bool LoadChecks::Block(const char* field, int32_t offset, int64_t bytes) const {
  return BlockWithinRecord(offset, bytes, DataBytes()) || Refuse(field, offset);
}

bool LoadChecks::RecordSize(int64_t bytes) const {
  return bytes <= 0x7FFFFFFF || Refuse("recordSize", bytes);
}

bool LoadChecks::Memory(int64_t bytes) const {
  return bytes <= kMaxLayerBytes || Refuse("layerBytes", bytes);
}

bool LoadChecks::OutOfMemory() const { return Refuse("allocation", 0); }

// Copies the sizes unchecked, so NonNegative or InRange has to be applied to them beforehand.
void LoadChecks::StoreHeader(Layer& layer, int32_t maxFrames, bool ownOutputs) const {
  layer.typeId = ReadRecordI32(record_, 0);
  layer.maxFrames = maxFrames;
  layer.ownOutputs = ownOutputs;
  layer.outputSize = ReadRecordI32(record_, 8);
  layer.inputSize = ReadRecordI32(record_, 12);
  layer.inputFractionBits = ReadRecordI32(record_, 16);
  layer.outputFractionBits = ReadRecordI32(record_, 20);
}

RecordHeaderWords::RecordHeaderWords(const Layer& layer, uint32_t recordSize) {
  SetI32(0, layer.typeId);
  SetI32(4, static_cast<int32_t>(recordSize));
  SetI32(8, layer.outputSize);
  SetI32(12, layer.inputSize);
  SetI32(16, layer.inputFractionBits);
  SetI32(20, layer.outputFractionBits);
}
