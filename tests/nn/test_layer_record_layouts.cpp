// Every layer type's record layout pinned with raw bytes: each record here is
// written word by word from the record tables (no record builder, no Save),
// loaded, run on one frame against values worked out by hand, and saved; a
// record laid out as Save lays it out must come back byte for byte. A class
// that reads a word or block from the wrong place fails either the frame or
// the byte comparison, even where its own maker agrees with it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nn/kernels.h"
#include "nn/layer.h"
#include "tests/support/layer_record_builder.h"

namespace {

// A record: a zero header of 64 or 128 bytes, words put at their offsets,
// data appended behind the header.
class RawRecord {
 public:
  RawRecord(int32_t type, int32_t outputSize, int32_t inputSize, int32_t inFrac, int32_t outFrac,
            size_t headerBytes = 64)
      : bytes_(headerBytes, 0), header_(headerBytes) {
    I32(0, type).I32(8, outputSize).I32(12, inputSize).I32(16, inFrac).I32(20, outFrac);
  }
  RawRecord& I32(size_t at, int32_t v) { return Put(at, &v, 4); }
  RawRecord& I16(size_t at, int16_t v) { return Put(at, &v, 2); }
  RawRecord& F32(size_t at, float v) { return Put(at, &v, 4); }
  // Appends values behind the data so far; returns their offset from the
  // header end.
  template <typename T>
  int32_t Append(const std::vector<T>& values) {
    const int32_t offset = static_cast<int32_t>(bytes_.size() - header_);
    const size_t at = bytes_.size();
    bytes_.resize(at + values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(bytes_.data() + at, values.data(), values.size() * sizeof(T));
    return offset;
  }
  // Appends a block and writes its offset into the header word at `word`.
  template <typename T>
  RawRecord& Block(size_t word, const std::vector<T>& values) {
    return I32(word, Append(values));
  }
  RawRecord& Zeros(size_t count) {
    Append(std::vector<uint8_t>(count, 0));
    return *this;
  }
  // The size field: header plus data.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out = bytes_;
    const uint32_t size = static_cast<uint32_t>(out.size());
    std::memcpy(out.data() + 4, &size, 4);
    return out;
  }

