/*
 * Checks how a linear model payload is mapped in place and refused when malformed. The fixture
 * copies a payload into a heap block, runs KpLinearModelMapperInit on a cleared LinearModel, then
 * compares pointer offsets, entry values, the status and the logged text. Mapping goes through
 * MapLinearModelHeader, then MapLinearModelFlexibleLengthParts, then the format and limit checks
 * of KpLinearModelMapperInit, so the function named in an error line shows which stage refused the
 * payload. A few tests call the array mapper directly to reach states that the header stage would
 * stop. The mapped pointers refer into the block, so they hold only until the next Map call.
 */
#include "engine/linear_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/sdk_logger.h"
#include "engine/engine_status.h"
#include "tests/support/kp_model_builder.h"
#include "tests/support/tlv_builder.h"
#include "tests/support/trace_capture.h"

namespace {

using test_support::TraceCapture;

// Negative, because 0 is a real offset: the header is mapped at the payload start.
constexpr ptrdiff_t kNull = -1;

// Formats the expected text at run time because the addresses change from run to run and the way
// %p prints a null pointer is up to the C library.
std::string ParametersLine(const void* linear_model, const void* src) {
  char text[128];
  std::snprintf(text, sizeof text, "Incorrect parameters, linear_model = %p, src = %p",
                linear_model, src);
  return text;
}

// Maps payloads copied into exactly sized heap blocks (ASan sees any read past
// the end) and collects the log lines each call wrote.
class LinearModelTest : public ::testing::Test {
 protected:
  // The fixture's members, capture_ included, are already constructed when GoogleTest calls this.
  void SetUp() override { test_support::EnsureSdkTraceProviderRegistered(); }

  // Replaces both the block and the model, so a test can call it in a loop without carrying
  // anything over. Pointers taken from model_ before the call dangle afterwards, because the
  // previous block is freed here.
  int32_t Map(const std::vector<uint8_t>& payload, uint16_t format, size_t misalign = 0) {
    blob_ = std::make_unique<ExactBlob>(payload, misalign);
    // Clearing the model gives a null pointer a meaning: this call did not set it. Without this, a
    // refused payload could leave pointers into the freed block of an earlier case, and the null
    // checks after a failure would prove nothing.
    model_ = LinearModel{};
    return KpLinearModelMapperInit(&model_, blob_->data(), static_cast<uint32_t>(blob_->size()),
                                   format);
  }

  // Takes the format from the builder, so a case that calls Version(5) is mapped as format 5
  // without repeating the number.
  int32_t Map(const KpModelBuilder& builder, size_t misalign = 0) {
    return Map(builder.Payload(), builder.version(), misalign);
  }

  // Offset of a mapped pointer from the payload start, kNull for null.
  ptrdiff_t Offset(const void* p) const {
    // Valid only for pointers into the current blob_, since a difference between pointers into
    // separate blocks is undefined. The start already includes the misalignment, so the header is
    // at offset 0 for misalign 1 as well.
    return p == nullptr ? kNull : static_cast<const uint8_t*>(p) - blob_->data();
  }

  // Expects exactly one ERR line of component KPD from `function` with `message`.
  void ExpectOneError(const std::string& function, const std::string& message) {
    // Takes the lines written since the previous check, which is why a test can call this after
    // each of several failing calls and still expect exactly one line.
    const std::vector<std::string> lines = capture_.TakeTexts();
    // A fatal assertion leaves this helper but not the calling test; it is needed here because
    // lines[0] is read below.
    ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "no line" : lines.back());
    // Compares the end of the line, so whatever the logger writes before the level does not
    // matter, while extra text after the message or a different function name does.
    const std::string suffix = "[ERR] [KPD ] [" + function + "] " + message + "\n";
    EXPECT_GE(lines[0].size(), suffix.size());
    // The min keeps the start position from wrapping below zero when the line is shorter than the
    // suffix. The whole line is then compared and the test fails with readable text instead of an
    // exception from substr.
    EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), suffix.size())), suffix);
  }

  void ExpectNoLines() { EXPECT_TRUE(capture_.TakeTexts().empty()); }

  TraceCapture capture_;
  // Owns the bytes that model_ points into, so it has to stay in place while model_ is inspected.
  std::unique_ptr<ExactBlob> blob_;
  LinearModel model_{};
};

