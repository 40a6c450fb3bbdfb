#include "tests/support/scripted_scorer.h"

#include <cstring>
#include <utility>

#include "common/tlv.h"
#include "engine/dnn_acoustic_model.h"

namespace test_support {

ScoringDataDescriptor MakeScoringDescriptor(uint16_t feature_vector_length,
                                            uint16_t output_vector_length,
                                            uint8_t score_fraction_bits) {
  ScoringDataDescriptor d{};
  d.feature_bit_width = 16;
  d.feature_fraction_bits = 8;
  d.score_bit_width = 32;
  d.score_fraction_bits = score_fraction_bits;
  d.feature_vector_length = feature_vector_length;
  d.output_vector_length = output_vector_length;
  d.mode_flag = 1;
  return d;
}

std::vector<uint8_t> ScoringDescriptorPayload(const ScoringDataDescriptor& descriptor) {
  std::vector<uint8_t> payload(sizeof descriptor);
  std::memcpy(payload.data(), &descriptor, sizeof descriptor);
  return payload;
}

TlvRecord ScoringDescriptorRecord(const ScoringDataDescriptor& descriptor) {
  return TlvRecord::Leaf(kTlvTypeScoringDescriptor, kScoringDescriptorRecordVersion,
                         ScoringDescriptorPayload(descriptor));
}

std::vector<uint8_t> MorvPayloadStub(size_t padding) {
  std::vector<uint8_t> payload(padding, 0xBB);
  AcousticModelFileHeader header{};
  header.magic = kAcousticModelMagic;
  header.model_type = kAcousticModelTypeMorv;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&header);
  payload.insert(payload.end(), bytes, bytes + sizeof header);
  return payload;
}

ScriptedScorer::ScriptedScorer(std::vector<std::vector<int32_t>> rows) : rows_(std::move(rows)) {}

ScriptedScorer& ScriptedScorer::Rows(std::vector<std::vector<int32_t>> rows) {
  rows_ = std::move(rows);
  return *this;
}

ScriptedScorer& ScriptedScorer::OverrunOnCall(size_t call, int32_t value) {
  overrun_call_ = call;
  overrun_value_ = value;
  return *this;
}

ScriptedScorer& ScriptedScorer::FailScoreOnCall(size_t call, int result) {
  fail_call_ = call;
  fail_result_ = result;
  return *this;
}

ScriptedScorer& ScriptedScorer::FailInit(int result) {
  init_result_ = result;
  return *this;
}

ScriptedScorer& ScriptedScorer::FailReset(int result) {
  reset_result_ = result;
  return *this;
}

ScriptedScorer& ScriptedScorer::WithoutReset() {
  with_reset_ = false;
  return *this;
}

ScriptedScorer& ScriptedScorer::WithoutRecording() {
  recording_ = false;
  return *this;
}

ScoringProviderContext ScriptedScorer::Provider() {
  return ScoringProviderContext{this, &ScriptedScorer::Init, &ScriptedScorer::Score,
                                with_reset_ ? &ScriptedScorer::Reset : nullptr};
}

int ScriptedScorer::Init(void* self, const void* payload, uint32_t size,
                         const ScoringDataDescriptor* descriptor) {
  ScriptedScorer* scorer = static_cast<ScriptedScorer*>(self);
  ++scorer->init_calls_;
  scorer->init_payload_ = payload;
  scorer->init_payload_size_ = size;
  if (descriptor != nullptr) std::memcpy(&scorer->descriptor_, descriptor, sizeof *descriptor);
  return scorer->init_result_;
}

int ScriptedScorer::Score(void* self, const int16_t* input, int32_t* scores) {
  ScriptedScorer* scorer = static_cast<ScriptedScorer*>(self);
  const size_t call = scorer->calls_++;
  const ScoringDataDescriptor d = scorer->descriptor_;
  if (scorer->recording_) {
    scorer->inputs_.emplace_back(input, input + d.feature_vector_length);
    scorer->buffers_.push_back(scores);
  }
  if (scorer->fail_call_ == call) return scorer->fail_result_;
  const uint16_t outputs = d.output_vector_length;
  for (uint16_t i = 0; i < outputs; ++i) {
    int32_t value = 0;
    if (!scorer->rows_.empty()) {
      const std::vector<int32_t>& row = scorer->rows_[call < scorer->rows_.size()
                                                          ? call
                                                          : scorer->rows_.size() - 1];
      if (i < row.size()) value = row[i];
    }
    scores[i] = value;
  }
  if (scorer->overrun_call_ == call) {
    // Unaligned: the guard word behind the buffer is only 2 bytes.
    std::memcpy(scores + outputs, &scorer->overrun_value_, sizeof scorer->overrun_value_);
  }
  return 0;
}

int ScriptedScorer::Reset(void* self) {
  ScriptedScorer* scorer = static_cast<ScriptedScorer*>(self);
  ++scorer->reset_calls_;
  return scorer->reset_result_;
}

}  // namespace test_support
