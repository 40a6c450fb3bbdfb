/*
 * Turns phrase settings into the little-endian bytes of a key-phrase model, and wraps them in a
 * record. Setters only store their argument and return the builder, so their order matters only
 * where two of them touch the same member. Serialisation is const and starts from the stored
 * members on each call, so one builder can be changed and written out again.
 */
#include "tests/support/kp_model_builder.h"

#include <utility>

namespace {

constexpr uint32_t kModelMagic = 2014;
constexpr uint16_t kKpModelRecordType = 4;

// Low byte first whatever the host's order: 2014 is 0x7DE, so four bytes of it are DE 07 00 00.
// bytes must not exceed 4, since a shift by 32 is undefined for a uint32_t.
void AppendLe(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void AppendI16(std::vector<uint8_t>& out, int16_t value) {
  AppendLe(out, static_cast<uint16_t>(value), 2);
}

void AppendArray(std::vector<uint8_t>& out, const std::vector<int16_t>& values) {
  for (int16_t value : values) AppendI16(out, value);
}

// A count that was set wins even when it is 0, because the optional tests for presence and not for
// value. Without one, the array's size is narrowed to 16 bits, so the default is faithful up to
// 32767 entries.
int16_t CountOf(const std::optional<int16_t>& count, const std::vector<int16_t>& values) {
  return count.value_or(static_cast<int16_t>(values.size()));
}

}  // namespace

KpModelBuilder::KpModelBuilder() : magic_(kModelMagic) { Phrase({1, 2, 3}); }

KpModelBuilder& KpModelBuilder::Magic(uint32_t magic) {
  magic_ = magic;
  return *this;
}

KpModelBuilder& KpModelBuilder::AcousticModelUid(uint32_t uid) {
  acoustic_model_uid_ = uid;
  return *this;
}

KpModelBuilder& KpModelBuilder::NormalizationOffset(int32_t offset) {
  normalization_offset_ = offset;
  return *this;
}

KpModelBuilder& KpModelBuilder::NormalizationScale(int32_t scale) {
  normalization_scale_ = scale;
  return *this;
}

KpModelBuilder& KpModelBuilder::Sequences(std::vector<int16_t> sequences) {
  sequences_ = std::move(sequences);
  return *this;
}

KpModelBuilder& KpModelBuilder::BeginOfPhrase(std::vector<int16_t> begin_of_phrase) {
  begin_of_phrase_ = std::move(begin_of_phrase);
  return *this;
}

KpModelBuilder& KpModelBuilder::OptSilences(std::vector<int16_t> opt_silences) {
  opt_silences_ = std::move(opt_silences);
  return *this;
}

KpModelBuilder& KpModelBuilder::JumpsTo0(std::vector<int16_t> jumps_to_0) {
  jumps_to_0_ = std::move(jumps_to_0);
  return *this;
}

KpModelBuilder& KpModelBuilder::States(std::vector<int16_t> states) {
  states_ = std::move(states);
  return *this;
}

// Replaces states, sequences and begin_of_phrase together so that they agree: {7, 8, 9} gives
// states {0, 7, 8, 9} and sequences {3}. Optional silences, jumps and any explicit counts stay as
// they were, so a count set earlier still overrides the new sizes.
KpModelBuilder& KpModelBuilder::Phrase(const std::vector<int16_t>& outputs,
                                       int16_t filler_output) {
  states_.assign(1, filler_output);
  states_.insert(states_.end(), outputs.begin(), outputs.end());
  sequences_ = {static_cast<int16_t>(outputs.size())};
  begin_of_phrase_ = {0};
  return *this;
}

KpModelBuilder& KpModelBuilder::SequencesCount(int16_t count) {
  sequences_count_ = count;
  return *this;
}

KpModelBuilder& KpModelBuilder::OptSilencesCount(int16_t count) {
  opt_silences_count_ = count;
  return *this;
}

KpModelBuilder& KpModelBuilder::JumpsTo0Count(int16_t count) {
  jumps_to_0_count_ = count;
  return *this;
}

KpModelBuilder& KpModelBuilder::StatesCount(int16_t count) {
  states_count_ = count;
  return *this;
}

KpModelBuilder& KpModelBuilder::TrailingBytes(size_t count, uint8_t fill) {
  trailing_count_ = count;
  trailing_fill_ = fill;
  return *this;
}

KpModelBuilder& KpModelBuilder::Version(uint16_t version) {
  version_ = version;
  return *this;
}

// The order of the appends is the format. Four 32-bit fields and four 16-bit counts make the
// 24-byte header; the default phrase adds 2 + 2 + 8 bytes of arrays, 36 in all. begin_of_phrase
// has no count of its own in the header, so changing its length moves the arrays behind it without
// any header field showing it.
std::vector<uint8_t> KpModelBuilder::Payload() const {
  std::vector<uint8_t> out;
  AppendLe(out, magic_, 4);
  AppendLe(out, acoustic_model_uid_, 4);
  AppendLe(out, static_cast<uint32_t>(normalization_offset_), 4);
  AppendLe(out, static_cast<uint32_t>(normalization_scale_), 4);
  AppendI16(out, CountOf(sequences_count_, sequences_));
  AppendI16(out, CountOf(opt_silences_count_, opt_silences_));
  AppendI16(out, CountOf(jumps_to_0_count_, jumps_to_0_));
  AppendI16(out, CountOf(states_count_, states_));
  AppendArray(out, sequences_);
  AppendArray(out, begin_of_phrase_);
  AppendArray(out, opt_silences_);
  AppendArray(out, jumps_to_0_);
  AppendArray(out, states_);
  out.insert(out.end(), trailing_count_, trailing_fill_);
  return out;
}

// The version goes into the record and not into the payload, so changing it leaves the payload
// bytes the same.
TlvRecord KpModelBuilder::Record() const {
  return TlvRecord::Leaf(kKpModelRecordType, version_, Payload());
}

std::vector<uint8_t> KpModelBuilder::RecordBytes() const { return Record().RecordBytes(); }
