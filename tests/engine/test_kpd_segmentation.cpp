/*
 * Follows the search for the first and last frame of a detected phrase, from chain scores and
 * entry frames to the answer of GetKeyPhraseSegments. Most tests feed score rows through a whole
 * decoder context, one Frame call at a time, and then read the model, the query result or the
 * captured log lines. The last two build a KpModel by hand and call the update and calculate steps
 * directly. The segmentation state links it all: 0 waits for a detection, 1 looks for the start, 2
 * looks for the end, and 3 holds the finished segment.
 */
#include "engine/kpd_segmentation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/sdk_logger.h"
#include "engine/engine_status.h"
#include "tests/support/kp_model_builder.h"
#include "tests/support/kpd_tables.h"
#include "tests/support/trace_capture.h"

namespace {

using test_support::HasLineEnding;
using test_support::CountContaining;
using test_support::ScopedLogLevel;

using test_support::KpdTestContext;
using test_support::TraceCapture;

constexpr uint32_t U = kKpdUnsetFrame;
constexpr int32_t kUnit = 1 << 16;  // Morv scores: one unit weighs 1

// Builds one frame of five outputs: silence at index 0 and the phrase's two outputs at 2 and 3.
// Row(0, 10, 0) is {0, 0, 655360, 0, 0}, which moves a chain score by 10.
std::vector<int32_t> Row(int32_t silence, int32_t s2, int32_t s3) {
  return {silence * kUnit, 0, s2 * kUnit, s3 * kUnit, 0};
}

// Holds one decoder context and the log capture. Start must run before model(), Entries() or
// Query(), since it creates the context they read; calling it again replaces that context, so a
// loop can start afresh.
class KpdSegmentationTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::EnsureSdkTraceProviderRegistered(); }

  // An N = 2 phrase (outputs 2 and 3) over a Morv scorer, positions 100, 101, ...
  void Start(const std::vector<std::vector<int32_t>>& rows, float threshold,
             KpModelBuilder builder = KpModelBuilder().Phrase({2, 3})) {
    KpdTestContext::Options options;
    options.morv = true;
    kpd_ = std::make_unique<KpdTestContext>(options, rows);
    ASSERT_EQ(kpd_->Init(), kEngineSuccess);
    ASSERT_EQ(kpd_->AddModel(builder), kEngineSuccess);
    ASSERT_EQ(KpdInitDetectionThreshold(kpd_->context(), 0, threshold), kEngineSuccess);
  }

  KpModel& model() { return kpd_->model(0); }
  // Copies only the part of the entry table that the chain uses. For a phrase of two outputs that
  // is four values: state 0, the two phrase states and the state after them.
  std::vector<uint32_t> Entries() const {
    const KpModel& m = kpd_->model(0);
    return std::vector<uint32_t>(m.entry_frames, m.entry_frames + m.chain_length);
  }
  int32_t Query(uint32_t* start, uint32_t* end) {
    return GetKeyPhraseSegments(kpd_->context(), 0, start, end);
  }

  std::unique_ptr<KpdTestContext> kpd_;
  TraceCapture capture_;
};

// The phrase path: state 1 on positions 100 and 101, state 2 on 102 (the
// detection, key-phrase score 40), the state after the phrase on 103.
const std::vector<std::vector<int32_t>> kPhraseRows = {
    Row(0, 10, 0), Row(0, 10, 0), Row(0, 0, 10), Row(10, 0, 0), Row(10, 0, 0)};

