#include "engine/vad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/sdk_logger.h"
#include "engine/engine_status.h"
#include "engine/fixed_point.h"
#include "tests/support/audio.h"
#include "tests/support/trace_capture.h"

namespace {

using test_support::Audio;
using test_support::FramePtr;

constexpr VadConfig kDefaultVadConfig{280, 3, 150, 15, 75, 190};
constexpr int32_t kUnitRatio = 1 << 24;

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class VadTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::EnsureSdkTraceProviderRegistered(); }

  void Init(const VadConfig& config = kDefaultVadConfig) { ASSERT_EQ(VadInit(&ctx_, &config), kEngineSuccess); }

  // Classifies every frame of the audio; the decisions as '0' / '1'.
  std::string Classify(const Audio& audio) {
    std::string decisions;
    for (size_t f = 0; f < test_support::FrameCount(audio); ++f) {
      decisions += static_cast<char>('0' + VadClassify(&ctx_, FramePtr(audio, f)));
    }
    return decisions;
  }

  VadContext ctx_{};
};

// ---- Initialisation ---------------------------------------------------------

TEST_F(VadTest, InitRefusesBadParametersWithTheirLine) {
  struct Case {
    const char* name;
    VadConfig config;
    int32_t status;
    const char* line;
  };
  const Case cases[] = {
      {"short 16", {280, 16, 150, 15, 75, 190}, kEngineInvalidParameter,
       "] vad_config->short_mean_frames = 16, maximum value is = 15\n"},
      {"long 151", {280, 3, 151, 15, 75, 190}, kEngineInvalidParameter,
       "] vad_config->long_mean_frames = 151, maximum value is = 150\n"},
      {"short 0", {280, 0, 150, 15, 75, 190}, kEngineInvalidParameter,
       "] vad_config->short_mean_frames = 0, minimum value is = 1\n"},
      {"long 0", {280, 3, 0, 15, 75, 190}, kEngineInvalidParameter,
       "] vad_config->long_mean_frames = 0, minimum value is = 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TraceCapture capture;
    EXPECT_EQ(VadInit(&ctx_, &c.config), c.status);
    const std::vector<std::string> lines = capture.TakeTexts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(EndsWith(lines[0], c.line)) << lines[0];
    EXPECT_NE(lines[0].find("[ERR] [VAD ] [VadInit]"), std::string::npos) << lines[0];
  }

  test_support::TraceCapture capture;
  EXPECT_EQ(VadInit(nullptr, &kDefaultVadConfig), kEngineInvalidParameter);
  EXPECT_EQ(VadInit(&ctx_, nullptr), kEngineInvalidParameter);
  alignas(8) unsigned char storage[sizeof(VadContext) + 8] = {};
  // Only the address is checked; the context is never touched through it.
  auto* misaligned = reinterpret_cast<VadContext*>(storage + 2);
  EXPECT_EQ(VadInit(misaligned, &kDefaultVadConfig), kEngineAlignment);
  const std::vector<std::string> lines = capture.TakeTexts();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("] Incorrect parameters, ctx = "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(", vad_config = "), std::string::npos) << lines[1];
  EXPECT_TRUE(EndsWith(lines[2], "] VerifyMemoryAlignment returned false!\n")) << lines[2];
  for (unsigned char byte : storage) EXPECT_EQ(byte, 0);
}

TEST_F(VadTest, InitAcceptsTheRingSizesAndStoresTheConfiguration) {
  std::memset(&ctx_, 0x5A, sizeof ctx_);  // VadInit zeroes whatever was there
  test_support::TraceCapture capture;
  const uint16_t previous = SdkLogger::GetInstance().ExchangeMaxLevel(kLogTrace);
  const VadConfig config{300, 15, 150, 20, 7, 100};
  const int32_t status = VadInit(&ctx_, &config);
  SdkLogger::GetInstance().ExchangeMaxLevel(previous);
  ASSERT_EQ(status, kEngineSuccess);

  EXPECT_EQ(ctx_.threshold, 300 << 16);
  EXPECT_EQ(ctx_.range, 100);
  EXPECT_EQ(ctx_.short_mean_frames, 15);
  EXPECT_EQ(ctx_.long_mean_frames, 150);
  EXPECT_EQ(ctx_.ramp_frames, 20);
  EXPECT_EQ(ctx_.speech_update_frames, 7);
  EXPECT_EQ(ctx_.min_sample_magnitude, 0);
  EXPECT_EQ(ctx_.frame_energy, 0);
  EXPECT_EQ(ctx_.reference_level, kVadInitialReferenceLevel);
  EXPECT_EQ(ctx_.long_exponent, 4);
  EXPECT_EQ(ctx_.long_fill, 0);
  EXPECT_EQ(ctx_.short_fill, 0);
  for (int32_t v : ctx_.long_ring) EXPECT_EQ(v, 0);

  const std::vector<std::string> lines = capture.TakeTexts();
  const std::vector<std::string> expected = {
      "] AUDIO_FRAME_SAMPLES_COUNT = 160\n",   "] VAD initialized with parameters:\n",
      "] threshold = 19660800\n",              "] short_mean_frames = 15\n",
      "] long_mean_frames = 150\n",            "] long_mean_ramp_frames = 20\n",
      "] long_mean_speech_update_frames = 7\n",
  };
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(EndsWith(lines[i], expected[i])) << lines[i];
    EXPECT_NE(lines[i].find("[DBG] [VAD ] [VadInit]"), std::string::npos) << lines[i];
  }
}

