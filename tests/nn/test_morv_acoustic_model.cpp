// The Morv model against a frame-by-frame reference (the same records in a
// bare stack driven by the model's schedule), the identity network's window
// and slots, file round trips per layer family, and every refusal.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "nn/morv_acoustic_model.h"
#include "nn/tdnn_scoring_provider.h"
#include "tests/support/affine_records.h"
#include "tests/support/elementwise_records.h"
#include "tests/support/layer_record_builder.h"
#include "tests/support/morv_file_builder.h"
#include "tests/support/morv_networks.h"
#include "tests/support/recurrent_records.h"
#include "tests/support/tlv_builder.h"
#include "tests/support/trace_capture.h"

namespace {

using test_support::LayerRecordList;
using test_support::LoadedStack;
using test_support::MorvFileBuilder;
using test_support::MorvNetwork;

using Model = std::unique_ptr<MorvAcousticModel>;

Model Load(const std::vector<uint8_t>& file, size_t misalign = 1) {
  const ExactBlob blob(file, misalign);
  return Model(MorvAcousticModelCreate(blob.data(), static_cast<uint32_t>(blob.size())));
}

// Frame f's input row: distinct, bounded values.
std::vector<int16_t> Row(int64_t f, int32_t width) {
  std::vector<int16_t> row(static_cast<size_t>(width));
  for (int32_t i = 0; i < width; ++i) {
    row[size_t(i)] = static_cast<int16_t>(((f * 37 + i * 11) % 401) - 200);
  }
  return row;
}

// The model's schedule over a bare stack of the same records.
class Reference {
 public:
  Reference(const MorvNetwork& net, int32_t history, int32_t period, int32_t s)
      : stack_(net.layers),
        width_(test_support::kMorvNetworkInputs),
        outputs_(net.outputs),
        int16_(net.int16Outputs),
        history_(history),
        period_(period),
        s_(s),
        length_(history > 0 ? (history + s - 1) / s : 0) {}

  bool ok() const { return static_cast<bool>(stack_); }

  void Reset() {
    ResetLayers();
    ring_.assign(size_t(length_), std::vector<int16_t>(size_t(width_), 0));
    position_ = 0;
    lastReset_ = 0;
    const std::vector<int16_t> zero(size_t(width_), 0);
    for (int32_t k = 0; k < history_; k += s_) Run(zero);
    ring_.assign(size_t(length_), std::vector<int16_t>(size_t(width_), 0));
    position_ = 0;
  }

  // Frame f (frames come in order from 0 after Reset); the scores it reads.
  std::vector<int32_t> Push(int64_t f, const std::vector<int16_t>& row) {
    if (period_ >= 1 && history_ >= 1 && f - lastReset_ > period_) {
      lastReset_ = f;
      ResetLayers();
      for (int32_t k = 0; k < length_; ++k) Run(ring_[size_t((position_ + k) % length_)]);
    }
    if (f % s_ == 0) {
      last_ = Run(row);
      if (length_ > 0) {
        ring_[size_t(position_)] = row;
        position_ = (position_ + 1) % length_;
      }
    }
    return last_;
  }

 private:
  void ResetLayers() {
    for (int32_t i = 0; i < stack_->layerCount(); ++i) stack_->layer(i)->Reset();
  }
  std::vector<int32_t> Run(const std::vector<int16_t>& row) {
    const int16_t* rows[1] = {row.data()};
    void* out[1] = {nullptr};
    LayerStack::Forward(stack_.get(), rows, out, 1, width_);
    std::vector<int32_t> scores(static_cast<size_t>(outputs_));
    for (int32_t i = 0; i < outputs_; ++i) {
      scores[size_t(i)] =
          int16_ ? static_cast<const int16_t*>(out[0])[i] : static_cast<const int32_t*>(out[0])[i];
    }
    return scores;
  }