// Uses a payload with both optional lists filled and bytes left over at the end, so that each
// pointer has its own offset and the spare bytes are shown to be accepted.
TEST_F(LinearModelTest, MapsEveryPartInPlaceForEachFormatAndAlignment) {
  for (uint16_t format : {5, 6, 1337}) {
    for (size_t misalign : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "format " << format << " misalign " << misalign);
      const KpModelBuilder builder = KpModelBuilder()
                                         .Phrase({7, 8, 9}, 5)
                                         .AcousticModelUid(0xCAFEF00D)
                                         .NormalizationOffset(-300)
                                         .NormalizationScale(1 << 24)
                                         .OptSilences({1, 4})
                                         .JumpsTo0({2})
                                         .TrailingBytes(5)
                                         .Version(format);
      ASSERT_EQ(Map(builder, misalign), kEngineSuccess);
      ExpectNoLines();
      EXPECT_EQ(Offset(model_.header), 0);
      // The offsets add up from the 24-byte header with 2 bytes per entry: one sequence entry ends
      // at 26, one begin_of_phrase entry at 28, two opt_silences at 32 and one jump at 34, where
      // the states start.
      EXPECT_EQ(Offset(model_.sequences), 24);
      EXPECT_EQ(Offset(model_.begin_of_phrase), 26);
      EXPECT_EQ(Offset(model_.opt_silences), 28);
      EXPECT_EQ(Offset(model_.jumps_to_0), 32);
      EXPECT_EQ(Offset(model_.states), 34);
      // The packed header's fields read correctly at an odd address (by
      // value: a reference to a packed field would be misaligned).
      const uint32_t uid = model_.header->acoustic_model_uid;
      const int32_t offset = model_.header->normalization_offset;
      const int32_t scale = model_.header->normalization_scale;
      const int16_t states_count = model_.header->states_count;
      EXPECT_EQ(uid, 0xCAFEF00Du);
      EXPECT_EQ(offset, -300);
      EXPECT_EQ(scale, 1 << 24);
      EXPECT_EQ(states_count, 4);
      // Entries are read through LinearModelEntry because with misalign 1 the int16_t arrays lie
      // at odd addresses, where a plain dereference would be undefined. The value 3 is the number
      // of phrase states given to Phrase.
      EXPECT_EQ(LinearModelEntry(model_.sequences, 0), 3);
      EXPECT_EQ(LinearModelEntry(model_.opt_silences, 1), 4);
      // The second argument of Phrase becomes state 0 and the phrase states follow it, which makes
      // states_count 4 for a phrase of 3.
      EXPECT_EQ(LinearModelEntry(model_.states, 0), 5);
      EXPECT_EQ(LinearModelEntry(model_.states, 3), 9);
    }
  }
}

TEST_F(LinearModelTest, ConsumedCountsTheArraysOnly) {
  const std::vector<uint8_t> payload =
      KpModelBuilder().OptSilences({1, 4}).JumpsTo0({2}).TrailingBytes(7).Payload();
  ExactBlob blob(payload);
  LinearModel model{};
  // The array mapper takes its counts from the header, so the pointer has to be set before the
  // call; here that is done by hand instead of by the header stage.
  model.header = reinterpret_cast<const LinearModelHeader*>(blob.data());
  uint32_t consumed = 0;
  ASSERT_TRUE(MapLinearModelFlexibleLengthParts(&model, blob.data() + 24,
                                                static_cast<uint32_t>(blob.size() - 24),
                                                &consumed));
  // One sequence, one begin_of_phrase, two opt_silences, one jump and four states make 9 entries,
  // or 18 bytes. The source holds 25 bytes after the header; the 7 trailing ones are not counted.
  EXPECT_EQ(consumed, 2u * (1 + 1 + 2 + 1 + 4));
  // consumed is optional.
  EXPECT_TRUE(MapLinearModelFlexibleLengthParts(&model, blob.data() + 24,
                                                static_cast<uint32_t>(blob.size() - 24), nullptr));
}