 private:
  RawRecord& Put(size_t at, const void* v, size_t n) {
    std::memcpy(bytes_.data() + at, v, n);
    return *this;
  }
  std::vector<uint8_t> bytes_;
  size_t header_;
};

template <typename T>
std::vector<uint8_t> AsBytes(const std::vector<T>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// An int8 matrix block as the block table lays it out.
std::vector<uint8_t> I8Block(int32_t rows, int32_t paddedColumns, int32_t multiplier,
                             int32_t exponent, const std::vector<int8_t>& weights) {
  std::vector<uint8_t> out = AsBytes(std::vector<int32_t>{rows, paddedColumns, multiplier, exponent});
  for (int8_t w : weights) out.push_back(static_cast<uint8_t>(w));
  return out;
}

// One value through the lookup kernels.
int16_t Sig(int32_t x, int32_t inFrac, int32_t outFrac) {
  int16_t y;
  SigmoidLutI32ToI16(&x, inFrac, &y, outFrac, 1);
  return y;
}
int16_t Tanh(int32_t x, int32_t inFrac, int32_t outFrac) {
  int16_t y;
  TanhLutI32ToI16(&x, inFrac, &y, outFrac, 1);
  return y;
}

struct Loaded {
  explicit Loaded(const std::vector<uint8_t>& bytes) : record(bytes) {
    layer.reset(NewLayerOfType(ReadRecordI32(record.data(), 0)));
    ok = layer != nullptr && layer->Load(record.data(), 4, true);
  }
  // One frame in, outputSize values of the row handed out.
  template <typename Out, typename In>
  std::vector<Out> Run(std::vector<In> frame) {
    frame.resize(frame.size() + 64);  // room a padded row would have
    void* rows[1] = {frame.data()};
    layer->Forward(rows, rows, 1);
    std::vector<Out> out(static_cast<size_t>(layer->outputSize));
    if (!out.empty()) std::memcpy(out.data(), rows[0], out.size() * sizeof(Out));
    return out;
  }
  std::vector<uint8_t> record;
  std::unique_ptr<Layer> layer;
  bool ok = false;
};

void ExpectSavesTheRecord(Loaded& l) {
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.layer->GetRecordSize(), l.record.size());
  EXPECT_EQ(test_support::SaveLayer(*l.layer), l.record);
}

// ---- Element-wise layers ------------------------------------------------------

TEST(RecordLayouts, OneVectorElementwiseLayers) {
  {  // 2: bias at +24, 16-bit wrap
    RawRecord r(2, 3, 3, 0, 0);
    r.Block(24, std::vector<int16_t>{1, 5, -200});
    Loaded l(r.Bytes());
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.Run<int16_t>(std::vector<int16_t>{32767, -5, 100}),
              (std::vector<int16_t>{-32768, 0, -100}));
    ExpectSavesTheRecord(l);
  }
  {  // 3: float bias at +24
    RawRecord r(3, 2, 2, 0, 0);
    r.Block(24, std::vector<float>{0.5f, -2.0f});
    Loaded l(r.Bytes());
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.Run<float>(std::vector<float>{1.0f, 1.0f}), (std::vector<float>{1.5f, -1.0f}));
    ExpectSavesTheRecord(l);
  }
  {  // 4: int32 bias at +24, wrapping
    RawRecord r(4, 2, 2, 0, 0);
    r.Block(24, std::vector<int32_t>{1, -7});
    Loaded l(r.Bytes());
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.Run<int32_t>(std::vector<int32_t>{INT32_MAX, 10}),
              (std::vector<int32_t>{INT32_MIN, 3}));
    ExpectSavesTheRecord(l);
  }
  {  // 8: int16 scale at +24, int32 products
    RawRecord r(8, 2, 2, 0, 0);
    r.Block(24, std::vector<int16_t>{-32768, 3});
    Loaded l(r.Bytes());
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.Run<int32_t>(std::vector<int16_t>{-32768, -7}),
              (std::vector<int32_t>{1 << 30, -21}));
    ExpectSavesTheRecord(l);
  }
  {  // 9: float scale at +24
    RawRecord r(9, 2, 2, 0, 0);
    r.Block(24, std::vector<float>{2.0f, -0.5f});
    Loaded l(r.Bytes());
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.Run<float>(std::vector<float>{3.0f, 4.0f}), (std::vector<float>{6.0f, -2.0f}));
    ExpectSavesTheRecord(l);
  }
}

TEST(RecordLayouts, ParameterWordElementwiseLayers) {
  {  // 11: shift at +24
    RawRecord r(11, 4, 4, 0, 0);
    r.I32(24, 8);
    Loaded l(r.Bytes());
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.Run<int16_t>(std::vector<int32_t>{1000, -1000, 10000000, -10000000}),
              (std::vector<int16_t>{3, -4, 32767, -32768}));
    ExpectSavesTheRecord(l);
  }
  {  // 31: step +24, window +28, width +32
    RawRecord r(31, 4, 8, 0, 0);
    r.I32(24, 1).I32(28, 3).I32(32, 2);
    Loaded l(r.Bytes());
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.Run<int32_t>(std::vector<int32_t>{1, 9, 5, 2, 3, 4, 8, 0}),
              (std::vector<int32_t>{5, 9, 8, 4}));
    ExpectSavesTheRecord(l);
  }
  {  // 32: the same words, float
    RawRecord r(32, 2, 6, 0, 0);
    r.I32(24, 2).I32(28, 2).I32(32, 1);
    Loaded l(r.Bytes());
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.Run<float>(std::vector<float>{1, 2, 7, 3, 0, 0}), (std::vector<float>{2, 7}));
    ExpectSavesTheRecord(l);
  }
  {  // 40: kind at +24 (ReLU), A = 12, B = 8
    RawRecord r(40, 3, 3, 12, 8);
    r.I32(24, 2);
    Loaded l(r.Bytes());
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.Run<int16_t>(std::vector<int32_t>{-5, 100, 600000}),
              (std::vector<int16_t>{0, 6, 32767}));
    ExpectSavesTheRecord(l);
  }
  {  // 40: kind 0 is the sigmoid, at inFrac A and outFrac B
    RawRecord r(40, 2, 2, 16, 8);
    Loaded l(r.Bytes());
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.Run<int16_t>(std::vector<int32_t>{1024, 408707}), (std::vector<int16_t>{129, 256}));
  }
  {  // 42: kind at +24 (ReLU caps at 65535)
    RawRecord r(42, 2, 2, 0, 0);
    r.I32(24, 2);
    Loaded l(r.Bytes());
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.Run<float>(std::vector<float>{-0.5f, 70000.0f}),
              (std::vector<float>{0.0f, 65535.0f}));
    ExpectSavesTheRecord(l);
  }
  {  // 700: norm factor at +24, kept but not used
    RawRecord r(700, 2, 2, 0, 0);
    r.F32(24, 5.0f);
    Loaded l(r.Bytes());
    ASSERT_TRUE(l.ok);
    const std::vector<float> y = l.Run<float>(std::vector<float>{3.0f, 4.0f});
    EXPECT_FLOAT_EQ(y[0], 0.6f);
    EXPECT_FLOAT_EQ(y[1], 0.8f);
    ExpectSavesTheRecord(l);
  }
  {  // 711: norm factor at +24
    RawRecord r(711, 2, 2, 8, 8);
    r.F32(24, 2.0f);
    Loaded l(r.Bytes());
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.Run<int16_t>(std::vector<int16_t>{256, -256}), (std::vector<int16_t>{512, -512}));
    ExpectSavesTheRecord(l);
  }
}