  LoadedStack stack_;
  int32_t width_, outputs_;
  bool int16_;
  int32_t history_, period_, s_, length_;
  std::vector<std::vector<int16_t>> ring_;
  int32_t position_ = 0;
  int64_t lastReset_ = 0;
  std::vector<int32_t> last_;
};

struct ScheduleCase {
  std::string family;
  int32_t s;
  int32_t history;
  int32_t period;
};

class MorvScheduleTest : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(MorvScheduleTest, SlotsSubsamplingAndResetsMatchTheReference) {
  const ScheduleCase c = GetParam();
  const MorvNetwork net = test_support::MorvFamilyNetwork(c.family);
  Model model = Load(test_support::MorvNetworkFile(net, c.history, c.period, c.s));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->historyLength(), c.history > 0 ? (c.history + c.s - 1) / c.s : 0);
  Reference ref(net, c.history, c.period, c.s);
  ASSERT_TRUE(ref.ok());

  // Scores of every scored frame so far, to read back frames of the window.
  for (int round = 0; round < 2; ++round) {
    model->Reset();
    ref.Reset();
    std::deque<std::pair<int64_t, std::vector<int32_t>>> scored;
    const int64_t frames = round == 0 ? 260 : 40;  // the second after a mid-stream Reset
    for (int64_t f = 0; f < frames; ++f) {
      const std::vector<int16_t> row = Row(f + round * 1000, test_support::kMorvNetworkInputs);
      const int16_t* rows[1] = {row.data()};
      ASSERT_EQ(model->ProcessFrames(f, rows, 1), 1) << f;
      const std::vector<int32_t> expected = ref.Push(f, row);
      if (f % c.s == 0) scored.emplace_back(f, expected);
      while (!scored.empty() && scored.front().first <= f - kMorvOutputSlots * c.s) {
        scored.pop_front();
      }
      for (int32_t i = 0; i < net.outputs; ++i) {
        ASSERT_EQ(model->GetScore(f, i), expected[size_t(i)]) << "frame " << f << " output " << i;
      }
      // Every frame still in a slot reads the scored frame at or before it.
      for (const auto& e : scored) {
        for (int64_t g = e.first; g < e.first + c.s && g <= f; ++g) {
          ASSERT_EQ(model->GetScore(g, 0), e.second[0]) << "frame " << g << " read at " << f;
        }
      }
      model->ReleaseFrames(1);
    }
  }
}

