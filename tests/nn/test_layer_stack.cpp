/*
 * Checks the layer stack from parsing to destruction: which record runs Create refuses and with
 * what line, what an empty run gives, how Forward passes frame rows through the layers, and how
 * the layer array grows and is freed. The refusal tests build records as bytes and compare the one
 * traced line, read through the fixture's capture. The Forward tests go without records: StackOf
 * puts ProbeLayer objects into an empty stack, which then owns them until Destroy. A probe adds a
 * constant to its input and counts its calls, so an output value tells which layers it went
 * through.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nn/layer.h"
#include "tests/nn/probe_layer.h"
#include "tests/support/layer_record_builder.h"
#include "tests/support/trace_capture.h"

namespace {

using test_support::HasLineEnding;
using test_support::LayerRecordBuilder;
using test_support::LayerRecordList;
using test_support::LoadedStack;
using test_support::MakeWrapperRecord;
using test_support::ProbeLayer;
using test_support::TraceCapture;

class LayerStackTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::EnsureSdkTraceProviderRegistered(); }
  TraceCapture capture_;
};

// Refused with exactly one ERR line of component KPD ending with line.
void ExpectRefused(const LoadedStack& stack, TraceCapture& capture, const std::string& line) {
  EXPECT_EQ(stack.get(), nullptr);
  const std::vector<std::string> lines = capture.TakeTexts();
  // Guards the lines[0] reads below. A failed ASSERT leaves only this helper, so a caller's loop
  // goes on to its next case; the message needs its own check because the vector may be empty
  // here.
  ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? std::string("no line") : lines[0]);
  EXPECT_TRUE(HasLineEnding(lines, line)) << lines[0];
  EXPECT_NE(lines[0].find("[ERR] [KPD ]"), std::string::npos) << lines[0];
}

// A stack that holds the given probes, added by hand.
LayerStack* StackOf(const std::vector<ProbeLayer*>& layers) {
  // A count of 0 reads no record, so the null data pointer is never followed. The caller must
  // Destroy the stack, which deletes the probes with it.
  LayerStack* stack = LayerStack::Create(nullptr, 0, 0);
  for (ProbeLayer* layer : layers) EXPECT_TRUE(LayerStack::AddLayer(stack, layer));
  return stack;
}

// Type 666 has a layer class but shares the 0 result of the unknown ids. The header size goes by
// the id alone: 301 has no layer class and still gets 128 bytes, while its neighbours 299 and 305
// get 64.
TEST(LayerTypeTableTest, OutputElementCodesAndHeaderSizes) {
  const std::vector<int32_t> i16 = {2, 11, 40, 300, 303, 304, 402, 403, 502, 601, 711};
  const std::vector<int32_t> i32 = {4, 8, 31, 101, 103, 104, 105, 201};
  const std::vector<int32_t> f32 = {3, 9, 32, 42, 102, 202, 302, 400, 600, 700};
  for (int32_t t : i16) EXPECT_EQ(GetLayerOutputElementSize(t), kElementI16) << t;
  for (int32_t t : i32) EXPECT_EQ(GetLayerOutputElementSize(t), kElementI32) << t;
  for (int32_t t : f32) EXPECT_EQ(GetLayerOutputElementSize(t), kElementF32) << t;
  for (int32_t t : {666, 0, 1, 10, 301, 500, -1}) EXPECT_EQ(GetLayerOutputElementSize(t), 0) << t;
  for (int32_t t : {300, 301, 302, 303, 304}) EXPECT_EQ(LayerHeaderSizeForType(t), 128u) << t;
  for (int32_t t : {299, 305, 2, 666, 400}) EXPECT_EQ(LayerHeaderSizeForType(t), 64u) << t;
}

TEST_F(LayerStackTest, RefusesRunsThatNeedNoLayerClass) {
  const std::vector<uint8_t> wrapper = MakeWrapperRecord(8, 8, 0, 0, 0).Bytes();
  struct Case {
    const char* name;
    std::vector<uint8_t> records;
    int32_t count;
    int32_t bound;
    std::string line;
  };
  // The size cases sit one step outside a limit: a 64-byte header against a bound of 63, size 63
  // below a 64-byte header, 127 below the LSTM header's 128, size 65 in a bound of 64. The size
  // field is unsigned, so 0x80000000 is reported as 2147483648 and not as a negative size that
  // would slip under the bound.
  std::vector<Case> cases = {
      {"negative bound, no layers", {}, 0, -1, "[LayerStack::Create] bound -1 is negative\n"},
      {"negative bound", wrapper, 1, -1, "[LayerStack::Create] bound -1 is negative\n"},
      {"a wrapper first", wrapper, 1, 64,
       "[LayerStack::Create] record 0 (type 666): no layer before it to wrap\n"},
      {"a header past the bound", wrapper, 1, 63,
       "[LayerStack::Create] record 0: a header of 64 bytes at offset 0 passes the bound 63\n"},
      {"an LSTM header past the bound", LayerRecordBuilder(300).Truncate(100).Bytes(), 1, 100,
       "[LayerStack::Create] record 0 (type 300): a header of 128 bytes at offset 0 passes the "
       "bound 100\n"},
      {"size below the header", LayerRecordBuilder(2).SizeField(63).Bytes(), 1, 64,
       "[LayerStack::Create] record 0 (type 2): size 63 is below its header's 64\n"},
      {"size below an LSTM header", LayerRecordBuilder(304).SizeField(127).Bytes(), 1, 128,
       "[LayerStack::Create] record 0 (type 304): size 127 is below its header's 128\n"},
      {"size past the bound", LayerRecordBuilder(2).SizeField(65).Padding(1).Bytes(), 1, 64,
       "[LayerStack::Create] record 0 (type 2): size 65 at offset 0 passes the bound 64\n"},
      {"size of 2^31 and more", LayerRecordBuilder(2).SizeField(0x80000000u).Bytes(), 1, 64,
       "[LayerStack::Create] record 0 (type 2): size 2147483648 at offset 0 passes the bound 64\n"},
  };
  for (const int32_t type : {0, 1, 10, 301, 500, -1}) {
    // The line prints the type as unsigned, so -1 is expected as 4294967295.
    const std::string id = std::to_string(static_cast<uint32_t>(type));
    const std::vector<uint8_t> record = LayerRecordBuilder(type).Bytes();
    cases.push_back({"no class", record, 1, static_cast<int32_t>(record.size()),
                     "[LayerStack::Create] record 0: type " + id + " has no layer class\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops whatever was traced before this case, since ExpectRefused counts the lines.
    capture_.TakeTexts();
    LoadedStack stack(c.records, c.count, c.bound);
    ExpectRefused(stack, capture_, c.line);
  }
}

// Four ways to end up with no layers, among them a run that asks for two layers but has a bound of
// 0. Each gives a usable stack rather than a null pointer, and traces nothing.
TEST_F(LayerStackTest, EmptyRunsGiveAStackWithoutLayers) {
  struct Case {
    int32_t count;
    int32_t bound;
  };
  // A count below 1 reads nothing; a run that ends at its bound stops early.
  for (const Case c : {Case{0, 0}, Case{0, 100}, Case{-3, 5}, Case{2, 0}}) {
    SCOPED_TRACE(c.count);
    LoadedStack stack(std::vector<uint8_t>(static_cast<size_t>(c.bound), 0), c.count, c.bound);
    ASSERT_NE(stack.get(), nullptr);
    EXPECT_EQ(stack->layerCount(), 0);
    EXPECT_EQ(stack->outputElementCode(), kElementI32);
    EXPECT_EQ(stack->layer(0), nullptr);
    EXPECT_TRUE(capture_.TakeTexts().empty());
    // Nothing to run: null rows.
    std::vector<int16_t> frame(4, 1);
    const int16_t* frames[2] = {frame.data(), frame.data()};
    // The output pointers start out non-null, so the null checks below prove that Forward wrote
    // them.
    void* outputs[2] = {frame.data(), frame.data()};
    LayerStack::Forward(stack.get(), frames, outputs, 2, 4);
    EXPECT_EQ(outputs[0], nullptr);
    EXPECT_EQ(outputs[1], nullptr);
    EXPECT_EQ(stack.SaveAll(), std::vector<uint8_t>());
  }
}

// The first probe reads 5 values, gives 6 and adds 1; the second reads 6 and adds 10. Feature 1
// thus leaves as 1 + 1 + 10 = 12, and the sixth output, which no feature reaches, as 0 + 1 + 10 =
// 11.
TEST_F(LayerStackTest, ForwardChainsTheLayersOverTheBatchRows) {
  ProbeLayer* first = new ProbeLayer(6, 5, 1);
  ProbeLayer* second = new ProbeLayer(6, 6, 10);
  LayerStack* stack = StackOf({first, second});
  std::vector<std::vector<int16_t>> features = {{1, 2, 3, 4, 5, 6, 7},
                                                {-1, -2, -3, -4, -5, -6, -7}};
  const int16_t* frames[2] = {features[0].data(), features[1].data()};
  void* outputs[2] = {nullptr, nullptr};

  LayerStack::Forward(stack, frames, outputs, 2, 7);
  EXPECT_EQ(first->calls, 1);
  EXPECT_EQ(second->calls, 1);
  // The outputs point into the last layer's own rows. That is why out0 can be read again after the
  // later Forward calls without being fetched anew.
  ASSERT_EQ(outputs[0], second->row(0));
  ASSERT_EQ(outputs[1], second->row(1));
  // The first layer read 5 of the 7 features; its sixth output is 0 + 1.
  const int16_t* out0 = static_cast<const int16_t*>(outputs[0]);
  const int16_t* out1 = static_cast<const int16_t*>(outputs[1]);
  EXPECT_EQ(std::vector<int16_t>(out0, out0 + 6), (std::vector<int16_t>{12, 13, 14, 15, 16, 11}));
  EXPECT_EQ(std::vector<int16_t>(out1, out1 + 6), (std::vector<int16_t>{10, 9, 8, 7, 6, 11}));

  // Fewer features than the first layer reads: the row's rest keeps what
  // the earlier frame left (nothing clears it per call) ...
  features[0] = {100, 200};
  // frames[0] was taken before the assignment, so the test relies on the shorter list reusing the
  // vector's buffer. With two features copied, the outputs are 100 + 11 = 111 and 200 + 11 = 211,
  // and 14 is still the old third feature 3 + 11.
  LayerStack::Forward(stack, frames, outputs, 1, 2);
  EXPECT_EQ(std::vector<int16_t>(out0, out0 + 6), (std::vector<int16_t>{111, 211, 14, 15, 16, 11}));
  // ... and a negative count copies nothing.
  features[0] = {-9, -9, -9, -9, -9};
  LayerStack::Forward(stack, frames, outputs, 1, -1);
  // Had a -9 been copied, this would be -9 + 11 = 2.
  EXPECT_EQ(out0[0], 111);
  LayerStack::Destroy(stack);
}

TEST_F(LayerStackTest, AShortFeatureRowLeavesZerosInTheFreshBatchRow) {
  ProbeLayer* probe = new ProbeLayer(40, 40, 0);
  LayerStack* stack = StackOf({probe});
  std::vector<int16_t> features = {7, 8, 9};
  const int16_t* frames[1] = {features.data()};
  void* outputs[1] = {nullptr};
  LayerStack::Forward(stack, frames, outputs, 1, 3);
  std::vector<int16_t> expected(40, 0);
  expected[0] = 7, expected[1] = 8, expected[2] = 9;
  const int16_t* out = static_cast<const int16_t*>(outputs[0]);
  EXPECT_EQ(std::vector<int16_t>(out, out + 40), expected);
  LayerStack::Destroy(stack);
}

TEST_F(LayerStackTest, FrameCountsOutsideTheBatchRunNothing) {
  ProbeLayer* probe = new ProbeLayer(4, 4);
  LayerStack* stack = StackOf({probe});
  std::vector<int16_t> features(4, 1);
  const int16_t* frames[5] = {features.data(), features.data(), features.data(), features.data(),
                              features.data()};
  void* outputs[5] = {};
  // The batch holds 4 rows, so 5 is the first count too many. The arrays have five valid entries,
  // which keeps the caller's side in order for that count.
  for (const int32_t count : {0, -1, 5, INT32_MIN}) {
    LayerStack::Forward(stack, frames, outputs, count, 4);
    EXPECT_EQ(probe->calls, 0) << count;
  }
  LayerStack::Forward(stack, frames, outputs, 4, 4);
  EXPECT_EQ(probe->calls, 1);
  EXPECT_EQ(probe->framesSeen, 4);
  LayerStack::Forward(nullptr, frames, outputs, 1, 4);  // no stack: nothing
  LayerStack::Destroy(stack);
  LayerStack::Destroy(nullptr);
}

TEST_F(LayerStackTest, TheLayerArrayGrowsAndDestroyDeletesEveryLayerOnce) {
  int destroyed = 0;
  LayerStack* stack = LayerStack::Create(nullptr, 0, 0);
  const int32_t count = 2500;  // past the first 1024 entries and one doubling
  for (int32_t i = 0; i < count; ++i) {
    ProbeLayer* probe = new ProbeLayer(1, 1, static_cast<int16_t>(i));
    // The counter belongs to the test and must outlive the stack, because the probes reach it from
    // Destroy.
    probe->destroyed = &destroyed;
    ASSERT_TRUE(LayerStack::AddLayer(stack, probe));
  }
  EXPECT_EQ(stack->layerCount(), count);
  std::vector<int16_t> zero(1, 0);
  // Reads probes 0, 499, 998, 1497, 1996 and 2495, so entries from before and after both growth
  // steps at 1024 and 2048 are checked.
  for (int32_t i = 0; i < count; i += 499) {
    // Each keeps its place: probe i adds i.
    void* row[1] = {zero.data()};
    // The same array serves as input and output: the probe reads the row at zero and then replaces
    // the pointer with its own row.
    stack->layer(i)->Forward(row, row, 1);
    EXPECT_EQ(*static_cast<const int16_t*>(row[0]), i);
  }
  EXPECT_EQ(stack->layer(count), nullptr);
  EXPECT_EQ(stack->layer(-1), nullptr);
  // Refused additions must not count as layers; the total after Destroy is still 2500.
  EXPECT_FALSE(LayerStack::AddLayer(stack, nullptr));
  EXPECT_FALSE(LayerStack::AddLayer(nullptr, nullptr));
  LayerStack::Destroy(stack);
  EXPECT_EQ(destroyed, count);
}

}  // namespace