TEST(RecordLayouts, BatchNormalisation) {
  {  // 601: offset vector (int32) at +24, scale (int16) at +28, shift at +32
    RawRecord r(601, 2, 2, 0, 0);
    r.Block(24, std::vector<int32_t>{8, 8}).Block(28, std::vector<int16_t>{3, 3}).I32(32, 4);
    Loaded l(r.Bytes());
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.Run<int16_t>(std::vector<int16_t>{100, -100}), (std::vector<int16_t>{19, -19}));
    ExpectSavesTheRecord(l);
  }
  {  // 600: offset vector at +24, scale at +28
    RawRecord r(600, 2, 2, 0, 0);
    r.Block(24, std::vector<float>{1.0f, -1.0f}).Block(28, std::vector<float>{2.0f, 10.0f});
    Loaded l(r.Bytes());
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.Run<float>(std::vector<float>{3.0f, 0.5f}), (std::vector<float>{7.0f, 4.0f}));
    ExpectSavesTheRecord(l);
  }
}

// ---- Affine and convolution layers ----------------------------------------------

TEST(RecordLayouts, DenseAffineLayers) {
  {  // 101: weights +24 (out rows of in), bias +28
    RawRecord r(101, 2, 3, 0, 0);
    r.Block(24, std::vector<int16_t>{1, 2, 3, -1, 0, 1}).Block(28, std::vector<int32_t>{10, 20});
    Loaded l(r.Bytes());
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.Run<int32_t>(std::vector<int16_t>{1, 10, 100}),
              (std::vector<int32_t>{10 + 321, 20 + 99}));
    ExpectSavesTheRecord(l);
  }
  {  // 102
    RawRecord r(102, 1, 2, 0, 0);
    r.Block(24, std::vector<float>{0.5f, 2.0f}).Block(28, std::vector<float>{-1.0f});
    Loaded l(r.Bytes());
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.Run<float>(std::vector<float>{4.0f, 1.0f}), (std::vector<float>{3.0f}));
    ExpectSavesTheRecord(l);
  }
}