std::vector<ScheduleCase> ScheduleCases() {
  std::vector<ScheduleCase> cases;
  for (const char* family : {"tdnn", "recurrent"}) {
    for (int32_t s : {1, 2, 3, 5}) {
      for (int32_t history : {0, 1, 10}) {
        for (int32_t period : {-1, 1, 100}) cases.push_back({family, s, history, period});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Schedules, MorvScheduleTest, ::testing::ValuesIn(ScheduleCases()),
                         [](const ::testing::TestParamInfo<ScheduleCase>& info) {
                           const ScheduleCase& c = info.param;
                           return c.family + "_S" + std::to_string(c.s) + "_H" +
                                  std::to_string(c.history) + "_P" +
                                  (c.period < 0 ? std::string("never") : std::to_string(c.period));
                         });

// One input, one output: the score is the input value.
LayerRecordList IdentityLayers() {
  LayerRecordList layers;
  layers.Add(test_support::MakeAffineI16Record(1, 1, {1}, {0}));
  return layers;
}

std::vector<uint8_t> IdentityFile(int32_t history = 0, int32_t period = -1, int32_t s = 3) {
  return MorvFileBuilder(1, 1).Parameters(history, period, s).Network(IdentityLayers()).Bytes();
}

TEST(MorvAcousticModelTest, HalfWindowOfTheLargestSubsamplingFactorSaturates) {
  Model model = Load(IdentityFile(0, -1, INT32_MAX));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->GetHalfWindowFrames(), INT32_MAX);
}

TEST(MorvAcousticModelTest, IdentityNetworkReadsTheLastScoredFrameWithinTheWindow) {
  Model model = Load(IdentityFile());
  ASSERT_TRUE(model);
  EXPECT_EQ(model->framesPushed(), -1);
  EXPECT_EQ(model->GetHalfWindowFrames(), 12);
  model->Reset();
  std::vector<int16_t> values(30);
  std::vector<const int16_t*> rows(30);
  for (int16_t k = 0; k < 30; ++k) {
    values[size_t(k)] = k;
    rows[size_t(k)] = &values[size_t(k)];
  }
  for (int64_t k = 0; k < 6; ++k) ASSERT_EQ(model->ProcessFrames(k, &rows[size_t(k)], 1), 1);
  EXPECT_EQ(model->GetScore(4, 0), 3);
  EXPECT_EQ(model->GetScore(3, 0), 3);
  EXPECT_EQ(model->GetScore(2, 0), 0);
  EXPECT_EQ(model->GetScore(5, 0), 3);
  // Outside the outputs or before the first frame: 0.
  EXPECT_EQ(model->GetScore(4, 1), 0);
  EXPECT_EQ(model->GetScore(4, -1), 0);
  EXPECT_EQ(model->GetScore(-3, 0), 0);
  EXPECT_TRUE(model->CanAcceptFrames(18));
  EXPECT_FALSE(model->CanAcceptFrames(19));
  // The window is frames 0 .. 23.
  EXPECT_EQ(model->ProcessFrames(model->windowBase() + 24, &rows[24], 1), 0);
  EXPECT_EQ(model->framesPushed(), 6);
  // A run to the window's end is cut there.
  EXPECT_EQ(model->ProcessFrames(6, &rows[6], 24), 18);
  EXPECT_EQ(model->GetScore(22, 0), 21);
  // Scored frames of one call never wrap to slot 0: from frame 3 with the
  // window at 3, the eighth scored frame (24) would need slot 8.
  model->ReleaseFrames(3);
  EXPECT_EQ(model->ProcessFrames(2, &rows[2], 1), 0);  // before the window
  EXPECT_EQ(model->ProcessFrames(3, &rows[3], 24), kMorvSlotOverflow);
}

TEST(MorvAcousticModelTest, ResetPrimesWithZeroFramesAndOnlyAfterFrames) {
  // historyFrames 10, S 3: four zero frames, one per scored frame 0.
  Model model = Load(IdentityFile(10, 100, 3));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->historyLength(), 4);
  model->Reset();
  EXPECT_EQ(model->framesPushed(), 0);
  EXPECT_EQ(model->windowBase(), 0);
  EXPECT_EQ(model->lastResetFrame(), 0);
  // Nothing pushed since: a second Reset does nothing (the slots keep what
  // the first one left).
  model->Reset();
  EXPECT_EQ(model->GetScore(0, 0), 0);
}

TEST(MorvAcousticModelTest, ABuiltFileOfEveryFamilyWritesBackByteForByte) {
  for (const MorvNetwork& net : test_support::MorvFamilyNetworks()) {
    SCOPED_TRACE(net.family);
    const std::vector<uint8_t> file = test_support::MorvNetworkFile(net, 10, 100, 3);
    Model model = Load(file);
    ASSERT_TRUE(model);
    const auto written = test_support::WriteMorvFile(*model);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, file);
    EXPECT_EQ(model->inputVectorSize(), test_support::kMorvNetworkInputs);
    EXPECT_EQ(model->outputVectorSize(), net.outputs);
    EXPECT_EQ(model->inputScalingFactor(), 256.0f);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(model->networkChunk()) % kMorvChunkAlignment, 0u);
    EXPECT_GT(model->OwnBytes(), file.size());
  }
}

