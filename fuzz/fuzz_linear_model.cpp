// Maps arbitrary bytes as a key-phrase model payload in each record version,
// at an even and an odd address. The payload is copied into a heap block that
// ends exactly where it ends, so AddressSanitizer sees any read past it; a
// mapping that succeeds must lie inside the payload and keep the decoder's
// limits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/sdk_logger.h"
#include "engine/engine_status.h"
#include "engine/linear_model.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool Inside(const void* p, uint64_t bytes, const uint8_t* begin, const uint8_t* end) {
  const uint8_t* q = static_cast<const uint8_t*>(p);
  return q >= begin && q <= end && bytes <= static_cast<uint64_t>(end - q);
}

void CheckEntries(const int16_t* list, int16_t count, int32_t last_state) {
  for (int32_t i = 0; i < count; ++i) {
    const int16_t entry = LinearModelEntry(list, static_cast<uint32_t>(i));
    Check(entry >= 0 && entry <= last_state);
  }
}

void MapOnce(const uint8_t* data, size_t size, size_t misalign, uint16_t format) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[misalign + size == 0 ? 1 : misalign + size]);
  uint8_t* begin = block.get() + misalign;
  if (size != 0) std::memcpy(begin, data, size);
  const uint8_t* end = begin + size;

  LinearModel model{};
  const int32_t status =
      KpLinearModelMapperInit(&model, begin, static_cast<uint32_t>(size), format);
  Check(status == kEngineSuccess || status == kEngineModelFormat);
  if (status != kEngineSuccess) return;

  const LinearModelHeader header = *model.header;
  Check(reinterpret_cast<const uint8_t*>(model.header) == begin);
  Check(header.magic == kLinearModelMagic);
  Check(header.sequences_count >= 1 && header.states_count >= 1);
  Check(header.opt_silences_count >= 0 && header.jumps_to_0_count >= 0);
  Check(Inside(model.sequences, 2u * header.sequences_count, begin, end));
  Check(Inside(model.begin_of_phrase, 2u * header.sequences_count, begin, end));
  Check(Inside(model.states, 2u * header.states_count, begin, end));
  Check(header.opt_silences_count == 0 ? model.opt_silences == nullptr
                                       : Inside(model.opt_silences,
                                                2u * header.opt_silences_count, begin, end));
  Check(header.jumps_to_0_count == 0
            ? model.jumps_to_0 == nullptr
            : Inside(model.jumps_to_0, 2u * header.jumps_to_0_count, begin, end));

  const int16_t n = LinearModelEntry(model.sequences, 0);
  Check(n >= 1 && n <= kLinearModelMaxPhraseStates && n <= header.states_count - 1);
  const uint16_t begin_state = LinearModelBeginOfPhrase(model);
  Check(begin_state >= 1 && begin_state <= n);
  if (format == kLinearModelFormatLpm1) Check(LinearModelEntry(model.begin_of_phrase, 0) <= 0);
  CheckEntries(model.opt_silences, header.opt_silences_count, n + 1);
  CheckEntries(model.jumps_to_0, header.jumps_to_0_count, n + 1);
  int32_t sum = 0;  // every state entry is readable
  for (int32_t k = 0; k < header.states_count; ++k) {
    sum += LinearModelEntry(model.states, static_cast<uint32_t>(k));
  }
  (void)sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Refusals log one line each; formatting them is part of what is fuzzed,
  // but nothing listens.
  static const uint16_t kFormats[] = {kLinearModelFormatLpm1, kLinearModelFormat6,
                                      kLinearModelFormat1337, 7};
  for (uint16_t format : kFormats) {
    for (size_t misalign = 0; misalign < 2; ++misalign) {
      MapOnce(data, size, misalign, format);
    }
  }
  return 0;
}
