// Classic MFCC front end: the fixed-point logarithm and DCT on their own,
// then the object through its life cycle (first frame after Init or Reset,
// the leading-zero rule, the all-zero window, the output clamp) and its
// behaviour on tones and full-scale signals.
#include "engine/frontend/classic_mfcc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "engine/engine_status.h"
#include "tests/engine/frontend/test_windows.h"

namespace {

using front_end::FrontEndClassicMfcc;
using front_end::GetFrontEndTables;
using frontend_test::Chirp;
using frontend_test::Noise;
using frontend_test::Square;
using frontend_test::Tone;
using frontend_test::Window;
using Features = std::array<int16_t, 13>;

std::unique_ptr<FrontEndClassicMfcc> MakeMfcc(float rate = 0.02f,
                                              const AlgoConfigMfcc* config = nullptr) {
  auto fe = std::make_unique<FrontEndClassicMfcc>(rate, config);
  EXPECT_EQ(fe->Init(), kEngineSuccess);
  return fe;
}

Features Process(FrontEndClassicMfcc& fe, const Window& w) {
  Features f{};
  fe.ProcessFrame(w.data(), f.data());
  return f;
}

// ---- MelLogEnergies ------------------------------------------------------------

TEST(MelLogEnergies, ZeroPowerGivesTheFloor) {
  const auto& set = GetFrontEndTables().mfcc_20_8000;
  std::vector<uint64_t> power(256, 0);
  int32_t out[23] = {};
  ASSERT_EQ(front_end::MelLogEnergies(out, power.data(), set.counts, set.starts, set.weights), 0);
  for (int j = 0; j < 23; ++j) EXPECT_EQ(out[j], 49125) << "filter " << j;
}

// One bin per filter with unit weight, so filter j's sum is power[1 + j].
TEST(MelLogEnergies, ApproximatesNaturalLogAcrossBothHalves) {
  int32_t counts[23], starts[23];
  uint64_t weights[23];
  for (int j = 0; j < 23; ++j) {
    counts[j] = 1;
    starts[j] = 1 + j;
    weights[j] = 1;
  }
  const uint64_t sums[23] = {
      uint64_t{1} << 32,          (uint64_t{1} << 32) - 1,   (uint64_t{1} << 32) + (uint64_t{1} << 31),
      uint64_t{3} << 40,          (uint64_t{1} << 63) + 12345, ~uint64_t{0},
      200000,                     1234567,                    987654321,
      uint64_t{0xFFFFFFFF} << 8,  uint64_t{0x1234} << 32,     (uint64_t{0x1234} << 32) | 0x5678,
      uint64_t{1} << 50,          (uint64_t{1} << 50) + (uint64_t{1} << 49), 5000000000,
      uint64_t{1} << 33,          (uint64_t{1} << 33) - 7,    77777777777777,
      162755,                     170000,                     uint64_t{1} << 20,
      uint64_t{3} << 31,          uint64_t{0xABCDEF} << 24};
  std::vector<uint64_t> power(256, 0);
  for (int j = 0; j < 23; ++j) power[1 + j] = sums[j];
  int32_t out[23] = {};
  ASSERT_EQ(front_end::MelLogEnergies(out, power.data(), counts, starts, weights), 0);

  EXPECT_EQ(out[0], 90852);  // ln 2^32 in Q12, exactly the joining constant
  for (int j = 0; j < 23; ++j) {
    const double exact = 4096.0 * std::log(static_cast<double>(sums[j]));
    // The 6-bit fraction table floors (up to 64 low), the log-add table rounds.
    const double expected = exact < 49125 ? 49125 : exact;
    EXPECT_LE(out[j], expected + 16) << "filter " << j;
    EXPECT_GE(out[j], expected - 80) << "filter " << j;
  }
}

TEST(MelLogEnergies, RejectsNullPointers) {
  const auto& set = GetFrontEndTables().mfcc_20_8000;
  std::vector<uint64_t> power(256, 0);
  int32_t out[23] = {};
  EXPECT_EQ(front_end::MelLogEnergies(nullptr, power.data(), set.counts, set.starts, set.weights),
            kEngineInvalidParameter);
  EXPECT_EQ(front_end::MelLogEnergies(out, nullptr, set.counts, set.starts, set.weights),
            kEngineInvalidParameter);
  EXPECT_EQ(front_end::MelLogEnergies(out, power.data(), set.counts, set.starts, nullptr),
            kEngineInvalidParameter);
}

// ---- MfccDct -------------------------------------------------------------------

TEST(MfccDct, ConstantEnergiesGoToC0Only) {
  const int32_t* dct = GetFrontEndTables().mfcc_dct;
  int32_t in[23], out[13];
  for (int32_t& v : in) v = 49125;
  ASSERT_EQ(front_end::MfccDct(out, in, dct, 427, 604), 0);
  EXPECT_EQ(out[0], 235574);  // ((23 x 49125) >> 1) x 427 >> 10
  for (int i = 1; i < 13; ++i) EXPECT_LE(std::abs(out[i]), 4) << "c" << i;
}

// Feeding DCT row k (on an offset) lands in coefficient k alone, scaled by
// sqrt(2/23): the rows are orthogonal and the scales match.
TEST(MfccDct, RowsAreOrthogonal) {
  const int32_t* dct = GetFrontEndTables().mfcc_dct;
  for (int k = 1; k < 13; ++k) {
    SCOPED_TRACE(k);
    int32_t in[23], out[13];
    for (int j = 0; j < 23; ++j) in[j] = 100000 + 16 * dct[k * 23 + j];
    ASSERT_EQ(front_end::MfccDct(out, in, dct, 427, 604), 0);
    // 8 x (23 / 2) x 2048^2 >> 11, x 604 >> 10.
    EXPECT_NEAR(out[k], 111136, 1200);
    for (int i = 1; i < 13; ++i) {
      if (i != k) {
        EXPECT_LE(std::abs(out[i]), 200) << "c" << i;
      }
    }
  }
}

TEST(MfccDct, ExtremeInputsWrapWithoutFaulting) {
  const int32_t* dct = GetFrontEndTables().mfcc_dct;
  int32_t in[23], out[13];
  for (int j = 0; j < 23; ++j) in[j] = j % 2 ? INT32_MAX : INT32_MIN;
  EXPECT_EQ(front_end::MfccDct(out, in, dct, 427, 604), 0);
  EXPECT_EQ(front_end::MfccDct(out, nullptr, dct, 427, 604), kEngineInvalidParameter);
  EXPECT_EQ(front_end::MfccDct(out, in, nullptr, 427, 604), kEngineInvalidParameter);
}

// ---- The front-end object ------------------------------------------------------

TEST(ClassicMfcc, InitSelectsTheTablesOfTheRange) {
  auto fe = MakeMfcc();
  EXPECT_EQ(fe->config.freq_range, 0);  // null became the engine default {0, 0}
  EXPECT_EQ(fe->config.mel_filters, 0);
  EXPECT_EQ(fe->mel_starts, GetFrontEndTables().mfcc_20_8000.starts);
  EXPECT_EQ(fe->GetFeatureVectorSize(), 13u);
  EXPECT_EQ(fe->GetFeatureFractionBits(), 8u);
  EXPECT_EQ(fe->cmn_rate_q13, 164);
  EXPECT_EQ(fe->cmn_keep_q13, 8028);
  EXPECT_EQ(fe->c0_scale, 427);
  EXPECT_EQ(fe->cepstral_scale, 604);
  EXPECT_EQ(fe->cmn_mean, fe->cmn_mean_storage);
  EXPECT_EQ(fe->window_length, 400u);
  EXPECT_EQ(fe->window_fraction_bits, 14u);

  const AlgoConfigMfcc narrow{2, 0};
  auto fe2 = MakeMfcc(0.02f, &narrow);
  EXPECT_EQ(fe2->config.freq_range, 2);
  EXPECT_EQ(fe2->mel_starts, GetFrontEndTables().mfcc_130_6800.starts);
  EXPECT_EQ(fe2->mel_weights, GetFrontEndTables().mfcc_130_6800.weights);
}

TEST(ClassicMfcc, UnknownFrequencyRangeFailsInitAndProcessesNothing) {
  const AlgoConfigMfcc bad{1, 0};
  FrontEndClassicMfcc fe(0.02f, &bad);
  EXPECT_EQ(fe.Init(), kEngineInvalidParameter);
  EXPECT_NE(fe.fft, nullptr);  // the base part stays initialised
  EXPECT_EQ(fe.cmn_first_frame, 1u);
  Features f;
  f.fill(77);
  fe.ProcessFrame(Tone(1000, 8000).data(), f.data());
  for (int16_t v : f) EXPECT_EQ(v, 77);
}

TEST(ClassicMfcc, NullBuffersAreIgnored) {
  auto fe = MakeMfcc();
  Features f;
  f.fill(5);
  const Window w = Tone(1000, 8000);
  fe->ProcessFrame(nullptr, f.data());
  fe->ProcessFrame(w.data(), nullptr);
  EXPECT_EQ(f[0], 5);
  EXPECT_EQ(fe->cmn_first_frame, 1u);  // nothing was consumed
}

TEST(ClassicMfcc, FirstFrameAfterInitOrResetIsZero) {
  auto fe = MakeMfcc();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Features first = Process(*fe, Chirp(200, 6000, 4000, 9000, 0));
    for (int16_t v : first) EXPECT_EQ(v, 0);
    const Features second = Process(*fe, Chirp(200, 6000, 4000, 9000, 160));
    int non_zero = 0;
    for (int16_t v : second) non_zero += v != 0;
    EXPECT_GT(non_zero, 6);
    EXPECT_EQ(fe->Reset(), 0);
  }
}

