#include "engine/linear_model.h"

#include <cstring>

#include "common/sdk_logger.h"
#include "engine/engine_status.h"
#include "engine/fixed_point.h"

namespace {

// The header is copied out of the blob: the counts are then plain locals
// whatever the blob's address.
LinearModelHeader LoadHeader(const LinearModelHeader* header) {
  LinearModelHeader copy;
  std::memcpy(&copy, header, sizeof copy);
  return copy;
}

// Byte count of an array of `count` int16 entries, as the size checks compare
// it: a negative count wraps to a huge unsigned value and is always refused.
uint64_t ArrayBytes(int16_t count) {
  return static_cast<uint64_t>(int64_t{count} * 2);
}

// The %d fields of the log lines print sizes as the int they wrap to.
int LogInt(uint64_t value) { return FxU32ToI32Wrap(static_cast<uint32_t>(value)); }

// Entries of a list of chain-state indexes must name a state of the chain
// 0..N + 1; the decoder indexes its chain and 512-entry tables with them.
bool CheckStateList(const char* name, const int16_t* list, int16_t count, int32_t last_state) {
  for (int32_t i = 0; i < count; ++i) {
    const int16_t entry = LinearModelEntry(list, static_cast<uint32_t>(i));
    if (entry < 0 || entry > last_state) {
      SDK_LOG(kLogError, kLogKpd, "KpLinearModelMapperInit",
              "Incorrect model, linear_model->%s[%d] = %d (expected 0 .. %d)", name, i, entry,
              last_state);
      return false;
    }
  }
  return true;
}

// The limits of the decoder's data model, which the size checks above do not
// cover: a model that breaks them would make the decoder index outside its
// per-model tables or its chain.
bool CheckDecoderLimits(const LinearModel& linear_model, const LinearModelHeader& header) {
  const int16_t n = LinearModelEntry(linear_model.sequences, 0);
  int32_t max_n = int32_t{header.states_count} - 1;
  if (max_n > kLinearModelMaxPhraseStates) max_n = kLinearModelMaxPhraseStates;
  if (n < 1 || n > max_n) {
    SDK_LOG(kLogError, kLogKpd, "KpLinearModelMapperInit",
            "Incorrect model, linear_model->sequences[0] = %d (expected 1 .. %d)", n, max_n);
    return false;
  }
  const int16_t begin = LinearModelEntry(linear_model.begin_of_phrase, 0);
  if (begin > n) {
    SDK_LOG(kLogError, kLogKpd, "KpLinearModelMapperInit",
            "Incorrect model, linear_model->begin_of_phrase[0] = %d (expected <= %d)", begin, n);
    return false;
  }
  const int32_t last_state = int32_t{n} + 1;
  return CheckStateList("opt_silences", linear_model.opt_silences, header.opt_silences_count,
                        last_state) &&
         CheckStateList("jumps_to_0", linear_model.jumps_to_0, header.jumps_to_0_count,
                        last_state);
}

}  // namespace

int32_t MapLinearModelHeader(LinearModel* linear_model, const void* src, uint32_t src_size) {
  if (linear_model == nullptr || src == nullptr) {
    SDK_LOG(kLogError, kLogKpd, "MapLinearModelHeader",
            "Incorrect parameters, linear_model = %p, src = %p", static_cast<void*>(linear_model),
            src);
    return kEngineModelFormat;
  }
  if (src_size < kLinearModelHeaderSize) {
    SDK_LOG(kLogError, kLogKpd, "MapLinearModelHeader",
            "Incorrect size parameter, src_size = %d, sizeof(LinearModelHeader) = %d",
            LogInt(src_size), static_cast<int>(kLinearModelHeaderSize));
    return kEngineModelFormat;
  }
  linear_model->header = static_cast<const LinearModelHeader*>(src);
  const LinearModelHeader header = LoadHeader(linear_model->header);
  if (header.magic != kLinearModelMagic) {
    SDK_LOG(kLogError, kLogKpd, "MapLinearModelHeader",
            "Incorrect magic number, linear_model->header->magic = %d", LogInt(header.magic));
    return kEngineModelFormat;
  }
  if (header.jumps_to_0_count < 0 || header.opt_silences_count < 0 ||
      header.sequences_count < 1 || header.states_count < 1) {
    SDK_LOG(kLogError, kLogKpd, "MapLinearModelHeader",
            "Incorrect header, linear_model->header fields: jumps_to_0_count = %d (expected >= 0), "
            "opt_silences_count = %d (expected >= 0),sequences_count = %d (expected > 0), "
            "states_count = %d (expected > 0)",
            header.jumps_to_0_count, header.opt_silences_count, header.sequences_count,
            header.states_count);
    return kEngineModelFormat;
  }
  return kEngineSuccess;
}