TEST_F(LinearModelTest, EmptyListsLeaveTheirPointersAsTheyWere) {
  ASSERT_EQ(Map(KpModelBuilder()), kEngineSuccess);
  // Both are null because Map cleared the model and a count of zero writes no pointer. The states
  // then follow begin_of_phrase directly, at 24 + 2 + 2 = 28.
  EXPECT_EQ(model_.opt_silences, nullptr);
  EXPECT_EQ(model_.jumps_to_0, nullptr);
  EXPECT_EQ(Offset(model_.states), 28);

  const std::vector<uint8_t> payload = KpModelBuilder().Payload();
  const ExactBlob blob(payload);
  const int16_t sentinel[1] = {0};
  LinearModel model{};
  // Null alone can't tell "left untouched" from "set to null", so the second half starts from
  // non-null pointers. It bypasses Map, which would clear them. A caller that reuses a model must
  // therefore go by the counts and not by these pointers.
  model.opt_silences = sentinel;
  model.jumps_to_0 = sentinel;
  ASSERT_EQ(KpLinearModelMapperInit(&model, blob.data(), static_cast<uint32_t>(blob.size()), 6),
            kEngineSuccess);
  EXPECT_EQ(model.opt_silences, sentinel);
  EXPECT_EQ(model.jumps_to_0, sentinel);
}

TEST_F(LinearModelTest, SecondSequenceEntriesAreMappedButNeverChecked) {
  // Entries past index 0 would break every limit if they were read.
  ASSERT_EQ(Map(KpModelBuilder().Sequences({3, 900}).BeginOfPhrase({2, 900})), kEngineSuccess);
  // sequences_count sizes both sequences and begin_of_phrase, so a second sequence adds 2 bytes to
  // each: begin_of_phrase moves from 26 to 28 and the states from 28 to 32.
  EXPECT_EQ(Offset(model_.begin_of_phrase), 28);
  EXPECT_EQ(Offset(model_.states), 32);
  EXPECT_EQ(LinearModelEntry(model_.begin_of_phrase, 1), 900);
}

TEST_F(LinearModelTest, NullArgumentsAreRefused) {
  const std::vector<uint8_t> payload = KpModelBuilder().Payload();
  const ExactBlob blob(payload);
  const uint32_t size = static_cast<uint32_t>(blob.size());

  // The header stage reports the null model and KpLinearModelMapperInit adds no line of its own,
  // so one error is expected although two functions were passed through.
  EXPECT_EQ(KpLinearModelMapperInit(nullptr, blob.data(), size, 6), kEngineModelFormat);
  ExpectOneError("MapLinearModelHeader", ParametersLine(nullptr, blob.data()));

  LinearModel model{};
  EXPECT_EQ(KpLinearModelMapperInit(&model, nullptr, size, 6), kEngineModelFormat);
  ExpectOneError("MapLinearModelHeader", ParametersLine(&model, nullptr));
  EXPECT_EQ(model.header, nullptr);

  EXPECT_FALSE(MapLinearModelFlexibleLengthParts(nullptr, blob.data(), size, nullptr));
  ExpectOneError("MapLinearModelFlexibleLengthParts", "Incorrect parameters, model is NULL!");

  // The array mapper needs the header set.
  char expected[160];
  // model.header is still null here because the refused call above left it alone. That makes it
  // the one null value among the three printed, with a valid model and source.
  std::snprintf(expected, sizeof expected,
                "Incorrect parameters, linear_model = %p, src = %p, linear_model->header = %p",
                static_cast<void*>(&model), static_cast<const void*>(blob.data()), nullptr);
  EXPECT_FALSE(MapLinearModelFlexibleLengthParts(&model, blob.data(), size, nullptr));
  ExpectOneError("MapLinearModelFlexibleLengthParts", expected);
}

