// FrontEndCreate's choices and failures, and the framework both front ends
// share: the transform state inside the object and the scale of the power
// spectrum it feeds.
#include "engine/frontend/front_end.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include "engine/engine_status.h"
#include "engine/frontend/classic_mfcc.h"
#include "engine/frontend/filter_bank_40.h"

namespace {

using front_end::FrontEnd40FilterBank;
using front_end::FrontEndClassicMfcc;
using front_end::FrontEndCreate;
using front_end::FrontEndInterface;

constexpr double kPi = 3.14159265358979323846;

TEST(FrontEndCreate, ChoosesTheFrontEndFromMelFilters) {
  struct Case {
    const char* name;
    bool has_config;
    AlgoConfigMfcc config;
    bool filter_bank;
    uint32_t size;
  };
  const Case cases[] = {
      {"no config", false, {0, 0}, false, 13},
      {"mfcc", true, {0, 0}, false, 13},
      {"mfcc narrow", true, {2, 0}, false, 13},
      {"filter bank", true, {0, 1}, true, 40},
      {"filter bank narrow", true, {2, 1}, true, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrontEndInterface* raw = nullptr;
    ASSERT_EQ(FrontEndCreate(&raw, 0.02f, c.has_config ? &c.config : nullptr), kEngineSuccess);
    std::unique_ptr<FrontEndInterface> fe(raw);
    ASSERT_NE(fe, nullptr);
    EXPECT_EQ(dynamic_cast<FrontEnd40FilterBank*>(fe.get()) != nullptr, c.filter_bank);
    EXPECT_EQ(dynamic_cast<FrontEndClassicMfcc*>(fe.get()) != nullptr, !c.filter_bank);
    EXPECT_EQ(fe->GetFeatureVectorSize(), c.size);
    EXPECT_EQ(fe->GetFeatureFractionBits(), 8u);
    const auto* base = dynamic_cast<front_end::FrontEndBase*>(fe.get());
    ASSERT_NE(base, nullptr);
    EXPECT_FLOAT_EQ(base->cmn_rate, 0.02f);
    if (c.has_config) {
      EXPECT_EQ(base->config.freq_range, c.config.freq_range);  // a copy of the caller's record
      EXPECT_EQ(base->config.mel_filters, c.config.mel_filters);
    }
  }
}

TEST(FrontEndCreate, RejectsBadArguments) {
  EXPECT_EQ(FrontEndCreate(nullptr, 0.02f, nullptr), kEngineInvalidParameter);

  // A misaligned out pointer is refused before anything is written through it.
  alignas(8) unsigned char cell[2 * sizeof(FrontEndInterface*)] = {};
  auto* misaligned = reinterpret_cast<FrontEndInterface**>(cell + 1);
  EXPECT_EQ(FrontEndCreate(misaligned, 0.02f, nullptr), kEngineAlignment);
  for (unsigned char b : cell) EXPECT_EQ(b, 0);

  for (uint16_t mel_filters : {uint16_t{2}, uint16_t{0xFFFF}}) {
    const AlgoConfigMfcc config{0, mel_filters};
    FrontEndClassicMfcc previous(0.02f, nullptr);
    FrontEndInterface* out = &previous;
    EXPECT_EQ(FrontEndCreate(&out, 0.02f, &config), kEngineInvalidParameter);
    EXPECT_EQ(out, nullptr);
  }
}

// An unknown frequency range fails Init, but the object is still handed over
// for the caller to delete.
TEST(FrontEndCreate, InitFailureStillReturnsTheObject) {
  for (uint16_t mel_filters : {uint16_t{0}, uint16_t{1}}) {
    const AlgoConfigMfcc config{1, mel_filters};
    FrontEndInterface* raw = nullptr;
    EXPECT_EQ(FrontEndCreate(&raw, 0.02f, &config), kEngineInvalidParameter);
    std::unique_ptr<FrontEndInterface> fe(raw);
    EXPECT_NE(fe, nullptr);
  }
}

// Exposes the shared transform step.
class PowerProbe : public FrontEndClassicMfcc {
 public:
  PowerProbe() : FrontEndClassicMfcc(0.02f, nullptr) {}
  using FrontEndBase::ComputePower;
};

TEST(FrontEndFramework, TransformLivesInTheObject) {
  auto fe = std::make_unique<PowerProbe>();
  ASSERT_EQ(fe->Init(), kEngineSuccess);
  EXPECT_EQ(static_cast<void*>(fe->fft), static_cast<void*>(fe->fft_memory));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(fe->fft_memory) % 16, 0u);
  EXPECT_EQ(sizeof fe->fft_memory, 5408u);
  // Init again (the session re-initialises) reuses the same area.
  ASSERT_EQ(fe->Init(), kEngineSuccess);
  EXPECT_EQ(static_cast<void*>(fe->fft), static_cast<void*>(fe->fft_memory));
}

// A cosine of amplitude 2^14 at bin 8 enters the transform as 2^30; the
// 1/512 scaling leaves 2^29 in bin 8, so its power is 2^58 >> 10 = 2^48 and
// every other bin stays near zero.
TEST(FrontEndFramework, PowerSpectrumScale) {
  auto fe = std::make_unique<PowerProbe>();
  ASSERT_EQ(fe->Init(), kEngineSuccess);
  for (int n = 0; n < 512; ++n) {
    fe->emphasised[n] = static_cast<int16_t>(std::lround(16384 * std::cos(2 * kPi * 8 * n / 512)));
  }
  fe->ComputePower();
  const double expected = std::ldexp(1.0, 48);
  EXPECT_NEAR(static_cast<double>(fe->power[8]), expected, expected * 1e-4);
  EXPECT_EQ(fe->power[0], 0u);
  for (int k = 1; k < 256; ++k) {
    if (k != 8) {
      EXPECT_LT(fe->power[k], uint64_t{1} << 20) << "bin " << k;
    }
  }
}

}  // namespace
