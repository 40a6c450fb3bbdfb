// Every model that loads writes and loads again: random valid models (layer
// counts, widths, fraction bits, corrections, int16 or f32 scaling) go
// file -> both loaders -> writer -> both loaders -> writer, and every step
// gives the same bytes and the same scores on the same windows.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/dnn_acoustic_model.h"
#include "engine/engine_status.h"
#include "tests/support/dnn_model_builder.h"
#include "tests/support/trace_capture.h"

namespace {

using test_support::DnnFileBuilder;
using test_support::DnnRandomModelOptions;
using test_support::DnnTestModel;
using test_support::InPlaceDnnModel;
using test_support::LoadDnnModel;
using test_support::OwnedDnnModel;
using test_support::ScoreDnnWindow;
using test_support::WriteDnnModel;

int32_t Draw(std::mt19937& rng, int32_t lo, int32_t hi) {
  return lo + static_cast<int32_t>(rng() % static_cast<uint32_t>(hi - lo + 1));
}

struct RoundTripCase {
  DnnTestModel model;
  bool f32_scaling;
  bool extra_chunk;
};

// A valid model drawn from seed: 1 to 5 layers, widths up to 40 (the input
// up to 143), layer 0's fraction bits on every side of the 24-bit alignment,
// later layers with or without corrections.
RoundTripCase DrawCase(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> widths = {static_cast<uint32_t>(Draw(rng, 0, 3) == 0 ? 143 : Draw(rng, 1, 40))};
  const int32_t layers = Draw(rng, 1, 5);
  for (int32_t i = 0; i < layers; ++i) widths.push_back(static_cast<uint32_t>(Draw(rng, 1, 40)));
  DnnRandomModelOptions options;
  options.seed = seed;
  options.layer0_weight_fraction_bits = static_cast<uint32_t>(Draw(rng, 0, 18));
  options.layer0_bias_fraction_bits = static_cast<uint32_t>(Draw(rng, 16, 30));
  options.layer0_weight_limit = Draw(rng, 1, 32767);
  options.weight_fraction_bits = static_cast<uint32_t>(Draw(rng, 2, 20));  // bias bits 10..28
  options.weight_limit = Draw(rng, 1, 127);
  options.corrections_per_layer = static_cast<uint32_t>(Draw(rng, 0, 6));
  options.correction_weight_limit = Draw(rng, 1, 1 << 16);
  RoundTripCase c{test_support::MakeRandomDnnModel(widths, options), Draw(rng, 0, 1) == 1,
                  Draw(rng, 0, 3) == 0};
  return c;
}

// The file a case starts from: the writer's own, or with its scaling as an
// f32 chunk and an opaque chunk for layer 0 (both dropped by the writer).
std::vector<uint8_t> SourceFile(const RoundTripCase& c) {
  DnnFileBuilder builder = DnnFileBuilder::FromModel(c.model);
  if (c.f32_scaling) builder.UseF32Scaling(test_support::DnnF32ScalingOf(c.model.scaling));
  if (c.extra_chunk) builder.AddChunk(kDnnChunkExtra, {1, 2, 3});
  return builder.Bytes();
}

std::vector<std::vector<int16_t>> Windows(uint32_t input_size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<int16_t>> windows(4, std::vector<int16_t>(input_size));
  for (size_t w = 0; w < windows.size(); ++w) {
    for (int16_t& v : windows[w]) {
      // Typical features, then extremes that saturate the normalisation.
      v = static_cast<int16_t>(w < 3 ? Draw(rng, -3000, 3000) : (rng() & 1 ? 32767 : -32768));
    }
  }
  return windows;
}

std::vector<std::vector<int32_t>> Scores(DnnAcousticModel* model,
                                         const std::vector<std::vector<int16_t>>& windows) {
  std::vector<std::vector<int32_t>> scores;
  for (const std::vector<int16_t>& w : windows) scores.push_back(ScoreDnnWindow(model, w));
  return scores;
}

TEST(DnnRoundTripTest, RandomModelsWriteAndLoadAgainUnchanged) {
  test_support::EnsureSdkTraceProviderRegistered();
  test_support::TraceCapture capture;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    const RoundTripCase c = DrawCase(seed);
    SCOPED_TRACE("seed " + std::to_string(seed) + (c.f32_scaling ? ", f32 scaling" : "") +
                 (c.extra_chunk ? ", extra chunk" : ""));
    const std::vector<uint8_t> expected = test_support::WriteDnnModelFile(c.model);
    const std::vector<std::vector<int16_t>> windows = Windows(c.model.input_size, seed);
    test_support::DnnModelView view(c.model);
    const std::vector<std::vector<int32_t>> expected_scores = Scores(view.get(), windows);

    // Two generations: the source file, then what the writer made of it.
    std::vector<uint8_t> file = SourceFile(c);
    for (int generation = 0; generation < 2; ++generation) {
      SCOPED_TRACE("generation " + std::to_string(generation));
      InPlaceDnnModel in_place(file);
      ASSERT_EQ(in_place.status(), kEngineSuccess);
      OwnedDnnModel owned = LoadDnnModel(file);
      ASSERT_NE(owned, nullptr);

      EXPECT_EQ(Scores(in_place.model(), windows), expected_scores);
      EXPECT_EQ(Scores(owned.get(), windows), expected_scores);
      const std::vector<uint8_t> from_in_place = WriteDnnModel(in_place.model());
      EXPECT_EQ(from_in_place, expected);
      EXPECT_EQ(WriteDnnModel(owned.get()), expected);
      file = from_in_place;
    }
  }
  EXPECT_TRUE(capture.TakeTexts().empty());
}

}  // namespace
