#include "engine/kpd_kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/kpd.h"

namespace {

// Lengths around the four-lane blocks, and the decoder's largest chain.
const uint32_t kLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 16, 17, 31, 32, 33, 511, 512};

// Chain values that hit the corners: ties (a narrow range), the floor and
// its neighbours, the int32 limits (where the additions wrap), and spread
// values.
int32_t ChainValue(std::mt19937& rng) {
  switch (rng() % 6) {
    case 0:
      return static_cast<int32_t>(rng() % 5) - 2;
    case 1:
      return kKpdChainFloor + static_cast<int32_t>(rng() % 3) - 1;
    case 2:
      return rng() % 2 == 0 ? INT32_MAX - static_cast<int32_t>(rng() % 2)
                            : INT32_MIN + static_cast<int32_t>(rng() % 2);
    default:
      return static_cast<int32_t>(rng());
  }
}

std::vector<int32_t> Chain(std::mt19937& rng, uint32_t length) {
  std::vector<int32_t> c(length);
  for (int32_t& v : c) v = ChainValue(rng);
  return c;
}

// Entry frames, about a third of them unset.
std::vector<uint32_t> Entries(std::mt19937& rng, uint32_t length) {
  std::vector<uint32_t> entry(length);
  for (uint32_t& v : entry) v = rng() % 3 == 0 ? kKpdUnsetFrame : rng() % 1000;
  return entry;
}

// A guard word on either side shows a write outside the range.
constexpr int32_t kGuard = 0x5A5A5A5A;

std::vector<int32_t> Guarded(const std::vector<int32_t>& v) {
  std::vector<int32_t> g{kGuard};
  g.insert(g.end(), v.begin(), v.end());
  g.push_back(kGuard);
  return g;
}

TEST(KpdChainKernels, VectorFormsMatchTheReferencesOnRandomChains) {
  std::mt19937 rng(19);
  for (const uint32_t length : kLengths) {
    for (int round = 0; round < 200; ++round) {
      const std::vector<int32_t> c = Chain(rng, length);
      const std::vector<int32_t> e = Chain(rng, length);
      const int32_t offset = ChainValue(rng);
      const int32_t floor = round % 4 == 0 ? ChainValue(rng) : kKpdChainFloor;
      SCOPED_TRACE(testing::Message() << "length " << length << " round " << round);

      std::vector<int32_t> ref = Guarded(c);
      std::vector<int32_t> vec = Guarded(c);
      KpdChainAddScalar(ref.data() + 1, e.data(), offset, length);
      KpdChainAddSse2(vec.data() + 1, e.data(), offset, length);
      ASSERT_EQ(vec, ref);
      EXPECT_EQ(KpdChainMaxSse2(c.data(), length), KpdChainMaxScalar(c.data(), length));

      ref = Guarded(c);
      vec = Guarded(c);
      ASSERT_EQ(KpdChainAdvanceSse2(vec.data() + 1, length, floor),
                KpdChainAdvanceScalar(ref.data() + 1, length, floor));
      ASSERT_EQ(vec, ref);

      ref = Guarded(c);
      vec = Guarded(c);
      ASSERT_EQ(KpdChainStepSse2(vec.data() + 1, e.data(), offset, length, floor),
                KpdChainStepScalar(ref.data() + 1, e.data(), offset, length, floor));
      ASSERT_EQ(vec, ref);
      ASSERT_EQ(ref.front(), kGuard);
      ASSERT_EQ(ref.back(), kGuard);
    }
  }
}

// The reference's meaning, on a chain where every rule shows: the sums
// wrap, a state takes its lower neighbour's score, the floor lifts the
// states above the filler, and the filler keeps its own sum.
TEST(KpdChainKernels, StepAddsAdvancesAndFloors) {
  const int32_t floor = kKpdChainFloor;
  const std::vector<int32_t> c = {5, INT32_MAX, floor - 100, 3, -7};
  const std::vector<int32_t> e = {1, 2, 0, 10, 0};
  std::vector<int32_t> sums = c;
  KpdChainAdd(sums.data(), e.data(), 1, 5);
  EXPECT_EQ(sums, (std::vector<int32_t>{5, INT32_MIN, floor - 101, 12, -8}));
  std::vector<int32_t> stepped = c;
  EXPECT_EQ(KpdChainStep(stepped.data(), e.data(), 1, 5, floor), 12);
  EXPECT_EQ(stepped, (std::vector<int32_t>{5, 5, floor, 12, 12}));
}