TEST_F(VadTest, ThresholdBeyondTheRatioFormatSaturatesInsteadOfWrapping) {
  // 32768 << 16 does not fit 32 bits; wrapped it would turn negative and
  // make every frame after the ramp speech.
  Init({32768, 3, 150, 0, 75, 0});
  EXPECT_EQ(ctx_.threshold, INT32_MAX);
  const Audio audio = test_support::Concat(
      {test_support::Noise(20 * 160, 50, 1), test_support::Noise(20 * 160, 30000, 2)});
  EXPECT_EQ(Classify(audio), std::string(40, '1'));

  Init({32767, 3, 150, 0, 75, 0});
  EXPECT_EQ(ctx_.threshold, 32767 << 16);
}

// ---- Frame energy and frame value -------------------------------------------

TEST_F(VadTest, FrameEnergyAndFrameValueGoldens) {
  struct Case {
    const char* name;
    Audio frame;
    int32_t energy;
    int32_t value;
  };
  const Case cases[] = {
      {"zeros", test_support::Silence(160), 0, 0},
      {"alternating +-32767", test_support::Square(160, 1, 32767, -32767), 671047681, 1073659906},
      {"alternating +-1000", test_support::Square(160, 1, 1000, -1000), 625000, 999984},
      {"all -32768", test_support::Constant(160, -32768), 671088640, 1073725440},
      // sum s^2 = 160: 0.625 rounds up to 1; m = 2 floor(26214 / 32768) = 0.
      {"all ones", test_support::Constant(160, 1), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Init();
    EXPECT_EQ(VadClassify(&ctx_, c.frame.data()), kEngineNo);
    EXPECT_EQ(ctx_.frame_energy, c.energy);
    EXPECT_EQ(ctx_.short_ring[0], c.value);
    EXPECT_EQ(ctx_.long_ring[0], c.value);
  }

  // Half a unit rounds upwards: 128 samples of value 1 and 32 of value 8
  // give sum s^2 = 128 + 2048 = 2176 = 8.5 * 256.
  Audio half = test_support::Concat({test_support::Constant(128, 1), test_support::Constant(32, 8)});
  Init();
  VadClassify(&ctx_, half.data());
  EXPECT_EQ(ctx_.frame_energy, 9);
}

// The vector energy against the scalar reference: random frames of every
// level, and the frames of only extreme samples, where a pair of squares
// reaches 2^31 and the sum its largest value.
TEST(VadFrameEnergy, VectorFormMatchesTheReference) {
  std::mt19937 rng(5);
  std::vector<int16_t> frame(kVadFrameSamples);
  for (int round = 0; round < 3000; ++round) {
    const int bits = 1 + round % 16;
    for (int16_t& s : frame) {
      const int32_t v = static_cast<int32_t>(rng() % (1u << bits)) - (1 << (bits - 1));
      s = static_cast<int16_t>(std::clamp(v * (round % 3 == 0 ? 1 : 1 << (16 - bits)), -32768, 32767));
    }
    if (round % 7 == 0) frame[rng() % kVadFrameSamples] = INT16_MIN;
    ASSERT_EQ(VadFrameEnergySse2(frame.data()), VadFrameEnergyScalar(frame.data())) << round;
  }
  for (const int16_t extreme : {int16_t{INT16_MIN}, int16_t{INT16_MAX}, int16_t{-1}}) {
    std::fill(frame.begin(), frame.end(), extreme);
    EXPECT_EQ(VadFrameEnergySse2(frame.data()), VadFrameEnergyScalar(frame.data())) << extreme;
    for (size_t i = 0; i < frame.size(); i += 2) frame[i] = INT16_MIN;
    EXPECT_EQ(VadFrameEnergySse2(frame.data()), VadFrameEnergyScalar(frame.data())) << extreme;
  }
}

// ---- Decisions ----------------------------------------------------------------

TEST_F(VadTest, NullArgumentsAreNonSpeechAndLeaveTheContext) {
  Init();
  const Audio loud = test_support::Noise(30 * 160, 20000, 3);
  Classify(loud);
  std::vector<unsigned char> before(sizeof ctx_);
  std::memcpy(before.data(), &ctx_, sizeof ctx_);
  test_support::TraceCapture capture;
  EXPECT_EQ(VadClassify(&ctx_, nullptr), kEngineNo);
  EXPECT_EQ(VadClassify(nullptr, loud.data()), kEngineNo);
  EXPECT_EQ(std::memcmp(before.data(), &ctx_, sizeof ctx_), 0);
  EXPECT_TRUE(capture.TakeTexts().empty());

  EXPECT_EQ(VadReset(nullptr), kEngineInvalidParameter);
  const std::vector<std::string> lines = capture.TakeTexts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(EndsWith(lines[0], "[ERR] [VAD ] [VadReset] VadReset has failed! Context is null!\n")) << lines[0];
}

TEST_F(VadTest, RampFramesAreNonSpeechWhateverTheirContent) {
  // Quiet then a jump that is clearly speech once the ramp is over.
  Init();
  const Audio loud = test_support::Noise(15 * 160, 20000, 4);
  EXPECT_EQ(Classify(test_support::Concat({test_support::Noise(14 * 160, 20, 5), loud})),
            std::string(15, '1') + std::string(14, '0'));
  EXPECT_EQ(ctx_.long_fill, 15);  // speech frames do not feed the long mean

  // During the ramp the ratio and the long mean are not computed.
  Init();
  Classify(test_support::Concat({test_support::Noise(5 * 160, 20, 5), test_support::Noise(10 * 160, 20000, 6)}));
  EXPECT_EQ(ctx_.ratio, 0);
  EXPECT_EQ(ctx_.long_mean, 0);
  EXPECT_EQ(ctx_.long_fill, 15);
}

TEST_F(VadTest, SteadyAlternatingThousandHasUnitRatio) {
  Init();
  const Audio frame = test_support::Square(160, 1, 1000, -1000);
  for (int i = 0; i < 400; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(VadClassify(&ctx_, frame.data()), kEngineNo);
    if (i >= 150) {
      // Long ring full: the same quotients every frame.
      EXPECT_EQ(ctx_.ratio, kUnitRatio);
      EXPECT_EQ(ctx_.long_mean, 999936);  // the 15-bit quotient of 999984
    } else if (i >= 15) {
      // While the long ring fills, the quotient of S / long_fill moves in
      // its last bits (999872 at 17 frames, for instance).
      EXPECT_NEAR(ctx_.ratio, kUnitRatio, kUnitRatio / 8192);
      EXPECT_NEAR(ctx_.long_mean, 999984, 999984 / 8192);
    }
  }
  // Far below the initial reference, which therefore never moves.
  EXPECT_EQ(ctx_.reference_level, kVadInitialReferenceLevel);
}

TEST_F(VadTest, StepInLevelGoldens) {
  // Twenty frames of +-1000, four of +-3000, three of +-1000 again. The short
  // mean covers the frames before the current one, so the step shows one
  // frame late and lingers for three; speech frames leave the long mean alone.
  Init();
  const Audio audio = test_support::Concat({test_support::Square(20 * 160, 1, 1000, -1000),
                                            test_support::Square(4 * 160, 1, 3000, -3000),
                                            test_support::Square(3 * 160, 1, 1000, -1000)});
  struct Golden {
    int32_t decision, ratio, long_mean, mantissa;
  };
  const Golden goldens[] = {
      {1, 16777216, 999936, 1249980},  {1, 16777216, 999936, 1812471},  {0, 44548096, 1380800, 1812471},
      {0, 76943360, 1380800, 1812471}, {0, 109338624, 1380800, 1812471}, {0, 109338624, 1380800, 1812471},
      {0, 76943360, 1380800, 1812471}, {0, 44548096, 1380800, 1812471},
  };
  for (size_t f = 0; f < 19; ++f) VadClassify(&ctx_, FramePtr(audio, f));
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(VadClassify(&ctx_, FramePtr(audio, 19 + i)), goldens[i].decision);
    EXPECT_EQ(ctx_.ratio, goldens[i].ratio);
    EXPECT_EQ(ctx_.long_mean, goldens[i].long_mean);
    EXPECT_EQ(ctx_.long_sum_mantissa, goldens[i].mantissa);
    EXPECT_EQ(ctx_.long_exponent, 4);
  }
  EXPECT_EQ(ctx_.frame_energy, 625000);
  EXPECT_EQ(ctx_.reference_level, kVadInitialReferenceLevel);
}

