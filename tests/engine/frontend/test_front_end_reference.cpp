// Every per-frame step the front ends call against its plain scalar
// reference, bit for bit: seeded random data over the whole input range and
// the corners where the vectorised forms could part from the references
// (full-scale and alternating samples, extreme coefficients, spectra at the
// 64-bit sums' limits, the dither table's end, rounding ties), then whole
// frame sequences through both front ends against their scalar reference
// pipelines, under each kernel set the CPU offers.
#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/dnn_dot_product.h"
#include "engine/frontend/classic_mfcc.h"
#include "engine/frontend/filter_bank_40.h"
#include "engine/frontend/front_end_routines.h"
#include "tests/engine/frontend/test_windows.h"

namespace {

using front_end::kFftBins;
using front_end::kFftLength;
using front_end::kPowerBins;
using front_end::kWindowLength;
using Samples = std::vector<int16_t>;

// The steps with more than one vector form follow the engine's active
// kernel set; these tests run once per set the CPU offers.
class FrontEndKernelSet : public ::testing::TestWithParam<DnnDotProductIsa> {
 protected:
  void SetUp() override {
    if (!DnnUseDotProductIsa(GetParam())) GTEST_SKIP() << "kernel set not offered by this CPU";
  }
  void TearDown() override { DnnUseDotProductIsa(DnnBestDotProductIsa()); }
};

// Sample sequences of one window (plus the padding up to 512 for the window
// steps): the patterns where saturation, wrap and special cases gather.
std::vector<Samples> SampleCases() {
  std::vector<Samples> cases;
  auto add = [&cases](auto value_of) {
    Samples s(kFftLength, 0);
    for (uint32_t n = 0; n < kFftLength; ++n) s[n] = static_cast<int16_t>(value_of(n));
    cases.push_back(s);
  };
  add([](uint32_t) { return 0; });
  add([](uint32_t) { return 32767; });
  add([](uint32_t) { return -32768; });
  add([](uint32_t n) { return n % 2 ? 32767 : -32768; });
  add([](uint32_t n) { return n % 2 ? -32768 : 32767; });
  add([](uint32_t n) { return n < 200 ? -32768 : 32767; });  // mean near zero, saturating DC
  add([](uint32_t n) { return n % 2 ? 4096 : 3971; });       // full-scale emphasis -65536
  add([](uint32_t n) { return n % 3 == 0 ? -4 : (n % 3 == 1 ? 1 : -4095); });
  std::mt19937 rng(19);
  for (int r = 0; r < 40; ++r) {
    const int amplitude = r % 4 == 0 ? 3 : (r % 4 == 1 ? 300 : 32768);
    std::uniform_int_distribution<int> dist(-amplitude, amplitude - 1);
    add([&](uint32_t) { return dist(rng); });
  }
  return cases;
}

const float kCoefficients[] = {0.97f, 0.0f, 1.0f,  -1.0f,
                               0.5f,  3.0f, -3.0f, std::numeric_limits<float>::quiet_NaN()};
const int16_t kPrevious[] = {0, 1, -1, 32767, -32768, 1234};

TEST_P(FrontEndKernelSet, DcRemovalAndPreEmphasisMatchTheScalarSteps) {
  for (const Samples& in : SampleCases()) {
    Samples fast(kWindowLength, 7), scalar(kWindowLength, 7);
    front_end::RemoveDcOffset(in.data(), fast.data());
    front_end::RemoveDcOffsetScalar(in.data(), scalar.data());
    ASSERT_EQ(fast, scalar) << "dc removal, first sample " << in[0];

    for (const float c : kCoefficients) {
      for (const int16_t prev : kPrevious) {
        front_end::PreEmphasis(in.data(), fast.data(), prev, c);
        front_end::PreEmphasisScalar(in.data(), scalar.data(), prev, c);
        ASSERT_EQ(fast, scalar) << "half scale, c " << c << " prev " << prev;
        front_end::PreEmphasisFullScale(in.data(), fast.data(), prev, c);
        front_end::PreEmphasisFullScaleScalar(in.data(), scalar.data(), prev, c);
        ASSERT_EQ(fast, scalar) << "full scale, c " << c << " prev " << prev;
      }
    }
  }
}

// The analysis window itself, and tables over the whole int16 range whose
// products leave the range the real window keeps (and whose first entry is
// not zero, so the sample before the window shows).
std::vector<Samples> WindowTables() {
  std::vector<Samples> tables;
  const int16_t* window = front_end::GetFrontEndTables().window;
  tables.emplace_back(window, window + kWindowLength);
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> any(-32768, 32767);
  for (int t = 0; t < 3; ++t) {
    Samples table(kWindowLength);
    for (auto& w : table) w = static_cast<int16_t>(t == 0 ? any(rng) & 0x3FFF : any(rng));
    table[0] = static_cast<int16_t>(t == 0 ? 16383 : -32768);
    tables.push_back(table);
  }
  return tables;
}

TEST(FrontEndReference, WindowingMatchesTheScalarSteps) {
  const std::vector<Samples> tables = WindowTables();
  for (const Samples& table : tables) {
    for (const Samples& in : SampleCases()) {
      Samples fast = in, scalar = in;
      front_end::ApplyAnalysisWindow(table.data(), fast.data());
      front_end::ApplyAnalysisWindowScalar(table.data(), scalar.data());
      ASSERT_EQ(fast, scalar) << "half, table[1] " << table[1];
      fast = in;
      scalar = in;
      front_end::ApplyAnalysisWindowTruncating(table.data(), fast.data());
      front_end::ApplyAnalysisWindowTruncatingScalar(table.data(), scalar.data());
      ASSERT_EQ(fast, scalar) << "truncating, table[1] " << table[1];
    }
  }
}

TEST_P(FrontEndKernelSet, OnePassEmphasisAndWindowMatchesTheScalarSteps) {
  for (const Samples& window : WindowTables()) {
    for (const Samples& in : SampleCases()) {
      for (const int16_t prev : kPrevious) {
        for (const bool full_scale : {false, true}) {
          Samples emphasised(kFftLength, 5), expected(kFftLength, 0);
          std::vector<kiss_fft_scalar> fft_input(kFftLength, 5);
          if (full_scale) {
            front_end::EmphasiseAndWindowFullScale(in.data(), prev, 0.97f, window.data(),
                                                   emphasised.data(), fft_input.data());
            front_end::PreEmphasisFullScaleScalar(in.data(), expected.data(), prev, 0.97f);
            front_end::ApplyAnalysisWindowTruncatingScalar(window.data(), expected.data());
          } else {
            front_end::EmphasiseAndWindow(in.data(), prev, 0.97f, window.data(),
                                          emphasised.data(), fft_input.data());
            front_end::PreEmphasisScalar(in.data(), expected.data(), prev, 0.97f);
            front_end::ApplyAnalysisWindowScalar(window.data(), expected.data());
          }
          ASSERT_EQ(emphasised, expected) << "full scale " << full_scale << " prev " << prev;
          for (uint32_t n = 0; n < kFftLength; ++n) {
            ASSERT_EQ(fft_input[n], int32_t{expected[n]} * 65536) << n;
          }
        }
      }
    }
  }
}

TEST(FrontEndReference, TransformInputScaling) {
  for (const Samples& in : SampleCases()) {
    std::vector<kiss_fft_scalar> out(kFftLength, 1);
    front_end::ScaleToTransformInput(in.data(), out.data());
    for (uint32_t n = 0; n < kFftLength; ++n) ASSERT_EQ(out[n], int32_t{in[n]} * 65536) << n;
  }
}

TEST_P(FrontEndKernelSet, PowerSpectrumMatchesTheScalarStep) {
  std::mt19937 rng(7);
  const int32_t corners[] = {0, 1, -1, INT32_MIN, INT32_MAX, INT32_MIN + 1, 46341, -46341};
  for (int t = 0; t < 50; ++t) {
    std::vector<kiss_fft_cpx> spectrum(kFftBins);
    for (uint32_t k = 0; k < kFftBins; ++k) {
      if (t == 0) {
        spectrum[k] = {corners[k % 8], corners[(k / 8) % 8]};
      } else {
        // Magnitudes of every size, down to a few bits.
        const int shift = static_cast<int>(rng() % 32);
        spectrum[k] = {static_cast<int32_t>(rng()) >> shift, static_cast<int32_t>(rng()) >> shift};
      }
    }
    std::vector<uint64_t> fast(kPowerBins, 3), scalar(kPowerBins, 3);
    front_end::ComputePowerSpectrum(spectrum.data(), fast.data());
    front_end::ComputePowerSpectrumScalar(spectrum.data(), scalar.data());
    ASSERT_EQ(fast, scalar) << "spectrum " << t;
  }
}

TEST(FrontEndReference, DitherMatchesTheScalarStepAcrossTheTableEnd) {
  // Starts where a window runs exactly to the end of the table, just past
  // it, and wraps within the window.
  const uint64_t starts[] = {0, 1, 400, 638, 639, 640, 1000, 1037, 1038};
  for (const Samples& in : SampleCases()) {
    for (const uint64_t start : starts) {
      Samples fast(kWindowLength), scalar(kWindowLength);
      uint64_t fast_index = start, scalar_index = start;
      front_end::ApplyDither(in.data(), fast.data(), &fast_index);
      front_end::ApplyDitherScalar(in.data(), scalar.data(), &scalar_index);
      ASSERT_EQ(fast, scalar) << "start " << start;
      ASSERT_EQ(fast_index, scalar_index) << "start " << start;
    }
  }
}

TEST(FrontEndReference, FixedLogarithmAtEveryBitLength) {
  const uint32_t* table = front_end::GetFrontEndTables().log2_fraction;
  std::mt19937 rng(11);
  for (uint32_t bit = 0; bit < 32; ++bit) {
    const uint32_t top = uint32_t{1} << bit;
    const uint32_t values[] = {top, top | (top - 1), top | (top >> 1), top + 1};
    for (const uint32_t x : values) {
      ASSERT_EQ(front_end::FixedLn32(x, table), front_end::FixedLn32Scalar(x, table)) << x;
    }
    for (int r = 0; r < 2000; ++r) {
      const uint32_t x = top | (static_cast<uint32_t>(rng()) & (top - 1));
      ASSERT_EQ(front_end::FixedLn32(x, table), front_end::FixedLn32Scalar(x, table)) << x;
    }
  }
  EXPECT_EQ(front_end::FixedLn32(0, table), front_end::kFixedLnOfZero);
}

// Power spectra for the filter sums: real spectra from the front ends'
// range, the largest power a transform can give (2^53) in every bin, and
// random 64-bit values whose weighted sums wrap.
std::vector<std::vector<uint64_t>> PowerCases() {
  std::vector<std::vector<uint64_t>> cases;
  cases.emplace_back(kPowerBins, 0);
  cases.emplace_back(kPowerBins, uint64_t{1} << 53);
  cases.emplace_back(kPowerBins, ~uint64_t{0});
  std::mt19937_64 rng(13);
  for (int t = 0; t < 30; ++t) {
    std::vector<uint64_t> power(kPowerBins);
    for (auto& p : power) p = t % 3 == 0 ? rng() : rng() >> (11 + rng() % 53);
    power[0] = 0;
    cases.push_back(power);
  }
  // A single bin per case, so each filter's sum sits in one 32-bit half.
  for (uint32_t k = 1; k < kPowerBins; k += 17) {
    std::vector<uint64_t> power(kPowerBins, 0);
    power[k] = uint64_t{1} << (k % 64);
    cases.push_back(power);
  }
  return cases;
}

// The two stored sets of a kind, and a copy of the first with random 64-bit
// weights, an empty filter, a negative count (no bins, no weights taken) and
// a one-bin filter.
std::vector<front_end::MelFilterSet> FilterSets(const front_end::MelFilterSet& first,
                                                const front_end::MelFilterSet& second) {
  std::vector<front_end::MelFilterSet> sets = {first, second, first};
  front_end::MelFilterSet& odd = sets.back();
  std::mt19937_64 rng(first.filter_count);
  for (auto& w : odd.weights) w = rng();
  odd.counts[3] = 0;
  odd.counts[9] = -2;
  odd.counts[10] = 1;
  return sets;
}

TEST_P(FrontEndKernelSet, FilterSumsMatchTheScalarStep) {
  const auto& tables = front_end::GetFrontEndTables();
  std::vector<front_end::MelFilterSet> sets = FilterSets(tables.mfcc_20_8000, tables.mfcc_130_6800);
  for (const auto& set : FilterSets(tables.fbank_20_8000, tables.fbank_130_6800))
    sets.push_back(set);
  for (const front_end::MelFilterSet& set : sets) {
    for (const auto& power : PowerCases()) {
      uint64_t fast[40], scalar[40];
      front_end::MelFilterSums(fast, set.filter_count, power.data(), set.counts, set.starts,
                               set.weights);
      front_end::MelFilterSumsScalar(scalar, set.filter_count, power.data(), set.counts, set.starts,
                                     set.weights);
      for (uint32_t j = 0; j < set.filter_count; ++j)
        ASSERT_EQ(fast[j], scalar[j]) << "filter " << j;
    }
  }
}

TEST_P(FrontEndKernelSet, MelLogEnergiesAndDctMatchTheScalarSteps) {
  const auto& tables = front_end::GetFrontEndTables();
  const auto sets = FilterSets(tables.mfcc_20_8000, tables.mfcc_130_6800);
  for (const front_end::MelFilterSet& filters : sets) {
    const front_end::MelFilterSet* set = &filters;
    for (const auto& power : PowerCases()) {
      int32_t fast[23], scalar[23];
      ASSERT_EQ(
          front_end::MelLogEnergies(fast, power.data(), set->counts, set->starts, set->weights), 0);
      ASSERT_EQ(front_end::MelLogEnergiesScalar(scalar, power.data(), set->counts, set->starts,
                                                set->weights),
                0);
      for (int j = 0; j < 23; ++j) ASSERT_EQ(fast[j], scalar[j]) << "filter " << j;

      int32_t fast_c[13], scalar_c[13];
      front_end::MfccDct(fast_c, fast, tables.mfcc_dct, front_end::kMfccC0Scale,
                         front_end::kMfccCepstralScale);
      front_end::MfccDctScalar(scalar_c, scalar, tables.mfcc_dct, front_end::kMfccC0Scale,
                               front_end::kMfccCepstralScale);
      for (int i = 0; i < 13; ++i) ASSERT_EQ(fast_c[i], scalar_c[i]) << "c" << i;
    }
  }
  int32_t out[23];
  const auto& set = tables.mfcc_20_8000;
  EXPECT_EQ(front_end::MelLogEnergies(out, nullptr, set.counts, set.starts, set.weights),
            front_end::MelLogEnergiesScalar(out, nullptr, set.counts, set.starts, set.weights));
}

TEST(FrontEndReference, DctWrapsLikeTheScalarStep) {
  // Inputs, table entries and scales over the whole int32 range: every
  // product and sum wraps modulo 2^32.
  std::mt19937 rng(23);
  for (int t = 0; t < 200; ++t) {
    int32_t in[23], dct[13 * 23];
    for (auto& v : in) v = static_cast<int32_t>(rng());
    for (auto& d : dct)
      d = t % 2 ? static_cast<int32_t>(rng()) : static_cast<int32_t>(rng() % 4097) - 2048;
    if (t == 0)
      for (auto& v : in) v = INT32_MIN;
    if (t == 1)
      for (auto& v : in) v = INT32_MAX;
    const int32_t c0 = static_cast<int32_t>(rng()), cs = static_cast<int32_t>(rng());
    int32_t fast[13], scalar[13];
    ASSERT_EQ(front_end::MfccDct(fast, in, dct, c0, cs), 0);
    ASSERT_EQ(front_end::MfccDctScalar(scalar, in, dct, c0, cs), 0);
    for (int i = 0; i < 13; ++i) ASSERT_EQ(fast[i], scalar[i]) << "case " << t << " c" << i;
  }
}

TEST(FrontEndReference, FilterBankLogarithmRoundsLikeTheScalarStep) {
  // Sums whose scaled logarithm lies next to a half-way point, where the
  // rounding decides, over the whole range of the energies.
  for (int32_t k = -34070; k < 147636; k += 7) {
    const double centre = 4096.0 * std::exp((k + 0.5) / 4096.0);
    if (centre >= 1.8e19) break;
    const uint64_t base = static_cast<uint64_t>(centre);
    for (uint64_t acc = base > 2 ? base - 2 : 1; acc <= base + 2; ++acc) {
      ASSERT_EQ(front_end::FilterBankLogEnergy(acc), front_end::FilterBankLogEnergyScalar(acc))
          << acc;
    }
  }
  const uint64_t corners[] = {0, 1, 2, 4095, 4096, 4097, 8192, uint64_t{1} << 63, ~uint64_t{0}};
  for (const uint64_t acc : corners) {
    EXPECT_EQ(front_end::FilterBankLogEnergy(acc), front_end::FilterBankLogEnergyScalar(acc))
        << acc;
  }
}

TEST_P(FrontEndKernelSet, FilterBankEnergiesMatchTheScalarStep) {
  const auto& tables = front_end::GetFrontEndTables();
  const auto sets = FilterSets(tables.fbank_20_8000, tables.fbank_130_6800);
  for (const front_end::MelFilterSet& filters : sets) {
    const front_end::MelFilterSet* set = &filters;
    for (const auto& power : PowerCases()) {
      int32_t fast[40], scalar[40];
      front_end::FilterBankLogEnergies(fast, power.data(), set->counts, set->starts, set->weights);
      front_end::FilterBankLogEnergiesScalar(scalar, power.data(), set->counts, set->starts,
                                             set->weights);
      for (int j = 0; j < 40; ++j) ASSERT_EQ(fast[j], scalar[j]) << "filter " << j;
    }
  }
}

// ---- Whole frames ----------------------------------------------------------------

std::vector<frontend_test::Window> FrameSequence() {
  std::vector<frontend_test::Window> frames;
  for (int f = 0; f < 6; ++f)
    frames.push_back(frontend_test::Chirp(100, 7000, 16000, 20000, 160 * f));
  frames.push_back(frontend_test::Square(440));
  frames.push_back(frontend_test::Window{});  // all zero: the leading-zero rule
  frontend_test::Window alternating{};
  for (int n = 0; n < 400; ++n) alternating[n] = n % 2 ? int16_t{32767} : int16_t{-32768};
  frames.push_back(alternating);
  for (uint32_t s = 0; s < 4; ++s) frames.push_back(frontend_test::Noise(s, s % 2 ? 32767 : 40));
  frames.push_back(frontend_test::Tone(3000, 32767, 17));
  return frames;
}

// Two objects side by side, one running the frames through the vector
// steps and one through the scalar references: the features and every piece
// of state agree after every frame. With and without the running mean.
template <typename FrontEnd, size_t kSize>
void ExpectFramesMatchTheScalarPipeline(uint16_t mel_filters, int rounds) {
  for (const float rate : {0.02f, 0.0f}) {
    for (const uint16_t range : {uint16_t{0}, uint16_t{2}}) {
      SCOPED_TRACE(testing::Message() << "rate " << rate << " range " << range);
      const AlgoConfigMfcc config{range, mel_filters};
      FrontEnd fe(rate, &config), ref(rate, &config);
      ASSERT_EQ(fe.Init(), 0);
      ASSERT_EQ(ref.Init(), 0);
      for (int round = 0; round < rounds; ++round) {
        int frame = 0;
        for (const auto& w : FrameSequence()) {
          SCOPED_TRACE(testing::Message() << "frame " << frame++);
          std::array<int16_t, kSize> features{}, expected{};
          fe.ProcessFrame(w.data(), features.data());
          ref.ProcessFrameScalar(w.data(), expected.data());
          ASSERT_EQ(features, expected);
          for (uint32_t k = 1; k < kPowerBins; ++k) ASSERT_EQ(fe.power[k], ref.power[k]) << k;
          for (uint32_t n = 0; n < kFftLength; ++n) {
            ASSERT_EQ(fe.emphasised[n], ref.emphasised[n]) << n;
            ASSERT_EQ(fe.fft_input[n], ref.fft_input[n]) << n;
          }
          for (size_t j = 0; j < std::size(fe.log_energies); ++j) {
            ASSERT_EQ(fe.log_energies[j], ref.log_energies[j]) << "filter " << j;
          }
          for (size_t i = 0; i < kSize && i < std::size(fe.cmn_mean_storage); ++i) {
            ASSERT_EQ(fe.cmn_mean_storage[i], ref.cmn_mean_storage[i]) << i;
          }
          ASSERT_EQ(fe.prev_sample, ref.prev_sample);
          if constexpr (std::is_same_v<FrontEnd, front_end::FrontEnd40FilterBank>) {
            ASSERT_EQ(fe.dither_index, ref.dither_index);
          }
        }
      }
    }
  }
}

TEST_P(FrontEndKernelSet, ClassicMfccFramesMatchTheScalarPipeline) {
  ExpectFramesMatchTheScalarPipeline<front_end::FrontEndClassicMfcc, 13>(0, 1);
}

// Enough frames for the dither position to wrap several times.
TEST_P(FrontEndKernelSet, FilterBankFramesMatchTheScalarPipeline) {
  ExpectFramesMatchTheScalarPipeline<front_end::FrontEnd40FilterBank, 40>(1, 3);
}

INSTANTIATE_TEST_SUITE_P(EveryKernelSet, FrontEndKernelSet,
                         ::testing::Values(DnnDotProductIsa::kScalar, DnnDotProductIsa::kSse2,
                                           DnnDotProductIsa::kAvx2),
                         [](const ::testing::TestParamInfo<DnnDotProductIsa>& info) {
                           switch (info.param) {
                             case DnnDotProductIsa::kScalar:
                               return std::string("Scalar");
                             case DnnDotProductIsa::kSse2:
                               return std::string("Sse2");
                             default:
                               return std::string("Avx2");
                           }
                         });

}  // namespace