// The header checks run in the order size, magic, counts. The header pointer is set once the size
// is sufficient, so it stays set when the magic or a count is refused; callers have to go by the
// status, not by a non-null header.
TEST_F(LinearModelTest, HeaderFaultsAreRefusedBeforeAnyArrayIsMapped) {
  // Rebuilds the logged text exactly, including the absent space before sequences_count. The
  // arguments follow the message, jumps first, whereas the record stores the counts as sequences,
  // opt_silences, jumps, states.
  auto counts_line = [](int jumps, int opt, int sequences, int states) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "Incorrect header, linear_model->header fields: jumps_to_0_count = %d (expected "
                  ">= 0), opt_silences_count = %d (expected >= 0),sequences_count = %d (expected "
                  "> 0), states_count = %d (expected > 0)",
                  jumps, opt, sequences, states);
    return std::string(text);
  };
  std::vector<uint8_t> short_payload = KpModelBuilder().Payload();
  // One byte less than the 24-byte header, the largest size that must still be refused.
  short_payload.resize(23);
  const struct {
    const char* name;
    std::vector<uint8_t> payload;
    // Whether model_.header is expected to point at the payload after the refusal.
    bool header_set;
    std::string message;
  } cases[] = {
      {"empty", {}, false,
       "Incorrect size parameter, src_size = 0, sizeof(LinearModelHeader) = 24"},
      {"23 bytes", short_payload, false,
       "Incorrect size parameter, src_size = 23, sizeof(LinearModelHeader) = 24"},
      {"magic 2015", KpModelBuilder().Magic(2015).Payload(), true,
       "Incorrect magic number, linear_model->header->magic = 2015"},
      {"magic all ones", KpModelBuilder().Magic(0xFFFFFFFF).Payload(), true,
       "Incorrect magic number, linear_model->header->magic = -1"},
      {"negative jumps", KpModelBuilder().JumpsTo0Count(-1).Payload(), true,
       counts_line(-1, 0, 1, 4)},
      {"negative opt silences", KpModelBuilder().OptSilencesCount(-32768).Payload(), true,
       counts_line(0, -32768, 1, 4)},
      {"no sequences", KpModelBuilder().SequencesCount(0).Payload(), true,
       counts_line(0, 0, 0, 4)},
      {"no states", KpModelBuilder().StatesCount(0).Payload(), true, counts_line(0, 0, 1, 0)},
      {"negative states", KpModelBuilder().StatesCount(-5).Payload(), true,
       counts_line(0, 0, 1, -5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Map(c.payload, 6), kEngineModelFormat);
    ExpectOneError("MapLinearModelHeader", c.message);
    EXPECT_EQ(Offset(model_.header), c.header_set ? 0 : kNull);
    // Null here shows that the array stage never began, since sequences is the first array it
    // maps.
    EXPECT_EQ(model_.sequences, nullptr);
    EXPECT_EQ(model_.states, nullptr);
  }
}