TEST(MorvAcousticModelTest, DefaultsUnknownChunksRepeatsAndOrder) {
  const MorvNetwork net = test_support::MorvFamilyNetwork("affine");
  // No parameter or input block: S 3, no history, never reset, scaling
  // 1/256, the header's scale as the input block's second value.
  Model model = Load(MorvFileBuilder(8, 4).HeaderScale(0.5f).Network(net.layers).Bytes());
  ASSERT_TRUE(model);
  EXPECT_EQ(model->subsamplingFactor(), 3);
  EXPECT_EQ(model->historyFrames(), 0);
  EXPECT_EQ(model->resetPeriod(), -1);
  EXPECT_EQ(model->inputScalingFactor(), 1.0f / 256.0f);
  float second;
  std::memcpy(&second, model->inputBlock() + 4, sizeof second);
  EXPECT_EQ(second, 0.5f);

  // Unknown chunks (empty or not) are skipped, blocks may come in any order
  // and the last of a repeated block holds.
  model = Load(MorvFileBuilder(8, 4)
                   .Chunk(0x12345, {1, 2, 3})
                   .Network(net.layers)
                   .Chunk(0x40002, {})
                   .Parameters(0, -1, 2)
                   .InputBlock(2.0f)
                   .Parameters(0, -1, 5)
                   .Bytes());
  ASSERT_TRUE(model);
  EXPECT_EQ(model->subsamplingFactor(), 5);
  EXPECT_EQ(model->inputScalingFactor(), 2.0f);

  // A second network chunk replaces the first (and frees its copy): the
  // model runs the second network.
  const MorvNetwork other = test_support::MorvFamilyNetwork("wrapper");
  model = Load(MorvFileBuilder(8, 4).Network(net.layers).Network(other.layers).Bytes());
  ASSERT_TRUE(model);
  ASSERT_EQ(model->stack()->layerCount(), 1);
  EXPECT_EQ(model->stack()->layer(0)->typeId, 666);
}

struct RefusalCase {
  const char* name;
  std::vector<uint8_t> file;
};

std::vector<RefusalCase> RefusalCases() {
  const MorvNetwork net = test_support::MorvFamilyNetwork("affine");
  auto good = [&] { return MorvFileBuilder(8, 4).Parameters(0, -1, 3).Network(net.layers); };
  const size_t net_chunk = 1;  // after the parameter block
  const size_t first_record = good().PayloadOffset(net_chunk) + kMorvNetworkRecordsOffset;
  LayerRecordList unchained;
  unchained
      .Add(test_support::MakeAffineI16Record(6, 8, std::vector<int16_t>(48, 1), {0, 0, 0, 0, 0, 0}))
      .Add(test_support::MakeAffineI16Record(4, 7, std::vector<int16_t>(28, 1), {0, 0, 0, 0}));
  LayerRecordList empty;
  std::vector<RefusalCase> cases = {
      {"header_only", MorvFileBuilder(8, 4).Bytes()},
      {"shorter_than_header", good().Truncate(115).Bytes()},
      {"wrong_magic", good().Magic(0xA0E100FF).Bytes()},
      {"dnn_model_type", good().ModelType(kAcousticModelTypeDnn).Bytes()},
      {"one_trailing_byte", good().TrailingBytes(1).Bytes()},
      {"seven_trailing_bytes", good().TrailingBytes(7).Bytes()},
      {"chunk_past_the_end", good().ChunkLengthField(net_chunk, 100000).Bytes()},
      {"chunk_one_past_the_end",
       good()
           .ChunkLengthField(net_chunk,
                             uint32_t(good().Bytes().size() - good().PayloadOffset(net_chunk) + 1))
           .Bytes()},
      {"parameter_block_255", MorvFileBuilder(8, 4)
                                  .Chunk(kMorvChunkParameters, std::vector<uint8_t>(255))
                                  .Network(net.layers)
                                  .Bytes()},
      {"parameter_block_257", MorvFileBuilder(8, 4)
                                  .Chunk(kMorvChunkParameters, std::vector<uint8_t>(257))
                                  .Network(net.layers)
                                  .Bytes()},
      {"input_block_55", good().Chunk(kMorvChunkInput, std::vector<uint8_t>(55)).Bytes()},
      {"input_block_57", good().Chunk(kMorvChunkInput, std::vector<uint8_t>(57)).Bytes()},
      {"network_chunk_47",
       MorvFileBuilder(8, 4).Chunk(kMorvChunkNetwork, std::vector<uint8_t>(47)).Bytes()},
      {"no_network_chunk", MorvFileBuilder(8, 4).Parameters(0, -1, 3).InputBlock(256.0f).Bytes()},
      {"empty_network_chunk", MorvFileBuilder(8, 4).Chunk(kMorvChunkNetwork, {}).Bytes()},
      {"stack_without_layers", MorvFileBuilder(8, 4).Network(empty).Bytes()},
      {"subsampling_0", MorvFileBuilder(8, 4).Parameters(0, -1, 0).Network(net.layers).Bytes()},
      {"subsampling_negative",
       MorvFileBuilder(8, 4).Parameters(0, -1, -3).Network(net.layers).Bytes()},
      {"history_65536", MorvFileBuilder(8, 4).Parameters(65536, -1, 3).Network(net.layers).Bytes()},
      {"history_ring_too_large",
       MorvFileBuilder(65535, 4).Parameters(65535, -1, 1).Network(net.layers).Bytes()},
      {"input_size_65536", good().InputVectorSize(65536).Bytes()},
      {"output_size_65536", good().OutputVectorSize(65536).Bytes()},
      {"output_size_0", good().OutputVectorSize(0).Bytes()},
      {"outputs_beyond_the_last_layer", good().OutputVectorSize(5).Bytes()},
      {"unchained_records", MorvFileBuilder(8, 4).Network(unchained).Bytes()},
      {"record_size_past_the_chunk", good().Set(first_record + 4, 100000).Bytes()},
      {"truncated_weights",
       good()
           .Truncate(good().Bytes().size() - 2)
           .ChunkLengthField(net_chunk,
                             uint32_t(good().Bytes().size() - 2 - good().PayloadOffset(net_chunk)))
           .Bytes()},
      {"unknown_layer_type", good().Set(first_record, 301).Bytes()},
  };
  return cases;
}

