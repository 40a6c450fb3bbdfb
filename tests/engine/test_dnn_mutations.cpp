// Every truncation and every single-byte change of a small valid model file
// goes through both loaders and, where a loader accepts it, through buffer
// allocation, a forward pass, trimming and the writer. Each variant must be
// refused with a status or handled without a sanitizer report; the blobs
// are exactly sized so that AddressSanitizer sees any read past their end.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/sdk_logger.h"
#include "engine/dnn_acoustic_model.h"
#include "engine/dnn_inference.h"
#include "engine/engine_status.h"
#include "tests/support/dnn_model_builder.h"

namespace {

using test_support::DnnRandomModelOptions;
using test_support::InPlaceDnnModel;
using test_support::LoadDnnModel;
using test_support::OwnedDnnModel;

const std::vector<uint8_t>& ValidFile() {
  static const std::vector<uint8_t> file = [] {
    DnnRandomModelOptions options;
    options.seed = 13;
    options.corrections_per_layer = 2;
    return test_support::WriteDnnModelFile(test_support::MakeRandomDnnModel({13, 6, 5, 4}, options));
  }();
  return file;
}

// Scores one window when the model has layers; true when a pass ran.
bool ScoreOnce(DnnAcousticModel* model, MemoryPool* pool) {
  if (model->layer_count < 1) return false;
  DnnInputBuffer input{};
  if (DnnAcousticModelAllocBuffers(model, pool, &input) != kEngineSuccess) return false;
  std::vector<int16_t> window(model->header.input_size, 300);
  // One more than needed: a model whose layers have no rows still gets a buffer.
  std::vector<int32_t> scores(model->widest_output + 1);
  FeatureRingWindow ring{window.data(), window.data(), window.data() + window.size(),
                         static_cast<uint32_t>(window.size())};
  EXPECT_EQ(DnnForwardPass(model, ring, input.rows[0], scores.data()), kEngineSuccess);
  return true;
}

// Runs one variant; returns how many loaders accepted it.
int Exercise(const std::vector<uint8_t>& bytes) {
  int accepted = 0;
  {
    InPlaceDnnModel in_place(bytes);
    if (in_place.status() == kEngineSuccess) {
      ++accepted;
      ScoreOnce(in_place.model(), in_place.pool());
    }
  }
  OwnedDnnModel owned = LoadDnnModel(bytes);
  if (owned != nullptr) {
    ++accepted;
    std::vector<uint8_t> memory(16384);
    MemoryPool pool{};
    MemoryPoolSetUp(&pool, memory.data(), static_cast<uint32_t>(memory.size()));
    ScoreOnce(owned.get(), &pool);
    const uint16_t kept[] = {0, 2};
    if (DnnAcousticModelTrimOutputs(owned.get(), kept, 2) == kEngineSuccess) {
      std::ostringstream stream(std::ios::binary);
      uint32_t size = 0;
      EXPECT_EQ(DnnAcousticModelWrite(owned.get(), stream, &size), kEngineSuccess);
      const std::string written = stream.str();
      EXPECT_EQ(written.size(), size);
      // What the writer made of an accepted variant loads again.
      EXPECT_NE(LoadDnnModel(std::vector<uint8_t>(written.begin(), written.end())), nullptr);
    }
  }
  return accepted;
}

class DnnMutationTest : public ::testing::TestWithParam<int> {
 protected:
  static constexpr int kShards = 8;
  // The log lines of thousands of refusals are not what is under test.
  void SetUp() override { saved_level_ = SdkLogger::GetInstance().ExchangeMaxLevel(0); }
  void TearDown() override { SdkLogger::GetInstance().ExchangeMaxLevel(saved_level_); }
  bool Mine(size_t position) const { return static_cast<int>(position % kShards) == GetParam(); }
  uint16_t saved_level_ = 0;
};

TEST_P(DnnMutationTest, EveryTruncationIsRefusedOrHarmless) {
  const std::vector<uint8_t>& file = ValidFile();
  ASSERT_EQ(Exercise(file), 2);
  for (size_t size = 0; size < file.size(); ++size) {
    if (!Mine(size)) continue;
    const std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
    // A truncated file always loses part of a chunk that chunk bytes counts.
    EXPECT_EQ(Exercise(cut), 0) << "size " << size;
  }
}

TEST_P(DnnMutationTest, EverySingleByteChangeIsRefusedOrHarmless) {
  const std::vector<uint8_t>& file = ValidFile();
  std::vector<uint8_t> variant = file;
  for (size_t position = 0; position < file.size(); ++position) {
    if (!Mine(position)) continue;
    for (int value = 0; value < 256; ++value) {
      if (value == file[position]) continue;
      variant[position] = static_cast<uint8_t>(value);
      Exercise(variant);
      if (HasFailure()) {
        ADD_FAILURE() << "position " << position << " value " << value;
        return;
      }
    }
    variant[position] = file[position];
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, DnnMutationTest, ::testing::Range(0, 8));

}  // namespace
