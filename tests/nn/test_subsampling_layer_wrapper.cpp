/*
 * Drives SubsamplingLayerWrapper around a ProbeLayer that counts its calls, so each test can tell
 * a frame that ran from one that was skipped. A record is built, loaded into the wrapper and
 * followed by Forward calls, whose output pointers show either the probe's row or a zero row. The
 * frame counter lives in the wrapper and carries on between Forward calls until Reset, so expected
 * frame numbers depend on the calls made before. The remaining tests cover refused records,
 * saving, and a wrapper that holds no layer.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "nn/layers/subsampling_layer_wrapper.h"
#include "tests/nn/probe_layer.h"
#include "tests/support/layer_record_builder.h"
#include "tests/support/trace_capture.h"

namespace {

using test_support::HasLineEnding;
using test_support::LayerRecordBuilder;
using test_support::MakeWrapperRecord;
using test_support::MemoryRecordWriter;
using test_support::ProbeLayer;
using test_support::TraceCapture;

// The trace provider has to be registered before a test loads a record, because the refusal test
// reads the lines that Load writes.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::EnsureSdkTraceProviderRegistered(); }
  TraceCapture capture_;
};

// Feeds frames one per call (as the model does) and lists those that ran.
std::vector<int> FramesRun(SubsamplingLayerWrapper& wrapper, int frames) {
  // The cast is valid only while the wrapper holds a ProbeLayer, so a wrapper built on nullptr
  // can't be passed here. The input row has 8 values, which bounds the input size of that layer.
  const ProbeLayer& probe = static_cast<const ProbeLayer&>(*wrapper.wrapped());
  std::vector<int16_t> input(8, 5);
  std::vector<int> ran;
  for (int f = 0; f < frames; ++f) {
    // A rise in the probe's call count is the evidence that a frame ran. The output pointer is
    // then checked against it: the probe's own row after a run, some other row after a skip. The
    // numbers returned count from the start of this helper call, not from the wrapper's frame
    // counter.
    const int calls = probe.calls;
    void* in[1] = {input.data()};
    void* out[1] = {nullptr};
    wrapper.Forward(in, out, 1);
    if (probe.calls != calls) {
      ran.push_back(f);
      EXPECT_EQ(out[0], probe.row(0));
    } else {
      EXPECT_NE(out[0], probe.row(0));
    }
  }
  return ran;
}

// With a non-zero period, a frame runs when bit r of the mask is set, where r is (frame - offset)
// % period with the sign rules of C++. For offset 1 and period 3, frame 0 gives -1, which is not
// bit 0, while frames 1, 4 and 7 give 0 and run under mask 1.
struct ScheduleCase {
  const char* name;
  int32_t offset;
  int32_t period;
  uint32_t mask;
  std::vector<int> ran;  // of frames 0..9
};

TEST_F(WrapperTest, RunsTheFramesItsScheduleSelects) {
  // A zero period uses the offset as a threshold instead of dividing: offset 2 starts at frame 3,
  // yet offset 0 includes frame 0. The rows with 2^31 limits cover differences that leave the
  // int32 range and the division by -1, which must give remainder 0.
  const std::vector<ScheduleCase> cases = {
      {"period 0, offset 0: every frame", 0, 0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"period 0, offset 2: from frame 3", 2, 0, 0, {3, 4, 5, 6, 7, 8, 9}},
      {"period 0, negative offset: every frame", -5, 0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"period 3, offset 0, mask 1", 0, 3, 1, {0, 3, 6, 9}},
      {"period 3, offset 1: remainder -1 skips frame 0", 1, 3, 1, {1, 4, 7}},
      {"period 3, offset 3: remainder of -3 is 0", 3, 3, 1, {0, 3, 6, 9}},
      {"period 3, mask 6: remainders 1 and 2", 0, 3, 6, {1, 2, 4, 5, 7, 8}},
      {"period 3, mask 0: nothing", 0, 3, 0, {}},
      {"negative period takes the dividend's sign", 0, -3, 1, {0, 3, 6, 9}},
      {"period 40: the remainder picks bit r mod 32", 0, 40, 1u << 1, {1}},
      {"offset -2^31, period -1: no trap, every remainder 0",
       INT32_MIN,
       -1,
       1,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"offset 2^31-1, period 0: never", INT32_MAX, 0, 0, {}},
      {"offset -2^31, period -2^31", INT32_MIN, INT32_MIN, 1, {0}},
      {"offset and period 2^31-1: frame 0's remainder is 0", INT32_MAX, INT32_MAX, 1, {0}},
  };
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(c.name);
    SubsamplingLayerWrapper wrapper(new ProbeLayer(8, 8));
    const std::vector<uint8_t> record = MakeWrapperRecord(8, 8, c.offset, c.period, c.mask).Bytes();
    ASSERT_TRUE(wrapper.Load(record.data(), 4, true));
    EXPECT_EQ(FramesRun(wrapper, 10), c.ran);
    // Skipped frames advance the counter too, so it reads 10 whatever the schedule selected.
    EXPECT_EQ(wrapper.frameCounter(), 10);
  }
}

TEST_F(WrapperTest, ResetRestartsTheScheduleAndResetsTheWrappedLayer) {
  ProbeLayer* probe = new ProbeLayer(8, 8);
  SubsamplingLayerWrapper wrapper(probe);
  const std::vector<uint8_t> record = MakeWrapperRecord(8, 8, 0, 3, 1).Bytes();
  ASSERT_TRUE(wrapper.Load(record.data(), 4, true));
  EXPECT_EQ(FramesRun(wrapper, 5), (std::vector<int>{0, 3}));
  wrapper.Reset();
  EXPECT_EQ(probe->resets, 1);
  EXPECT_EQ(wrapper.frameCounter(), 0);
  // Without the reset these four calls would be frames 5 to 8, of which only frame 6 runs, and the
  // helper would return {1}.
  EXPECT_EQ(FramesRun(wrapper, 4), (std::vector<int>{0, 3}));
}

TEST_F(WrapperTest, MultiFrameCallsShareTheWrappedLayersFirstRow) {
  ProbeLayer* probe = new ProbeLayer(4, 4);
  SubsamplingLayerWrapper wrapper(probe);
  const std::vector<uint8_t> record = MakeWrapperRecord(4, 4, 0, 2, 1).Bytes();
  ASSERT_TRUE(wrapper.Load(record.data(), 4, true));
  std::vector<std::vector<int16_t>> rows = {{1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}, {4, 4, 4, 4}};
  void* frames[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
  // The same array serves as input and output, so a frame's input pointer has to be read before
  // that entry is replaced with an output row.
  wrapper.Forward(frames, frames, 4);
  // Frames 0 and 2 ran, one at a time, into the probe's first row: it holds
  // the last of them. Frames 1 and 3 got the zero row.
  EXPECT_EQ(frames[0], probe->row(0));
  EXPECT_EQ(frames[2], probe->row(0));
  EXPECT_EQ(probe->row(0)[0], 4);  // 3 + addend
  EXPECT_EQ(frames[1], frames[3]);
  EXPECT_NE(frames[1], probe->row(0));
}

TEST_F(WrapperTest, ASkippedFrameHandsOutARowClearedEveryCall) {
  for (const int32_t type : {2, 8, 3}) {  // int16, int32 and float outputs
    SCOPED_TRACE(type);
    const int32_t n = 10;
    SubsamplingLayerWrapper wrapper(new ProbeLayer(n, n, 1, type));
    // Period 2 with mask 2 selects remainder 1, so the odd frames run and frames 0 and 2 are
    // skipped.
    const std::vector<uint8_t> record = MakeWrapperRecord(n, n, 0, 2, 2).Bytes();
    ASSERT_TRUE(wrapper.Load(record.data(), 4, true));
    std::vector<int16_t> input(n, 7);
    void* in[1] = {input.data()};
    void* out[1] = {nullptr};
    wrapper.Forward(in, out, 1);  // frame 0: skipped
    uint8_t* zero = static_cast<uint8_t*>(out[0]);
    const size_t bytes = static_cast<size_t>(n) * 4;
    // The clearing covers the output type's width: 20 bytes for ten int16 values, 40 for the
    // 32-bit types. The scribble below spans 40 bytes in each case, so only the first `cleared`
    // bytes are compared.
    const size_t cleared = static_cast<size_t>(n) * (type == 2 ? 2 : 4);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(zero) % 64, 0u);
    std::memset(zero, 0x5A, bytes);  // a caller scribbling on the handed-out row
    wrapper.Forward(in, out, 1);     // frame 1 runs
    wrapper.Forward(in, out, 1);     // frame 2: skipped again
    // Later reads go through `zero`, so the test stops here if the second skip hands out a
    // different row.
    ASSERT_EQ(out[0], zero);
    EXPECT_EQ(std::vector<uint8_t>(zero, zero + cleared), std::vector<uint8_t>(cleared, 0));
  }
}

TEST_F(WrapperTest, WithoutOwnRowsSkippedFramesClearTheCallersRows) {
  SubsamplingLayerWrapper wrapper(nullptr);
  const std::vector<uint8_t> record = MakeWrapperRecord(3, 3, 0, 0, 0).Bytes();
  ASSERT_TRUE(wrapper.Load(record.data(), 4, false));
  // The fourth value is a guard: three outputs of 4 bytes are cleared, and the -1 behind them must
  // survive. The row pointers stay the caller's own, since the wrapper was loaded without rows.
  std::vector<int32_t> a(4, -1), b(4, -1);
  void* rows[2] = {a.data(), b.data()};
  wrapper.Forward(rows, rows, 2);
  EXPECT_EQ(a, (std::vector<int32_t>{0, 0, 0, -1}));
  EXPECT_EQ(b, (std::vector<int32_t>{0, 0, 0, -1}));
  EXPECT_EQ(rows[0], a.data());
}

TEST_F(WrapperTest, LoadRefusesWithALine) {
  struct Case {
    const char* name;
    LayerRecordBuilder record;
    // These are the sizes of the probe, kept apart from the record's so that a case can make them
    // disagree. In the negative case both are -1, which passes the comparison and lets the sign
    // check be the one that refuses.
    int32_t wrappedOutput;
    int32_t wrappedInput;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"another type id", MakeWrapperRecord(8, 8, 0, 0, 0).Set(0, 11), 8, 8,
       "[SubsamplingLayerWrapper::Load] record type 11 is not 666\n"},
      {"outputSize differs", MakeWrapperRecord(9, 8, 0, 0, 0), 8, 8,
       "[SubsamplingLayerWrapper::Load] type 666: outputSize 9 differs from the wrapped layer's "
       "8\n"},
      {"inputSize differs", MakeWrapperRecord(8, 7, 0, 0, 0), 8, 8,
       "[SubsamplingLayerWrapper::Load] type 666: inputSize 7 differs from the wrapped layer's "
       "8\n"},
      {"negative outputSize", MakeWrapperRecord(-1, 8, 0, 0, 0), -1, 8,
       "[SubsamplingLayerWrapper::Load] type 666: outputSize -1 is negative\n"},
      {"zero row past 16 MiB", MakeWrapperRecord((1 << 20) + 1, 8, 0, 0, 0), (1 << 20) + 1, 8,
       "[SubsamplingLayerWrapper::Load] type 666: a zero row of 16777232 bytes passes "
       "16777216\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Draining the capture first keeps lines from an earlier case out of the count of exactly one
    // line.
    capture_.TakeTexts();
    SubsamplingLayerWrapper wrapper(new ProbeLayer(c.wrappedOutput, c.wrappedInput));
    const std::vector<uint8_t> record = c.record.Bytes();
    EXPECT_FALSE(wrapper.Load(record.data(), 4, true));
    const std::vector<std::string> lines = capture_.TakeTexts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(HasLineEnding(lines, c.line)) << lines[0];
    EXPECT_NE(lines[0].find("[ERR] [KPD ]"), std::string::npos) << lines[0];
  }
  // Four rows of 2^20 32-bit values are exactly the limit and load.
  SubsamplingLayerWrapper wrapper(new ProbeLayer(1 << 20, 8));
  const std::vector<uint8_t> record = MakeWrapperRecord(1 << 20, 8, 0, 0, 0).Bytes();
  EXPECT_TRUE(wrapper.Load(record.data(), 4, true));
}

TEST_F(WrapperTest, SavesTheWrappedRecordThenItsOwn) {
  SubsamplingLayerWrapper wrapper(new ProbeLayer(6, 5));
  const std::vector<uint8_t> record = MakeWrapperRecord(6, 5, -7, 3, 0x15, 9, 10).Bytes();
  ASSERT_TRUE(wrapper.Load(record.data(), 4, true));
  // Changed after loading, these must appear in the saved record in place of the loaded 9 and 10:
  // the wrapper takes its fraction bits from the wrapped layer when it saves.
  wrapper.wrapped()->inputFractionBits = 11;
  wrapper.wrapped()->outputFractionBits = 12;
  EXPECT_EQ(wrapper.GetRecordSize(), 128u);

  MemoryRecordWriter memory;
  ASSERT_TRUE(wrapper.Save(memory.writer()));
  EXPECT_EQ(memory.writer().bytesWritten, 128u);
  const std::vector<uint8_t> saved = memory.Bytes();
  ASSERT_EQ(saved.size(), 128u);
  // The wrapper's own record has size 64 and the wrapped layer's fields.
  const std::vector<uint8_t> expected = MakeWrapperRecord(6, 5, -7, 3, 0x15, 11, 12).Bytes();
  EXPECT_EQ(std::vector<uint8_t>(saved.begin() + 64, saved.end()), expected);
  EXPECT_EQ(ReadRecordU32(saved.data() + 64, 4), 64u);
}

TEST_F(WrapperTest, SaveFailsOnAShortWriteOrNoStream) {
  SubsamplingLayerWrapper wrapper(new ProbeLayer(6, 6));
  const std::vector<uint8_t> record = MakeWrapperRecord(6, 6, 0, 0, 0).Bytes();
  ASSERT_TRUE(wrapper.Load(record.data(), 4, true));
  // Capacities 0 and 63 fail inside the wrapped layer's 64-byte record. At 64 that record fits and
  // the wrapper's own finds no room, and at 127 it is one byte short.
  for (const size_t capacity : {0u, 63u, 64u, 127u}) {
    SCOPED_TRACE(capacity);
    MemoryRecordWriter memory(capacity);
    EXPECT_FALSE(wrapper.Save(memory.writer()));
  }
  MemoryRecordWriter whole(128);
  EXPECT_TRUE(wrapper.Save(whole.writer()));
  LayerRecordWriter none;
  EXPECT_FALSE(wrapper.Save(none));
}

TEST_F(WrapperTest, WithoutAWrappedLayerEveryFrameIsTheZeroRow) {
  SubsamplingLayerWrapper wrapper(nullptr);
  // The schedule would run each frame, but with no layer both entries get the same zero row. The
  // saved record is then the wrapper's 64 bytes alone, with the loaded fraction bits 1 and 2 kept.
  const std::vector<uint8_t> record = MakeWrapperRecord(4, 4, 0, 0, 0, 1, 2).Bytes();
  ASSERT_TRUE(wrapper.Load(record.data(), 4, true));
  std::vector<int32_t> input(4, 9);
  void* rows[2] = {input.data(), input.data()};
  wrapper.Forward(rows, rows, 2);
  EXPECT_EQ(rows[0], rows[1]);
  EXPECT_NE(rows[0], static_cast<void*>(input.data()));
  EXPECT_EQ(static_cast<const int32_t*>(rows[0])[3], 0);
  EXPECT_EQ(wrapper.GetRecordSize(), 64u);
  EXPECT_EQ(test_support::SaveLayer(wrapper), record);
}

TEST_F(WrapperTest, DeletesTheWrappedLayerOnce) {
  int destroyed = 0;
  {
    ProbeLayer* probe = new ProbeLayer(2, 2);
    // The inner scope ends the wrapper's life before the count is read, and `destroyed` is
    // declared outside it so that the probe's destructor still has a valid target.
    probe->destroyed = &destroyed;
    SubsamplingLayerWrapper wrapper(probe);
  }
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
