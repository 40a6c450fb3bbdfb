// A scripted external acoustic scorer for decoder tests: each score call
// writes the next row of a table (the last row repeats once the table runs
// out), so the decoder is tested without any acoustic model. It records what
// the decoder hands it and can fail a call or write past its score buffer on
// request.
//
//   ScriptedScorer scorer({{0, 1 << 24}, {5, -3}});
//   ScoringProviderContext provider = scorer.Provider();
//   auto descriptor = ScoringDescriptorRecord(MakeScoringDescriptor(13, 2));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/scoring_provider.h"
#include "tests/support/tlv_builder.h"

namespace test_support {

// A descriptor as the decoder accepts it: 16-bit features with 8 fraction
// bits, 32-bit scores, mode flag 1.
ScoringDataDescriptor MakeScoringDescriptor(uint16_t feature_vector_length,
                                            uint16_t output_vector_length,
                                            uint8_t score_fraction_bits = 24);
std::vector<uint8_t> ScoringDescriptorPayload(const ScoringDataDescriptor& descriptor);
// The type-106 record (version 1) around the payload.
TlvRecord ScoringDescriptorRecord(const ScoringDataDescriptor& descriptor);

// The start of a Morv network file as the decoder inspects it: an
// acoustic-model file header with model type 0x30000, after `padding`
// leading 0xBB bytes.
std::vector<uint8_t> MorvPayloadStub(size_t padding = 0);

class ScriptedScorer {
 public:
  explicit ScriptedScorer(std::vector<std::vector<int32_t>> rows = {});

  // Rows shorter than the descriptor's output count are padded with 0.
  ScriptedScorer& Rows(std::vector<std::vector<int32_t>> rows);
  // On score call `call` (0-based) also write value one int32 past the
  // descriptor's output count.
  ScriptedScorer& OverrunOnCall(size_t call, int32_t value = 0x0BADF00D);
  // Score call `call` returns `result` without writing.
  ScriptedScorer& FailScoreOnCall(size_t call, int result = 1);
  ScriptedScorer& FailInit(int result);
  ScriptedScorer& FailReset(int result);
  // The provider's reset callback is null.
  ScriptedScorer& WithoutReset();
  // Stop recording inputs and buffers (long runs such as benchmarks).
  ScriptedScorer& WithoutRecording();

  ScoringProviderContext Provider();

  size_t init_calls() const { return init_calls_; }
  size_t score_calls() const { return calls_; }
  size_t reset_calls() const { return reset_calls_; }
  // The input of every score call, feature_vector_length values each (while
  // recording).
  const std::vector<std::vector<int16_t>>& inputs() const { return inputs_; }
  // The score buffer of every call.
  const std::vector<const int32_t*>& buffers() const { return buffers_; }
  const void* init_payload() const { return init_payload_; }
  uint32_t init_payload_size() const { return init_payload_size_; }
  const ScoringDataDescriptor& init_descriptor() const { return descriptor_; }

 private:
  static int Init(void* self, const void* payload, uint32_t size,
                  const ScoringDataDescriptor* descriptor);
  static int Score(void* self, const int16_t* input, int32_t* scores);
  static int Reset(void* self);

  std::vector<std::vector<int32_t>> rows_;
  std::optional<size_t> overrun_call_;
  int32_t overrun_value_ = 0;
  std::optional<size_t> fail_call_;
  int fail_result_ = 0;
  int init_result_ = 0;
  int reset_result_ = 0;
  bool with_reset_ = true;
  bool recording_ = true;

  size_t init_calls_ = 0;
  size_t reset_calls_ = 0;
  size_t calls_ = 0;
  std::vector<std::vector<int16_t>> inputs_;
  std::vector<const int32_t*> buffers_;
  const void* init_payload_ = nullptr;
  uint32_t init_payload_size_ = 0;
  ScoringDataDescriptor descriptor_{};
};

}  // namespace test_support