TEST_F(VadTest, FrameOfOnlyMinus32768IsNeverSpeech) {
  // Both bursts have (nearly) the same energy; the -32768 one fails the
  // 16-bit magnitude test although its ratio is far above the threshold.
  const Audio background = test_support::Noise(40 * 160, 200, 7);
  Init();
  EXPECT_EQ(Classify(background), std::string(40, '1'));
  const Audio negative = test_support::Constant(5 * 160, -32768);
  for (size_t f = 0; f < 5; ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(VadClassify(&ctx_, FramePtr(negative, f)), kEngineNo);
    if (f > 0) {
      EXPECT_GT(ctx_.ratio, 4 * kUnitRatio);  // far above (280 + 190) / 256
    }
  }

  Init();
  const std::string positive = Classify(test_support::Concat({background, test_support::Constant(5 * 160, 32767)}));
  EXPECT_EQ(positive.substr(41), "0000");  // the first loud frame is judged on the frames before it
}

TEST_F(VadTest, LongMeanTakesEvery75thSpeechFrame) {
  Init();
  ASSERT_EQ(Classify(test_support::Noise(40 * 160, 100, 8)), std::string(40, '1'));
  ASSERT_EQ(ctx_.long_fill, 40);

  const Audio speech = test_support::Noise(200 * 160, 12000, 9);
  uint16_t index = ctx_.long_write_index;
  int speech_frames = 0;
  for (size_t f = 0; f < test_support::FrameCount(speech); ++f) {
    SCOPED_TRACE(f);
    const int32_t decision = VadClassify(&ctx_, FramePtr(speech, f));
    if (f == 0) {
      // Judged on the quiet frames before it: non-speech, so it is pushed.
      ASSERT_EQ(decision, kEngineNo);
      EXPECT_EQ(ctx_.long_write_index, index + 1);
      index = ctx_.long_write_index;
      continue;
    }
    ASSERT_EQ(decision, kEngineSuccess);
    ++speech_frames;
    if (speech_frames % 75 == 0) {
      EXPECT_EQ(ctx_.long_write_index, index + 1);
      EXPECT_EQ(ctx_.long_ring[index], ctx_.short_ring[(ctx_.short_write_index + 2) % 3]);
      EXPECT_EQ(ctx_.speech_update_counter, 0);
    } else {
      EXPECT_EQ(ctx_.long_write_index, index);
      EXPECT_EQ(ctx_.speech_update_counter, speech_frames % 75);
    }
    index = ctx_.long_write_index;
  }
  EXPECT_EQ(ctx_.long_fill, 40 + 1 + 2);
}