TEST(MorvAcousticModelTest, RefusesMalformedFilesWithNothingLeft) {
  test_support::EnsureSdkTraceProviderRegistered();
  test_support::TraceCapture capture;
  for (const RefusalCase& c : RefusalCases()) {
    EXPECT_EQ(Load(c.file), nullptr) << c.name;
    // The provider reports the refusal with its status.
    KpdTdnnScoringProvider* provider = KpdTdnnScoringProviderCreate();
    const ExactBlob blob(c.file, 1);
    capture.TakeTexts();
    EXPECT_FALSE(KpdTdnnScoringProvider::PrepareScoringDescriptor(
        provider, blob.data(), static_cast<uint32_t>(blob.size()), 8, 8))
        << c.name;
    EXPECT_TRUE(test_support::HasLineEnding(capture.TakeTexts(),
                                            "] Getting input vector size failed, status = -256\n"))
        << c.name;
    TdnnScoringProvider::TdnnRelease(provider);
  }
  EXPECT_EQ(MorvAcousticModelCreate(nullptr, 1000), nullptr);
}

// Every truncation and every single-byte change of a small valid file at an
// odd address is refused or scores 20 frames (the sanitizers watch).
TEST(MorvAcousticModelTest, EveryTruncationAndByteChangeIsRefusedOrScoresCleanly) {
  const MorvNetwork net = test_support::MorvFamilyNetwork("affine");
  const std::vector<uint8_t> file = test_support::MorvNetworkFile(net, 4, 5, 2);
  auto drive = [](const std::vector<uint8_t>& bytes) {
    Model model = Load(bytes, 1);
    if (!model) return false;
    model->Reset();
    const int32_t width = model->inputVectorSize();
    for (int64_t f = 0; f < 20; ++f) {
      const std::vector<int16_t> row = Row(f, width);
      const int16_t* rows[1] = {row.data()};
      model->ProcessFrames(f, rows, 1);
      for (int32_t i = 0; i < model->outputVectorSize(); ++i) model->GetScore(f, i);
      model->ReleaseFrames(1);
    }
    return true;
  };
  ASSERT_TRUE(drive(file));
  size_t loaded = 0;
  for (size_t size = 0; size < file.size(); ++size) {
    loaded += drive(std::vector<uint8_t>(file.begin(), file.begin() + long(size))) ? 1 : 0;
  }
  EXPECT_EQ(loaded, 0u) << "a cut file loaded";
  for (size_t at = 0; at < file.size(); ++at) {
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      std::vector<uint8_t> changed = file;
      changed[at] ^= mask;
      drive(changed);
    }
  }
}