bool MapLinearModelFlexibleLengthParts(LinearModel* linear_model, const void* src,
                                       uint32_t src_size, uint32_t* consumed) {
  static const char kFunction[] = "MapLinearModelFlexibleLengthParts";
  if (linear_model == nullptr) {
    SDK_LOG(kLogError, kLogKpd, kFunction, "Incorrect parameters, model is NULL!");
    return false;
  }
  if (src == nullptr || linear_model->header == nullptr) {
    SDK_LOG(kLogError, kLogKpd, kFunction,
            "Incorrect parameters, linear_model = %p, src = %p, linear_model->header = %p",
            static_cast<void*>(linear_model), src,
            static_cast<const void*>(linear_model->header));
    return false;
  }
  const LinearModelHeader header = LoadHeader(linear_model->header);
  const unsigned char* position = static_cast<const unsigned char*>(src);
  uint64_t left = src_size;
  // Each array is taken only after its size check, so `position` never
  // passes the end of the payload.
  auto take = [&position, &left](uint64_t bytes) {
    const int16_t* array = reinterpret_cast<const int16_t*>(position);
    position += bytes;
    left -= bytes;
    return array;
  };

  const uint64_t sequences_bytes = ArrayBytes(header.sequences_count);
  if (sequences_bytes > left) {
    SDK_LOG(kLogError, kLogKpd, kFunction,
            "Incorrect size given, linear_model->header->sequences_count * sizeof(int16_t) = %d, "
            "src_size = %d, (check 1)",
            LogInt(sequences_bytes), LogInt(left));
    return false;
  }
  linear_model->sequences = take(sequences_bytes);

  if (sequences_bytes > left) {
    SDK_LOG(kLogError, kLogKpd, kFunction,
            "Incorrect size given, linear_model->header->sequences_count * sizeof(int16_t) = %d, "
            "src_size = %d (check 2)",
            LogInt(sequences_bytes), LogInt(left));
    return false;
  }
  linear_model->begin_of_phrase = take(sequences_bytes);

  if (header.opt_silences_count != 0) {
    const uint64_t bytes = ArrayBytes(header.opt_silences_count);
    if (bytes > left) {
      SDK_LOG(kLogError, kLogKpd, kFunction,
              "Incorrect size given, linear_model->header->opt_silences_count * sizeof(int16_t) = "
              "%d, src_size = %d",
              LogInt(bytes), LogInt(left));
      return false;
    }
    linear_model->opt_silences = take(bytes);
  }

  if (header.jumps_to_0_count != 0) {
    const uint64_t bytes = ArrayBytes(header.jumps_to_0_count);
    if (bytes > left) {
      SDK_LOG(kLogError, kLogKpd, kFunction,
              "MapLinearModelFlexibleLengthParts failed, linear_model->header->jumps_to_0_count * "
              "sizeof(int16_t) = %d, src_size = %d",
              LogInt(bytes), LogInt(left));
      return false;
    }
    linear_model->jumps_to_0 = take(bytes);
  }

  const uint64_t states_bytes = ArrayBytes(header.states_count);
  if (states_bytes > left) {
    SDK_LOG(kLogError, kLogKpd, kFunction,
            "MapLinearModelFlexibleLengthParts failed, linear_model->header->states_count * "
            "sizeof(int16_t) = %d, src_size = %d",
            LogInt(states_bytes), LogInt(left));
    return false;
  }
  linear_model->states = take(states_bytes);
  if (consumed != nullptr) *consumed = static_cast<uint32_t>(src_size - left);
  return true;
}

int32_t KpLinearModelMapperInit(LinearModel* linear_model, const void* src, uint32_t src_size,
                                uint16_t format) {
  const int32_t status = MapLinearModelHeader(linear_model, src, src_size);
  if (status != kEngineSuccess) return status;

  uint32_t consumed = 0;
  if (!MapLinearModelFlexibleLengthParts(linear_model,
                                         static_cast<const unsigned char*>(src) +
                                             kLinearModelHeaderSize,
                                         src_size - kLinearModelHeaderSize, &consumed)) {
    return kEngineModelFormat;
  }

  if (format == kLinearModelFormatLpm1 && LinearModelEntry(linear_model->begin_of_phrase, 0) > 0) {
    SDK_LOG(kLogError, kLogKpd, "KpLinearModelMapperInit",
            "LPM1 format is not supported when begin of phrase (previously midpoint state id) is "
            "non-zero!");
    return kEngineModelFormat;
  }

  if (!CheckDecoderLimits(*linear_model, LoadHeader(linear_model->header))) {
    return kEngineModelFormat;
  }
  return kEngineSuccess;
}