// Runs the phrase one frame at a time and checks chain, entries, state and query after each. The
// end is found on position 103 but reported only on 104, when the state moves from 2 to 3.
TEST_F(KpdSegmentationTest, StartOnTheDetectionFrameAndEndOnTheFrameAfterItWasFound) {
  Start(kPhraseRows, 40 / 256.0f);
  struct Expected {
    std::vector<int32_t> chain;
    std::vector<uint32_t> entries;
    uint32_t state;
    int32_t query;
  };
  const int32_t F = kKpdChainFloor;
  // Row f describes the model after position 100 + f. An entry frame is the position before the
  // state was entered, which is why the first frame records 99.
  const Expected frames[] = {
      {{0, 0, F + 10, F}, {U, U, 99, U}, 0, kEngineNotReady},
      {{0, 10, 10, F + 10}, {U, 100, 100, U}, 0, kEngineNotReady},
      // Detection: 0 -> 1 -> 2 within the frame, the start from state N.
      {{-10, 0, 10, 10}, {U, 100, 100, U}, 2, kEngineSegmentNotReady},
      // State 3 holds the frame maximum with an entry: the end is position - 1.
      {{-10, -10, 0, 10}, {U, 100, 100, 100}, 2, kEngineSegmentNotReady},
      {{-10, -10, -10, 10}, {U, 100, 100, 100}, 3, kEngineSuccess},
  };
  // Stays in scope to the end of the test, so the log level it sets covers every Frame and Query
  // call whose lines are checked.
  ScopedLogLevel debug;
  for (size_t f = 0; f < std::size(frames); ++f) {
    SCOPED_TRACE(f);
    capture_.TakeTexts();
    ASSERT_EQ(kpd_->Frame(), kEngineSuccess);
    const std::vector<std::string> lines = capture_.TakeTexts();
    const KpModel& m = model();
    EXPECT_EQ(std::vector<int32_t>(m.chain_scores, m.chain_scores + 4), frames[f].chain);
    EXPECT_EQ(m.segmentation_state, frames[f].state);
    // Entries are compared only while the segmentation is still running; in state 3 the finished
    // segment is what counts.
    if (m.segmentation_state < 3) {
      EXPECT_EQ(Entries(), frames[f].entries);
    }
    // The 7s are markers: a query that is not ready must leave both values alone, and one that
    // knows only the start must leave the end alone.
    uint32_t start = 7, end = 7;
    EXPECT_EQ(Query(&start, &end), frames[f].query);
    if (frames[f].query == kEngineNotReady) {
      EXPECT_EQ(start, 7u);
      EXPECT_EQ(end, 7u);
    } else if (frames[f].query == kEngineSegmentNotReady) {
      EXPECT_EQ(start, 100u);
      EXPECT_EQ(end, 7u);
      // KpdScoreModels' own query logged the start.
      EXPECT_TRUE(HasLineEnding(lines, "[GetKeyPhraseSegments] Phrase segmentation start frame: 100\n"));
    } else {
      EXPECT_EQ(start, 100u);
      EXPECT_EQ(end, 102u);
      EXPECT_TRUE(HasLineEnding(lines, "[GetKeyPhraseSegments] Phrase segmentation boundaries: 100 102\n"));
    }
  }
  // The segment stays until the model is reset.
  for (int f = 0; f < 3; ++f) ASSERT_EQ(kpd_->Frame(), kEngineSuccess);
  uint32_t start = 0, end = 0;
  EXPECT_EQ(Query(&start, &end), kEngineSuccess);
  EXPECT_EQ(start, 100u);
  EXPECT_EQ(end, 102u);
  // Reset has to clear the segment and all 512 entries, not just the four this chain uses.
  KpdReset(kpd_->context());
  EXPECT_EQ(Query(&start, &end), kEngineNotReady);
  EXPECT_EQ(model().segment_start, -1);
  EXPECT_TRUE(std::all_of(model().entry_frames, model().entry_frames + 512,
                          [](uint32_t e) { return e == U; }));
}

TEST_F(KpdSegmentationTest, UnsetStartAfterDetectionLogsEveryFrame) {
  // Begin state 2 = N: a first state at least as good as state 2 clears its
  // entry every frame, so the start never becomes known.
  Start({Row(0, 10, 0)}, -1e10f, KpModelBuilder().Phrase({2, 3}).BeginOfPhrase({2}));
  // The threshold is so low that the first frame already detects, so every frame looks for a start
  // and finds the entry of state 2 unset.
  for (int f = 0; f < 4; ++f) {
    SCOPED_TRACE(f);
    capture_.TakeTexts();
    ASSERT_EQ(kpd_->Frame(), kEngineSuccess);
    const std::vector<std::string> lines = capture_.TakeTexts();
    EXPECT_EQ(model().detected, 1);
    // A start of -1 means not known yet, so the state stays at 1 and the next frame tries again,
    // with one more log line. The query treats this state as not ready.
    EXPECT_EQ(model().segmentation_state, 1u);
    EXPECT_EQ(CountContaining(lines,
                              "[ERR] [KPD ] [KpdKeyPhraseSegmentationCalculateSegments] Invalid "
                              "value of frame during calculation of segmentation start frame: -1\n"),
              1u);
    uint32_t start = 7, end = 7;
    EXPECT_EQ(Query(&start, &end), kEngineNotReady);
    EXPECT_EQ(start, 7u);
  }
}

