// 40 log filter-bank energies: the logarithm and its zero case, the dither
// position across frames and resets, the mean restart, and properties of the
// energies (where a tone lands, how they scale). The dither sequence is the
// implementation's own, so no output vectors are pinned here.
#include "engine/frontend/filter_bank_40.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/engine_status.h"
#include "tests/engine/frontend/test_windows.h"

namespace {

using front_end::FrontEnd40FilterBank;
using front_end::GetFrontEndTables;
using frontend_test::Square;
using frontend_test::Tone;
using frontend_test::Window;
using Features = std::array<int16_t, 40>;

// A sweep from 50 Hz rising by 80 kHz per second.
Window Sweep(int offset) { return frontend_test::Chirp(50, 80050, 16000, 32767, offset); }

// The window that cancels the dither from table position `start` exactly.
Window AntiDither(uint32_t start) {
  Window w{};
  const int16_t* dither = front_end::DitherTable();
  for (uint32_t n = 0; n < 400; ++n) {
    w[n] = static_cast<int16_t>(-dither[(start + n) % front_end::kDitherTableSize]);
  }
  return w;
}

std::unique_ptr<FrontEnd40FilterBank> MakeBank(float rate = 0.02f,
                                               const AlgoConfigMfcc* config = nullptr) {
  auto fe = std::make_unique<FrontEnd40FilterBank>(rate, config);
  EXPECT_EQ(fe->Init(), kEngineSuccess);
  return fe;
}

Features Process(FrontEnd40FilterBank& fe, const Window& w) {
  Features f{};
  fe.ProcessFrame(w.data(), f.data());
  return f;
}

TEST(FilterBankLogEnergy, NaturalLogOfTheScaledSum) {
  struct Case {
    uint64_t acc;
    int32_t expected;
  };
  const Case cases[] = {
      {4096, 0},
      {8192, 2839},               // 4096 ln 2 = 2839.13
      {2048, -2839},              // rounding is symmetric about zero
      {1, -34070},                // 4096 ln 2^-12 = -34069.9
      {~uint64_t{0}, 147635},     // 4096 ln 2^52
      {0, INT32_MIN},             // the logarithm of zero: the most negative int32
  };
  for (const Case& c : cases) {
    EXPECT_EQ(front_end::FilterBankLogEnergy(c.acc), c.expected) << "acc " << c.acc;
  }
}

TEST(FilterBank40, InitSelectsTheFortyFilterSetOfTheRange) {
  auto fe = MakeBank();
  EXPECT_EQ(fe->GetFeatureVectorSize(), 40u);
  EXPECT_EQ(fe->GetFeatureFractionBits(), 8u);
  EXPECT_EQ(fe->mel_starts, GetFrontEndTables().fbank_20_8000.starts);
  EXPECT_EQ(fe->cmn_mean, fe->cmn_mean_storage);
  EXPECT_EQ(fe->config.freq_range, 0);

  const AlgoConfigMfcc narrow{2, 1};
  auto fe2 = MakeBank(0.02f, &narrow);
  EXPECT_EQ(fe2->mel_counts, GetFrontEndTables().fbank_130_6800.counts);
  EXPECT_EQ(fe2->mel_weights, GetFrontEndTables().fbank_130_6800.weights);

  const AlgoConfigMfcc bad{1, 1};
  FrontEnd40FilterBank fe3(0.02f, &bad);
  EXPECT_EQ(fe3.Init(), kEngineInvalidParameter);
  Features f;
  f.fill(9);
  fe3.ProcessFrame(Tone(1000, 5000).data(), f.data());
  EXPECT_EQ(f[0], 9);  // an object whose Init failed writes nothing
}

TEST(FilterBank40, DitherRunsOnAcrossFramesAndRestartsOnReset) {
  auto fe = MakeBank(0.0f);  // rate 0: no normalisation, raw energies
  const Window w = Tone(700, 3);  // small enough for the dither to matter
  const Features a = Process(*fe, w);
  EXPECT_EQ(fe->dither_index, 400u);
  const Features b = Process(*fe, w);
  EXPECT_EQ(fe->dither_index, 800u);
  EXPECT_NE(a, b);  // the same window, another stretch of dither
  Process(*fe, w);
  EXPECT_EQ(fe->dither_index, 161u);  // 1200 mod 1039

  fe->Reset();
  EXPECT_EQ(fe->dither_index, 0u);
  EXPECT_EQ(Process(*fe, w), a);
  EXPECT_EQ(Process(*fe, w), b);
}

TEST(FilterBank40, FirstFrameAfterInitOrResetIsZero) {
  auto fe = MakeBank();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Features first = Process(*fe, Sweep(0));
    for (int16_t v : first) EXPECT_EQ(v, 0);
    const Features second = Process(*fe, Sweep(160));
    int non_zero = 0;
    for (int16_t v : second) non_zero += v != 0;
    EXPECT_GT(non_zero, 20);
    fe->Reset();
  }
}

