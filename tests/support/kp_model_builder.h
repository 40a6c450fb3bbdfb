// Builds key-phrase model payloads and their type-4 TLV records for tests.
// Starts as a valid three-state phrase (N = 3, states {0, 1, 2, 3}, record
// version 6); every header field, array and count can be changed, including
// into something the mapper must refuse.
//
//   auto record = KpModelBuilder().Phrase({7, 8, 9}).OptSilences({1}).Version(1337)
//                     .RecordBytes();
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tests/support/tlv_builder.h"

class KpModelBuilder {
 public:
  KpModelBuilder();

  // Header fields.
  KpModelBuilder& Magic(uint32_t magic);
  KpModelBuilder& AcousticModelUid(uint32_t uid);
  KpModelBuilder& NormalizationOffset(int32_t offset);
  KpModelBuilder& NormalizationScale(int32_t scale);

  // Arrays. The header counts follow their sizes (sequences_count follows
  // sequences) unless a count is set explicitly below.
  KpModelBuilder& Sequences(std::vector<int16_t> sequences);
  KpModelBuilder& BeginOfPhrase(std::vector<int16_t> begin_of_phrase);
  KpModelBuilder& OptSilences(std::vector<int16_t> opt_silences);
  KpModelBuilder& JumpsTo0(std::vector<int16_t> jumps_to_0);
  KpModelBuilder& States(std::vector<int16_t> states);

  // A phrase emitting the given acoustic outputs in order: states =
  // {filler_output, outputs...}, sequences = {N}, begin_of_phrase = {0}.
  KpModelBuilder& Phrase(const std::vector<int16_t>& outputs, int16_t filler_output = 0);

  // Header counts written regardless of the arrays.
  KpModelBuilder& SequencesCount(int16_t count);
  KpModelBuilder& OptSilencesCount(int16_t count);
  KpModelBuilder& JumpsTo0Count(int16_t count);
  KpModelBuilder& StatesCount(int16_t count);

  // Bytes after states, which the mapper ignores.
  KpModelBuilder& TrailingBytes(size_t count, uint8_t fill = 0xA5);

  // Record version: 5 ("LPM1"), 6 or 1337.
  KpModelBuilder& Version(uint16_t version);
  uint16_t version() const { return version_; }

  // The payload: 24-byte header, the five arrays, the trailing bytes.
  std::vector<uint8_t> Payload() const;
  // The type-4 record around the payload, for further faults.
  TlvRecord Record() const;
  std::vector<uint8_t> RecordBytes() const;

 private:
  uint32_t magic_;
  uint32_t acoustic_model_uid_ = 0;
  int32_t normalization_offset_ = 0;
  int32_t normalization_scale_ = 0;
  std::vector<int16_t> sequences_;
  std::vector<int16_t> begin_of_phrase_;
  std::vector<int16_t> opt_silences_;
  std::vector<int16_t> jumps_to_0_;
  std::vector<int16_t> states_;
  std::optional<int16_t> sequences_count_;
  std::optional<int16_t> opt_silences_count_;
  std::optional<int16_t> jumps_to_0_count_;
  std::optional<int16_t> states_count_;
  size_t trailing_count_ = 0;
  uint8_t trailing_fill_ = 0xA5;
  uint16_t version_ = 6;
};
