#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/dnn_dot_product.h"
#include "engine/engine_status.h"
#include "engine/kpd.h"
#include "engine/kpd_kernels.h"
#include "engine/kpd_segmentation.h"
#include "tests/support/kp_model_builder.h"
#include "tests/support/kpd_tables.h"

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

// The vector forms this CPU runs.
struct VectorForms {
  const char* name;
  decltype(&KpdGatherWeightedSse2) gather;
  decltype(&KpdChainAddSse2) add;
  decltype(&KpdChainAdvanceSse2) advance;
  decltype(&KpdChainStepSse2) step;
  decltype(&KpdChainMaxSse2) max;
  decltype(&KpdEntryFollowSse2) follow;
  decltype(&KpdEntryReachSse2) reach;
};

std::vector<VectorForms> SupportedForms() {
  std::vector<VectorForms> forms = {{"SSE2", KpdGatherWeightedSse2, KpdChainAddSse2,
                                     KpdChainAdvanceSse2, KpdChainStepSse2, KpdChainMaxSse2,
                                     KpdEntryFollowSse2, KpdEntryReachSse2}};
  if (DnnDotProductIsaSupported(DnnDotProductIsa::kAvx2)) {
    forms.push_back({"AVX2", KpdGatherWeightedAvx2, KpdChainAddAvx2, KpdChainAdvanceAvx2,
                     KpdChainStepAvx2, KpdChainMaxAvx2, KpdEntryFollowAvx2, KpdEntryReachAvx2});
  }
  return forms;
}

TEST(KpdChainKernels, VectorFormsMatchTheReferencesOnRandomChains) {
  for (const VectorForms& f : SupportedForms()) {
    SCOPED_TRACE(f.name);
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
        f.add(vec.data() + 1, e.data(), offset, length);
        ASSERT_EQ(vec, ref);
        EXPECT_EQ(f.max(c.data(), length), KpdChainMaxScalar(c.data(), length));

        ref = Guarded(c);
        vec = Guarded(c);
        ASSERT_EQ(f.advance(vec.data() + 1, length, floor),
                  KpdChainAdvanceScalar(ref.data() + 1, length, floor));
        ASSERT_EQ(vec, ref);

        ref = Guarded(c);
        vec = Guarded(c);
        ASSERT_EQ(f.step(vec.data() + 1, e.data(), offset, length, floor),
                  KpdChainStepScalar(ref.data() + 1, e.data(), offset, length, floor));
        ASSERT_EQ(vec, ref);
        ASSERT_EQ(ref.front(), kGuard);
        ASSERT_EQ(ref.back(), kGuard);
      }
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
  KpdChainAddScalar(sums.data(), e.data(), 1, 5);
  EXPECT_EQ(sums, (std::vector<int32_t>{5, INT32_MIN, floor - 101, 12, -8}));
  std::vector<int32_t> stepped = c;
  EXPECT_EQ(KpdChainStepScalar(stepped.data(), e.data(), 1, 5, floor), 12);
  EXPECT_EQ(stepped, (std::vector<int32_t>{5, 5, floor, 12, 12}));
}

// Every shift count (the vector path covers 16 .. 47 modulo 64), the
// weights' and scores' extremes, and a state list at an odd address.
TEST(KpdGatherKernel, VectorFormsMatchTheReferenceForEveryShift) {
  for (const VectorForms& f : SupportedForms()) {
    SCOPED_TRACE(f.name);
    std::mt19937 rng(29);
    constexpr uint32_t kOutputs = 64;
    const int32_t extremes[] = {INT32_MIN, INT32_MIN + 1, -65536, -32769, -32768,   -1, 0,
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
        f.gather(vec.data(), scores.data(), states, first, last, weight, s16);
        ASSERT_EQ(vec, ref) << "shift " << shift << " weight " << weight << " first " << first
                            << " last " << last;
      }
    }
  }
}