TEST_F(KpdSegmentationTest, BeginOfPhraseOfZeroOrNegativeStandsForState1) {
  for (int16_t begin : {0, -3}) {
    SCOPED_TRACE(begin);
    Start({Row(0, 10, 0)}, 1000.0f, KpModelBuilder().Phrase({2, 3}).BeginOfPhrase({begin}).Version(5));
    ASSERT_EQ(kpd_->Frame(), kEngineSuccess);
    // These are the same entries as on the first frame of the phrase test, which leaves the begin
    // state at the builder's default. The threshold of 1000 keeps a detection from interfering.
    EXPECT_EQ(Entries(), (std::vector<uint32_t>{U, U, 99, U}));
  }
}

TEST_F(KpdSegmentationTest, QueryRefusals) {
  Start(kPhraseRows, 1000.0f);
  uint32_t start = 0, end = 0;
  capture_.TakeTexts();
  EXPECT_EQ(GetKeyPhraseSegments(nullptr, 0, &start, &end), kEngineInvalidParameter);
  EXPECT_EQ(GetKeyPhraseSegments(kpd_->context(), 0, nullptr, &end), kEngineInvalidParameter);
  EXPECT_EQ(GetKeyPhraseSegments(kpd_->context(), 0, &start, nullptr), kEngineInvalidParameter);
  EXPECT_EQ(GetKeyPhraseSegments(kpd_->context(), 1, &start, &end), kEngineInvalidParameter);
  // The states run from 0 to 3, so an unknown one has to be written into the model directly.
  model().segmentation_state = 7;
  EXPECT_EQ(Query(&start, &end), kEngineNotInitialized);
  std::vector<std::string> lines = capture_.TakeTexts();
  EXPECT_TRUE(HasLineEnding(lines, "[GetKeyPhraseSegments] Context is null\n"));
  EXPECT_TRUE(HasLineEnding(lines, "[GetKeyPhraseSegments] Start frame idx pointer is null\n"));
  EXPECT_TRUE(HasLineEnding(lines, "[GetKeyPhraseSegments] End frame idx pointer is null\n"));
  EXPECT_TRUE(HasLineEnding(lines, "[GetKeyPhraseSegments] Given model idx (1) is out of scope (1)\n"));
  EXPECT_TRUE(HasLineEnding(lines, "[GetKeyPhraseSegments] Unknown segmentation state: 7\n"));

  // With no models, index 0 is out of range too, yet the result is kEngineNotInitialized. The
  // check for an empty context must therefore come before the index check.
  KpdTestContext empty({});
  ASSERT_EQ(empty.Init(), kEngineSuccess);
  EXPECT_EQ(GetKeyPhraseSegments(empty.context(), 0, &start, &end), kEngineNotInitialized);
  EXPECT_TRUE(HasLineEnding(capture_.TakeTexts(), "[GetKeyPhraseSegments] No KP models\n"));
}