TEST(RecordLayouts, CompressedAffineLayer) {
  // 103: dense +24, bias +28, count +32, values offset +36, indices offset
  // +40; Save puts the indices before the values and pads to 16.
  RawRecord r(103, 3, 2, 0, 0);
  r.Block(24, std::vector<int8_t>{1, 0, 0, 1, 2, 2}).Block(28, std::vector<int32_t>{0, 0, 5});
  r.I32(32, 2);
  r.Block(40, std::vector<int16_t>{1, -2}).Block(36, std::vector<int8_t>{1, -1});
  r.Zeros((16 - (64 + 6 + 12 + 6) % 16) % 16);
  Loaded l(r.Bytes());
  ASSERT_TRUE(l.ok);
  // Row 0 gets column 1 corrected by +128; row 2 column 0 by -128.
  EXPECT_EQ(l.Run<int32_t>(std::vector<int16_t>{3, 7}),
            (std::vector<int32_t>{3 + 7 * 128, 7, 5 + 2 * 3 + 2 * 7 - 3 * 128}));
  ExpectSavesTheRecord(l);
}

TEST(RecordLayouts, Int8AffineLayers) {
  {  // 104: block +24, bias +28, weightShift +32; b = 7: h = 4, s2 = 3
    RawRecord r(104, 2, 3, 0, 7);
    r.Block(24, I8Block(2, 8, 1, 0, {1, 2, 3, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0}));
    r.Block(28, std::vector<int32_t>{100, 200}).I32(32, 2);
    Loaded l(r.Bytes());
    ASSERT_TRUE(l.ok);
    // s1 = h - weightShift - exponent = 2: sums 1*1 + 2*2 + 3*3 = 14 and -1,
    // times 4 (within 2^13), then times 8 into the bias.
    EXPECT_EQ(l.Run<int32_t>(std::vector<int16_t>{1, 2, 3}),
              (std::vector<int32_t>{100 + 14 * 4 * 8, 200 - 4 * 8}));
    ExpectSavesTheRecord(l);
  }
  {  // 105: extended block +24, bias +28, weightShift +32; s = b - ws - exp
    RawRecord r(105, 2, 2, 0, 3);
    std::vector<uint8_t> block =
        AsBytes(std::vector<int32_t>{2, 8, 1, 0, 1, 0, 0, 0});  // one correction
    const std::vector<int8_t> rows = {1, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0};
    for (int8_t w : rows) block.push_back(static_cast<uint8_t>(w));
    const std::vector<uint8_t> correction = AsBytes(std::vector<int16_t>{-1});
    block.insert(block.end(), correction.begin(), correction.end());
    block.push_back(1);  // value 1 (x 128) at (1, 0)
    block.resize(block.size() + 5);  // to a multiple of 8
    r.Block(24, block).Block(28, std::vector<int32_t>{-1, 1}).I32(32, 1);
    Loaded l(r.Bytes());
    ASSERT_TRUE(l.ok);
    // s = 3 - 1 - 0 = 2: (3 + 5) x 4 - 1 and (10 + 3 x 128) x 4 + 1.
    EXPECT_EQ(l.Run<int32_t>(std::vector<int16_t>{3, 5}),
              (std::vector<int32_t>{8 * 4 - 1, (10 + 3 * 128) * 4 + 1}));
    ExpectSavesTheRecord(l);
  }
}

TEST(RecordLayouts, ConvolutionLayers) {
  // stride +24, patchWidth +28, bandWidth +32, weights +36, bias +40. Two
  // bands of 4, patches of 2 at stride 2: P = 2, L = 4; outputSize 4: F = 2.
  {
    RawRecord r(201, 4, 8, 0, 0);
    r.I32(24, 2).I32(28, 2).I32(32, 4);
    r.Block(36, std::vector<int16_t>{1, 0, 0, 0, 0, 0, 0, 1}).Block(40, std::vector<int32_t>{0, 100});
    Loaded l(r.Bytes());
    ASSERT_TRUE(l.ok);
    // Patch of position p: x[2p], x[2p + 1], x[4 + 2p], x[5 + 2p]. Filter 0
    // takes its first element, filter 1 its last; output p·F + j.
    EXPECT_EQ(l.Run<int32_t>(std::vector<int16_t>{1, 2, 3, 4, 5, 6, 7, 8}),
              (std::vector<int32_t>{1, 100 + 6, 3, 100 + 8}));
    ExpectSavesTheRecord(l);
  }
  {  // one band of 4, patches of 2 at stride 2: P = 2; outputSize 3: F = 1
    RawRecord r(202, 3, 4, 0, 0);
    r.I32(24, 2).I32(28, 2).I32(32, 4);
    r.Block(36, std::vector<float>{1, 1}).Block(40, std::vector<float>{0.5f});
    Loaded l(r.Bytes());
    ASSERT_TRUE(l.ok);
    // The last output value is never written and reads 0.
    EXPECT_EQ(l.Run<float>(std::vector<float>{1, 2, 3, 4}),
              (std::vector<float>{3.5f, 7.5f, 0.0f}));
    ExpectSavesTheRecord(l);
  }
}

