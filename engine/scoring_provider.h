// The contract between the key-phrase decoder and an external acoustic
// scorer: the callback record the scorer hands to KpdInit, and the 16-byte
// descriptor (payload of a scoring-provider descriptor record, type 106)
// that tells the decoder the scorer's input and output layout.
#pragma once

#include <cstdint>

// Little-endian, packed: it is read in place from a record payload at any
// address. Read its fields by value.
struct __attribute__((packed)) ScoringDataDescriptor {
  uint8_t feature_bit_width;       // bits per input value; must be 16
  uint8_t feature_fraction_bits;   // fraction bits of the input values
  uint8_t score_bit_width;         // bits per score; must be 32
  uint8_t score_fraction_bits;     // the decoder shifts scores to 24 fraction bits
  uint16_t feature_vector_length;  // input values per call: whole feature vectors, at most 11
  uint16_t output_vector_length;   // scores per call; not 0
  uint16_t mode_flag;              // 0 or 1
  uint8_t unused[4];               // not read
  uint16_t reserved;               // 0
};
static_assert(sizeof(ScoringDataDescriptor) == 16, "the descriptor is 16 bytes on the wire");

constexpr uint16_t kScoringDescriptorRecordVersion = 1;

// Every callback returns 0 on success and non-zero on failure.
using ScoringProviderInitFn = int (*)(void* context, const void* acoustic_model_payload,
                                      uint32_t payload_size,
                                      const ScoringDataDescriptor* descriptor);
// input: feature_vector_length values, oldest first; scores: room for
// output_vector_length values (the decoder guards the word behind them).
using ScoringProviderScoreFn = int (*)(void* context, const int16_t* input, int32_t* scores);
using ScoringProviderResetFn = int (*)(void* context);

struct ScoringProviderContext {
  void* context;  // the scorer's own state
  ScoringProviderInitFn init;
  ScoringProviderScoreFn score;
  ScoringProviderResetFn reset;  // may be null
};