// Reset clears the running mean and the pre-emphasis history, so a stream
// replayed after Reset reproduces the output after Init bit for bit.
TEST(ClassicMfcc, ResetReproducesTheStateAfterInit) {
  auto fe = MakeMfcc();
  std::vector<Features> reference;
  for (int i = 0; i < 6; ++i) reference.push_back(Process(*fe, Chirp(100, 7000, 2000, 12000, 160 * i)));
  for (int i = 0; i < 4; ++i) Process(*fe, Noise(10 + i, 20000));
  ASSERT_NE(fe->prev_sample, 0);
  fe->Reset();
  EXPECT_EQ(fe->prev_sample, 0);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(Process(*fe, Chirp(100, 7000, 2000, 12000, 160 * i)), reference[i]) << "frame " << i;
  }
}

TEST(ClassicMfcc, PreEmphasisHistoryIsTheSampleBeforeTheNextWindow) {
  auto fe = MakeMfcc();
  Window w{};
  for (int n = 0; n < 400; ++n) w[n] = static_cast<int16_t>(10 * n + 1000);  // mean 2995
  Process(*fe, w);
  EXPECT_EQ(fe->prev_sample, 10 * 159 + 1000 - 2995);
}

TEST(ClassicMfcc, SixteenLeadingZerosSkipTheMean) {
  Window padded = Chirp(300, 5000, 3000, 10000, 0);
  for (int n = 0; n < 16; ++n) padded[n] = 0;
  Window fifteen = padded;
  fifteen[15] = 1;

  auto fe = MakeMfcc();
  // Not normalised: the output is the raw liftered cepstrum, and the mean
  // still restarts on the next frame.
  const Features raw = Process(*fe, padded);
  for (int i = 0; i < 13; ++i) EXPECT_EQ(raw[i], fe->cepstra[i] >> 4) << "c" << i;
  EXPECT_NE(raw[0], 0);
  EXPECT_EQ(fe->cmn_first_frame, 1u);
  const Features next = Process(*fe, fifteen);  // fifteen zeros: normalised
  for (int16_t v : next) EXPECT_EQ(v, 0);
  EXPECT_EQ(fe->cmn_first_frame, 0u);

  // Later on, a padded window leaves the running mean untouched.
  Process(*fe, Chirp(300, 5000, 3000, 10000, 160));
  int32_t mean_before[13];
  std::copy(fe->cmn_mean_storage, fe->cmn_mean_storage + 13, mean_before);
  const Features later = Process(*fe, padded);
  EXPECT_EQ(later, raw);
  EXPECT_TRUE(std::equal(mean_before, mean_before + 13, fe->cmn_mean_storage));
}

