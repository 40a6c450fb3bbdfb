/*
 * Checks a ring of per-frame channel energies and the faded RMS that GetRms computes over an
 * inclusive span of frames. The tests fill a provider through WriteFrames, ask for a span, and
 * compare status and values with ReferenceRms, which works on plain arrays indexed by absolute
 * frame number. A float sum depends on its order, so the exact comparisons go through Bits: the
 * provider has to add frames from oldest to newest and round its weights as ReferenceWeights does.
 * Frame numbers keep growing after the 512 slots wrap, and a span may only name frames the ring
 * still holds.
 */
#include "multichannel/energy_provider.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Copies the bit pattern with memcpy, which is defined behaviour where a pointer cast would break
// the aliasing rules. Comparing patterns also tells 0.0 from -0.0, which == does not.
uint32_t Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Writes `count` frames; channel c of frame f gets energy(c, f).
template <typename Energy>
void WriteFrames(EnergyProvider& provider, uint64_t count, Energy energy) {
  // One buffer serves all frames. It has exactly channels() values because PushFrame refuses any
  // other size.
  std::vector<float> frame(provider.channels());
  for (uint64_t f = 0; f < count; ++f) {
    for (uint8_t c = 0; c < provider.channels(); ++c) frame[c] = energy(c, f);
    // A failed ASSERT returns from this helper only, so the calling test goes on with fewer frames
    // than it asked for.
    ASSERT_TRUE(provider.PushFrame(frame));
  }
}

// The weights of a span of n frames, written out from the fade rules
// without the provider's counters: the first 15 frames fade in from 0/15;
// the fade-out covers the last 20 frames, but on a short span the frames
// already faded in keep their weight and the fade-out weights start later.
std::vector<float> ReferenceWeights(uint64_t n) {
  std::vector<float> weights(n, 1.0f);
  // Frame 0 weighs 0, frame 14 weighs 14/15, and frame 15 is the first outside the fade-in.
  for (uint64_t i = 0; i < n && i < 15; ++i) weights[i] = static_cast<float>(i) / 15.0f;
  // The guard keeps the unsigned subtraction from wrapping when n is below 20.
  const uint64_t fade_out_first = n >= 20 ? n - 20 : 0;
  uint64_t k = 0;
  // k counts fade-out frames from where the fade-out really starts. With n = 35 it covers frames
  // 15 to 34 and ends at 1 - 19/20 = 0.05; with n = 21 it covers 15 to 20 and ends at 1 - 5/20 =
  // 0.75.
  for (uint64_t i = std::max<uint64_t>(fade_out_first, 15); i < n; ++i, ++k) {
    // The quotient is rounded to float before the subtraction in double, and the result is rounded
    // once more. These steps matter because the weights are compared bit for bit.
    weights[i] = static_cast<float>(1.0 - static_cast<double>(static_cast<float>(k) / 20.0f));
  }
  return weights;
}

// The RMS of frames begin..end of one channel, summed in frame order.
float ReferenceRms(const std::vector<float>& energies, uint64_t begin, uint64_t end) {
  // Both ends belong to the span: 40 to 74 is 35 frames.
  const uint64_t n = end - begin + 1;
  const std::vector<float> weights = ReferenceWeights(n);
  float sum = 0.0f;
  for (uint64_t i = 0; i < n; ++i) sum += weights[i] * energies[begin + i];
  // The divisor is the full number of samples, 160 a frame, and not the sum of the weights: 35
  // frames divide by 5600 although the faded ones count for less.
  return std::sqrt(sum / static_cast<float>(n * 160));
}

TEST(EnergyProvider, RingHolds512FramesOfZeros) {
  EnergyProvider provider(3);
  EXPECT_EQ(provider.capacity(), 512u);
  EXPECT_EQ(provider.channels(), 3);
  EXPECT_EQ(provider.frames_written(), 0u);
  for (uint8_t c = 0; c < 3; ++c) {
    for (uint64_t s = 0; s < provider.capacity(); ++s) ASSERT_EQ(provider.slot_value(c, s), 0.0f);
  }
}

