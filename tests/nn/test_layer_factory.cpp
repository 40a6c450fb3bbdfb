// The factory on real records: chains, bounds, wrappers, round trips, and
// every truncation and single-byte change of a valid list.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "nn/layer.h"
#include "nn/layers/subsampling_layer_wrapper.h"
#include "tests/nn/layer_chain_records.h"
#include "tests/support/layer_record_builder.h"
#include "tests/support/trace_capture.h"

namespace {

using namespace test_support;

// Shared by the tests below. GoogleTest builds a new fixture for each test, so captured trace
// lines never carry over from one test to the next, and checks on how many lines a load logged
// start from an empty capture.
class LayerFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureSdkTraceProviderRegistered(); }
  TraceCapture capture_;
};

// Equal bytes, or where they first differ.
::testing::AssertionResult SameBytes(const std::optional<std::vector<uint8_t>>& a,
                                     const std::optional<std::vector<uint8_t>>& b) {
  // Two failed saves do not count as equal: a missing value on either side fails, so a caller
  // comparing two optionals cannot pass on a pair of empty ones.
  if (!a || !b) return ::testing::AssertionFailure() << "a Save failed";
  // Only the common prefix is compared here. The size check comes after it, so a short save that
  // also holds a wrong byte is reported by that byte, which points closer to the cause than the
  // two lengths.
  const size_t n = a->size() < b->size() ? a->size() : b->size();
  for (size_t i = 0; i < n; ++i) {
    if ((*a)[i] != (*b)[i]) {
      // The int{} conversion makes the stream print a number; a uint8_t would be printed as a
      // character.
      return ::testing::AssertionFailure()
             << "byte " << i << ": " << int{(*a)[i]} << " vs " << int{(*b)[i]};
    }
  }
  if (a->size() != b->size()) {
    return ::testing::AssertionFailure() << "sizes " << a->size() << " and " << b->size();
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::vector<int16_t>> RandomFrames(int count, size_t n, uint32_t seed) {
  std::vector<std::vector<int16_t>> frames;
  for (int f = 0; f < count; ++f) {
    // Frame f is drawn with seed + f, so the rows of one call differ while a test sees the same
    // rows on each run. The range takes in both int16 limits, so products reach values that must
    // saturate.
    frames.push_back(RandomValues<int16_t>(n, -32768, 32767, seed + static_cast<uint32_t>(f)));
  }
  return frames;
}

// Runs four frames through a stack in one call.
void RunFourFrames(LayerStack* stack, size_t featureCount) {
  // The frame pointers below point into these vectors, so rows has to stay alive until Forward
  // returns.
  const std::vector<std::vector<int16_t>> rows = RandomFrames(4, featureCount, 77);
  const int16_t* frames[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
  void* outputs[4] = {};
  LayerStack::Forward(stack, frames, outputs, 4, static_cast<int32_t>(featureCount));
  // Checks both directions: a stack with layers must set all four outputs, and a stack without
  // layers must leave all four null.
  for (void* out : outputs) EXPECT_EQ(out == nullptr, stack->layerCount() == 0);
}

TEST_F(LayerFactoryTest, EveryTypeLoadsRunsAndSavesTheBuiltBytes) {
  const LayerRecordList list = EveryTypeList();
  LoadedStack stack(list);
  ASSERT_TRUE(stack) << capture_.TakeTexts().size();
  EXPECT_TRUE(capture_.TakeTexts().empty());
  // The list holds one wrapper record. It takes the slot of the layer it wraps instead of adding
  // one, so the stack has one layer fewer than the list has records.
  EXPECT_EQ(stack->layerCount(), static_cast<int32_t>(list.recordCount()) - 1);
  EXPECT_EQ(stack->layer(3)->typeId, 666);
  EXPECT_EQ(stack->outputElementCode(), kElementI16);
  RunFourFrames(stack.get(), 16);
  // Saving comes after the four frames have run, so this also fails if Forward changes anything
  // that Save writes.
  EXPECT_TRUE(SameBytes(stack.SaveAll(), list.Bytes()));
  for (int32_t i = 0; i < stack->layerCount(); ++i) {
    SCOPED_TRACE(i);
    std::optional<std::vector<uint8_t>> saved = SaveLayer(*stack->layer(i));
    ASSERT_TRUE(saved.has_value());
    // GetRecordSize must agree with what Save really writes, also for the wrapper in slot 3, whose
    // save holds the wrapped record as well as its own.
    EXPECT_EQ(saved->size(), stack->layer(i)->GetRecordSize());
  }
}

// Block values of record i of a list, found through its offset word.
template <typename T>
std::vector<T> BlockOf(const LayerRecordList& list, size_t i, size_t word, int32_t n) {
  // An offset word counts from the end of the header, not from the start of the record: a word of
  // 0 means the block begins at byte kLayerHeaderSize. There is no check here, so the word must
  // not be -1 and the block must hold at least n values of T.
  const uint8_t* record = list.Bytes().data() + list.RecordStart(i);
  std::vector<T> values(static_cast<size_t>(n));
  // Copied bytewise because a block inside the list need not be aligned for T.
  std::memcpy(values.data(), record + kLayerHeaderSize + ReadRecordI32(record, word),
              values.size() * sizeof(T));
  return values;
}

int64_t ClampShift(int64_t v, int s) {
  // Saturates before shifting, so the result always fits int16. With s = 3 the limits are -262144
  // and 262136, and v = 300000 becomes 262136 >> 3 = 32767. The shift rounds towards minus
  // infinity: v = -5 with s = 2 gives -2. The limits are built by multiplication to avoid
  // left-shifting a negative number.
  const int64_t lo = int64_t{-32768} * (int64_t{1} << s), hi = int64_t{32767} * (int64_t{1} << s);
  return (v < lo ? lo : v > hi ? hi : v) >> s;
}

// The five-record chain in 64-bit arithmetic: rescale, shift by 3, the
// wrapper (runs when c >= 1 and c - 1 is even), 16-bit bias, batch norm >> 2.
std::vector<int16_t> ReferenceFiveRecords(const LayerRecordList& list, int32_t n,
                                          const std::vector<int16_t>& x, bool runs) {
  const std::vector<int16_t> scale = BlockOf<int16_t>(list, 0, 24, n);
  const std::vector<int16_t> bias = BlockOf<int16_t>(list, 3, 24, n);
  const std::vector<int32_t> offset = BlockOf<int32_t>(list, 4, 24, n);
  const std::vector<int16_t> normScale = BlockOf<int16_t>(list, 4, 28, n);
  std::vector<int16_t> out(static_cast<size_t>(n));
  for (size_t i = 0; i < out.size(); ++i) {
    // A skipped frame passes on zeros, so its result depends only on the bias and batch norm
    // blocks and not on x.
    const int64_t shifted = runs ? ClampShift(int64_t{x[i]} * scale[i], 3) : 0;
    // The bias addition wraps at 16 bits instead of saturating, so 32767 + 1 gives -32768. The
    // steps before and after it saturate. Traced with x = 1000, scale 100, bias 10, normScale 2
    // and offset 4: 100000 >> 3 = 12500, then 12510, then 25024 >> 2 = 6256.
    const int16_t biased = static_cast<int16_t>(static_cast<uint16_t>(shifted + bias[i]));
    out[i] = static_cast<int16_t>(ClampShift(int64_t{biased} * normScale[i] + offset[i], 2));
  }
  return out;
}

TEST_F(LayerFactoryTest, FramesThroughTheChainMatchAReference) {
  const int32_t n = 8;
  const LayerRecordList list = FiveRecordList(n);
  LoadedStack stack(list, 3);  // records at an odd address
  ASSERT_TRUE(stack);
  // These frames go in one per call, so the wrapper has to keep its frame count between calls:
  // frame 0 is skipped, then 1, 3, 5 and so on run.
  const std::vector<std::vector<int16_t>> rows = RandomFrames(40, n, 5);
  for (size_t f = 0; f < rows.size(); ++f) {
    SCOPED_TRACE(f);
    const int16_t* frames[1] = {rows[f].data()};
    void* outputs[1] = {};
    LayerStack::Forward(stack.get(), frames, outputs, 1, n);
    const int16_t* out = static_cast<const int16_t*>(outputs[0]);
    EXPECT_EQ(std::vector<int16_t>(out, out + n),
              ReferenceFiveRecords(list, n, rows[f], f >= 1 && (f - 1) % 2 == 0));
  }
  // Reset restarts the wrapper's schedule: frame 0 is skipped again.
  for (int32_t i = 0; i < stack->layerCount(); ++i) stack->layer(i)->Reset();
  const int16_t* frames[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
  void* outputs[4] = {};
  LayerStack::Forward(stack.get(), frames, outputs, 4, n);
  // In one call of four, frames 1 and 3 run and share the wrapped layer's
  // first row, which holds frame 3 by the time the next layer reads it.
  const std::vector<int16_t> expected[4] = {
      ReferenceFiveRecords(list, n, rows[0], false), ReferenceFiveRecords(list, n, rows[3], true),
      ReferenceFiveRecords(list, n, rows[2], false), ReferenceFiveRecords(list, n, rows[3], true)};
  // Rows 0 and 2 are skipped and so expect the same values. Row 1 expects the result of input 3,
  // so a change that gives each frame its own wrapped row has to update this table.
  for (int f = 0; f < 4; ++f) {
    const int16_t* out = static_cast<const int16_t*>(outputs[f]);
    EXPECT_EQ(std::vector<int16_t>(out, out + n), expected[f]) << f;
  }
}

TEST_F(LayerFactoryTest, AbsentBlocksComeBackAsZeroBlocks) {
  const int32_t n = 5;
  LayerRecordList list;
  // The shift by 0 is there for its types: type 8 puts out int32 rows and type 601 reads int16, so
  // the two could not be chained directly.
  list.Add(LayerRecordBuilder(8).Sizes(n, n).AbsentBlock(24))
      .Add(Shift16(n, 0))
      .Add(LayerRecordBuilder(601)
               .Sizes(n, n)
               .AbsentBlock(24)
               .Block(28, std::vector<int16_t>(n, 9))  // unused: the other is absent
               .Word(32, 1));
  LoadedStack stack(list);
  ASSERT_TRUE(stack);
  LayerRecordList expected;
  expected.Add(LayerRecordBuilder(8).Sizes(n, n).Block(24, std::vector<int16_t>(n, 0)))
      .Add(Shift16(n, 0))
      .Add(LayerRecordBuilder(601)
               .Sizes(n, n)
               .Block(24, std::vector<int32_t>(n, 0))
               .Block(28, std::vector<int16_t>(n, 0))
               .Word(32, 1));
  // Save writes real zero blocks where the loaded records had -1, so the saved run is longer than
  // the loaded one. The nines are gone too, since one absent vector makes the layer create both.
  EXPECT_TRUE(SameBytes(stack.SaveAll(), expected.Bytes()));
  // Zero scales: every output is zero.
  const std::vector<int16_t> features = {1000, -1000, 7, 8, 9};
  const int16_t* frames[1] = {features.data()};
  void* outputs[1] = {};
  LayerStack::Forward(stack.get(), frames, outputs, 1, n);
  const int16_t* out = static_cast<const int16_t*>(outputs[0]);
  EXPECT_EQ(std::vector<int16_t>(out, out + n), std::vector<int16_t>(n, 0));
}

TEST_F(LayerFactoryTest, AcceptsTheRunsTheRulesAllow) {
  struct Case {
    const char* name;
    LayerRecordList list;
    int32_t layers;
    int32_t code;
  };
  // Takes 144 bytes: 80 for the rescale record (a 64-byte header and eight int16 scales) and 64
  // for the shift, which has no block. It ends in int16 rows, but cut to its first record it ends
  // in int32, which is why the count-of-1 case expects the other code.
  const LayerRecordList two = LayerRecordList().Add(Rescale16(8)).Add(Shift16(8, 2));
  const std::vector<Case> cases = {
      {"a record reads a prefix of the previous row",
       LayerRecordList().Add(Rescale16(8)).Add(MaxPool32(6, 6, 1, 1, 1)), 2, kElementI32},
      {"equal sizes", two, 2, kElementI16},
      {"sizes add up to exactly the bound",
       LayerRecordList(two).Bound(static_cast<int32_t>(two.Bytes().size())), 2, kElementI16},
      {"the run ends at the bound before the count", LayerRecordList(two).LayerCount(5), 2,
       kElementI16},
      {"a count below the records reads only those", LayerRecordList(two).LayerCount(1), 1,
       kElementI32},
      {"a wrapper takes its layer's place",
       LayerRecordList(two).Add(MakeWrapperRecord(8, 8, 0, 2, 1, 12, 8)), 2, kElementI16},
      {"a stack ending in a wrapper keeps the wrapped record's code",
       LayerRecordList().Add(Rescale16(8)).Add(MakeWrapperRecord(8, 8, 0, 2, 1)), 1, kElementI32},
      {"the layer after a wrapper is checked against the wrapper's size",
       LayerRecordList().Add(Rescale16(8)).Add(MakeWrapperRecord(8, 8, 0, 2, 1)).Add(Shift16(8, 1)),
       2, kElementI16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedStack stack(c.list);
    ASSERT_TRUE(stack) << (capture_.TakeTexts().empty() ? "" : capture_.TakeTexts()[0]);
    EXPECT_EQ(stack->layerCount(), c.layers);
    EXPECT_EQ(stack->outputElementCode(), c.code);
    // Success is silent: an accepted list must not log anything, even when its count is larger
    // than the number of records found.
    EXPECT_TRUE(capture_.TakeTexts().empty());
  }
}

TEST_F(LayerFactoryTest, RefusesWithOneLineAndLeavesNothing) {
  struct Case {
    const char* name;
    LayerRecordList list;
    std::string line;
  };
  const LayerRecordList two = LayerRecordList().Add(Rescale16(8)).Add(Shift16(8, 2));
  const int32_t twoSize = static_cast<int32_t>(two.Bytes().size());
  // The bound cases rest on record 1 starting at byte 80. Bound 143 is one short of its header's
  // end at 144. Bound 151 fits the header but not the padded record, which ends at 152. The size
  // 0x80000040 would be negative as int32 and could slip under the bound, so the message must show
  // it as 2147483712. For record 0 the "previous output" is the int16 feature row, code 2.
  const std::vector<Case> cases = {
      {"inputSize one above the previous outputSize",
       LayerRecordList().Add(Rescale16(8)).Add(AddShift32(9)),
       "[LayerStack::Create] record 1 (type 4): inputSize 9 exceeds the previous outputSize 8\n"},
      {"a header past the bound", LayerRecordList(two).Bound(twoSize - 1),
       "[LayerStack::Create] record 1: a header of 64 bytes at offset 80 passes the bound 143\n"},
      {"a record past the bound",
       LayerRecordList().Add(Rescale16(8)).Add(Shift16(8, 2).Padding(8)).Bound(twoSize + 7),
       "[LayerStack::Create] record 1 (type 11): size 72 at offset 80 passes the bound 151\n"},
      {"a first layer that reads int32", LayerRecordList().Add(Shift16(8, 1)),
       "[LayerStack::Create] record 0 (type 11): input element code 4 differs from the "
       "previous output's 2\n"},
      {"a float first layer",
       LayerRecordList().Add(LayerRecordBuilder(3).Sizes(4, 4).Block(24, std::vector<float>(4))),
       "[LayerStack::Create] record 0 (type 3): input element code -4 differs from the "
       "previous output's 2\n"},
      {"int32 rows into an int16 reader", LayerRecordList().Add(Rescale16(8)).Add(AddShift16(8)),
       "[LayerStack::Create] record 1 (type 2): input element code 2 differs from the "
       "previous output's 4\n"},
      {"a wrapper after a wrapper",
       LayerRecordList()
           .Add(Rescale16(8))
           .Add(MakeWrapperRecord(8, 8, 0, 2, 1))
           .Add(MakeWrapperRecord(8, 8, 0, 2, 1)),
       "[LayerStack::Create] record 2 (type 666): directly follows another of type 666\n"},
      {"a wrapper of another outputSize",
       LayerRecordList().Add(Rescale16(8)).Add(MakeWrapperRecord(9, 8, 0, 2, 1)),
       "[SubsamplingLayerWrapper::Load] type 666: outputSize 9 differs from the wrapped "
       "layer's 8\n"},
      {"a wrapper of another inputSize",
       LayerRecordList().Add(Rescale16(8)).Add(MakeWrapperRecord(8, 4, 0, 2, 1)),
       "[SubsamplingLayerWrapper::Load] type 666: inputSize 4 differs from the wrapped "
       "layer's 8\n"},
      {"a layer's own refusal", LayerRecordList().Add(Rescale16(8).Set(12, 7)),
       "[RescaleLayerI16Impl::Load] type 8: inputSize = 7, differs from outputSize 8\n"},
      {"a refusal after a wrapper",
       LayerRecordList()
           .Add(Rescale16(8))
           .Add(MakeWrapperRecord(8, 8, 0, 2, 1))
           .Add(Shift16(8, 32)),
       "[ShiftLayerI16Impl::Load] type 11: shift = 32, outside 0..31\n"},
      {"a size field of 2^31 steps nowhere",
       LayerRecordList().Add(Rescale16(8)).Add(Shift16(8, 1).SizeField(0x80000040u)),
       "[LayerStack::Create] record 1 (type 11): size 2147483712 at offset 80 passes the bound "
       "144\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops earlier lines so that the count below covers this load alone.
    capture_.TakeTexts();
    LoadedStack stack(c.list);
    EXPECT_EQ(stack.get(), nullptr);
    const std::vector<std::string> lines = capture_.TakeTexts();
    ASSERT_EQ(lines.size(), 1u);
    // Only the end of the line is matched, because the trace puts its own prefix in front; the
    // level and module tags in that prefix are checked separately below.
    EXPECT_TRUE(HasLineEnding(lines, c.line)) << lines[0];
    EXPECT_NE(lines[0].find("[ERR] [KPD ]"), std::string::npos) << lines[0];
  }
}

// Whatever Create accepts runs four frames, saves, and saves the same bytes
// again after a reload; every refusal logs one line.
void ExpectRefusedOrRoundTrips(const std::vector<uint8_t>& bytes, int32_t count,
                               TraceCapture& capture) {
  capture.TakeTexts();
  // The count is that of the unmodified list, while the bound is the real length of the bytes, so
  // a truncated run has a count larger than what is left.
  LoadedStack stack(bytes, count, static_cast<int32_t>(bytes.size()));
  if (!stack) {
    EXPECT_EQ(capture.TakeTexts().size(), 1u);
    return;
  }
  EXPECT_TRUE(capture.TakeTexts().empty());
  RunFourFrames(stack.get(), 64);
  // The reference for the round trip is this first save, not the input. An accepted input may
  // legitimately save differently, for example when a -1 offset comes back as a zero block, but
  // from then on the bytes must stay the same.
  const std::optional<std::vector<uint8_t>> saved = stack.SaveAll();
  // ASSERT macros return from this helper only, so after a failure the caller's loop still goes on
  // to its next input.
  ASSERT_TRUE(saved.has_value());
  // A wrapper saves two records: read the whole run.
  LoadedStack reloaded(*saved, INT32_MAX, static_cast<int32_t>(saved->size()));
  ASSERT_TRUE(reloaded);
  RunFourFrames(reloaded.get(), 64);
  EXPECT_TRUE(SameBytes(reloaded.SaveAll(), saved));
}

TEST_F(LayerFactoryTest, EveryTruncationIsRefusedOrRunsClean) {
  const LayerRecordList list = FiveRecordList();
  const std::vector<uint8_t>& bytes = list.Bytes();
  // Starts at an empty buffer and stops one byte short of the full list. A cut between two records
  // may still load as a shorter stack, since a run may end at the bound before its count; that is
  // why both outcomes are accepted.
  for (size_t size = 0; size < bytes.size(); ++size) {
    SCOPED_TRACE(size);
    ExpectRefusedOrRoundTrips(std::vector<uint8_t>(bytes.begin(), bytes.begin() + size),
                              list.layerCount(), capture_);
  }
}

TEST_F(LayerFactoryTest, EverySingleByteChangeIsRefusedOrRunsClean) {
  const LayerRecordList list = FiveRecordList();
  for (size_t i = 0; i < list.Bytes().size(); ++i) {
    // The values aim at limits: in the byte that holds a word's sign, 0x7F gives a huge positive
    // number, and 0x80 and 0xFF give negative ones, while 0x00 and 0x01 make small changes to
    // sizes, types and offsets.
    for (const uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      std::vector<uint8_t> bytes = list.Bytes();
      // Writing the value already there would only test the valid list again.
      if (bytes[i] == value) continue;
      bytes[i] = value;
      SCOPED_TRACE(std::to_string(i) + " <- " + std::to_string(value));
      ExpectRefusedOrRoundTrips(bytes, list.layerCount(), capture_);
    }
  }
}

}  // namespace