TEST(ClassicMfcc, AllZeroWindowGivesFloorEnergies) {
  auto fe = MakeMfcc();
  const Features f = Process(*fe, Window{});
  for (int j = 0; j < 23; ++j) EXPECT_EQ(fe->log_energies[j], 49125) << "filter " << j;
  // c0 = 235574 - 190131 (lifter 1.0), not normalised (sixteen zeros).
  EXPECT_EQ(fe->cepstra[0], 45443);
  EXPECT_EQ(f[0], 2840);
  for (int i = 1; i < 13; ++i) EXPECT_EQ(f[i], 0) << "c" << i;
}

// Cepstra beyond the 20-bit range clamp to the int16 limits. A running mean
// far from the frame's c0 drives the normalised value there.
TEST(ClassicMfcc, FeaturesSaturateBeyondTwentyBits) {
  Window quiet{};
  quiet[0] = 1;  // normalised: not sixteen leading zeros
  for (int32_t mean : {1000000, -1000000}) {
    SCOPED_TRACE(mean);
    auto fe = MakeMfcc();
    fe->cmn_first_frame = 0;
    fe->cmn_mean_storage[0] = mean;
    const Features f = Process(*fe, quiet);
    EXPECT_EQ(f[0], mean > 0 ? -32768 : 32767);
    EXPECT_GT(std::abs(fe->cepstra[0]), 524287);
  }
}

