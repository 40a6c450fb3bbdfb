#include "nn/layers/layer_load_checks.h"

#include <cstdio>

#include "common/sdk_logger.h"

bool LoadChecks::Refuse(const char* field, int64_t value, const char* why) const {
  SDK_LOG(kLogError, kLogKpd, function_, "Layer type %d: %s %lld %s", typeId_, field,
          static_cast<long long>(value), why);
  return false;
}

bool LoadChecks::Header(int32_t maxFrames) const {
  if (record_ == nullptr) return Refuse("record", 0, "is null");
  const int32_t type = ReadRecordI32(record_, 0);
  if (type != typeId_) return Refuse("type id", type, "belongs to another class");
  const uint32_t size = ReadRecordU32(record_, 4);
  if (size < kLayerHeaderSize || size > 0x7FFFFFFFu) {
    return Refuse("record size", size, "does not hold a 64-byte header");
  }
  if (maxFrames < 1) return Refuse("maxFrames", maxFrames, "is below 1");
  return true;
}

bool LoadChecks::NonNegative(const char* field, int64_t value) const {
  return value >= 0 || Refuse(field, value, "is negative");
}

bool LoadChecks::InRange(const char* field, int64_t value, int64_t lo, int64_t hi) const {
  if (value >= lo && value <= hi) return true;
  char why[64];
  std::snprintf(why, sizeof why, "is outside %lld..%lld", static_cast<long long>(lo),
                static_cast<long long>(hi));
  return Refuse(field, value, why);
}

bool LoadChecks::OffsetOrAbsent(const char* field, int32_t offset) const {
  return offset >= kBlockNotInRecord || Refuse(field, offset, "is below -1");
}

bool LoadChecks::Block(const char* field, int32_t offset, int64_t bytes) const {
  if (offset < 0) return Refuse(field, offset, "is negative");
  if (int64_t{offset} + bytes > DataBytes()) {
    return Refuse(field, offset, "puts its block past the end of the record");
  }
  return true;
}

bool LoadChecks::RecordSize(int64_t bytes) const {
  return bytes <= 0x7FFFFFFF || Refuse("record size", bytes, "would pass 2^31 - 1");
}

bool LoadChecks::Memory(int64_t bytes) const {
  return bytes <= kMaxLayerBytes || Refuse("layer bytes", bytes, "pass the 16 MiB ceiling");
}

bool LoadChecks::OutOfMemory() const { return Refuse("allocation", 0, "failed"); }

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
