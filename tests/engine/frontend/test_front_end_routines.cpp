// The signal-processing steps shared by both front ends, at the values
// where their integer arithmetic is easy to get wrong: truncation toward
// zero, arithmetic shifts of negative values, the full-scale wrap and
// special case, and sums that leave 32 or 63 bits.
#include "engine/frontend/front_end_routines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "engine/engine_status.h"

namespace {

using front_end::kFftBins;
using front_end::kFftLength;
using front_end::kPowerBins;
using front_end::kWindowLength;

TEST(FrontEndRoutines, CoefficientAndRateConversions) {
  EXPECT_EQ(front_end::PreEmphasisCoefficientQ15(0.97f), 31784);
  EXPECT_EQ(front_end::RateToQ13(0.02f), 164);
  EXPECT_EQ(front_end::RateToQ13(1.0f - 0.02f), 8028);
  EXPECT_EQ(front_end::RateToQ13(0.0f), 0);
  // Out-of-range rates saturate instead of converting out of range.
  EXPECT_EQ(front_end::RateToQ13(1e30f), INT32_MAX);
  EXPECT_EQ(front_end::RateToQ13(-1e30f), INT32_MIN);
  EXPECT_EQ(front_end::RateToQ13(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(front_end::PreEmphasisCoefficientQ15(3.0f), 32767);
}

TEST(FrontEndRoutines, RemoveDcOffsetTruncatesTheMeanAndSaturates) {
  struct Case {
    const char* name;
    int16_t fill;      // samples 1..399
    int16_t first;     // sample 0
    int16_t out_first;
    int16_t out_fill;
  };
  const Case cases[] = {
      // sum -399: mean truncates to 0, not -1
      {"sum -399", 0, -399, -399, 0},
      // sum -400: mean -1
      {"sum -400", -1, -1, 0, 0},
      // 399 x -32768 + 32767: mean -32604 (truncated); 32767 + 32604 saturates
      {"saturating", -32768, 32767, 32767, -164},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> in(kWindowLength, c.fill), out(kWindowLength, 123);
    in[0] = c.first;
    front_end::RemoveDcOffset(in.data(), out.data());
    EXPECT_EQ(out[0], c.out_first);
    EXPECT_EQ(out[1], c.out_fill);
    EXPECT_EQ(out[399], c.out_fill);
  }
}

TEST(FrontEndRoutines, HalfScalePreEmphasis) {
  std::vector<int16_t> in(kWindowLength, 0), out(kWindowLength, 0);
  in[0] = 0;       // (0 - 31784 x 1) >> 16 = -1 (arithmetic shift)
  in[1] = 1000;    // (1000 x 32768 - 0) >> 16 = 500
  in[2] = 1000;    // (32768000 - 31784000) >> 16 = 15
  in[3] = -32768;  // (-2^30 - 31784000) >> 16 = -16869 (floor)
  in[4] = 32767;   // (32767 x 32768 + 31784 x 32768) >> 16 = 32275
  front_end::PreEmphasis(in.data(), out.data(), 1, 0.97f);
  EXPECT_EQ(out[0], -1);
  EXPECT_EQ(out[1], 500);
  EXPECT_EQ(out[2], 15);
  EXPECT_EQ(out[3], -16869);
  EXPECT_EQ(out[4], 32275);
  EXPECT_EQ(out[5], -15892);  // (0 - 31784 x 32767) >> 16
}

TEST(FrontEndRoutines, FullScalePreEmphasisKeepsLow16BitsAndMapsMinus65536ToMinus1) {
  std::vector<int16_t> in(kWindowLength, 0), out(kWindowLength, 0);
  in[0] = -2;      // d = -65536 with prev 0: -1, not -2
  in[1] = -3;      // d = -98304 + 63568 = -34736: >> 15 = -2
  in[2] = 32767;   // d = 1073709056 + 95352: >> 15 = 32769, low 16 bits -32767
  in[3] = -32768;  // d = -2^30 - 31784 x 32767 = -2115208152: >> 15 = -64552 -> 984
  in[4] = 32767;   // d = 32767 x 32768 + 31784 x 32768 = 2115239936: >> 15 = 64551 -> -985
  front_end::PreEmphasisFullScale(in.data(), out.data(), 0, 0.97f);
  EXPECT_EQ(out[0], -1);
  EXPECT_EQ(out[1], -2);
  EXPECT_EQ(out[2], -32767);
  EXPECT_EQ(out[3], 984);
  EXPECT_EQ(out[4], -985);
  // -65536 formed with a non-zero history, beside a value that keeps -2.
  in.assign(kWindowLength, 0);
  in[0] = 4096;
  in[1] = 3971;  // d = 3971 x 32768 - 31784 x 4096 = -65536
  in[2] = 4095;
  in[3] = 3971;  // d = -33752, >> 15 = -2
  front_end::PreEmphasisFullScale(in.data(), out.data(), 0, 0.97f);
  EXPECT_EQ(out[1], -1);
  EXPECT_EQ(out[3], -2);
}

TEST(FrontEndRoutines, WindowingHalfAndTruncating) {
  std::vector<int16_t> window(kWindowLength, 0);
  window[0] = 4;
  window[1] = 4;
  window[2] = 4;
  window[3] = 16383;
  window[4] = 16383;
  std::vector<int16_t> half(kFftLength, 7), truncating(kFftLength, 7);
  const int16_t samples[5] = {-4096, -4095, 4095, -32768, 32767};
  for (int i = 0; i < 5; ++i) half[i] = truncating[i] = samples[i];

  front_end::ApplyAnalysisWindow(window.data(), half.data());
  front_end::ApplyAnalysisWindowTruncating(window.data(), truncating.data());

  EXPECT_EQ(half[0], -1);        // -16384 >> 14
  EXPECT_EQ(truncating[0], -1);  // -16384 is not above -16384: shifted
  EXPECT_EQ(half[1], -1);        // -16380 >> 14 floors to -1
  EXPECT_EQ(truncating[1], 0);   // a small negative product becomes 0
  EXPECT_EQ(half[2], 0);
  EXPECT_EQ(truncating[2], 0);
  EXPECT_EQ(half[3], -32766);  // 16383 x -32768 >> 14
  EXPECT_EQ(truncating[3], -32766);
  EXPECT_EQ(half[4], 32765);
  for (uint32_t i = kWindowLength; i < kFftLength; ++i) {
    ASSERT_EQ(half[i], 0) << i;
    ASSERT_EQ(truncating[i], 0) << i;
  }
}

TEST(FrontEndRoutines, PowerSpectrumIsUnsigned64Bit) {
  std::vector<kiss_fft_cpx> spectrum(kFftBins, kiss_fft_cpx{0, 0});
  spectrum[0] = {1000, 1000};          // DC is never used
  spectrum[1] = {INT32_MIN, INT32_MIN};  // re^2 + im^2 = 2^63
  spectrum[2] = {-3, 4};
  spectrum[3] = {INT32_MAX, 0};
  spectrum[256] = {1 << 20, 0};  // Nyquist is not part of the power spectrum
  std::vector<uint64_t> power(kPowerBins, 99);
  front_end::ComputePowerSpectrum(spectrum.data(), power.data());
  EXPECT_EQ(power[0], 99u);
  EXPECT_EQ(power[1], uint64_t{1} << 53);
  EXPECT_EQ(power[2], 0u);  // 25 >> 10
  EXPECT_EQ(power[3], (uint64_t{INT32_MAX} * INT32_MAX) >> 10);
  EXPECT_EQ(power[255], 0u);
}

TEST(FrontEndRoutines, MeanNormalizationRestartsThenAdapts) {
  int32_t values[3] = {4000, -4000, 123456};
  int32_t mean[3] = {77, 77, 77};
  uint32_t first = 1;
  ASSERT_EQ(front_end::CepstralMeanNormalize(values, 3, &first, mean, 8028, 164), 0);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(values[0], 0);
  EXPECT_EQ(values[1], 0);
  EXPECT_EQ(values[2], 0);
  EXPECT_EQ(mean[0], 4000);
  EXPECT_EQ(mean[1], -4000);

  int32_t next[3] = {8000, -8000, 123456};
  ASSERT_EQ(front_end::CepstralMeanNormalize(next, 3, &first, mean, 8028, 164), 0);
  // (2000 x 164 + 1000 x 8028) >> 11 = 4080; the negative side floors.
  EXPECT_EQ(mean[0], 4080);
  EXPECT_EQ(mean[1], -4081);
  EXPECT_EQ(next[0], 8000 - 4080);
  EXPECT_EQ(next[1], -8000 + 4081);
  // (30864 x 8192) >> 11: a steady value keeps a mean four times its quarter.
  EXPECT_EQ(mean[2], 123456);
  EXPECT_EQ(next[2], 0);
}

TEST(FrontEndRoutines, MeanNormalizationWrapsModulo2To32) {
  // The filter bank feeds INT32_MIN for an empty filter: the products and
  // differences wrap modulo 2^32 without undefined behaviour.
  int32_t values[2] = {INT32_MIN, INT32_MAX};
  int32_t mean[2] = {INT32_MAX, INT32_MIN};
  uint32_t first = 0;
  ASSERT_EQ(front_end::CepstralMeanNormalize(values, 2, &first, mean, 8028, 164), 0);
  // -2^29 x 164 + (2^29 - 1) x 8028 = 983 x 2^32 - 8028, so -8028 >> 11.
  EXPECT_EQ(mean[0], -4);
  EXPECT_EQ(values[0], INT32_MIN + 4);
  // (2^29 - 1) x 164 - 2^29 x 8028 = -983 x 2^32 - 164, so -164 >> 11.
  EXPECT_EQ(mean[1], -1);
  EXPECT_EQ(values[1], INT32_MIN);  // INT32_MAX + 1 wraps
}

TEST(FrontEndRoutines, MeanNormalizationRejectsNullPointers) {
  int32_t values[1] = {5};
  int32_t mean[1] = {0};
  uint32_t first = 1;
  EXPECT_EQ(front_end::CepstralMeanNormalize(nullptr, 1, &first, mean, 8028, 164),
            kEngineInvalidParameter);
  EXPECT_EQ(front_end::CepstralMeanNormalize(values, 1, nullptr, mean, 8028, 164),
            kEngineInvalidParameter);
  EXPECT_EQ(front_end::CepstralMeanNormalize(values, 1, &first, nullptr, 8028, 164),
            kEngineInvalidParameter);
  EXPECT_EQ(values[0], 5);
  EXPECT_EQ(first, 1u);
}

}  // namespace