// The strongest mel filter of a pure tone is one that covers the tone's bin.
TEST(ClassicMfcc, ToneEnergyPeaksInTheFilterThatCoversIt) {
  for (uint16_t range : {uint16_t{0}, uint16_t{2}}) {
    const AlgoConfigMfcc config{range, 0};
    auto fe = MakeMfcc(0.02f, &config);
    for (int bin : {16, 40, 64, 128, 170}) {
      SCOPED_TRACE(testing::Message() << "range " << range << " bin " << bin);
      Process(*fe, Tone(31.25 * bin, 12000));
      int best = 0;
      for (int j = 1; j < 23; ++j) if (fe->log_energies[j] > fe->log_energies[best]) best = j;
      EXPECT_GE(bin, fe->mel_starts[best]);
      EXPECT_LT(bin, fe->mel_starts[best] + fe->mel_counts[best]);
    }
  }
}

// Full-scale square waves, sweeps, noise and the Nyquist pattern: under the
// sanitizer build any overflow in the chain would abort here. Two objects fed
// the same stream agree bit for bit.
TEST(ClassicMfcc, FullScaleSignalsRunCleanAndDeterministically) {
  std::vector<Window> stream;
  for (double hz : {50.0, 440.0, 3000.0, 7900.0}) {
    for (int i = 0; i < 4; ++i) stream.push_back(Square(hz, 160 * i));
  }
  for (int i = 0; i < 8; ++i) stream.push_back(Chirp(0, 8000, 1600, 40000, 160 * i));
  Window nyquist{};
  for (int n = 0; n < 400; ++n) nyquist[n] = n % 2 ? int16_t{-32768} : int16_t{32767};
  stream.push_back(nyquist);
  stream.push_back(Noise(7, 32768));
  stream.push_back(Window{});

  auto a = MakeMfcc();
  auto b = MakeMfcc();
  for (size_t i = 0; i < stream.size(); ++i) {
    EXPECT_EQ(Process(*a, stream[i]), Process(*b, stream[i])) << "frame " << i;
  }
}

}  // namespace
