// Both front ends against a floating-point model of their chain (DC removal,
// pre-emphasis, window, DFT / 512, power >> 10, mel sums, natural log). The
// integer chain may differ from the model only by its roundings, so a wrong
// scale anywhere (a shift off by one, a missing factor) shows up as an
// offset of thousands in the log energies.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "engine/frontend/classic_mfcc.h"
#include "engine/frontend/filter_bank_40.h"

namespace {

using front_end::GetFrontEndTables;
using front_end::MelFilterSet;
using Window = std::array<int16_t, 400>;

constexpr double kPi = 3.14159265358979323846;

Window ToneWithPadding(double hz, double amplitude, int leading_zeros) {
  Window w{};
  for (int n = leading_zeros; n < 400; ++n) {
    w[n] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * kPi * hz * n / 16000.0)));
  }
  return w;
}

// Mel sums of the model chain; pre_emphasis_scale is 1/2 for the MFCC and 1
// for the filter bank, prev is the pre-emphasis history (0 after Init).
std::vector<double> ModelFilterSums(const Window& x, double pre_emphasis_scale,
                                    const MelFilterSet& set) {
  double mean = 0;
  for (int16_t s : x) mean += s;
  mean = std::trunc(mean / 400);
  std::vector<double> input(512, 0.0);
  double previous = 0;
  for (int n = 0; n < 400; ++n) {
    const double d = x[n] - mean;
    const double emphasised = (d - 0.97 * previous) * pre_emphasis_scale;
    previous = d;
    input[n] = emphasised * GetFrontEndTables().window[n] / 16384.0 * 65536.0;
  }
  std::vector<double> power(256, 0.0);
  for (int k = 1; k < 256; ++k) {
    std::complex<double> sum = 0;
    for (int n = 0; n < 512; ++n) sum += input[n] * std::polar(1.0, -2 * kPi * k * n / 512);
    power[k] = std::norm(sum / 512.0) / 1024.0;
  }
  std::vector<double> sums(set.filter_count, 0.0);
  uint32_t w = 0;
  for (uint32_t j = 0; j < set.filter_count; ++j) {
    for (int32_t k = 0; k < set.counts[j]; ++k) {
      sums[j] += static_cast<double>(set.weights[w++]) * power[set.starts[j] + k];
    }
  }
  return sums;
}

struct ToneCase {
  double hz;
  double amplitude;
};
const ToneCase kTones[] = {{250, 12000}, {1000, 6000}, {2500, 15000}, {5500, 3000}};

// Filters holding at least 1/1000 of the strongest sum: away from them the
// sums are rounding noise, which the model does not describe.
std::vector<uint32_t> StrongFilters(const std::vector<double>& sums) {
  double peak = 0;
  for (double s : sums) peak = std::max(peak, s);
  std::vector<uint32_t> strong;
  for (uint32_t j = 0; j < sums.size(); ++j) {
    if (sums[j] >= peak * 1e-3) strong.push_back(j);
  }
  return strong;
}

TEST(FrontEndModel, MfccLogEnergiesAndCepstraFollowTheModel) {
  for (const ToneCase& tone : kTones) {
    SCOPED_TRACE(testing::Message() << tone.hz << " Hz");
    front_end::FrontEndClassicMfcc fe(0.02f, nullptr);
    ASSERT_EQ(fe.Init(), 0);
    const Window x = ToneWithPadding(tone.hz, tone.amplitude, 16);  // not normalised
    int16_t features[13];
    fe.ProcessFrame(x.data(), features);

    const std::vector<double> sums = ModelFilterSums(x, 0.5, GetFrontEndTables().mfcc_20_8000);
    const std::vector<uint32_t> strong = StrongFilters(sums);
    ASSERT_FALSE(strong.empty());
    for (uint32_t j : strong) {
      const double model = std::max(4096.0 * std::log(sums[j]), 49125.0);
      // The 6-bit log2 fraction floors by up to 64; the log-add rounds.
      EXPECT_GE(fe.log_energies[j], model - 96) << "filter " << j;
      EXPECT_LE(fe.log_energies[j], model + 32) << "filter " << j;
    }

    // Orthonormal DCT-II of the object's own energies, liftered, c0 offset.
    for (int i = 0; i < 13; ++i) {
      double c = 0;
      for (int j = 0; j < 23; ++j) c += fe.log_energies[j] * std::cos(kPi * i * (j + 0.5) / 23);
      c *= std::sqrt((i == 0 ? 1.0 : 2.0) / 23.0);
      c *= GetFrontEndTables().mfcc_lifter[i] / 4096.0;
      if (i == 0) c -= 190131;
      EXPECT_NEAR(fe.cepstra[i], c, 64 + 1e-3 * std::fabs(c)) << "c" << i;
    }
  }
}

TEST(FrontEndModel, FilterBankLogEnergiesFollowTheModel) {
  for (const ToneCase& tone : kTones) {
    SCOPED_TRACE(testing::Message() << tone.hz << " Hz");
    front_end::FrontEnd40FilterBank fe(0.0f, nullptr);  // no normalisation
    ASSERT_EQ(fe.Init(), 0);
    const Window x = ToneWithPadding(tone.hz, tone.amplitude, 0);
    int16_t features[40];
    fe.ProcessFrame(x.data(), features);

    const std::vector<double> sums = ModelFilterSums(x, 1.0, GetFrontEndTables().fbank_20_8000);
    for (uint32_t j : StrongFilters(sums)) {
      const double model = 4096.0 * std::log(sums[j] / 4096.0);
      EXPECT_NEAR(fe.log_energies[j], model, 24) << "filter " << j;
      EXPECT_EQ(features[j], fe.log_energies[j] >> 4) << "filter " << j;
    }
  }
}

}  // namespace
