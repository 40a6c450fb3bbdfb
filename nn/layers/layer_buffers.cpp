/*
 * Checks a layer record before its data is used and writes the 64-byte header on Save.
 * LoadLayerHeader runs first, since the dataBytes it sets is what CheckBlock measures offsets
 * against; CheckLayerBytes and AllocateOwned then bound and make the memory a layer owns. A failed
 * check returns the result of RefuseLayerField.
 */
#include "nn/layers/layer_buffers.h"

#include "nn/layer_record_checks.h"

// The null, type and size checks come before the reads at 8 to 20, which lie inside the record
// only once its size covers the header. maxFrames is checked but not stored, so the caller must
// set layer.maxFrames, which FramesInRange reads.
bool LoadLayerHeader(Layer& layer, const uint8_t* record, int32_t typeId, int32_t maxFrames,
                     const char* function, int64_t& dataBytes) {
  if (record == nullptr) return RefuseLayerField(function, typeId, "record", 0, "null");
  const int32_t recordType = ReadRecordI32(record, 0);
  if (recordType != typeId)
    return RefuseLayerField(function, typeId, "type id", recordType, "not this class's");
  dataBytes = LayerRecordDataBytes(record, kLayerHeaderSize);
  if (dataBytes < 0) {
    return RefuseLayerField(function, typeId, "record size", ReadRecordU32(record, 4),
                            "below the header");
  }
  if (maxFrames < 1) return RefuseLayerField(function, typeId, "maxFrames", maxFrames, "below 1");
  layer.typeId = typeId;
  layer.outputSize = ReadRecordI32(record, 8);
  layer.inputSize = ReadRecordI32(record, 12);
  layer.inputFractionBits = ReadRecordI32(record, 16);
  layer.outputFractionBits = ReadRecordI32(record, 20);
  if (layer.outputSize < 0)
    return RefuseLayerField(function, typeId, "outputSize", layer.outputSize, "negative");
  if (layer.inputSize < 0)
    return RefuseLayerField(function, typeId, "inputSize", layer.inputSize, "negative");
  return true;
}

// offset counts from the end of the header: a 192-byte record has 128 data bytes, so 64 bytes at
// offset 96 would end at 160 and are refused.
bool CheckBlock(int64_t offset, int64_t length, int64_t dataBytes, int32_t typeId,
                const char* function, const char* field) {
  if (!BlockWithinRecord(offset, length, dataBytes)) {
    return RefuseLayerField(function, typeId, field, offset, "block ends past the record size");
  }
  return true;
}

bool WriteLayerHeader(LayerRecordWriter& writer, const Layer& layer, uint32_t recordSize,
                      const int32_t (&words)[10]) {
  uint8_t header[kLayerHeaderSize] = {};
  const int32_t fields[6] = {
      layer.typeId,    static_cast<int32_t>(recordSize), layer.outputSize,
      layer.inputSize, layer.inputFractionBits,          layer.outputFractionBits};
  std::memcpy(header, fields, sizeof fields);
  std::memcpy(header + sizeof fields, words, sizeof words);
  return writer.Write(header, sizeof header);
}

// Both limits are inclusive: exactly 16 MiB still passes.
bool CheckLayerBytes(int64_t layerBytes, int64_t recordSize, int32_t typeId, const char* function) {
  if (layerBytes > kMaxLayerBytes) {
    return RefuseLayerField(function, typeId, "layer bytes", layerBytes,
                            "rows and created data above the 16 MiB ceiling");
  }
  if (recordSize > INT32_MAX) {
    return RefuseLayerField(function, typeId, "saved size", recordSize, "above 2^31 - 1");
  }
  return true;
}

// owned is overwritten without freeing what it held, so it must hold no block on entry. Zero bytes
// still yields a block, so null means failure only.
bool AllocateOwned(uint8_t*& owned, int64_t bytes, int32_t typeId, const char* function) {
  owned = NewAlignedZeroed<uint8_t>(bytes);
  if (owned == nullptr) return RefuseLayerField(function, typeId, "allocation", bytes, "no memory");
  return true;
}
