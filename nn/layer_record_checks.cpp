#include "nn/layer_record_checks.h"

#include "common/sdk_logger.h"
#include "nn/layer.h"

bool RefuseLayerField(const char* function, int32_t typeId, const char* field, int64_t value,
                      const char* why) {
  SDK_LOG(kLogError, kLogKpd, function, "type %d: %s = %lld, %s", static_cast<int>(typeId), field,
          static_cast<long long>(value), why);
  return false;
}

int64_t LayerRecordDataBytes(const uint8_t* record, uint32_t headerSize) {
  return static_cast<int64_t>(ReadRecordU32(record, 4)) - static_cast<int64_t>(headerSize);
}

bool ReadLayerOffsetWords(const char* function, int32_t typeId, const uint8_t* record,
                          const LayerOffsetWord* words, size_t count, bool* createsData) {
  bool creates = false;
  for (size_t i = 0; i < count; ++i) {
    const int32_t offset = ReadRecordI32(record, words[i].position);
    if (offset < kBlockNotInRecord) {
      return RefuseLayerField(function, typeId, words[i].field, offset, "below -1");
    }
    creates = creates || (words[i].createsData && offset == kBlockNotInRecord);
  }
  if (createsData != nullptr) *createsData = creates;
  return true;
}