// Every shift count (the vector path covers 16 .. 47 modulo 64), the
// weights' and scores' extremes, and a state list at an odd address.
TEST(KpdGatherKernel, VectorFormMatchesTheReferenceForEveryShift) {
  std::mt19937 rng(29);
  constexpr uint32_t kOutputs = 64;
  const int32_t extremes[] = {INT32_MIN, INT32_MIN + 1, -65536, -32769, -32768, -1, 0,
                              1,         32767,         32768,  65535,  INT32_MAX};
  std::vector<int32_t> scores(kOutputs);
  std::vector<uint8_t> list_bytes(2 * 40 + 1);
  int16_t* states = reinterpret_cast<int16_t*>(list_bytes.data() + 1);  // read byte-wise
  const int16_t weights[] = {INT16_MIN, -204, -1, 0, 1, 204, INT16_MAX};
  for (uint32_t shift = 0; shift < 140; ++shift) {
    for (int round = 0; round < 20; ++round) {
      for (uint32_t i = 0; i < kOutputs; ++i) {
        scores[i] = i < 12 && round % 2 == 0 ? extremes[i] : static_cast<int32_t>(rng());
      }
      for (uint32_t k = 0; k < 40; ++k) {
        const int16_t output = static_cast<int16_t>(rng() % kOutputs);
        std::memcpy(list_bytes.data() + 1 + 2 * k, &output, sizeof output);
      }
      const int16_t weight = round < 7 ? weights[round] : static_cast<int16_t>(rng());
      const uint32_t first = 1 + rng() % 3;
      const uint32_t last = first + rng() % 36;
      std::vector<int32_t> ref(42, kGuard);
      std::vector<int32_t> vec(42, kGuard);
      const uint16_t s16 = static_cast<uint16_t>(shift);
      KpdGatherWeightedScalar(ref.data(), scores.data(), states, first, last, weight, s16);
      KpdGatherWeightedSse2(vec.data(), scores.data(), states, first, last, weight, s16);
      ASSERT_EQ(vec, ref) << "shift " << shift << " weight " << weight << " first " << first
                          << " last " << last;
    }
  }
}

TEST(KpdEntryKernels, VectorFormsMatchTheReferencesOnRandomTables) {
  std::mt19937 rng(23);
  for (const uint32_t length : kLengths) {
    if (length < 2) continue;
    for (int round = 0; round < 200; ++round) {
      // Narrow chain values, so that ties and both orders are common.
      std::vector<int32_t> c(length);
      for (int32_t& v : c) v = static_cast<int32_t>(rng() % 4);
      if (round % 5 == 0) c = Chain(rng, length);
      const std::vector<uint32_t> entry = Entries(rng, length);
      const uint32_t first = 1 + rng() % (length - 1);
      // last from first - 1 (an empty range) to the top of the chain.
      const uint32_t last = first - 1 + rng() % (length - first + 1);
      SCOPED_TRACE(testing::Message() << "length " << length << " first " << first << " last "
                                      << last);

      std::vector<uint32_t> ref = entry;
      std::vector<uint32_t> vec = entry;
      KpdEntryFollowScalar(ref.data(), c.data(), first, last);
      KpdEntryFollowSse2(vec.data(), c.data(), first, last);
      ASSERT_EQ(vec, ref);

      ref = entry;
      vec = entry;
      KpdEntryReachScalar(ref.data(), c.data(), first, last);
      KpdEntryReachSse2(vec.data(), c.data(), first, last);
      ASSERT_EQ(vec, ref);
      // Nothing outside first .. last moves.
      for (uint32_t k = 0; k < length; ++k) {
        if (k < first || k > last) {
          ASSERT_EQ(ref[k], entry[k]) << k;
        }
      }
    }
  }
}

// Each pass reads the table as it was: an entry moves one state per call,
// not all the way up a run of ties.
TEST(KpdEntryKernels, EntriesMoveOneStatePerPass) {
  const std::vector<int32_t> flat(8, 0);
  const uint32_t u = kKpdUnsetFrame;
  std::vector<uint32_t> follow = {u, 7, u, u, u, u, u, u};
  KpdEntryFollow(follow.data(), flat.data(), 1, 7);
  EXPECT_EQ(follow, (std::vector<uint32_t>{u, 7, 7, u, u, u, u, u}));

  std::vector<uint32_t> reach = {u, 7, 9, 9, u, 4, u, 3};
  const std::vector<int32_t> c = {0, 0, 0, -1, -1, -1, -2, -1};
  KpdEntryReach(reach.data(), c.data(), 1, 7);
  // 1: tie, from unset: kept. 2: tie, from 7. 3: fell: unset. 4: tie, from
  // 9. 5: tie, from unset: kept. 6: fell. 7: rose, from unset: kept.
  EXPECT_EQ(reach, (std::vector<uint32_t>{u, 7, 7, u, 9, 4, u, 3}));
}

}  // namespace