// ---- Recurrent layers and time concatenation -------------------------------------

TEST(RecordLayouts, RecurrentLayers) {
  // +24 state, +28 W_x, +32 W_h, +36 bias; Save writes W_x, W_h, bias, state.
  {  // 402, F = 8: sigmoid of the 16-bit sum to 8 bits
    RawRecord r(402, 1, 1, 8, 8);
    r.Block(28, std::vector<int16_t>{256}).Block(32, std::vector<int16_t>{0});
    r.Block(36, std::vector<int32_t>{0}).Block(24, std::vector<int16_t>{77});
    Loaded l(r.Bytes());
    ASSERT_TRUE(l.ok);
    // x = 4 (1/64): acc = 1024 at 16 fraction bits, sigmoid 129/256.
    EXPECT_EQ(l.Run<int16_t>(std::vector<int16_t>{4}), (std::vector<int16_t>{129}));
    std::vector<uint8_t> expected = l.record;
    const int16_t state = 129;
    std::memcpy(expected.data() + 64 + 2 + 2 + 4, &state, 2);  // the state saved back
    EXPECT_EQ(test_support::SaveLayer(*l.layer), expected);
  }
  {  // 400
    RawRecord r(400, 1, 1, 0, 0);
    r.Block(28, std::vector<float>{0.0f}).Block(32, std::vector<float>{1.0f});
    r.Block(36, std::vector<float>{0.0f}).Block(24, std::vector<float>{0.0f});
    Loaded l(r.Bytes());
    ASSERT_TRUE(l.ok);
    ExpectSavesTheRecord(l);
    EXPECT_FLOAT_EQ(l.Run<float>(std::vector<float>{9.0f})[0], 0.5f);
  }
  {  // 403: matrices laid out as the compressed-matrix writer lays them out;
     // +40 and +48 the counts, +52 the recurrent matrix (also at +32)
    RawRecord r(403, 2, 1, 8, 8);
    std::vector<uint8_t> wx = AsBytes(std::vector<int8_t>{1, 2});
    wx.resize(8);
    const std::vector<uint8_t> idx = AsBytes(std::vector<int16_t>{-1});
    wx.insert(wx.end(), idx.begin(), idx.end());
    wx.push_back(1);  // (1, 0) += 128
    wx.resize(16);
    std::vector<uint8_t> wh(8, 0);  // 2 x 2 zeros, no corrections
    r.Block(28, wx).I32(40, 1);
    const int32_t whAt = r.Append(wh);
    r.I32(32, whAt).I32(52, whAt);
    r.Block(36, std::vector<int32_t>{-1024, 0}).Block(24, std::vector<int16_t>{0, 0});
    Loaded l(r.Bytes());
    ASSERT_TRUE(l.ok);
    // x = 512: row 0 = 512 - 1024 = -512 (sigmoid 128); row 1 = 512 x 130,
    // its weight 2 corrected by 128.
    const int16_t state[2] = {128, Sig(512 * 130, 16, 8)};
    EXPECT_EQ(l.Run<int16_t>(std::vector<int16_t>{512}),
              (std::vector<int16_t>{state[0], state[1]}));
    std::vector<uint8_t> expected = l.record;
    std::memcpy(expected.data() + expected.size() - 4, state, 4);
    EXPECT_EQ(test_support::SaveLayer(*l.layer), expected);
  }
}

