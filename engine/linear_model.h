// Linear phrase model: the payload of a key-phrase model record (type 4) and
// the mapper that checks it and points a LinearModel at its parts in place.
//
// Payload layout (little-endian, packed): the 24-byte LinearModelHeader, then
// the int16 arrays sequences[sequences_count], begin_of_phrase[sequences_count],
// opt_silences[opt_silences_count], jumps_to_0[jumps_to_0_count] and
// states[states_count]; bytes after states are ignored.
//
// The chain built from a model has N + 2 states (N = sequences[0]): 0 is the
// filler, 1..N the phrase, N + 1 the state after it. states[k] is the
// acoustic-model output that chain state k emits.
//
// Alignment: the mapper reads the blob only through byte copies and accepts
// it at any address; LinearModelHeader is packed, so its fields can be read
// through `header` at any address too (read them by value: a reference or
// pointer to a packed field may be misaligned). The array pointers are plain int16
// pointers: a caller that indexes them directly must hand the mapper a payload
// on an even address (check with VerifyMemoryAlignment(payload, 2)), or read
// entries with LinearModelEntry.
#ifndef KWS_ENGINE_LINEAR_MODEL_H_
#define KWS_ENGINE_LINEAR_MODEL_H_

#include <cstdint>
#include <cstring>

constexpr uint32_t kLinearModelMagic = 2014;

// Record versions of a key-phrase model ("format" in the engine).
constexpr uint16_t kLinearModelFormatLpm1 = 5;   // "LPM1": begin_of_phrase[0] must be <= 0
constexpr uint16_t kLinearModelFormat6 = 6;
constexpr uint16_t kLinearModelFormat1337 = 1337;  // final-state rule for the key-phrase score

// The decoder's per-model tables hold 512 chain states: N + 2 <= 512.
constexpr int32_t kLinearModelMaxPhraseStates = 510;

struct __attribute__((packed)) LinearModelHeader {
  uint32_t magic;               // kLinearModelMagic
  uint32_t acoustic_model_uid;  // CRC-32 trailer of the package the phrase was built for
  int32_t normalization_offset;  // subtracted from the raw score before scaling
  int32_t normalization_scale;   // 24 fraction bits; 0: the raw score is compared as it is
  int16_t sequences_count;       // > 0
  int16_t opt_silences_count;    // >= 0
  int16_t jumps_to_0_count;      // >= 0
  int16_t states_count;          // > 0
};
static_assert(sizeof(LinearModelHeader) == 24, "LinearModelHeader is 24 bytes on the wire");
static_assert(alignof(LinearModelHeader) == 1, "LinearModelHeader may sit at any address");

constexpr uint32_t kLinearModelHeaderSize = sizeof(LinearModelHeader);

// Pointers into the caller's payload; nothing is copied or owned, so the
// payload must outlive the mapping. Start from a zeroed LinearModel: an array
// whose count is 0 leaves its pointer as it was.
struct LinearModel {
  const LinearModelHeader* header;
  const int16_t* sequences;
  const int16_t* begin_of_phrase;
  const int16_t* opt_silences;
  const int16_t* jumps_to_0;
  const int16_t* states;
};

// Maps a key-phrase model payload of src_size bytes (the record's length) with
// format = the record version: the header checks, the array mapping, the LPM1
// rule, and the limits of the decoder's tables (1 <= N <= min(states_count - 1,
// 510); opt_silences and jumps_to_0 entries in 0..N + 1; begin_of_phrase[0]
// <= N). 0, or -8 for every fault, each with one ERR line (component KPD).
// This is the one check of a key-phrase model: the decoder, the record
// validator, model cutting and the front's validator all call it. On failure
// the mapping may be partly filled and must not be used.
int32_t KpLinearModelMapperInit(LinearModel* linear_model, const void* src, uint32_t src_size,
                                uint16_t format);

// The header checks (null arguments, size, magic, counts); sets
// linear_model->header = src once the size is known to hold a header.
// 0 or -8; logs as "MapLinearModelHeader".
int32_t MapLinearModelHeader(LinearModel* linear_model, const void* src, uint32_t src_size);

// Maps the five arrays from src (the first byte after the header, src_size
// bytes left) using the counts of linear_model->header, which must be set.
// On success *consumed (when not null) receives the bytes the arrays occupy.
bool MapLinearModelFlexibleLengthParts(LinearModel* linear_model, const void* src,
                                       uint32_t src_size, uint32_t* consumed);

// array[index], read by copying bytes so that the payload may sit at any
// address.
inline int16_t LinearModelEntry(const int16_t* array, uint32_t index) {
  int16_t value;
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(array) + 2u * uint64_t{index},
              sizeof value);
  return value;
}

// begin_of_phrase[0] as the segmentation reads it: a value of 0 or below
// stands for 1 (LPM1 models carry 0 or a negative value, and a negative value
// must not become a large unsigned index). After a successful mapping the
// result lies in 1..N.
inline uint16_t LinearModelBeginOfPhrase(const LinearModel& linear_model) {
  const int16_t begin = LinearModelEntry(linear_model.begin_of_phrase, 0);
  return begin <= 0 ? uint16_t{1} : static_cast<uint16_t>(begin);
}

#endif  // KWS_ENGINE_LINEAR_MODEL_H_