TEST_F(VadTest, ThresholdRisesInQuietConditionsOnly) {
  // A step of 1.3 in amplitude (about 1.69 in energy) lies between the plain
  // threshold 280 / 256 and the quiet-condition threshold (280 + 190) / 256.
  const auto run = [this](int16_t level, uint16_t range) {
    Init({280, 3, 150, 15, 75, range});
    Classify(test_support::Noise(60 * 160, level, 10));
    const std::string decisions = Classify(test_support::Noise(6 * 160, static_cast<int16_t>(level * 13 / 10), 11));
    return decisions.substr(3);  // the short mean holds only step frames from here
  };
  EXPECT_EQ(run(100, 0), "000");
  EXPECT_EQ(run(100, 190), "111");
  // A background above the initial reference: the reference follows the long
  // mean, the distance is about zero and the range makes no difference.
  EXPECT_EQ(run(10000, 0), "000");
  EXPECT_EQ(run(10000, 190), "000");
}

TEST_F(VadTest, ReferenceLevelHoldsTheHighestLongMeanPlusOne) {
  Init();
  const Audio audio = test_support::Concat({test_support::Noise(100 * 160, 9000, 12),
                                            test_support::Noise(150 * 160, 3000, 13)});
  int32_t highest = kVadInitialReferenceLevel - 1;
  for (size_t f = 0; f < test_support::FrameCount(audio); ++f) {
    VadClassify(&ctx_, FramePtr(audio, f));
    if (ctx_.long_mean > highest) highest = ctx_.long_mean;
    ASSERT_EQ(ctx_.reference_level, highest + 1) << f;
  }
  EXPECT_GT(highest, 20000000);  // the loud part did raise it
}