TEST(RecordLayouts, TimeConcatenation) {
  // K at +24, K int8 offsets from +28; Save writes them normalised.
  RawRecord r(502, 4, 2, 0, 0);
  r.I32(24, 2).I32(28, 0x0000FF01);  // offsets (1, -1)
  Loaded l(r.Bytes());
  ASSERT_TRUE(l.ok);
  l.Run<int16_t>(std::vector<int16_t>{1, 2});
  l.Run<int16_t>(std::vector<int16_t>{3, 4});
  // Normalised (2, 0) over a span of 3: block 0 the current frame, block 1
  // the frame two back.
  EXPECT_EQ(l.Run<int16_t>(std::vector<int16_t>{5, 6}), (std::vector<int16_t>{5, 6, 1, 2}));
  std::vector<uint8_t> expected = r.I32(28, 0x00000002).Bytes();
  EXPECT_EQ(test_support::SaveLayer(*l.layer), expected);
}

// ---- LSTM layers ------------------------------------------------------------------

// One cell, one input, one output (c = n = u = p = 1), F = 8: the gate
// values pass through the lookups, so each gate's bias must reach its gate.
struct OneCell {
  int32_t biasA = 30000, biasI = 40000, biasF = -400, biasO = 20000;  // 16 fraction bits
  int16_t peepI = 0, peepF = 0, peepO = 64;
};

// The first frame after a reset, by the steps of the dense int16 class, with
// projection weight w and projection bias pb (cPrev = rPrev = 0).
int16_t OneCellOutput(const OneCell& g, int16_t w, int32_t pb) {
  const int16_t a = Tanh(g.biasA, 16, 8), i = Sig(g.biasI, 16, 8);
  const int32_t cell = int32_t{i} * a;
  const int16_t tanhCell = Tanh(cell, 16, 8);
  const int16_t state = static_cast<int16_t>(cell >> 8);
  const int16_t o = Sig(g.biasO + state * g.peepO, 16, 8);
  const int16_t m = static_cast<int16_t>((int32_t{tanhCell} * o) >> 8);
  return static_cast<int16_t>((pb + m * w) >> 8);
}

// The blocks of +36 to +64 (300, 303): zero input and recurrent weights
// (four rows of one value), the gates' biases and peepholes, the projection
// weight and a projection bias of 1000.
template <typename W>
void OneCellBlocks(RawRecord& r, const OneCell& g, const std::vector<W>& zeroRows,
                   const std::vector<W>& projection) {
  r.Block(36, zeroRows).Block(40, zeroRows);
  r.Block(44, std::vector<int32_t>{g.biasA, g.biasI, g.biasF, g.biasO});
  r.Block(48, std::vector<int16_t>{g.peepI}).Block(52, std::vector<int16_t>{g.peepF});
  r.Block(56, std::vector<int16_t>{g.peepO}).Block(60, projection);
  r.Block(64, std::vector<int32_t>{1000});
}

// The record's first frame gives the dense class's output for a projection
// weight of 300, and the record saves back whole.
void ExpectOneCellOutput(const RawRecord& r, const OneCell& g) {
  Loaded l(r.Bytes());
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.Run<int16_t>(std::vector<int16_t>{0}),
            (std::vector<int16_t>{OneCellOutput(g, 300, 1000)}));
  ExpectSavesTheRecord(l);
}

TEST(RecordLayouts, DenseLstm) {
  const OneCell g;
  // +24 inputShift, +28 p, +32 c, +36..+64 the eight block offsets, +68/+70
  // stateMultiplier and stateShift, +72 cellClip.
  RawRecord r(300, 1, 1, 8, 8, 128);
  r.I32(24, 0).I32(28, 1).I32(32, 1);
  OneCellBlocks(r, g, std::vector<int16_t>{0, 0, 0, 0}, std::vector<int16_t>{300});
  r.F32(72, 30.0f);
  ExpectOneCellOutput(r, g);
}