// The state machine on a model built by hand: its guards and log lines.
TEST_F(KpdSegmentationTest, StateMachineStepsAndInvalidFrameLines) {
  const std::vector<uint8_t> payload = KpModelBuilder().Phrase({2, 3}).Payload();
  KpModel m{};
  ASSERT_EQ(KpLinearModelMapperInit(&m.linear_model, payload.data(),
                                    static_cast<uint32_t>(payload.size()), 6),
            kEngineSuccess);
  // Two phrase outputs need four chain states. The model only points at this array, so later
  // writes to chain change what the next call sees.
  int32_t chain[4] = {0, 0, 0, 0};
  m.chain_scores = chain;
  m.chain_length = 4;
  // The zeroed model would otherwise hold entry frame 0, which counts as a real frame and not as
  // unset.
  std::fill(std::begin(m.entry_frames), std::end(m.entry_frames), U);

  // Nothing happens before a detection.
  KpdKeyPhraseSegmentationUpdateInternalState(&m);
  EXPECT_EQ(m.segmentation_state, 0u);
  m.detected = 1;
  // A leftover start from earlier, which the step into state 1 must wipe out.
  m.segment_start = 5;
  KpdKeyPhraseSegmentationUpdateInternalState(&m);
  EXPECT_EQ(m.segmentation_state, 1u);
  EXPECT_EQ(m.segment_start, -1);  // cleared on entry
  EXPECT_EQ(m.segment_end, -1);
  // A negative start other than "unknown" moves on with a line.
  m.segment_start = -5;
  capture_.TakeTexts();
  KpdKeyPhraseSegmentationUpdateInternalState(&m);
  EXPECT_EQ(m.segmentation_state, 2u);
  EXPECT_TRUE(HasLineEnding(capture_.TakeTexts(), "Invalid value of segmentation start frame: -5\n"));
  // An end found at position 0 has no frame before it.
  m.entry_frames[3] = 4;
  // State 3 now holds the maximum and has an entry, the two conditions for an end. All scores tie
  // at 0, and a tie with an unset neighbour keeps the entry, so the 4 survives both calculate
  // calls.
  m.frame_max = 0;
  KpdKeyPhraseSegmentationCalculateSegments(&m, 0);
  EXPECT_EQ(m.segment_end, -1);
  EXPECT_TRUE(HasLineEnding(
      capture_.TakeTexts(),
      "Invalid value of frame during calculation of segmentation end frame: 0\n"));
  // The same model at position 9 gives an end of 9 - 1 = 8, and the next update can then finish
  // the segment.
  KpdKeyPhraseSegmentationCalculateSegments(&m, 9);
  EXPECT_EQ(m.segment_end, 8);
  KpdKeyPhraseSegmentationUpdateInternalState(&m);
  EXPECT_EQ(m.segmentation_state, 3u);
  // Complete: nothing changes any more.
  chain[3] = -100;
  // In state 2 this drop below state 2's score would unset entry 3. The entry staying at 4 shows
  // that the whole pass is skipped once the segment is complete.
  KpdKeyPhraseSegmentationCalculateSegments(&m, 50);
  EXPECT_EQ(m.segment_end, 8);
  EXPECT_EQ(m.entry_frames[3], 4u);
}

TEST_F(KpdSegmentationTest, EndPassDropsTheEntryOfAStateThatFellBehind) {
  const std::vector<uint8_t> payload = KpModelBuilder().Phrase({2, 3}).Payload();
  KpModel m{};
  ASSERT_EQ(KpLinearModelMapperInit(&m.linear_model, payload.data(),
                                    static_cast<uint32_t>(payload.size()), 6),
            kEngineSuccess);
  int32_t chain[4] = {0, 5, 3, 4};
  m.chain_scores = chain;
  m.chain_length = 4;
  std::fill(std::begin(m.entry_frames), std::end(m.entry_frames), U);
  // Starts directly in the search for the end, with a known start and no end, so a single
  // calculate call runs just that pass.
  m.segmentation_state = 2;
  m.segment_start = 10;
  m.segment_end = -1;
  m.entry_frames[1] = 10;
  m.entry_frames[2] = 11;
  m.frame_max = 5;
  // k = 3: C3 4 >= C2 3 copies entry 2; k = 2: C2 3 < C1 5 clears entry 2.
  KpdKeyPhraseSegmentationCalculateSegments(&m, 20);
  EXPECT_EQ(m.entry_frames[3], 11u);
  EXPECT_EQ(m.entry_frames[2], U);
  // State 1 scores above state 0, but state 0 has no entry to hand on, so state 1 keeps its own.
  EXPECT_EQ(m.entry_frames[1], 10u);
  EXPECT_EQ(m.segment_end, -1);  // state 3 does not hold the maximum
  // A tie copies, and the maximum gives the end.
  chain[2] = 5;
  chain[3] = 5;
  KpdKeyPhraseSegmentationCalculateSegments(&m, 21);
  // The pass goes from the top state down, so an entry climbs at most one state per call. Going
  // upwards, the 10 would reach state 2 and then state 3 in the same call and overwrite the 11.
  EXPECT_EQ(m.entry_frames[2], 10u);
  EXPECT_EQ(m.entry_frames[3], 11u);  // its neighbour was unset when state 3 was visited
  EXPECT_EQ(m.segment_end, 20);
}

}  // namespace