// ---- The work budget of a reset ------------------------------------------------------

class MorvResetBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::EnsureSdkTraceProviderRegistered(); }

  // The stack work per frame of a network's records, as a bare stack counts it.
  static int64_t WorkOf(const LayerRecordList& layers) {
    LoadedStack stack(layers);
    EXPECT_TRUE(stack);
    return stack ? stack->WorkPerFrame() : 0;
  }

  test_support::TraceCapture capture_;
};

std::string BudgetLine(int32_t historyFrames, int64_t rows, int64_t work) {
  return "] historyFrames " + std::to_string(historyFrames) + ": " + std::to_string(rows) +
         " history rows x " + std::to_string(work) +
         " operations per frame = " + std::to_string(rows * work) +
         " operations per reset, more than the budget of " + std::to_string(kMorvMaxResetWork) +
         "\n";
}

// The two fuzz findings' networks with their 65535 history frames: refused at
// creation with the figures, and the provider over them fails its set-up.
TEST_F(MorvResetBudgetTest, TheSlowResetFindingsAreRefusedWithTheirFigures) {
  for (const char* name : {"slow-reset-lstm-i8", "slow-reset-recurrent-i16c"}) {
    SCOPED_TRACE(name);
    const MorvNetwork net = test_support::MorvSlowResetNetwork(name);
    const int64_t work = WorkOf(net.layers);
    ASSERT_GT(work * 21845, kMorvMaxResetWork);
    const std::vector<uint8_t> file = test_support::MorvNetworkFile(net, 65535, 100, 3);
    capture_.TakeTexts();
    EXPECT_EQ(Load(file), nullptr);
    std::vector<std::string> lines = capture_.TakeTexts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(test_support::HasLineEnding(lines, BudgetLine(65535, 21845, work))) << lines[0];
    EXPECT_NE(lines[0].find("[ERR] [KPD ] [MorvAcousticModel::Finalize]"), std::string::npos)
        << lines[0];

    KpdTdnnScoringProvider* provider = KpdTdnnScoringProviderCreate();
    EXPECT_FALSE(KpdTdnnScoringProvider::PrepareScoringDescriptor(
        provider, file.data(), static_cast<uint32_t>(file.size()), 8, 8));
    lines = capture_.TakeTexts();
    EXPECT_TRUE(test_support::HasLineEnding(lines, BudgetLine(65535, 21845, work)));
    EXPECT_TRUE(
        test_support::HasLineEnding(lines, "] Getting input vector size failed, status = -256\n"));
    TdnnScoringProvider::TdnnRelease(provider);
  }
}

// The same networks with as many history rows as the budget allows (S 1, so
// one row per history frame) load; one row more is refused. The LSTM one
// primes and scores (the corrections walk, slower per operation under the
// sanitizers, is left to the benchmark).
TEST_F(MorvResetBudgetTest, HistoryUpToTheBudgetLoadsAndRuns) {
  Model lstm;
  MorvNetwork lstmNet;
  for (const char* name : {"slow-reset-lstm-i8", "slow-reset-recurrent-i16c"}) {
    SCOPED_TRACE(name);
    const MorvNetwork net = test_support::MorvSlowResetNetwork(name);
    const int64_t work = WorkOf(net.layers);
    const int32_t rows = static_cast<int32_t>(kMorvMaxResetWork / work);
    ASSERT_GT(rows, 1);
    ASSERT_LT(rows, 65535);

    capture_.TakeTexts();
    EXPECT_EQ(Load(test_support::MorvNetworkFile(net, rows + 1, 100, 1)), nullptr);
    EXPECT_TRUE(
        test_support::HasLineEnding(capture_.TakeTexts(), BudgetLine(rows + 1, rows + 1, work)));

    Model model = Load(test_support::MorvNetworkFile(net, rows, 100, 1));
    ASSERT_TRUE(model);
    EXPECT_TRUE(capture_.TakeTexts().empty());
    EXPECT_EQ(model->historyLength(), rows);
    if (lstm == nullptr) {
      lstm = std::move(model);
      lstmNet = net;
    }
  }

  lstm->Reset();
  // The weights are the layer's own zeros: every frame scores what one frame
  // through a fresh stack scores.
  LoadedStack fresh(lstmNet.layers);
  ASSERT_TRUE(fresh);
  for (int64_t f = 0; f < 3; ++f) {
    const std::vector<int16_t> row = Row(f, test_support::kMorvNetworkInputs);
    const int16_t* frame[1] = {row.data()};
    ASSERT_EQ(lstm->ProcessFrames(f, frame, 1), 1);
    void* out[1] = {nullptr};
    LayerStack::Forward(fresh.get(), frame, out, 1, test_support::kMorvNetworkInputs);
    const int16_t* expected = static_cast<const int16_t*>(out[0]);
    for (int32_t i = 0; i < lstmNet.outputs; ++i) {
      ASSERT_EQ(lstm->GetScore(f, i), expected[i]) << "frame " << f << " output " << i;
    }
    lstm->ReleaseFrames(1);
  }
}