TEST(KpdEntryKernels, VectorFormsMatchTheReferencesOnRandomTables) {
  for (const VectorForms& f : SupportedForms()) {
    SCOPED_TRACE(f.name);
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
        SCOPED_TRACE(testing::Message()
                     << "length " << length << " first " << first << " last " << last);

        std::vector<uint32_t> ref = entry;
        std::vector<uint32_t> vec = entry;
        KpdEntryFollowScalar(ref.data(), c.data(), first, last);
        f.follow(vec.data(), c.data(), first, last);
        ASSERT_EQ(vec, ref);

        ref = entry;
        vec = entry;
        KpdEntryReachScalar(ref.data(), c.data(), first, last);
        f.reach(vec.data(), c.data(), first, last);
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
}

// The wrap corners: differences and doublings past the int32 range, and
// negative differences, where the division truncates towards 0.
TEST(KpdExtrapolationKernels, Avx2FormsMatchTheReferences) {
  if (!DnnDotProductIsaSupported(DnnDotProductIsa::kAvx2)) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(37);
  for (uint32_t n = 0; n < 80; ++n) {
    for (int round = 0; round < 50; ++round) {
      const std::vector<int32_t> previous = Chain(rng, n);
      const std::vector<int32_t> current = Chain(rng, n);
      std::vector<int32_t> ref = previous;
      std::vector<int32_t> vec = previous;
      KpdExtrapolateEstimateScalar(ref.data(), current.data(), n);
      KpdExtrapolateEstimateAvx2(vec.data(), current.data(), n);
      ASSERT_EQ(vec, ref) << n;
      ref = previous;
      vec = previous;
      KpdExtrapolateSecondScalar(ref.data(), current.data(), n);
      KpdExtrapolateSecondAvx2(vec.data(), current.data(), n);
      ASSERT_EQ(vec, ref) << n;
    }
  }
  // The estimate truncates (-4 / 3 is -1); the difference wraps before the
  // division (INT32_MAX - -1 is INT32_MIN) and the sum after it.
  std::vector<int32_t> previous = {4, 0, -1};
  const std::vector<int32_t> current = {0, INT32_MIN, INT32_MAX};
  KpdExtrapolateEstimateAvx2(previous.data(), current.data(), 3);
  EXPECT_EQ(previous, (std::vector<int32_t>{-1, 1431655766, 1431655765}));
}

// Each pass reads the table as it was: an entry moves one state per call,
// not all the way up a run of ties.
TEST(KpdEntryKernels, EntriesMoveOneStatePerPass) {
  const std::vector<int32_t> flat(8, 0);
  const uint32_t u = kKpdUnsetFrame;
  std::vector<uint32_t> follow = {u, 7, u, u, u, u, u, u};
  KpdEntryFollowScalar(follow.data(), flat.data(), 1, 7);
  EXPECT_EQ(follow, (std::vector<uint32_t>{u, 7, 7, u, u, u, u, u}));

  std::vector<uint32_t> reach = {u, 7, 9, 9, u, 4, u, 3};
  const std::vector<int32_t> c = {0, 0, 0, -1, -1, -1, -2, -1};
  KpdEntryReachScalar(reach.data(), c.data(), 1, 7);
  // 1: tie, from unset: kept. 2: tie, from 7. 3: fell: unset. 4: tie, from
  // 9. 5: tie, from unset: kept. 6: fell. 7: rose, from unset: kept.
  EXPECT_EQ(reach, (std::vector<uint32_t>{u, 7, 7, u, 9, 4, u, 3}));
}

namespace decoder_sets {

// Everything a frame leaves in the models: chains, maxima, scores,
// detection, segmentation and entry frames.
std::vector<int64_t> FrameTrace(const KpdContext& kpd) {
  std::vector<int64_t> t;
  for (uint16_t i = 0; i < kpd.models_count; ++i) {
    const KpModel& m = kpd.models[i];
    t.insert(t.end(), m.chain_scores, m.chain_scores + m.chain_length);
    t.insert(t.end(), m.entry_frames, m.entry_frames + m.chain_length);
    t.insert(t.end(), {m.frame_max, m.kp_score, m.max_score, m.detected, m.final_state_best,
                       m.segmentation_state, m.segment_start, m.segment_end});
  }
  return t;
}

// Phrase models of several lengths and both score rules; half of them
// detect early, so the segmentation runs through all its states.
struct Decoded {
  std::vector<std::vector<int64_t>> frames;
  uint32_t furthest_segmentation = 0;
  bool final_state_led = false;
};

Decoded DecodeWithActiveSet(uint16_t frame_skipping_mode) {
  constexpr uint16_t kOutputs = 64;
  std::mt19937 rng(31);
  std::vector<std::vector<int32_t>> rows(24, std::vector<int32_t>(kOutputs));
  for (auto& row : rows) {
    for (int32_t& v : row) v = static_cast<int32_t>(rng() >> 5) - (1 << 26);
  }
  test_support::KpdTestContext::Options options;
  options.outputs = kOutputs;
  options.rejection = {1, 40};
  options.silence = {0};
  options.config.dnn_frame_skipping_mode = frame_skipping_mode;
  test_support::KpdTestContext kpd(options, rows);
  EXPECT_EQ(kpd.Init(), kEngineSuccess);
  const int lengths[] = {1, 2, 3, 4, 5, 8, 13, 29, 60};
  for (int m = 0; m < 9; ++m) {
    std::vector<int16_t> outputs;
    for (int k = 0; k < lengths[m]; ++k) outputs.push_back(static_cast<int16_t>(2 + rng() % 60));
    KpModelBuilder model = KpModelBuilder().Phrase(outputs).Version(m % 3 == 0 ? 1337 : 6);
    if (lengths[m] > 2) model.OptSilences({1, 2}).JumpsTo0({1, static_cast<int16_t>(lengths[m])});
    EXPECT_EQ(kpd.AddModel(model), kEngineSuccess);
    KpdInitDetectionThreshold(kpd.context(), static_cast<uint16_t>(m), m % 2 == 0 ? -1e6f : 1e6f);
  }
  Decoded decoded;
  for (int f = 0; f < 200; ++f) {
    kpd.Frame();
    decoded.frames.push_back(FrameTrace(*kpd.context()));
    for (uint16_t i = 0; i < kpd.context()->models_count; ++i) {
      const KpModel& m = kpd.model(i);
      decoded.furthest_segmentation = std::max(decoded.furthest_segmentation, m.segmentation_state);
      decoded.final_state_led |= m.format == 1337 && m.final_state_best != 0;
    }
  }
  return decoded;
}

// Every frame scored, and frame skipping with extrapolated scores.
TEST(KpdKernelSets, EveryKernelSetDecodesTheSameFrames) {
  // The best set comes back even when an assertion ends the test early.
  struct RestoreBest {
    ~RestoreBest() { DnnUseDotProductIsa(DnnBestDotProductIsa()); }
  } restore;
  for (const uint16_t mode : {kKpdFrameSkippingNone, kKpdFrameSkippingExtrapolate}) {
    SCOPED_TRACE(testing::Message() << "frame skipping mode " << mode);
    ASSERT_TRUE(DnnUseDotProductIsa(DnnDotProductIsa::kScalar));
    const Decoded reference = DecodeWithActiveSet(mode);
    // The run reaches the corners: whole segments, and the final-state rule
    // both ways.
    EXPECT_EQ(reference.furthest_segmentation, kKpdSegmentationComplete);
    EXPECT_TRUE(reference.final_state_led);
    for (const DnnDotProductIsa isa : {DnnDotProductIsa::kSse2, DnnDotProductIsa::kAvx2}) {
      if (!DnnUseDotProductIsa(isa)) continue;
      SCOPED_TRACE(static_cast<int>(isa));
      const Decoded decoded = DecodeWithActiveSet(mode);
      ASSERT_EQ(decoded.frames.size(), reference.frames.size());
      for (size_t f = 0; f < decoded.frames.size(); ++f) {
        ASSERT_EQ(decoded.frames[f], reference.frames[f]) << "frame " << f;
      }
    }
  }
}

}  // namespace decoder_sets

}  // namespace
