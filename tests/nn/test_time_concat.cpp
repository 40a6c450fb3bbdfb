// Frame splicing: which input frame lands in which block, history across
// calls and resets, the record it saves, and the records it refuses.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nn/layers/time_concat.h"
#include "tests/support/layer_record_builder.h"
#include "tests/support/recurrent_records.h"
#include "tests/support/tlv_builder.h"
#include "tests/support/trace_capture.h"

namespace {

using ::ExactBlob;
using test_support::MakeTimeConcatRecord;
using Row = std::vector<int16_t>;

// Frame t of n values: t * 100 + i + 1, so no frame is all zeros.
Row Frame(int32_t t, int32_t n) {
  Row r(static_cast<size_t>(n));
  // The cast keeps its value only up to 32767. The largest frame number used here is 255, which
  // gives 25501, so values don't wrap and frames stay distinct.
  for (int32_t i = 0; i < n; ++i) r[size_t(i)] = static_cast<int16_t>(t * 100 + i + 1);
  return r;
}

Row Concat(const std::vector<Row>& blocks) {
  Row out;
  for (const Row& b : blocks) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The blob is declared before the layer and so outlives it. `ok` has to be checked before
// stepping, as a refused record leaves nothing to run.
struct Loaded {
  explicit Loaded(const std::vector<uint8_t>& record, bool own = true) : blob(record) {
    ok = layer.Load(blob.data(), 4, own);
  }
  // The output pointer starts null, so this works only for a layer loaded with its own rows.
  // Returning a copy keeps the result unchanged when a later call reuses the row.
  Row Step(const Row& x) {
    void* in[1] = {const_cast<int16_t*>(x.data())};
    void* out[1] = {};
    layer.Forward(in, out, 1);
    const int16_t* p = static_cast<const int16_t*>(out[0]);
    return Row(p, p + layer.outputSize);
  }
  ExactBlob blob;
  TimeConcat<int16_t> layer;
  bool ok = false;
};

TEST(TimeConcat, SplicesAroundTheFrameHiBack) {
  // The largest offset lands on the current frame and the others reach back from it, so -2, 0, 2
  // yields frames t-4, t-2 and t. At t = 4 those are frames 0, 2 and 4.
  Loaded l(MakeTimeConcatRecord(3, {-2, 0, 2}).Bytes());
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.layer.outputSize, 9);
  const Row z(3, 0);
  // Before frame 4 the older blocks are still the zeroed history.
  EXPECT_EQ(l.Step(Frame(0, 3)), Concat({z, z, Frame(0, 3)}));
  EXPECT_EQ(l.Step(Frame(1, 3)), Concat({z, z, Frame(1, 3)}));
  EXPECT_EQ(l.Step(Frame(2, 3)), Concat({z, Frame(0, 3), Frame(2, 3)}));
  EXPECT_EQ(l.Step(Frame(3, 3)), Concat({z, Frame(1, 3), Frame(3, 3)}));
  EXPECT_EQ(l.Step(Frame(4, 3)), Concat({Frame(0, 3), Frame(2, 3), Frame(4, 3)}));
  EXPECT_EQ(l.Step(Frame(5, 3)), Concat({Frame(1, 3), Frame(3, 3), Frame(5, 3)}));
  // Reset restarts from zeros.
  l.layer.Reset();
  EXPECT_EQ(l.Step(Frame(6, 3)), Concat({z, z, Frame(6, 3)}));
}

TEST(TimeConcat, OffsetsAreNormalised) {
  // A lone offset is its own maximum, so 0 and 3 both reduce to a plain copy of the current frame.
  for (const std::vector<int8_t>& single : {std::vector<int8_t>{0}, std::vector<int8_t>{3}}) {
    Loaded l(MakeTimeConcatRecord(4, single).Bytes());
    ASSERT_TRUE(l.ok);
    for (int t = 0; t < 3; ++t) EXPECT_EQ(l.Step(Frame(t, 4)), Frame(t, 4));
  }
  // (-1, 1) and (4, 6) are one layer: the same outputs and the same record.
  Loaded a(MakeTimeConcatRecord(2, {-1, 1}).Bytes());
  Loaded b(MakeTimeConcatRecord(2, {4, 6}).Bytes());
  ASSERT_TRUE(a.ok && b.ok);
  for (int t = 0; t < 5; ++t) EXPECT_EQ(a.Step(Frame(t, 2)), b.Step(Frame(t, 2)));
  const auto saved = test_support::SaveLayer(a.layer);
  EXPECT_EQ(saved, test_support::SaveLayer(b.layer));
  EXPECT_EQ(saved, MakeTimeConcatRecord(2, {0, 2}).Bytes());
  // Offsets in any order, repeated, at the int8 ends.
  Loaded c(MakeTimeConcatRecord(1, {127, -128, 0, 127}).Bytes());
  ASSERT_TRUE(c.ok);
  Row last;
  // The offsets span 255 frames, so 256 steps are needed before the block for -128 reaches frame
  // 0. Offset 0 lies 127 behind the largest, which is frame 128 at the last step.
  for (int t = 0; t < 256; ++t) last = c.Step(Frame(t, 1));
  EXPECT_EQ(last, Concat({Frame(255, 1), Frame(0, 1), Frame(128, 1), Frame(255, 1)}));
  // A span over 128 frames cannot be saved normalised in int8 fields: it is
  // saved from -128 up and reloads as the same layer.
  const auto wide = test_support::SaveLayer(c.layer);
  EXPECT_EQ(wide, MakeTimeConcatRecord(1, {127, -128, 0, 127}).Bytes());
  Loaded reloaded(*wide);
  ASSERT_TRUE(reloaded.ok);
  for (int t = 0; t < 256; ++t) last = reloaded.Step(Frame(t, 1));
  EXPECT_EQ(last, Concat({Frame(255, 1), Frame(0, 1), Frame(128, 1), Frame(255, 1)}));
}

TEST(TimeConcat, OneCallOfFramesEqualsOneFrameCalls) {
  const auto record = MakeTimeConcatRecord(3, {-3, -1, 0, 2}).Bytes();
  Loaded batched(record), single(record);
  ASSERT_TRUE(batched.ok && single.ok);
  for (int call = 0; call < 4; ++call) {
    // Calls of 1, 2, 3 and 1 frames make the history cross call borders at different points.
    const int frames = 1 + call % 3;
    std::vector<Row> x;
    void* in[3];
    void* out[3] = {};
    for (int f = 0; f < frames; ++f) x.push_back(Frame(call * 10 + f, 3));
    for (int f = 0; f < frames; ++f) in[f] = x[size_t(f)].data();
    batched.layer.Forward(in, out, frames);
    // Outputs are compared after the whole call has run, so each frame of a call needs a row of
    // its own. Twelve values are four offsets times three inputs.
    for (int f = 0; f < frames; ++f) {
      const int16_t* p = static_cast<const int16_t*>(out[f]);
      EXPECT_EQ(Row(p, p + 12), single.Step(x[size_t(f)])) << call << "/" << f;
    }
  }
}

TEST(TimeConcat, WritesIntoCallerRowsWithoutOwnRows) {
  Loaded l(MakeTimeConcatRecord(2, {0, 1}).Bytes(), false);
  ASSERT_TRUE(l.ok);
  Row out(4, -1);
  Row x0 = Frame(0, 2), x1 = Frame(1, 2);
  void* in[2] = {x0.data(), x1.data()};
  Row out1(4, -1);
  void* outs[2] = {out.data(), out1.data()};
  l.layer.Forward(in, outs, 2);
  EXPECT_EQ(outs[0], out.data());
  // Frame 0 has no predecessor, so its first block is zeros, while frame 1 finds frame 0 from the
  // same call. The output pointers remain the caller's.
  EXPECT_EQ(out, Concat({Row(2, 0), x0}));
  EXPECT_EQ(out1, Concat({x0, x1}));
}

TEST(TimeConcat, SavesItsHeaderAndKeepsTheTypeId) {
  for (int32_t type : {500, 501, 502}) {
    // The smallest offset is already 0, so normalising changes nothing and the saved bytes can
    // equal the loaded record.
    const auto record = MakeTimeConcatRecord(5, {0, 1, 2, 4}, type, 7).Bytes();
    Loaded l(record);
    ASSERT_TRUE(l.ok) << type;
    EXPECT_EQ(l.layer.GetRecordSize(), 64u);
    EXPECT_EQ(test_support::SaveLayer(l.layer), record);
  }
  Loaded l(MakeTimeConcatRecord(5, {0, 1}).Bytes());
  test_support::MemoryRecordWriter writer(40);
  EXPECT_FALSE(l.layer.Save(writer.writer()));
  // The count reports what did fit, so a failed save can leave a partial record of 40 of its 64
  // bytes.
  EXPECT_EQ(writer.writer().bytesWritten, 40u);
}

TEST(TimeConcat, BrokenRecordsAreRefusedWithALine) {
  test_support::EnsureSdkTraceProviderRegistered();
  const std::vector<int8_t> k33(33, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    const char* field;
  };
  // Each record breaks one rule and names the field that reports it. The 33-offset case also sets
  // the output size to 33 so that the count is what fails, not the product. The last case needs
  // 255 frames of 40000 two-byte values, 20400000 bytes, against a limit of 16777216.
  const std::vector<Case> cases = {
      {"no offsets", MakeTimeConcatRecord(3, {}).Bytes(), "contextOffsetCount"},
      {"33 offsets", MakeTimeConcatRecord(1, {0}).Word(24, 33).Sizes(33, 1).Bytes(),
       "contextOffsetCount"},
      {"u not K x n", MakeTimeConcatRecord(3, {0, 1}).Sizes(7, 3).Bytes(), "outputSize"},
      {"negative n", MakeTimeConcatRecord(3, {0, 1}).Sizes(0, -3).Bytes(), "inputSize"},
      {"type 503", MakeTimeConcatRecord(3, {0}, 503).Bytes(), "type id"},
      {"size below the header", MakeTimeConcatRecord(3, {0}).SizeField(60).Bytes(),
       "record size"},
      {"history over 16 MiB", MakeTimeConcatRecord(40000, {-128, 127}).Bytes(), "layer bytes"},
  };
  for (const Case& c : cases) {
    test_support::TraceCapture capture;
    const ExactBlob blob(c.record);
    TimeConcat<int16_t> layer;
    EXPECT_FALSE(layer.Load(blob.data(), 4, true)) << c.name;
    const auto lines = capture.TakeTexts();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find("[ERR] [KPD ] [TimeConcat::Load]"), std::string::npos) << lines[0];
    // The leading space and the trailing equals sign make the whole field name match, not a part
    // of a longer one.
    EXPECT_NE(lines[0].find(std::string(" ") + c.field + " = "), std::string::npos) << lines[0];
  }
}

}  // namespace