// Each layer stays within its own limit, but a frame runs all of them: a
// network without history is held to the same budget per frame. Sixteen
// convolutions of 16 million operations each load, seventeen do not.
TEST_F(MorvResetBudgetTest, AFrameOfManyBoundedLayersIsHeldToTheBudget) {
  // 1024 inputs, patches of 512 at stride 1: 513 positions of 60 filters,
  // 513 x 513 x 61 operations, just under the convolution limit of 2^24.
  const auto conv = test_support::MakeAffineCreatedRecord(201, 513 * 60, 1024, {1, 512, 1024});
  const auto shift = test_support::MakeShiftI16Record(513 * 60, 8);
  auto layers = [&](int count) {
    LayerRecordList list;
    for (int k = 0; k < count; ++k) list.Add(conv).Add(shift);
    return list;
  };
  const int64_t convWork = WorkOf(LayerRecordList().Add(conv));
  ASSERT_LE(convWork, kMaxLayerWorkPerFrame);
  ASSERT_GT(17 * convWork, kMorvMaxResetWork);

  capture_.TakeTexts();
  EXPECT_TRUE(Load(MorvFileBuilder(1024, 4).Network(layers(16)).Bytes()));
  EXPECT_TRUE(capture_.TakeTexts().empty());

  const LayerRecordList seventeen = layers(17);
  const int64_t work = WorkOf(seventeen);
  EXPECT_EQ(Load(MorvFileBuilder(1024, 4).Network(seventeen).Bytes()), nullptr);
  EXPECT_TRUE(test_support::HasLineEnding(capture_.TakeTexts(),
                                          "] " + std::to_string(work) +
                                              " operations per frame, more than the budget of " +
                                              std::to_string(kMorvMaxResetWork) + "\n"));
}

// What the figures count: every multiply-accumulate of the TDNN stack, a
// wrapper its wrapped layer's, a created correction list its walk.
TEST_F(MorvResetBudgetTest, TheWorkPerFrameCountsEveryProduct) {
  const int64_t tdnn = WorkOf(test_support::MakeTdnnStackRecords());
  EXPECT_GE(tdnn, test_support::kTdnnStackMacsPerFrame);
  EXPECT_LT(tdnn, test_support::kTdnnStackMacsPerFrame + test_support::kTdnnStackMacsPerFrame / 20);

  const LayerRecordList affine = IdentityLayers();
  LayerRecordList wrapped = IdentityLayers();
  wrapped.Add(test_support::MakeWrapperRecord(1, 1, 0, 3, 1));
  EXPECT_EQ(WorkOf(wrapped), WorkOf(affine));

  const auto recurrent = [&](int32_t corrections) {
    return WorkOf(LayerRecordList().Add(
        test_support::MakeCreatedRecurrentRecord(403, 8, 6, 10, 0, corrections)));
  };
  EXPECT_EQ(recurrent(1000) - recurrent(0), 1000);
}

}  // namespace