TEST(FilterBank40, ResetReproducesTheStateAfterInit) {
  auto fe = MakeBank();
  std::vector<Features> reference;
  for (int i = 0; i < 5; ++i) reference.push_back(Process(*fe, Sweep(160 * i)));
  for (int i = 0; i < 3; ++i) Process(*fe, Square(300, 160 * i));
  fe->Reset();
  EXPECT_EQ(fe->prev_sample, 0);
  EXPECT_EQ(fe->cmn_first_frame, 1u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Process(*fe, Sweep(160 * i)), reference[i]) << "frame " << i;
}

// A window that cancels the dither leaves every filter empty: each energy is
// the most negative int32 and every feature the int16 floor, also once the
// running mean has taken those values in (the wrapped update gives mean 0).
TEST(FilterBank40, EmptyFiltersSitAtTheFloor) {
  auto raw = MakeBank(0.0f);
  const Features f = Process(*raw, AntiDither(0));
  for (int j = 0; j < 40; ++j) {
    EXPECT_EQ(raw->log_energies[j], INT32_MIN) << "filter " << j;
    EXPECT_EQ(f[j], -32768) << "filter " << j;
  }

  auto normalised = MakeBank();
  const Features first = Process(*normalised, AntiDither(0));
  for (int16_t v : first) EXPECT_EQ(v, 0);
  const Features second = Process(*normalised, AntiDither(400));
  for (int j = 0; j < 40; ++j) {
    EXPECT_EQ(normalised->cmn_mean_storage[j], 0) << "filter " << j;
    EXPECT_EQ(second[j], -32768) << "filter " << j;
  }
}

// A tone lands in a filter that covers its bin, and doubling its amplitude
// raises that energy by 4096 ln 4 (power x 4).
TEST(FilterBank40, ToneEnergyPlacementAndScaling) {
  for (uint16_t range : {uint16_t{0}, uint16_t{2}}) {
    const AlgoConfigMfcc config{range, 1};
    for (int bin : {12, 33, 64, 100, 180}) {
      SCOPED_TRACE(testing::Message() << "range " << range << " bin " << bin);
      auto fe = MakeBank(0.0f, &config);
      Process(*fe, Tone(31.25 * bin, 4000));
      int best = 0;
      for (int j = 1; j < 40; ++j) if (fe->log_energies[j] > fe->log_energies[best]) best = j;
      EXPECT_GE(bin, fe->mel_starts[best]);
      EXPECT_LT(bin, fe->mel_starts[best] + fe->mel_counts[best]);
      const int32_t quiet = fe->log_energies[best];

      fe->Reset();
      Process(*fe, Tone(31.25 * bin, 8000));
      EXPECT_NEAR(fe->log_energies[best] - quiet, 5678, 60);
    }
  }
}

TEST(FilterBank40, FullScaleSignalsRunCleanAndDeterministically) {
  std::vector<Window> stream;
  for (double hz : {60.0, 1000.0, 5000.0, 7950.0}) {
    for (int i = 0; i < 4; ++i) stream.push_back(Square(hz, 160 * i));
  }
  for (int i = 0; i < 8; ++i) stream.push_back(Sweep(160 * i));
  Window extremes{};
  for (int n = 0; n < 400; ++n) extremes[n] = n % 2 ? int16_t{-32768} : int16_t{32767};
  stream.push_back(extremes);
  extremes.fill(32767);  // saturates against the dither
  stream.push_back(extremes);
  extremes.fill(-32768);
  stream.push_back(extremes);

  auto a = MakeBank();
  auto b = MakeBank();
  for (size_t i = 0; i < stream.size(); ++i) {
    EXPECT_EQ(Process(*a, stream[i]), Process(*b, stream[i])) << "frame " << i;
  }
}

}  // namespace