TEST_F(LinearModelTest, EachArrayIsRefusedWhenThePayloadEndsInsideIt) {
  // Arrays: sequences 24..25, begin_of_phrase 26..27, opt_silences 28..29,
  // jumps_to_0 30..31, states 32..39.
  const std::vector<uint8_t> full = KpModelBuilder().OptSilences({1}).JumpsTo0({2}).Payload();
  // The cut positions below rely on this layout: 24 header bytes, four arrays of 2 bytes and 8
  // bytes of states. If the builder's defaults change, the table has to change too.
  ASSERT_EQ(full.size(), 40u);
  // Two wordings are in use: sequences, begin_of_phrase and opt_silences report "Incorrect size
  // given", while jumps_to_0 and states report a failed call. Check 2 is begin_of_phrase, which is
  // measured with sequences_count.
  const std::string prefix = "Incorrect size given, linear_model->header->";
  const std::string failed = "MapLinearModelFlexibleLengthParts failed, linear_model->header->";
  // src_size in a message is what remains when that array is reached, not the size passed in. With
  // 31 bytes, 7 follow the header and the first three arrays take 6, so jumps_to_0 needs 2 and
  // finds 1.
  const struct {
    size_t size;
    std::string message;
  } cases[] = {
      {24, prefix + "sequences_count * sizeof(int16_t) = 2, src_size = 0, (check 1)"},
      {25, prefix + "sequences_count * sizeof(int16_t) = 2, src_size = 1, (check 1)"},
      {27, prefix + "sequences_count * sizeof(int16_t) = 2, src_size = 1 (check 2)"},
      {28, prefix + "opt_silences_count * sizeof(int16_t) = 2, src_size = 0"},
      {31, failed + "jumps_to_0_count * sizeof(int16_t) = 2, src_size = 1"},
      {32, failed + "states_count * sizeof(int16_t) = 8, src_size = 0"},
      {39, failed + "states_count * sizeof(int16_t) = 8, src_size = 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::vector<uint8_t> payload(full.begin(), full.begin() + c.size);
    EXPECT_EQ(Map(payload, 6), kEngineModelFormat);
    ExpectOneError("MapLinearModelFlexibleLengthParts", c.message);
    // states is mapped last, so it stays null whichever array the payload ends in. Earlier
    // pointers may already be set.
    EXPECT_EQ(model_.states, nullptr);
  }
  EXPECT_EQ(Map(full, 6), kEngineSuccess);
}

// The count field is a signed int16_t but the byte count is compared as unsigned. The largest
// count, 32767, asks for 65534 bytes against the 8 present.
TEST_F(LinearModelTest, CountsAreComparedAsUnsignedByteCounts) {
  // Counts far beyond the payload.
  EXPECT_EQ(Map(KpModelBuilder().StatesCount(32767)), kEngineModelFormat);
  ExpectOneError("MapLinearModelFlexibleLengthParts",
                 "MapLinearModelFlexibleLengthParts failed, linear_model->header->states_count * "
                 "sizeof(int16_t) = 65534, src_size = 8");

  // Called directly with a header that skipped the count checks, a negative
  // count wraps to a huge size and is refused, never read.
  const std::vector<uint8_t> payload = KpModelBuilder().StatesCount(-1).Payload();
  const ExactBlob blob(payload);
  LinearModel model{};
  // Sets the header directly because MapLinearModelHeader refuses a states_count below 1 and the
  // array mapper would not be reached.
  model.header = reinterpret_cast<const LinearModelHeader*>(blob.data());
  EXPECT_FALSE(MapLinearModelFlexibleLengthParts(&model, blob.data() + 24,
                                                 static_cast<uint32_t>(blob.size() - 24), nullptr));
  // The product -1 * 2 prints as -2 but is compared as a huge unsigned size. In a signed
  // comparison -2 would be below 8 and the array would be accepted.
  ExpectOneError("MapLinearModelFlexibleLengthParts",
                 "MapLinearModelFlexibleLengthParts failed, linear_model->header->states_count * "
                 "sizeof(int16_t) = -2, src_size = 8");
}

// Zero and negative begins are accepted in each format and read as 1; positive ones are read
// unchanged, except that format 5 refuses them. read_as is not looked at for refused cases.
TEST_F(LinearModelTest, BeginOfPhraseByFormat) {
  const std::string lpm1 =
      "LPM1 format is not supported when begin of phrase (previously midpoint state id) is "
      "non-zero!";
  const struct {
    uint16_t format;
    int16_t begin;
    bool accepted;
    uint16_t read_as;
  } cases[] = {
      {5, 0, true, 1},      {5, -1, true, 1},      {5, -32768, true, 1}, {5, 1, false, 0},
      {5, 3, false, 0},     {6, 0, true, 1},       {6, 1, true, 1},      {6, 3, true, 3},
      {6, -7, true, 1},     {1337, 2, true, 2},    {1337, -1, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " begin " << c.begin);
    const int32_t status = Map(KpModelBuilder().BeginOfPhrase({c.begin}).Version(c.format));
    if (c.accepted) {
      EXPECT_EQ(status, kEngineSuccess);
      ExpectNoLines();
      EXPECT_EQ(LinearModelBeginOfPhrase(model_), c.read_as);
    } else {
      EXPECT_EQ(status, kEngineModelFormat);
      // The line comes from KpLinearModelMapperInit itself, so the header and the arrays were
      // mapped before the format rule refused the model.
      ExpectOneError("KpLinearModelMapperInit", lpm1);
    }
  }
}

// With N = sequences[0], the limits are: N from 1 to the smaller of states_count - 1 and 510,
// begin_of_phrase[0] at most N, and list entries from 0 to N + 1. The builder's default has 4
// states and N = 3, hence the ranges 1 .. 3 and 0 .. 4. With a single state the range becomes 1 ..
// 0, which no N satisfies.
TEST_F(LinearModelTest, ModelsBeyondTheDecoderLimitsAreRefused) {
  // Enough states that 510 is the limit that applies: states_count - 1 would allow 599.
  const std::vector<int16_t> states600(600, 1);
  const struct {
    const char* name;
    KpModelBuilder builder;
    std::string message;
  } cases[] = {
      {"no phrase states", KpModelBuilder().Sequences({0}),
       "Incorrect model, linear_model->sequences[0] = 0 (expected 1 .. 3)"},
      {"negative N", KpModelBuilder().Sequences({-1}),
       "Incorrect model, linear_model->sequences[0] = -1 (expected 1 .. 3)"},
      {"N = states_count", KpModelBuilder().Sequences({4}),
       "Incorrect model, linear_model->sequences[0] = 4 (expected 1 .. 3)"},
      {"a single state", KpModelBuilder().States({0}),
       "Incorrect model, linear_model->sequences[0] = 3 (expected 1 .. 0)"},
      {"N above 510", KpModelBuilder().States(states600).Sequences({511}),
       "Incorrect model, linear_model->sequences[0] = 511 (expected 1 .. 510)"},
      {"begin past N", KpModelBuilder().BeginOfPhrase({4}),
       "Incorrect model, linear_model->begin_of_phrase[0] = 4 (expected <= 3)"},
      {"opt silence past the chain", KpModelBuilder().OptSilences({1, 5}),
       "Incorrect model, linear_model->opt_silences[1] = 5 (expected 0 .. 4)"},
      {"negative opt silence", KpModelBuilder().OptSilences({-1}),
       "Incorrect model, linear_model->opt_silences[0] = -1 (expected 0 .. 4)"},
      {"jump past the chain", KpModelBuilder().JumpsTo0({0, 4, 5}),
       "Incorrect model, linear_model->jumps_to_0[2] = 5 (expected 0 .. 4)"},
      {"negative jump", KpModelBuilder().JumpsTo0({-3}),
       "Incorrect model, linear_model->jumps_to_0[0] = -3 (expected 0 .. 4)"},
      // The format rule comes first.
      {"LPM1 begin past N", KpModelBuilder().BeginOfPhrase({4}).Version(5),
       "LPM1 format is not supported when begin of phrase (previously midpoint state id) is "
       "non-zero!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Map(c.builder), kEngineModelFormat);
    // Each message names the first entry out of range by its index: in the jumps 0, 4, 5 the first
    // two pass and index 2 is reported. One line is expected, so checking stops there.
    ExpectOneError("KpLinearModelMapperInit", c.message);
  }
}

// The accepting side of the limits above. With 511 states both upper bounds for N meet at 510;
// with 600 the fixed bound alone decides. List entries may be 0 or N + 1 = 4, in either order.
TEST_F(LinearModelTest, ModelsAtTheDecoderLimitsAreAccepted) {
  const std::vector<int16_t> states511(511, 2);
  const std::vector<int16_t> states600(600, 2);
  const struct {
    const char* name;
    KpModelBuilder builder;
  } cases[] = {
      {"one phrase state", KpModelBuilder().Phrase({9})},
      {"N = states_count - 1 = 510", KpModelBuilder().States(states511).Sequences({510})},
      {"N = 510 of more states", KpModelBuilder().States(states600).Sequences({510})},
      {"lists at both chain ends", KpModelBuilder().OptSilences({0, 4}).JumpsTo0({4, 0})},
      {"begin at N", KpModelBuilder().BeginOfPhrase({3})},
      {"begin at N, final-state rule", KpModelBuilder().BeginOfPhrase({3}).Version(1337)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Map(c.builder), kEngineSuccess);
    ExpectNoLines();
  }
}

// Every truncation and every single-byte change of a valid model, at an even
// and an odd address: the result is 0 or -8, nothing is read outside the
// payload (ASan), and a mapping that succeeds lies inside the payload and keeps
// the decoder's limits.
TEST_F(LinearModelTest, TruncationsAndByteChangesStayInsideThePayload) {
  // 47 bytes: the header, 2 for sequences, 2 for begin_of_phrase, 4 for opt_silences, 2 for
  // jumps_to_0, 10 for the five states and 3 trailing. Cutting only trailing bytes leaves a
  // payload that can still map.
  const std::vector<uint8_t> valid = KpModelBuilder()
                                         .Phrase({4, 5, 6, 7})
                                         .OptSilences({1, 2})
                                         .JumpsTo0({3})
                                         .BeginOfPhrase({2})
                                         .TrailingBytes(3)
                                         .Payload();
  std::vector<std::vector<uint8_t>> variants;
  // Stops before the full size, so each of these payloads lacks at least one byte; size 0 gives an
  // empty payload.
  for (size_t size = 0; size < valid.size(); ++size) {
    variants.emplace_back(valid.begin(), valid.begin() + size);
  }
  for (size_t offset = 0; offset < valid.size(); ++offset) {
    // The small masks shift counts and entries by 1 or 2, 0x80 on the second byte of an int16_t
    // flips its sign, and 0xFF inverts the whole byte.
    for (uint8_t mask : {0x01, 0x02, 0x40, 0x80, 0xFF}) {
      std::vector<uint8_t> changed = valid;
      changed[offset] ^= mask;
      variants.push_back(changed);
    }
  }
  size_t accepted = 0;
  for (const std::vector<uint8_t>& payload : variants) {
    // The begin of phrase is 2, which format 5 refuses, so format 5 accepts a variant only when
    // the begin it reads is zero or negative, for example after 2 ^ 0x02 = 0.
    for (uint16_t format : {5, 6, 1337}) {
      for (size_t misalign : {0, 1}) {
        const int32_t status = Map(payload, format, misalign);
        // Drops the log lines, whose number and text depend on the variant, so that they don't
        // pile up over the loop.
        capture_.TakeTexts();
        ASSERT_TRUE(status == kEngineSuccess || status == kEngineModelFormat) << status;
        if (status != kEngineSuccess) continue;
        ++accepted;
        // Copies the packed fields by value, as int, so that no reference to a misaligned field is
        // formed inside the assertions.
        const int sequences_count = model_.header->sequences_count;
        const int states_count = model_.header->states_count;
        const int opt_silences_count = model_.header->opt_silences_count;
        const int jumps_to_0_count = model_.header->jumps_to_0_count;
        ASSERT_GE(sequences_count, 1);
        ASSERT_GE(states_count, 1);
        // The arrays end where states ends, inside the payload.
        ASSERT_LE(static_cast<size_t>(Offset(model_.states)) + 2u * states_count, payload.size());
        const int16_t n = LinearModelEntry(model_.sequences, 0);
        ASSERT_GE(n, 1);
        ASSERT_LE(n, std::min(states_count - 1, 510));
        ASSERT_GE(LinearModelBeginOfPhrase(model_), 1);
        ASSERT_LE(LinearModelBeginOfPhrase(model_), n);
        // opt_silences may be null when its count is 0; the loop body then never runs, so the
        // pointer is not used. The same holds for jumps_to_0 below.
        for (int i = 0; i < opt_silences_count; ++i) {
          const int16_t entry = LinearModelEntry(model_.opt_silences, static_cast<uint32_t>(i));
          ASSERT_TRUE(entry >= 0 && entry <= n + 1);
        }
        for (int i = 0; i < jumps_to_0_count; ++i) {
          const int16_t entry = LinearModelEntry(model_.jumps_to_0, static_cast<uint32_t>(i));
          ASSERT_TRUE(entry >= 0 && entry <= n + 1);
        }
      }
    }
  }
  // The unchanged parts of the table (changes to uid, scale, states...) map.
  EXPECT_GT(accepted, 0u);
}

// Compares the builder with literal bytes and not with what the mapper reads, since a layout error
// shared by both would go unnoticed in the mapping tests. It needs neither the fixture nor the log
// capture.
TEST(KpModelBuilder, WritesTheRecordByteForByte) {
  const std::vector<uint8_t> bytes = KpModelBuilder()
                                         .Phrase({0x0102, -2})
                                         .AcousticModelUid(0x11223344)
                                         .NormalizationOffset(-2)
                                         .NormalizationScale(0x01000000)
                                         .JumpsTo0({1})
                                         .TrailingBytes(1, 0x77)
                                         .Version(1337)
                                         .RecordBytes();
  // Numbers are little-endian: 0x39, 0x05 is format 1337. The 37 is the payload size, 24 + 2 + 2 +
  // 2 + 6 + 1, trailing byte included. opt_silences is empty and takes no bytes, and the two
  // phrase states follow a first state of 0.
  const std::vector<uint8_t> expected = {
      'T', 'Z', 'U', 'B', 4, 0, 0x39, 0x05, 37, 0, 0, 0, 0, 0, 0, 0,  // TLV header
      0xDE, 0x07, 0, 0,                    // magic 2014
      0x44, 0x33, 0x22, 0x11,              // acoustic_model_uid
      0xFE, 0xFF, 0xFF, 0xFF,              // normalization_offset
      0, 0, 0, 1,                          // normalization_scale
      1, 0, 0, 0, 1, 0, 3, 0,              // counts: sequences, opt, jumps, states
      2, 0,                                // sequences
      0, 0,                                // begin_of_phrase
      1, 0,                                // jumps_to_0
      0, 0, 0x02, 0x01, 0xFE, 0xFF,        // states
      0x77,                                // trailing byte
  };
  EXPECT_EQ(bytes, expected);
}

}  // namespace