// ---- Long sum, long mean and ratio invariants --------------------------------

// After every frame: the two halves hold the exact sum of the long ring, the
// mantissa is that sum rounded at the exponent and normalised, and the ratio
// and long mean agree with their real values to the 15-bit quotient.
TEST_F(VadTest, LongSumStaysExactAndNormalised) {
  struct Case {
    const char* name;
    VadConfig config;
    Audio audio;
  };
  const Case cases[] = {
      {"defaults over changing levels", kDefaultVadConfig,
       test_support::Concat({test_support::Silence(20 * 160), test_support::Noise(100 * 160, 30, 15),
                             test_support::Tone(80 * 160, 440, 20000, 800), test_support::Noise(200 * 160, 32767, 16),
                             test_support::Noise(100 * 160, 2, 17)})},
      // Pushed into the long ring from the start: the exponent climbs to 7.
      {"steady full scale", kDefaultVadConfig,
       test_support::Concat({test_support::Square(200 * 160, 1), test_support::Noise(200 * 160, 32767, 27),
                             test_support::Noise(50 * 160, 1, 28)})},
      {"long ring of 3", {280, 3, 3, 2, 75, 190},
       test_support::Concat({test_support::Noise(30 * 160, 5000, 18), test_support::Square(30 * 160, 1),
                             test_support::Noise(30 * 160, 10, 19)})},
      {"rings of 1", {280, 1, 1, 1, 1, 190},
       test_support::Concat({test_support::Noise(20 * 160, 300, 20), test_support::Noise(20 * 160, 30000, 21)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Init(c.config);
    int32_t highest_exponent = 0;
    for (size_t f = 0; f < test_support::FrameCount(c.audio); ++f) {
      SCOPED_TRACE(f);
      // The means the frame is judged on come from the state before it.
      int64_t short_sum = 0;
      for (uint16_t i = 0; i < ctx_.short_fill; ++i) short_sum += ctx_.short_ring[i];
      int64_t long_sum = 0;
      for (uint16_t i = 0; i < ctx_.long_fill; ++i) long_sum += ctx_.long_ring[i];
      const double long_mean = ctx_.long_fill ? static_cast<double>(long_sum) / ctx_.long_fill : 0.0;
      // The mantissa holds the sum rounded at 2^e.
      const double sum_step = std::ldexp(1.0, ctx_.long_exponent - 1);
      const bool judged = ctx_.long_fill >= ctx_.ramp_frames;
      const uint16_t short_fill = ctx_.short_fill;
      const uint16_t long_fill = ctx_.long_fill;

      VadClassify(&ctx_, FramePtr(c.audio, f));

      int64_t exact = 0;
      for (uint16_t i = 0; i < ctx_.long_fill; ++i) exact += ctx_.long_ring[i];
      const int64_t halves = int64_t{ctx_.long_sum_high} * 65536 + ctx_.long_sum_low;
      ASSERT_EQ(halves, exact);
      const int32_t e = ctx_.long_exponent;
      ASSERT_GE(e, 4);
      ASSERT_EQ(ctx_.long_sum_mantissa, (exact + (int64_t{1} << (e - 1))) >> e);
      // Normalised to [2^30, 2^31) unless the exponent sits at its floor.
      if (e > 4) {
        ASSERT_GE(ctx_.long_sum_mantissa, int32_t{1} << 30);
      }
      highest_exponent = std::max(highest_exponent, e);
      ASSERT_GE(ctx_.long_sum_mantissa, 0);

      if (judged && long_mean > 0) {
        // Each division keeps a 14- to 15-bit quotient; the mantissa is
        // rounded at 2^e.
        EXPECT_NEAR(ctx_.long_mean, long_mean, long_mean / 2048 + sum_step / long_fill + 2);
        // FxDivide saturates the short sum (value << 16) to 48 bits.
        const double short_cap = static_cast<double>(kFxMax48) / 65536.0;
        const double short_mean =
            short_fill ? std::min(static_cast<double>(short_sum), short_cap) / short_fill : 0.0;
        const double ratio = short_mean / long_mean * kUnitRatio;
        if (ratio < 32767.0 * 65536) {
          EXPECT_NEAR(ctx_.ratio, ratio, ratio * (1.0 / 1024 + sum_step / static_cast<double>(long_sum)) + 2);
        }
      }
    }
    if (std::string(c.name) == "steady full scale") {
      EXPECT_EQ(highest_exponent, 7);  // 150 * 1073659906 lies in [2^37, 2^38)
    }
  }
}

// ---- Reset ------------------------------------------------------------------------

TEST_F(VadTest, ReplayAfterResetGivesTheSameDecisions) {
  Init();
  const Audio audio = test_support::Concat({test_support::Noise(50 * 160, 100, 22),
                                            test_support::Tone(40 * 160, 700, 12000, 1600),
                                            test_support::Noise(30 * 160, 100, 23),
                                            test_support::Tone(90 * 160, 300, 9000, 400),
                                            test_support::Noise(60 * 160, 100, 24)});
  struct Step {
    int32_t decision, ratio, long_mean, reference_level;
  };
  const auto run = [&] {
    std::vector<Step> steps;
    for (size_t f = 0; f < test_support::FrameCount(audio); ++f) {
      const int32_t decision = VadClassify(&ctx_, FramePtr(audio, f));
      steps.push_back({decision, ctx_.ratio, ctx_.long_mean, ctx_.reference_level});
    }
    return steps;
  };
  const std::vector<Step> first = run();
  int speech = 0;
  for (const Step& s : first) speech += s.decision == kEngineSuccess;
  EXPECT_GT(speech, 40);  // both tones were found

  const int32_t energy = ctx_.frame_energy;
  ASSERT_EQ(VadReset(&ctx_), kEngineSuccess);
  EXPECT_EQ(ctx_.frame_energy, energy);  // kept by the reset
  EXPECT_EQ(ctx_.threshold, 280 << 16);
  EXPECT_EQ(ctx_.ratio, 0);
  EXPECT_EQ(ctx_.long_exponent, 4);
  EXPECT_EQ(ctx_.reference_level, kVadInitialReferenceLevel);

  const std::vector<Step> second = run();
  ASSERT_EQ(second.size(), first.size());
  for (size_t f = 0; f < first.size(); ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(second[f].decision, first[f].decision);
    EXPECT_EQ(second[f].ratio, first[f].ratio);
    EXPECT_EQ(second[f].long_mean, first[f].long_mean);
    EXPECT_EQ(second[f].reference_level, first[f].reference_level);
  }
}

TEST_F(VadTest, RampLongerThanTheRingNeverEnds) {
  Init({280, 3, 10, 11, 75, 190});
  const Audio audio = test_support::Concat({test_support::Noise(30 * 160, 50, 25), test_support::Noise(30 * 160, 30000, 26)});
  EXPECT_EQ(Classify(audio), std::string(60, '1'));
  EXPECT_EQ(ctx_.long_fill, 10);
}

}  // namespace
