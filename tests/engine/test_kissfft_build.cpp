// The engine's FFT comes from kissfft built for int32_t samples; check that
// the package links, uses the expected fixed-point configuration and runs in
// caller-owned memory.
#include <kiss_fftr.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace {

static_assert(std::is_same<kiss_fft_scalar, int32_t>::value, "kissfft must be built for int32_t");

TEST(KissFftBuild, RealTransformRunsInCallerMemory) {
  constexpr int kSize = 512;
  size_t len = 0;
  EXPECT_EQ(kiss_fftr_alloc(kSize, 0, nullptr, &len), nullptr);
  ASSERT_EQ(len, 5408u);

  std::vector<std::max_align_t> memory(len / sizeof(std::max_align_t) + 1);
  size_t available = len;
  kiss_fftr_cfg cfg = kiss_fftr_alloc(kSize, 0, memory.data(), &available);
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(static_cast<void*>(cfg), static_cast<void*>(memory.data()));

  // The fixed-point transform scales by 1/N, so a constant 2^20 shows up
  // unchanged in bin 0 and nowhere else.
  std::vector<kiss_fft_scalar> input(kSize, int32_t{1} << 20);
  std::vector<kiss_fft_cpx> output(kSize / 2 + 1, kiss_fft_cpx{-1, -1});
  kiss_fftr(cfg, input.data(), output.data());
  EXPECT_EQ(output[0].r, int32_t{1} << 20);
  EXPECT_EQ(output[0].i, 0);
  for (size_t k = 1; k < output.size(); ++k) {
    EXPECT_EQ(output[k].r, 0) << "bin " << k;
    EXPECT_EQ(output[k].i, 0) << "bin " << k;
  }
}

}  // namespace