TEST(RecordLayouts, CompressedLstm) {
  const OneCell g;
  // +36, +40, +60 dense parts; +68/+72/+76, +80/+84/+88, +92/+96/+100 count,
  // indices and values offsets of the input, recurrent and projection lists.
  RawRecord r(303, 1, 1, 8, 8, 128);
  r.I32(24, 0).I32(28, 1).I32(32, 1);
  // The projection weight 300: dense 44 plus one correction of 2 x 128.
  OneCellBlocks(r, g, std::vector<int8_t>{0, 0, 0, 0}, std::vector<int8_t>{44});
  r.I32(68, 0).I32(72, r.Append(std::vector<uint8_t>{})).I32(76, r.Append(std::vector<uint8_t>{}));
  r.I32(80, 0).I32(84, r.Append(std::vector<uint8_t>{})).I32(88, r.Append(std::vector<uint8_t>{}));
  r.I32(92, 1).Block(96, std::vector<int16_t>{0}).Block(100, std::vector<int8_t>{2});
  r.Zeros(1);  // one zero byte after an odd list
  const size_t unpadded = 128 + 4 + 4 + 16 + 6 + 1 + 4 + 4;
  r.Zeros((16 - unpadded % 16) % 16);
  ExpectOneCellOutput(r, g);
}

TEST(RecordLayouts, Int8Lstm) {
  const OneCell g;
  // +24 p, +28 c, +32..+44 input blocks a, i, f, o, +48..+60 recurrent
  // blocks, +64..+76 gate biases, +80..+88 peepholes, +92 projection block,
  // +96 projection bias, +100 weightShift, +104/+106 stateMultiplier and
  // stateShift, +108 cellClip.
  RawRecord r(304, 1, 1, 8, 8, 128);
  r.I32(24, 1).I32(28, 1);
  const std::vector<uint8_t> zeroBlock = I8Block(1, 8, 0, 0, std::vector<int8_t>(8, 0));
  for (size_t w = 32; w <= 60; w += 4) r.Block(w, zeroBlock);
  const int32_t biases[4] = {g.biasA, g.biasI, g.biasF, g.biasO};
  for (int k = 0; k < 4; ++k) r.Block(64 + 4 * k, std::vector<int32_t>{biases[k]});
  r.Block(80, std::vector<int16_t>{g.peepI}).Block(84, std::vector<int16_t>{g.peepF});
  r.Block(88, std::vector<int16_t>{g.peepO});
  // Projection weight 64 with 6 fraction bits (1.0): its sums are
  // requantised by -exponent = -6 back to m exactly.
  r.Block(92, I8Block(1, 8, 1, 6, {64, 0, 0, 0, 0, 0, 0, 0}));
  r.Block(96, std::vector<int32_t>{1000});
  r.I32(100, 0).F32(108, 30.0f);
  Loaded l(r.Bytes());
  ASSERT_TRUE(l.ok);
  // With weight 1.0 the projection is m x 2^F + bias: the 300 output with a
  // projection weight of 256.
  EXPECT_EQ(l.Run<int16_t>(std::vector<int16_t>{0}),
            (std::vector<int16_t>{OneCellOutput(g, 256, 1000)}));
  ExpectSavesTheRecord(l);
}

TEST(RecordLayouts, FloatLstm) {
  // +28 p, +32 c, +36..+64 blocks, +72 cellClip; with zero weights and the
  // input gate's bias large, the output is tanh(tanh(bA) x 1) x sig(bO).
  RawRecord r(302, 1, 1, 0, 0, 128);
  r.I32(28, 1).I32(32, 1);
  r.Block(36, std::vector<float>{0, 0, 0, 0}).Block(40, std::vector<float>{0, 0, 0, 0});
  r.Block(44, std::vector<float>{0.5f, 40.0f, 0.0f, -1.0f});
  r.Block(48, std::vector<float>{0}).Block(52, std::vector<float>{0});
  r.Block(56, std::vector<float>{0}).Block(60, std::vector<float>{2.0f});
  r.Block(64, std::vector<float>{0.25f});
  r.F32(72, 30.0f);
  Loaded l(r.Bytes());
  ASSERT_TRUE(l.ok);
  const double cell = std::tanh(0.5);
  const double expected = 2.0 * std::tanh(cell) / (1.0 + std::exp(1.0)) + 0.25;
  EXPECT_NEAR(l.Run<float>(std::vector<float>{0})[0], expected, 1e-5);
  ExpectSavesTheRecord(l);
}

}  // namespace