TEST(EnergyProvider, PushFrameWritesTheNextSlotAndRefusesAnotherChannelCount) {
  EnergyProvider provider(2);
  EXPECT_FALSE(provider.PushFrame({1.0f}));
  EXPECT_FALSE(provider.PushFrame({1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(provider.frames_written(), 0u);
  // The value encodes frame and channel, so a slot shows who wrote it: frame 513 lands in slot 1,
  // and its channel 1 holds 513 * 2 + 1 = 1027.
  WriteFrames(provider, 514, [](uint8_t c, uint64_t f) { return static_cast<float>(f * 2 + c); });
  EXPECT_EQ(provider.frames_written(), 514u);
  // Frames 512 and 513 replaced frames 0 and 1.
  EXPECT_EQ(provider.slot_value(0, 0), 1024.0f);
  EXPECT_EQ(provider.slot_value(1, 1), 1027.0f);
  EXPECT_EQ(provider.slot_value(1, 2), 5.0f);
}

TEST(EnergyProvider, ClearForgetsEveryFrame) {
  EnergyProvider provider(2);
  WriteFrames(provider, 100, [](uint8_t, uint64_t) { return 7.0f; });
  provider.Clear();
  EXPECT_EQ(provider.frames_written(), 0u);
  for (uint64_t s = 0; s < provider.capacity(); ++s) ASSERT_EQ(provider.slot_value(1, s), 0.0f);
  std::vector<float> out;
  // After Clear, frame 0 is still accepted as a begin, so the refusal comes from the end, 30.
  EXPECT_EQ(provider.GetRms(0, 30, out), kRmsEndOutside);
}

struct RmsCase {
  const char* name;
  uint64_t written;
  int32_t begin;
  int32_t end;
  int8_t status;
};

TEST(EnergyProvider, GetRmsStatuses) {
  const int32_t kMin = std::numeric_limits<int32_t>::min();
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  // The rows fix the order of the checks: begin after end wins over indexes outside the ring, and
  // a bad begin wins over a bad end. With 600 frames written the oldest one kept is 600 - 512 =
  // 88. A span needs 15 + 20 = 35 frames for kRmsOk, so that the two fades do not overlap.
  const RmsCase cases[] = {
      {"begin after end", 100, 10, 9, kRmsBeginAfterEnd},
      {"begin after end, both outside", 100, 700, 600, kRmsBeginAfterEnd},
      {"negative begin", 100, -1, 5, kRmsBeginOutside},
      {"most negative begin", 100, kMin, 50, kRmsBeginOutside},
      {"negative begin and end", 100, -5, -1, kRmsBeginOutside},
      {"end past the newest", 100, 0, 100, kRmsEndOutside},
      {"largest end", 100, 50, kMax, kRmsEndOutside},
      {"end below the fade-out", 100, 0, 19, kRmsTooEarly},
      {"one frame at 0", 100, 0, 0, kRmsTooEarly},
      {"21 frames", 100, 0, 20, kRmsShortSpan},
      {"34 frames", 100, 10, 43, kRmsShortSpan},
      {"35 frames", 100, 0, 34, kRmsOk},
      {"every frame", 100, 0, 99, kRmsOk},
      {"nothing written", 0, 0, 0, kRmsTooEarly},
      {"nothing written, frame 1", 0, 1, 1, kRmsBeginOutside},
      {"below the oldest", 600, 87, 100, kRmsBeginOutside},
      {"oldest to newest", 600, 88, 599, kRmsOk},
      {"past the newest", 600, 100, 600, kRmsEndOutside},
      {"end past the newest, 512 written", 512, 0, 512, kRmsEndOutside},
      {"whole ring, 512 written", 512, 0, 511, kRmsOk},
      {"whole ring, 513 written", 513, 1, 512, kRmsOk},
      {"frame 0 dropped, 513 written", 513, 0, 512, kRmsBeginOutside},
  };
  for (const RmsCase& c : cases) {
    SCOPED_TRACE(c.name);
    EnergyProvider provider(2);
    WriteFrames(provider, c.written, [](uint8_t ch, uint64_t f) { return 1000.0f + f + ch; });
    // Four stale values for two channels show that GetRms both resizes the output and overwrites
    // it, even when it refuses the span.
    std::vector<float> out = {9.0f, 9.0f, 9.0f, 9.0f};
    EXPECT_EQ(provider.GetRms(c.begin, c.end, out), c.status);
    ASSERT_EQ(out.size(), 2u);
    // Negative statuses mean refused and zeroed. kRmsShortSpan is not negative and still delivers
    // values.
    if (c.status < 0) {
      EXPECT_EQ(out[0], 0.0f);
      EXPECT_EQ(out[1], 0.0f);
    } else {
      EXPECT_GT(out[0], 0.0f);
      // Channel 1 is larger by 1 in each frame, so swapped or mixed channels would show here.
      EXPECT_GT(out[1], out[0]);
    }
  }
}

TEST(EnergyProvider, FadeWeightsOfA35FrameSpan) {
  EnergyProvider provider(1);
  WriteFrames(provider, 64, [](uint8_t, uint64_t) { return 1.0f; });
  const uint64_t begin = 10;
  const uint64_t end = begin + 34;
  uint64_t fade_in_count = 0;
  uint64_t fade_out_count = 0;
  std::vector<float> weights;
  for (uint64_t f = begin; f <= end; ++f) {
    std::vector<float> out(1, 0.0f);
    // With energies of 1 the accumulated value is the weight itself. The span is 10 to 44: frame
    // 24 is the last to fade in and 25 the first to fade out. The two counters carry over from
    // call to call, while out starts at zero each time. Only 64 frames are written, so slot and
    // frame number agree.
    provider.AccumulateSlot(f, begin + 14, fade_in_count, end - 19, fade_out_count, out, f);
    weights.push_back(out[0]);
  }
  EXPECT_EQ(fade_in_count, 15u);
  EXPECT_EQ(fade_out_count, 20u);
  const std::vector<float> expected = ReferenceWeights(35);
  for (size_t i = 0; i < 35; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Bits(weights[i]), Bits(expected[i]));
  }
  EXPECT_EQ(weights[0], 0.0f);
  EXPECT_EQ(weights[14], 14.0f / 15.0f);
  EXPECT_EQ(weights[15], 1.0f);
  EXPECT_EQ(weights[16], 0.95f);
  // 19/20 is not exact in float, so 1 - 19/20 differs slightly from the literal 0.05f.
  EXPECT_NEAR(weights[34], 0.05f, 1e-7f);
}

TEST(EnergyProvider, SpansBitForBitAgainstAnIndependentSum) {
  // Energies of very different sizes, so that the order of the sum shows.
  auto energy = [](uint8_t c, uint64_t f) {
    // The product is formed in 64 bits and then cut to 32, which gives the same scattered values
    // on each run.
    const uint32_t mix = static_cast<uint32_t>(f * 2654435761u + c * 40503u);
    return static_cast<float>(mix % 1000) * ((mix >> 12) % 3 == 0 ? 1.0e6f : 1.0f) + 0.37f * c;
  };
  struct SpanCase {
    const char* name;
    uint64_t written;
    uint64_t begin;
    uint64_t end;
    int8_t status;
  };
  // 1045 frames written: the ring holds frames 533..1044; frame 1012 lies in
  // slot 500 and frame 1044 in slot 20.
  const SpanCase cases[] = {
      {"35 frames", 200, 40, 74, kRmsOk},
      {"21 frames", 200, 0, 20, kRmsShortSpan},
      {"34 frames", 200, 60, 93, kRmsShortSpan},
      {"across the ring's end", 1045, 1012, 1044, kRmsShortSpan},
      {"35 frames across the ring's end", 1045, 1010, 1044, kRmsOk},
      {"the whole ring", 1045, 533, 1044, kRmsOk},
  };
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(c.name);
    EnergyProvider provider(3);
    std::vector<std::vector<float>> energies(3);
    for (uint8_t ch = 0; ch < 3; ++ch) {
      // The reference keeps frames the ring has already overwritten, so that absolute frame
      // numbers index it directly.
      for (uint64_t f = 0; f < c.written; ++f) energies[ch].push_back(energy(ch, f));
    }
    WriteFrames(provider, c.written, energy);
    std::vector<float> out;
    EXPECT_EQ(provider.GetRms(static_cast<int32_t>(c.begin), static_cast<int32_t>(c.end), out), c.status);
    ASSERT_EQ(out.size(), 3u);
    for (uint8_t ch = 0; ch < 3; ++ch) {
      EXPECT_EQ(Bits(out[ch]), Bits(ReferenceRms(energies[ch], c.begin, c.end))) << int{ch};
    }
  }
}

TEST(EnergyProvider, AcrossTheRingsEndSlots500To511ComeBefore0To20) {
  EnergyProvider provider(1);
  // A large value in slot 511 and small ones after it: float addition in
  // another order gives another sum.
  auto energy = [](uint8_t, uint64_t f) {
    const uint64_t slot = f % 512;
    return slot == 511 ? 1.0e8f : slot <= 20 ? 3.0f : 0.5f;
  };
  WriteFrames(provider, 1045, energy);
  std::vector<float> out;
  ASSERT_EQ(provider.GetRms(1012, 1044, out), kRmsShortSpan);

  const std::vector<float> weights = ReferenceWeights(33);
  auto sum_slots = [&](const std::vector<uint64_t>& slots) {
    float sum = 0.0f;
    for (uint64_t slot : slots) {
      // Maps a slot to its place in the span: 500 gives 0, 511 gives 11, 0 gives 12 and 20 gives
      // 32.
      const uint64_t position = slot >= 500 ? slot - 500 : slot + 12;
      // The slot can stand in for the frame number because energy depends on f % 512 only.
      sum += weights[position] * energy(0, slot);
    }
    return std::sqrt(sum / (33.0f * 160.0f));
  };
  std::vector<uint64_t> wrap_order;
  std::vector<uint64_t> low_first;
  for (uint64_t s = 500; s < 512; ++s) wrap_order.push_back(s);
  for (uint64_t s = 0; s <= 20; ++s) wrap_order.push_back(s), low_first.push_back(s);
  for (uint64_t s = 500; s < 512; ++s) low_first.push_back(s);
  // Proves that the order matters for this data, without which the next check would show nothing.
  // Slot 511 adds about 7.3e7, where floats are 8 apart, so a later 3 is lost; added first, the
  // small values reach about 39 and count.
  ASSERT_NE(Bits(sum_slots(wrap_order)), Bits(sum_slots(low_first)));
  EXPECT_EQ(Bits(out[0]), Bits(sum_slots(wrap_order)));
}

TEST(EnergyProvider, ZeroEnergiesGiveZero) {
  EnergyProvider provider(4);
  WriteFrames(provider, 300, [](uint8_t, uint64_t) { return 0.0f; });
  std::vector<float> out;
  // Silence is a valid result, an exact 0 with kRmsOk, and not an error.
  ASSERT_EQ(provider.GetRms(100, 250, out), kRmsOk);
  EXPECT_EQ(out, std::vector<float>(4, 0.0f));
}

TEST(EnergyProvider, NoChannels) {
  EnergyProvider provider(0);
  EXPECT_TRUE(provider.PushFrame({}));
  std::vector<float> out = {1.0f};
  // The status depends on the span alone, and the output is cut to the channel count, here to
  // nothing.
  EXPECT_EQ(provider.GetRms(0, 0, out), kRmsTooEarly);
  EXPECT_TRUE(out.empty());
}

}  // namespace
