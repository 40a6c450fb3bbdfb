/*
 * Drives the key-phrase decoder through its public calls and checks results by reading KpModel and
 * KpdContext fields directly. KpdTestContext turns an Options value and optional rows of scripted
 * scores into a context with its pool and scorer. The usual order is Init, AddModel, an optional
 * threshold, then Frame, since models are refused on a context that failed to initialise and
 * scores are unavailable until a frame has been decoded. The fixture's capture_ gathers log lines,
 * and TakeTexts empties it, so many tests call it once to drop earlier lines and again after the
 * step under test. Later sections cover end points, randomly damaged input and the pool budget.
 */
#include "engine/kpd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/sdk_logger.h"
#include "engine/engine_status.h"
#include "engine/kpd_score.h"
#include "engine/kpd_segmentation.h"
#include "tests/support/dnn_model_builder.h"
#include "tests/support/kp_model_builder.h"
#include "tests/support/kpd_tables.h"
#include "tests/support/trace_capture.h"

namespace {

using test_support::HasLineEnding;
using test_support::CountContaining;
using test_support::ScopedLogLevel;

using test_support::KpdTestContext;
using test_support::TraceCapture;

// Each chain entry except the first starts at this floor. An expected value such as F + 5
// therefore means an entry that gained 5 without ever being reached from the start of the chain.
constexpr int32_t F = kKpdChainFloor;

// Returns a copy, so chains taken after different frames can be compared later although the
// decoder updates chain_scores in place. The two guard entries at chain_scores[-2] and [-1] are
// left out.
std::vector<int32_t> Chain(const KpModel& model) {
  return std::vector<int32_t>(model.chain_scores, model.chain_scores + model.chain_length);
}

// Raises the logger to DBG for its lifetime.
class KpdTest : public ::testing::Test {
 protected:
  // gtest builds the fixture, and with it capture_, before calling SetUp, and calls SetUp before
  // each test body. Provider and capture are therefore both in place when a test starts logging.
  void SetUp() override { test_support::EnsureSdkTraceProviderRegistered(); }
  // A new capture for each test, because gtest creates a new fixture object per test. Lines pile
  // up until TakeTexts is called, including those written while a KpdTestContext is being set up.
  TraceCapture capture_;
};

// The 143 inputs are 11 frames of 13 features, so the first 10 frames only fill the window and the
// 11th is the first to be scored. The last layer gives 12 outputs, with valid state indices 0 to
// 11.
std::vector<uint8_t> SmallDnnFile() {
  return test_support::WriteDnnModelFile(test_support::MakeRandomDnnModel({143, 24, 12}));
}

// ---- Hand-computed frames ------------------------------------------------------------

TEST_F(KpdTest, ReplaysTheHandComputedTables) {
  // Each table gets its own context, so no chain or counter carries over from the previous table.
  for (const test_support::KpdHandTable& table : test_support::KpdHandTables()) {
    SCOPED_TRACE(table.name);
    KpdTestContext::Options options;
    options.morv = table.morv;
    std::vector<std::vector<int32_t>> rows;
    // One row of scores per frame. The rows are handed over before Init, and the Frame calls
    // further down then work through them in order.
    for (const auto& frame : table.frames) rows.push_back(frame.scores);
    KpdTestContext kpd(options, rows);
    ASSERT_EQ(kpd.Init(), kEngineSuccess);
    EXPECT_EQ(kpd.context()->decoder.morv_network, table.morv ? 1 : 0);
    ASSERT_EQ(kpd.AddModel(KpModelBuilder()
                               .Phrase(table.phrase_outputs)
                               .OptSilences(table.opt_silences)
                               .JumpsTo0(table.jumps_to_0)
                               .NormalizationOffset(table.normalization_offset)
                               .NormalizationScale(table.normalization_scale)
                               .Version(table.version)),
              kEngineSuccess);
    for (size_t f = 0; f < table.frames.size(); ++f) {
      // Counts frames from 1 in failure messages, while f indexes the table from 0.
      SCOPED_TRACE(f + 1);
      const test_support::KpdTableFrame& frame = table.frames[f];
      ASSERT_EQ(kpd.Frame(), kEngineSuccess);
      const KpModel& model = kpd.model(0);
      EXPECT_EQ(Chain(model), frame.chain);
      EXPECT_EQ(model.frame_max, frame.frame_max);
      EXPECT_EQ(model.kp_score, frame.kp_score);
      int32_t score = 0;
      // kp_score in the model is the raw difference. This call returns the value after the model's
      // normalisation offset and scale, so the table lists the two separately.
      EXPECT_EQ(KpdGetModelScore(kpd.context(), 0, &score), kEngineSuccess);
      EXPECT_EQ(score, frame.normalized);
      // A negative entry in the table means that it makes no statement about this flag for the
      // frame.
      if (frame.final_state_best >= 0) {
        EXPECT_EQ(model.final_state_best, frame.final_state_best);
      }
      EXPECT_EQ(model.detected, 0);  // no threshold set
    }
    // Every frame was decoded, so the counter equals the table length. The context's first frame
    // has position 100, and with a one-frame window that is also the first scored position.
    EXPECT_EQ(kpd.context()->frame_counter, table.frames.size());
    EXPECT_EQ(kpd.context()->first_position, 100u);
  }
}

// ---- KpdInit ------------------------------------------------------------------------------

TEST_F(KpdTest, InitSetsUpAnEmptyContext) {
  KpdTestContext::Options options;
  // Output 1 is listed twice on purpose of the count below: duplicates are kept, so three states
  // are expected rather than two.
  options.rejection = {1, 4, 1};
  options.silence = {0, 3};
  KpdTestContext kpd(options);
  ASSERT_EQ(kpd.Init(), kEngineSuccess);
  const KpdContext* c = kpd.context();
  // The status stays at not ready until a frame has been decoded, which is also what score queries
  // return in the meantime.
  EXPECT_EQ(c->status, kEngineNotReady);
  EXPECT_EQ(c->frame_counter, 0u);
  EXPECT_EQ(c->models_count, 0);
  EXPECT_EQ(c->max_models, 100);
  EXPECT_EQ(c->memory_pool, &kpd.pool());
  EXPECT_EQ(c->decoder.rejection_states_count, 3u);
  EXPECT_EQ(c->decoder.silence_states_count, 2u);
  // All 100 slots are enabled before any model exists, so a model added later takes part in
  // decoding without a separate step to switch it on.
  EXPECT_TRUE(std::all_of(c->model_enabled, c->model_enabled + 100,
                          [](uint8_t e) { return e == 1; }));
  EXPECT_EQ(c->decoder.score_scale_mantissa, 16384);
  // The scorer was reset by the initial KpdReset.
  EXPECT_EQ(kpd.scorer().reset_calls(), 1u);
}

// With the default configuration the decoder uses skipping mode 2 and 13 features per frame. The
// 13 has to agree with the DNN file, whose 143 inputs make 11 such frames.
TEST_F(KpdTest, InitWithoutConfigurationUsesTheDefault) {
  KpdTestContext::Options options;
  options.external = false;
  options.dnn_file = SmallDnnFile();
  options.default_config = true;
  KpdTestContext kpd(options);
  ASSERT_EQ(kpd.Init(), kEngineSuccess);
  EXPECT_EQ(kpd.context()->decoder.frame_skipping_mode, 2);
  EXPECT_EQ(kpd.context()->decoder.feature_vector_size, 13);
}

// Each call leaves out one required argument and passes the others. The same zeroed record stands
// for every model, so the null checks have to come before any record is parsed.
TEST_F(KpdTest, InitRefusesNullArguments) {
  KpdContext context{};
  MemoryPool pool{};
  uint8_t record[18] = {};
  const TlvHeader* r = reinterpret_cast<const TlvHeader*>(record);
  EXPECT_EQ(KpdInit(nullptr, nullptr, r, r, r, nullptr, &pool, 0, nullptr, false, 0),
            kEngineInvalidParameter);
  EXPECT_EQ(KpdInit(&context, nullptr, r, r, r, nullptr, nullptr, 0, nullptr, false, 0),
            kEngineInvalidParameter);
  EXPECT_EQ(KpdInit(&context, nullptr, r, nullptr, r, nullptr, &pool, 0, nullptr, false, 0),
            kEngineInvalidParameter);
  EXPECT_EQ(KpdInit(&context, nullptr, r, r, nullptr, nullptr, &pool, 0, nullptr, false, 0),
            kEngineInvalidParameter);
  // The third argument is the acoustic model. It is required here because the provider in the
  // second argument is null too; InitChecksTheDescriptorRecord passes a provider with a null
  // acoustic model and succeeds.
  EXPECT_EQ(KpdInit(&context, nullptr, nullptr, r, r, nullptr, &pool, 0, nullptr, false, 0),
            kEngineInvalidParameter);
  const std::vector<std::string> lines = capture_.TakeTexts();
  // One line per refused call, in call order, so lines[4] belongs to the last call, the one
  // without an acoustic model.
  ASSERT_EQ(lines.size(), 5u);
  char expected[256];
  // How %p prints a pointer, null included, depends on the platform. The expected text is
  // therefore formatted at run time instead of being written out as a literal.
  std::snprintf(expected, sizeof expected,
                "[KpdInit] Incorrect parameters, context = %p, memory_pool = %p, rejection_model_ "
                "= %p, silence_model_ = %p, acoustic_model_ = %p, tlv_scoring_data_descriptor = "
                "%p\n",
                static_cast<void*>(&context), static_cast<void*>(&pool),
                static_cast<const void*>(r), static_cast<const void*>(r), nullptr, nullptr);
  EXPECT_TRUE(HasLineEnding({lines[4]}, expected)) << lines[4];
}

// Covers two ways for the pool to fail: one that was never set up gives kEngineNotInitialized, and
// one of 1000 bytes, too small for the table of 100 models, gives kEngineNoMemory.
TEST_F(KpdTest, InitPassesPoolFailuresOnWithTheirLine) {
  for (uint32_t size : {0u, 1000u}) {
    SCOPED_TRACE(size);
    KpdTestContext::Options options;
    // Size 0 marks the case without a set-up pool. The context is still built with 16 bytes, and
    // the pool is then overwritten with an empty one before Init.
    options.pool_size = size == 0 ? 16 : size;
    KpdTestContext kpd(options);
    if (size == 0) kpd.pool() = MemoryPool{};  // not set up
    capture_.TakeTexts();
    const int32_t expected = size == 0 ? kEngineNotInitialized : kEngineNoMemory;
    EXPECT_EQ(kpd.Init(), expected);
    EXPECT_TRUE(HasLineEnding(capture_.TakeTexts(),
                              "[KpdInit] Fail, MemoryPoolAllocate returned status = " +
                                  std::to_string(expected) + "\n"));
    // The failed context refuses models and frames without touching memory.
    EXPECT_EQ(kpd.AddModel(KpModelBuilder()), kEngineNotInitialized);
    EXPECT_EQ(kpd.Frame(std::vector<int16_t>(13, 0)), kEngineNotInitialized);
  }
}

// Calls KpdInit directly instead of going through KpdTestContext, because the version and length
// of the descriptor record are what varies. Each refused case has one fault: a version other than
// 1, or a payload one byte short of 16.
TEST_F(KpdTest, InitChecksTheDescriptorRecord) {
  struct Case {
    uint16_t version;
    size_t length;
    int32_t expected;
  };
  for (const Case& c : {Case{2, 16, kEngineDescriptorVersion}, Case{0, 16, kEngineDescriptorVersion},
                        Case{1, 15, kEngineInvalidParameter}, Case{1, 16, kEngineSuccess}}) {
    SCOPED_TRACE(testing::Message() << c.version << " " << c.length);
    std::vector<uint8_t> payload =
        test_support::ScoringDescriptorPayload(test_support::MakeScoringDescriptor(13, 5));
    // Cuts the payload to the length of the case. At 15 the last byte is dropped, while the record
    // is still well formed and states the shorter length.
    payload.resize(c.length);
    const std::vector<uint8_t> record = TlvRecord::Leaf(106, c.version, payload).RecordBytes();
    // A single list naming output 0 serves as both the rejection and the silence list. The
    // descriptor is made with 5 outputs, so index 0 is in range.
    const std::vector<uint8_t> list = test_support::KpdStateListRecord(101, {0});
    test_support::ScriptedScorer scorer;
    const ScoringProviderContext provider = scorer.Provider();
    std::vector<uint8_t> memory(kSessionMemoryPoolSize);
    MemoryPool pool{};
    MemoryPoolSetUp(&pool, memory.data(), kSessionMemoryPoolSize);
    auto context = std::make_unique<KpdContext>();
    const TlvHeader* l = reinterpret_cast<const TlvHeader*>(list.data());
    const AlgoConfigKpd config{0, 13};
    // The acoustic model is null, which is accepted here because a scoring provider is passed. The
    // record, list and pool memory are locals that stay alive for the whole call.
    EXPECT_EQ(KpdInit(context.get(), &provider, nullptr, l, l,
                      reinterpret_cast<const TlvHeader*>(record.data()), &pool, 0, &config, false,
                      0),
              c.expected);
  }
}

// Both lists need at least one entry, and each entry must name one of the 5 outputs, 0 to 4.
// Entries are signed, so negative values need their own check.
TEST_F(KpdTest, InitChecksTheStateLists) {
  struct Case {
    const char* name;
    std::vector<int16_t> rejection;
    std::vector<int16_t> silence;
    int32_t expected;
    const char* line;
  };
  // The out-of-range lists put the bad index 5 after a valid one, so a check of the first entry
  // alone would not be enough. In the last case both lists name output 4, which shows that the
  // upper bound is inclusive and that the lists may share an output.
  const Case cases[] = {
      {"empty rejection list", {}, {0}, kEngineInvalidParameter, ", rm_buffer_s = 0\n"},
      {"empty silence list", {1}, {}, kEngineInvalidParameter,
       ", sm_buffer_s = 0 (expected >= sizeof(int16_t))\n"},
      {"rejection beyond the outputs", {1, 5}, {0}, kEngineDnnFormat,
       "[KpdInit] Rejection model index out of range!\n"},
      {"negative rejection", {-1}, {0}, kEngineDnnFormat,
       "[KpdInit] Rejection model index out of range!\n"},
      {"silence beyond the outputs", {1}, {0, 5}, kEngineDnnFormat,
       "[KpdInit] Silence model index out of range!\n"},
      {"last outputs", {4}, {4}, kEngineSuccess, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KpdTestContext::Options options;
    options.rejection = c.rejection;
    options.silence = c.silence;
    KpdTestContext kpd(options);
    capture_.TakeTexts();
    EXPECT_EQ(kpd.Init(), c.expected);
    if (c.line != nullptr) {
      EXPECT_TRUE(HasLineEnding(capture_.TakeTexts(), c.line));
      // The failed context takes no models.
      EXPECT_EQ(kpd.AddModel(KpModelBuilder()), kEngineNotInitialized);
    }
  }
}

TEST_F(KpdTest, DnnStateListsMustNameOutputsOfTheLastLayer) {
  // Widest layer 24, last layer 12 outputs: index 12 lies inside the score
  // buffer but is a hidden-layer value, not an output.
  KpdTestContext::Options options;
  options.external = false;
  options.dnn_file = SmallDnnFile();
  // With 12 outputs, 11 is the last valid index and 12 the first invalid one, so the two Init
  // calls sit on either side of the limit.
  options.rejection = {11};
  options.silence = {0};
  EXPECT_EQ(KpdTestContext(options).Init(), kEngineSuccess);
  options.rejection = {12};
  EXPECT_EQ(KpdTestContext(options).Init(), kEngineDnnFormat);
}

// ---- KpdAddModel --------------------------------------------------------------------------

TEST_F(KpdTest, AddModelSetsUpTheChain) {
  KpdTestContext kpd({});
  ASSERT_EQ(kpd.Init(), kEngineSuccess);
  const uint64_t before = kpd.pool_used();
  // Six states are given for a phrase of N = 3, but the chain has N + 2 = 5 entries. The surplus
  // state does not lengthen the chain, though it does count towards the buffer size checked below.
  ASSERT_EQ(kpd.AddModel(KpModelBuilder().Phrase({2, 3, 4}).States({0, 2, 3, 4, 0, 0})),
            kEngineSuccess);
  const KpModel& m = kpd.model(0);
  EXPECT_EQ(kpd.context()->models_count, 1);
  EXPECT_EQ(m.format, 6);
  EXPECT_EQ(m.chain_length, 5);
  // Only entry 0 starts at 0. The other entries start at the floor, so a path that begins at entry
  // 0 outweighs one that begins further along the chain.
  EXPECT_EQ(Chain(m), (std::vector<int32_t>{0, F, F, F, F}));
  // The two entries in front of the chain belong to the same buffer and hold the smallest int32
  // value, so a maximum taken over them cannot prefer them to a real score.
  EXPECT_EQ(m.chain_scores[-2], INT32_MIN);
  EXPECT_EQ(m.chain_scores[-1], INT32_MIN);
  // The aligned address is the start of the buffer, two entries before chain_scores, and not
  // chain_scores itself.
  EXPECT_TRUE(VerifyMemoryAlignment(m.chain_scores - 2, 8));
  // The buffer is sized by the state count: 4 bytes for each of 6 states plus 16 extra gives 40,
  // and aligning it to 8 can cost up to 7 more, so 47 is the upper bound.
  EXPECT_LE(kpd.pool_used() - before, 4u * 6 + 16 + 7);
  EXPECT_EQ(m.threshold, kKpdUnsetThreshold);
  // INT32_MIN means that there is no score yet. Zero could not serve as the mark, because it is a
  // valid score.
  EXPECT_EQ(m.kp_score, INT32_MIN);
  EXPECT_EQ(m.max_score, INT32_MIN);
  EXPECT_EQ(m.frame_max, 0);
  EXPECT_EQ(m.segmentation_state, 0u);
  EXPECT_EQ(m.segment_start, -1);
  // Each of the 512 entry frames must start as unset, because 0 is a valid frame number. The array
  // covers the longest chain that a model may have.
  EXPECT_TRUE(std::all_of(m.entry_frames, m.entry_frames + 512,
                          [](uint32_t f) { return f == kKpdUnsetFrame; }));
  EXPECT_EQ(m.endpoint_tracking, 0);
  EXPECT_EQ(m.endpoint_frame, 0u);
  EXPECT_EQ(m.endpoint_report_pending, 0);
}

// Each refused model must leave the context as it was: no model counted and no pool memory taken.
// A caller can then go on with another model.
TEST_F(KpdTest, AddModelRefusals) {
  struct Case {
    const char* name;
    KpModelBuilder builder;
    int32_t expected;
    const char* line;
  };
  // Phrase outputs follow the leading state 0. In {2, 5, 3} the 5 is therefore states[2], and in
  // {-1} the bad value is states[1], which are the indices the log lines give.
  const Case cases[] = {
      {"version 7", KpModelBuilder().Version(7), kEngineInvalidParameter, nullptr},
      {"mapper fault", KpModelBuilder().Magic(2015), kEngineModelFormat, nullptr},
      {"phrase state beyond the outputs", KpModelBuilder().Phrase({2, 5, 3}), kEngineDnnFormat,
       "[KpdAddModel] Incorrect model, linear_model->states[2] = 5 (expected 0 .. 4)\n"},
      {"negative phrase state", KpModelBuilder().Phrase({-1}), kEngineDnnFormat,
       "[KpdAddModel] Incorrect model, linear_model->states[1] = -1 (expected 0 .. 4)\n"},
      {"identifier mismatch", KpModelBuilder().AcousticModelUid(8), kEngineModelIdMismatch,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KpdTestContext::Options options;
    // The context expects identifier 7. The loop gives each model 7 except in the mismatch case,
    // so the other cases are not refused for their identifier and can reach the fault they are
    // named for.
    options.check_uid = true;
    options.uid = 7;
    KpdTestContext kpd(options);
    ASSERT_EQ(kpd.Init(), kEngineSuccess);
    capture_.TakeTexts();
    const uint64_t before = kpd.pool_used();
    EXPECT_EQ(kpd.AddModel(KpModelBuilder(c.builder).AcousticModelUid(
                  c.expected == kEngineModelIdMismatch ? 8 : 7)),
              c.expected);
    EXPECT_EQ(kpd.context()->models_count, 0);
    EXPECT_EQ(kpd.pool_used(), before);  // refused before the chain is taken
    if (c.line != nullptr) {
      EXPECT_TRUE(HasLineEnding(capture_.TakeTexts(), c.line));
    }
  }
  // Without the check the identifier is not compared.
  KpdTestContext kpd({});
  ASSERT_EQ(kpd.Init(), kEngineSuccess);
  EXPECT_EQ(kpd.AddModel(KpModelBuilder().AcousticModelUid(8)), kEngineSuccess);
  EXPECT_EQ(KpdAddModel(nullptr, nullptr), kEngineInvalidParameter);
  EXPECT_EQ(KpdAddModel(kpd.context(), nullptr), kEngineInvalidParameter);
}

// The limit of 512 applies to the number of states and not just to the phrase length. The lambda
// sets the two separately: n goes into the sequence, while states_count sets the size of a list
// that starts with 0 and goes on with output 2.
TEST_F(KpdTest, AddModelStateLimits) {
  KpdTestContext kpd({});
  ASSERT_EQ(kpd.Init(), kEngineSuccess);
  auto phrase = [](int16_t n, int16_t states_count) {
    std::vector<int16_t> states(static_cast<size_t>(states_count), 2);
    states[0] = 0;
    return KpModelBuilder().Sequences({n}).States(states);
  };
  // 513 states: -2, the chain buffer stays taken and the model is not counted.
  const uint64_t before = kpd.pool_used();
  // The sequence says N = 3, so the model is refused because of its 513 states alone.
  EXPECT_EQ(kpd.AddModel(phrase(3, 513)), kEngineNoMemory);
  EXPECT_EQ(kpd.context()->models_count, 0);
  // Unlike the cases in AddModelRefusals, this refusal comes after the buffer was taken: 4 * 513 +
  // 16 = 2068 bytes remain in use.
  EXPECT_GE(kpd.pool_used() - before, 4u * 513 + 16);
  // The largest chain: 512 states, N = 510.
  ASSERT_EQ(kpd.AddModel(phrase(510, 512)), kEngineSuccess);
  // N + 2 = 512, so this chain uses each of its states and fills the per-model limit exactly.
  EXPECT_EQ(kpd.model(0).chain_length, 512);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kpd.Frame(), kEngineSuccess);
  // Reads the last entry of the longest chain. After three frames it still has its starting value.
  EXPECT_EQ(kpd.model(0).chain_scores[511], F);
}

TEST_F(KpdTest, AHundredAndFirstModelIsRefused) {
  KpdTestContext kpd({});
  ASSERT_EQ(kpd.Init(), kEngineSuccess);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(kpd.AddModel(KpModelBuilder()), kEngineSuccess) << i;
  const uint64_t before = kpd.pool_used();
  // The check for a free slot comes before the chain buffer is taken, so the pool figure does not
  // move.
  EXPECT_EQ(kpd.AddModel(KpModelBuilder()), kEngineNoMemory);
  EXPECT_EQ(kpd.context()->models_count, 100);
  EXPECT_EQ(kpd.pool_used(), before);
  ASSERT_EQ(kpd.Frame(), kEngineSuccess);
  // The first and last models are built alike and see the same scores, so equal chains show that
  // decoding reaches the last slot.
  EXPECT_EQ(Chain(kpd.model(99)), Chain(kpd.model(0)));
}

// ---- Detection and thresholds -------------------------------------------------------------

TEST_F(KpdTest, ThresholdConversion) {
  // Thresholds are stored in steps of 1/256, rounded to the nearest step and limited to the int32
  // range. For example 0.5 * 256 = 128, and -0.002 * 256 = -0.512 becomes -1. NaN has no integer
  // value and leaves the threshold unset.
  KpdTestContext kpd({});
  ASSERT_EQ(kpd.Init(), kEngineSuccess);
  ASSERT_EQ(kpd.AddModel(KpModelBuilder()), kEngineSuccess);
  struct Case {
    float value;
    int32_t expected;
  };
  const Case cases[] = {
      {0.5f, 128},
      {-0.5f, -128},
      {0.0f, 0},
      {1.0f, 256},
      {-1.5f, -384},
      {0.001f, 0},
      {0.002f, 1},  // 0.512 + 0.5
      {-0.002f, -1},
      {1e10f, INT32_MAX},
      {-1e10f, INT32_MIN},
      {std::numeric_limits<float>::infinity(), INT32_MAX},
      {std::numeric_limits<float>::quiet_NaN(), kKpdUnsetThreshold},
  };
  for (const Case& c : cases) {
    // Each pass overwrites the threshold of the same model, so setting one replaces the previous
    // value, even if that was a limit or unset.
    EXPECT_EQ(KpdInitDetectionThreshold(kpd.context(), 0, c.value), kEngineSuccess);
    EXPECT_EQ(kpd.model(0).threshold, c.expected) << c.value;
  }
  capture_.TakeTexts();
  // With one model added, index 1 is the first invalid one.
  EXPECT_EQ(KpdInitDetectionThreshold(kpd.context(), 1, 0.5f), kEngineInvalidParameter);
  EXPECT_TRUE(HasLineEnding(
      capture_.TakeTexts(),
      "[KpdInitDetectionThreshold] Model idx (1) >= number of added models (1) \n"));
}

// Detection needs a score greater than or equal to the threshold and then holds. Threshold 2 is
// met exactly on frame 2, threshold 3 first on frame 3 by the 8, and threshold 9 on no frame. On
// frame 4 the score falls to 1, but detected stays set.
TEST_F(KpdTest, ScoreEqualToTheThresholdDetectsOnce) {
  // Table n2_morv: normalised scores 2F + 10, 2, 8, 1.
  const test_support::KpdHandTable& table = test_support::KpdHandTables()[0];
  std::vector<std::vector<int32_t>> rows;
  for (const auto& frame : table.frames) rows.push_back(frame.scores);
  for (int32_t threshold : {2, 3, 9}) {
    SCOPED_TRACE(threshold);
    KpdTestContext::Options options;
    options.morv = true;
    KpdTestContext kpd(options, rows);
    ASSERT_EQ(kpd.Init(), kEngineSuccess);
    ASSERT_EQ(kpd.AddModel(KpModelBuilder()
                               .Phrase(table.phrase_outputs)
                               .NormalizationOffset(table.normalization_offset)
                               .NormalizationScale(table.normalization_scale)),
              kEngineSuccess);
    // Dividing by 256 undoes the scaling of the conversion. These small quotients are exact in
    // float, so the stored threshold is the integer the case names.
    ASSERT_EQ(KpdInitDetectionThreshold(kpd.context(), 0, threshold / 256.0f), kEngineSuccess);
    ASSERT_EQ(kpd.model(0).threshold, threshold);
    // Declared inside the loop, so the changed log level lasts for one threshold and covers the
    // frames whose detection line is counted below.
    ScopedLogLevel debug;
    capture_.TakeTexts();
    std::vector<uint16_t> detected;
    for (size_t f = 0; f < rows.size(); ++f) {
      ASSERT_EQ(kpd.Frame(), kEngineSuccess);
      detected.push_back(kpd.model(0).detected);
    }
    const std::vector<std::string> lines = capture_.TakeTexts();
    const std::vector<uint16_t> expected =
        threshold == 2 ? std::vector<uint16_t>{0, 1, 1, 1}
                       : threshold == 3 ? std::vector<uint16_t>{0, 0, 1, 1}
                                        : std::vector<uint16_t>{0, 0, 0, 0};
    // detected is sampled after every frame, so the vectors show both the frame of the detection
    // and that the flag is not cleared by a lower score.
    EXPECT_EQ(detected, expected);
    // The line appears once, on the frame that sets the flag, although detected stays 1 on the
    // frames after it. Threshold 9 is never reached and gives no line.
    EXPECT_EQ(CountContaining(lines, "KPD: Key phrase detection [model 0]: "),
              threshold == 9 ? 0u : 1u);
    if (threshold == 2) {
      // The number at the end of the line is the normalised score on the frame of the detection,
      // here the 2 from frame 2.
      EXPECT_TRUE(HasLineEnding(lines, "[KpdScoreModels] KPD: Key phrase detection [model 0]: 2\n"));
    }
  }
}

TEST_F(KpdTest, BuiltInDnnFormatSixScoresCountFromCNNonNegativeOrAfterDetection) {
  KpdTestContext::Options options;
  options.external = false;
  options.dnn_file = SmallDnnFile();
  options.rejection = {1};
  options.silence = {0};
  KpdTestContext kpd(options);
  ASSERT_EQ(kpd.Init(), kEngineSuccess);
  ASSERT_EQ(kpd.AddModel(KpModelBuilder().Phrase({2, 3, 4}).NormalizationScale(1 << 24)),
            kEngineSuccess);
  // The first ten frames only fill the window.
  int32_t score = 12345;
  // While the window fills, Frame and the score query both report not ready, no frame is counted,
  // and the caller's variable keeps its 12345.
  for (int f = 0; f < 10; ++f) {
    ASSERT_EQ(kpd.Frame(), kEngineNotReady) << f;
    EXPECT_EQ(kpd.context()->frame_counter, 0u);
    EXPECT_EQ(KpdGetModelScore(kpd.context(), 0, &score), kEngineNotReady);
    EXPECT_EQ(score, 12345);
  }
  // C[3] still lies near the floor: no score, passed through normalisation.
  ASSERT_EQ(kpd.Frame(), kEngineSuccess);
  // Positions start at 100 and the window spans 11 frames, so the first scored frame is the one at
  // 110.
  EXPECT_EQ(kpd.context()->first_position, 110u);
  // The phrase has N = 3, so entry 3 is the chain's phrase end. While it is negative and nothing
  // has been detected, kp_score stays INT32_MIN, and normalisation passes that value on instead of
  // scaling it.
  EXPECT_LT(kpd.model(0).chain_scores[3], 0);
  EXPECT_EQ(kpd.model(0).kp_score, INT32_MIN);
  EXPECT_EQ(KpdGetModelScore(kpd.context(), 0, &score), kEngineSuccess);
  EXPECT_EQ(score, INT32_MIN);
  // A threshold at the int32 minimum detects even the missing score; from
  // then on every frame's score counts.
  ASSERT_EQ(KpdInitDetectionThreshold(kpd.context(), 0, -1e10f), kEngineSuccess);
  ASSERT_EQ(kpd.Frame(), kEngineSuccess);
  EXPECT_EQ(kpd.model(0).detected, 1);
  for (int f = 0; f < 20; ++f) {
    // Read before the frame, because the rule depends on a detection made by earlier frames and
    // not on one that this frame may add.
    const uint16_t detected_before = kpd.model(0).detected;
    ASSERT_EQ(kpd.Frame(), kEngineSuccess);
    const KpModel& m = kpd.model(0);
    // Recomputes the raw score from the updated chain: the scaled difference between entry N, here
    // 3, and entry 0.
    const int32_t kp =
        KpdScaledScoreDifference(&kpd.context()->decoder, m.chain_scores[3], m.chain_scores[0]);
    const bool counts = m.chain_scores[3] >= 0 || detected_before == 1;
    EXPECT_EQ(m.kp_score, counts ? kp : INT32_MIN) << f;
  }
}

// In this format a frame's score counts only if final_state_best is set, whatever the sign of the
// chain entry. The phrase has one output, so N = 1 and the score compares entry 1 with entry 0.
TEST_F(KpdTest, BuiltInDnnFormat1337CountsOnlyWhenStateNLeads) {
  test_support::DnnRandomModelOptions dnn_options;
  dnn_options.seed = 5;
  KpdTestContext::Options options;
  options.external = false;
  options.dnn_file =
      test_support::WriteDnnModelFile(test_support::MakeRandomDnnModel({143, 24, 6}, dnn_options));
  KpdTestContext kpd(options);
  ASSERT_EQ(kpd.Init(), kEngineSuccess);
  ASSERT_EQ(kpd.AddModel(KpModelBuilder().Phrase({2}).Version(1337)), kEngineSuccess);
  for (int f = 0; f < 10; ++f) ASSERT_EQ(kpd.Frame(), kEngineNotReady);
  int counted = 0;
  for (int f = 0; f < 60; ++f) {
    // Features that change over time, so that state 1 sometimes leads.
    std::vector<int16_t> features(13);
    // Gives values from 0 to 96 * 20 = 1920, well inside int16. For i = 0, frame 1 gives 37 * 20 =
    // 740, and frame 3 gives 111 % 97 = 14, so 280.
    for (int i = 0; i < 13; ++i) features[i] = static_cast<int16_t>(((f * 37 + i * 11) % 97) * 20);
    ASSERT_EQ(kpd.Frame(features), kEngineSuccess);
    const KpModel& m = kpd.model(0);
    const int32_t kp =
        KpdScaledScoreDifference(&kpd.context()->decoder, m.chain_scores[1], m.chain_scores[0]);
    EXPECT_EQ(m.kp_score, m.final_state_best ? kp : INT32_MIN) << f;
    counted += m.final_state_best;
  }
  // Both kinds of frame must occur in the 60. If the flag never changed, the comparison in the
  // loop would test only one of its two branches.
  EXPECT_GT(counted, 0);
  EXPECT_LT(counted, 60);
}

TEST_F(KpdTest, GetModelScoreErrors) {
  KpdTestContext kpd({});
  ASSERT_EQ(kpd.Init(), kEngineSuccess);
  int32_t score = 77;
  // A context without models answers kEngineNotInitialized even for index 0. Once a model exists,
  // a bad index gives kEngineInvalidParameter instead.
  EXPECT_EQ(KpdGetModelScore(kpd.context(), 0, &score), kEngineNotInitialized);
  ASSERT_EQ(kpd.AddModel(KpModelBuilder()), kEngineSuccess);
  EXPECT_EQ(KpdGetModelScore(nullptr, 0, &score), kEngineInvalidParameter);
  EXPECT_EQ(KpdGetModelScore(kpd.context(), 0, nullptr), kEngineInvalidParameter);
  EXPECT_EQ(KpdGetModelScore(kpd.context(), 1, &score), kEngineInvalidParameter);
  // Before any frame the status is -3 and nothing is written.
  EXPECT_EQ(KpdGetModelScore(kpd.context(), 0, &score), kEngineNotReady);
  EXPECT_EQ(score, 77);
  ASSERT_EQ(kpd.Frame(), kEngineSuccess);
  EXPECT_EQ(KpdGetModelScore(kpd.context(), 0, &score), kEngineSuccess);
  EXPECT_NE(score, 77);
  // Disabling a model makes its score unavailable although the context has decoded a frame and the
  // previous query succeeded.
  kpd.context()->model_enabled[0] = 0;
  EXPECT_EQ(KpdGetModelScore(kpd.context(), 0, &score), kEngineNotReady);
}

// ---- Frames ------------------------------------------------------------------------------

TEST_F(KpdTest, ScoreModelsRefusesNullArgumentsWithTheirLines) {
  KpdTestContext kpd({});
  ASSERT_EQ(kpd.Init(), kEngineSuccess);
  capture_.TakeTexts();
  // Valid zero features, so the null context is the only fault in the first call below.
  const int16_t features[13] = {};
  EXPECT_EQ(KpdScoreModels(nullptr, features, 0, 0), kEngineInvalidParameter);
  EXPECT_EQ(KpdScoreModels(kpd.context(), nullptr, 0, 0), kEngineInvalidParameter);
  const std::vector<std::string> lines = capture_.TakeTexts();
  EXPECT_TRUE(HasLineEnding(lines, "[KpdScoreModels] Context is null\n"));
  EXPECT_TRUE(HasLineEnding(lines, "[KpdScoreModels] Features are null\n"));
}

TEST_F(KpdTest, ScorerOverrunFailsTheFrameWithBothLines) {
  KpdTestContext kpd({});
  // Scorer calls are counted from 0: frame 1 is call 0 and succeeds, frame 2 writes past the score
  // buffer, and frame 3 reports a failure.
  kpd.scorer().OverrunOnCall(1).FailScoreOnCall(2);
  ASSERT_EQ(kpd.Init(), kEngineSuccess);
  ASSERT_EQ(kpd.AddModel(KpModelBuilder()), kEngineSuccess);
  ASSERT_EQ(kpd.Frame(), kEngineSuccess);
  capture_.TakeTexts();
  // The scorer itself does not report the overrun. It shows as damaged guard values around the
  // score buffer, and the frame fails with -22.
  EXPECT_EQ(kpd.Frame(), kEngineGuardDamaged);
  std::vector<std::string> lines = capture_.TakeTexts();
  EXPECT_TRUE(HasLineEnding(lines, "[KpdScoreModels] KpdDecoderLoadFrame returned -22! Scoring failed!\n"));
  EXPECT_TRUE(HasLineEnding(lines,
                            "[KpdScoreModels] Internal memory overrun error! Probable cause - "
                            "external scoring provider wrote outside of score buffer.\n"));
  // Only the first frame was decoded. A failed frame does not advance the counter.
  EXPECT_EQ(kpd.context()->frame_counter, 1u);
  int32_t score = 5;
  // The query returns the status of the last frame and leaves the caller's variable alone, so an
  // older score is not passed off as current.
  EXPECT_EQ(KpdGetModelScore(kpd.context(), 0, &score), kEngineGuardDamaged);
  EXPECT_EQ(score, 5);
  // The damage reported for the previous frame does not stick. The scorer is called again, and its
  // own failure is returned as -1, without the overrun line.
  EXPECT_EQ(kpd.Frame(), kEngineFailure);
  lines = capture_.TakeTexts();
  EXPECT_TRUE(HasLineEnding(lines, "[KpdScoreModels] KpdDecoderLoadFrame returned -1! Scoring failed!\n"));
  EXPECT_EQ(CountContaining(lines, "Internal memory overrun"), 0u);
}

// In this mode frames 1 and 4 are scored and the frames between them leave the chain untouched.
// All six frames still count, so frame_counter follows time and not the number of scorer calls.
TEST_F(KpdTest, MorvNetworkInModeThreeDecodesEveryThirdFrame) {
  KpdTestContext::Options options;
  options.morv = true;
  options.config = {3, 13};
  const int32_t unit = 1 << 16;
  KpdTestContext kpd(options, {{0, 0, 5 * unit, 0, 0}});
  ASSERT_EQ(kpd.Init(), kEngineSuccess);
  ASSERT_EQ(kpd.AddModel(KpModelBuilder().Phrase({2})), kEngineSuccess);
  std::vector<std::vector<int32_t>> chains;
  for (int f = 0; f < 6; ++f) {
    ASSERT_EQ(kpd.Frame(), kEngineSuccess);
    chains.push_back(Chain(kpd.model(0)));
  }
  EXPECT_EQ(kpd.context()->frame_counter, 6u);
  EXPECT_EQ(kpd.scorer().score_calls(), 2u);
  EXPECT_EQ(chains[1], chains[0]);
  EXPECT_EQ(chains[2], chains[0]);
  EXPECT_NE(chains[3], chains[2]);
  EXPECT_EQ(chains[4], chains[3]);
  // The input 5 * unit adds 5 to a score, as 1 << 16 stands for one whole unit. The last entry has
  // the 5 on top of its floor, while entry 1 has already been reached from the start of the chain.
  EXPECT_EQ(chains[0], (std::vector<int32_t>{0, 0, F + 5}));
}

TEST_F(KpdTest, ResetRestartsTheFramesButKeepsModelsAndThresholds) {
  KpdTestContext::Options options;
  // 26 values are two frames of 13, so after Init, and again after a reset, the first frame only
  // fills the window.
  options.feature_vector_length = 26;  // two frames per window
  KpdTestContext kpd(options, {{0, 0, 1 << 28, 0, 0}});
  ASSERT_EQ(kpd.Init(), kEngineSuccess);
  ASSERT_EQ(kpd.AddModel(KpModelBuilder().Phrase({2})), kEngineSuccess);
  ASSERT_EQ(KpdInitDetectionThreshold(kpd.context(), 0, 0.5f), kEngineSuccess);
  EXPECT_EQ(kpd.Frame(), kEngineNotReady);
  for (int f = 0; f < 4; ++f) ASSERT_EQ(kpd.Frame(), kEngineSuccess);
  ASSERT_EQ(kpd.model(0).detected, 1);
  // The reset clears the frames, chains, running maximum and detection flag. The model count and
  // the threshold of 128 (0.5 * 256) survive, so the next frames need no new set-up.
  KpdReset(kpd.context());
  const KpdContext* c = kpd.context();
  EXPECT_EQ(c->status, kEngineNotReady);
  EXPECT_EQ(c->frame_counter, 0u);
  EXPECT_EQ(c->models_count, 1);
  EXPECT_EQ(kpd.model(0).threshold, 128);
  EXPECT_EQ(kpd.model(0).detected, 0);
  EXPECT_EQ(kpd.model(0).max_score, INT32_MIN);
  EXPECT_EQ(Chain(kpd.model(0)), (std::vector<int32_t>{0, F, F}));
  // Set by the reset even though no end point was being tracked here. The next KpdGetEndpoint call
  // that does not keep the result uses this mark to clear it.
  EXPECT_EQ(kpd.model(0).endpoint_report_pending, 1);
  EXPECT_EQ(kpd.Frame(), kEngineNotReady);
  EXPECT_EQ(kpd.Frame(), kEngineSuccess);
  // The positions go on counting through the reset. first_position is taken anew from the second
  // frame after it, the first one that is scored again.
  EXPECT_EQ(c->first_position, kpd.next_position() - 1);
  // A null context is logged.
  capture_.TakeTexts();
  KpdReset(nullptr);
  EXPECT_TRUE(HasLineEnding(capture_.TakeTexts(), "[KpdReset] KpdReset has failed! Context is null!\n"));
}

// ---- End points ---------------------------------------------------------------------------

// Morv rows that keep the key-phrase score at 0 for 20 frames, raise it to a
// peak of 400 on frame 22 and leave it below from then on.
std::vector<std::vector<int32_t>> PeakRows() {
  const int32_t unit = 1 << 16;
  std::vector<std::vector<int32_t>> rows(20, std::vector<int32_t>(5, 0));
  rows.push_back({0, 0, 100 * unit, 0, 0});
  rows.push_back({0, 0, 100 * unit, 0, 0});
  rows.push_back({0, 0, -100 * unit, 0, 0});
  return rows;
}

class KpdEndpointTest : public KpdTest {
 protected:
  // Runs 22 frames (detection on the last), then starts tracking as the
  // session does on the next frame.
  void StartTracking(uint32_t stability, int32_t compensation) {
    KpdTestContext::Options options;
    options.morv = true;
    // Replaces any earlier context, so a test can call StartTracking once per case and begin from
    // frame 1 each time.
    kpd_ = std::make_unique<KpdTestContext>(options, PeakRows());
    ASSERT_EQ(kpd_->Init(), kEngineSuccess);
    ASSERT_EQ(kpd_->AddModel(KpModelBuilder().Phrase({2})), kEngineSuccess);
    // 400 / 256 converts back to a threshold of exactly 400, the height of the peak. Detection
    // thus falls on frame 22 and not on the way up.
    ASSERT_EQ(KpdInitDetectionThreshold(kpd_->context(), 0, 400 / 256.0f), kEngineSuccess);
    ASSERT_EQ(KpdSetEndpointingParameters(kpd_->context(), stability, compensation),
              kEngineSuccess);
    for (int f = 0; f < 22; ++f) ASSERT_EQ(kpd_->Frame(), kEngineSuccess);
    ASSERT_EQ(model().detected, 1);
    ASSERT_EQ(model().max_score, 400);
    // Written by hand, in place of the session, to begin tracking. The stable count starts at 1
    // because the peak frame itself counts as the first frame with this maximum.
    model().endpoint_frame = 0;
    model().endpoint_stable_frames = 1;
    model().endpoint_tracking = 1;
  }

  // Gives direct, writable access to the only model. Valid once StartTracking has created kpd_.
  KpModel& model() { return kpd_->model(0); }

  std::unique_ptr<KpdTestContext> kpd_;
};

// Tracking ends on the frame that brings the stable count to the limit. The count is 1 at frame
// 22, so it reaches 34 at frame 55.
TEST_F(KpdEndpointTest, EndsOnTheStabilityFrameAtCounterMinusStability) {
  StartTracking(34, 0);
  // Frame 23 is the second frame with an unchanged maximum.
  for (int f = 23; f < 55; ++f) {
    ASSERT_EQ(kpd_->Frame(), kEngineSuccess);
    ASSERT_EQ(model().endpoint_tracking, 1) << f;
    // Frame 23 gives 2 and frame 54 gives 33, one short of the limit.
    EXPECT_EQ(model().endpoint_stable_frames, static_cast<uint32_t>(f - 21));
  }
  ASSERT_EQ(kpd_->Frame(), kEngineSuccess);  // frame 55, counter 54
  EXPECT_EQ(model().endpoint_tracking, 0);
  EXPECT_EQ(model().endpoint_stable_frames, 34u);
  // frame_counter still reads 54 while frame 55 is being processed, as the frame is counted at its
  // end. The end point is therefore 54 - 34 = frame 20.
  EXPECT_EQ(model().endpoint_frame, 54u - 34u);
  uint32_t length = 0, delay = 0;
  EXPECT_EQ(KpdGetEndpoint(kpd_->context(), 0, &length, &delay, false), kEngineSuccess);
  // A frame is 160 samples, so the end point at frame 20 is reported as 3200 samples and the delay
  // of 34 frames as 5440.
  EXPECT_EQ(length, 20u * 160);
  EXPECT_EQ(delay, 34u * 160);
  // Nothing pending: the end point stays.
  EXPECT_EQ(model().endpoint_frame, 20u);
  // Tracking has already ended by itself, so there is nothing left to force.
  EXPECT_EQ(KpdFinalizeEndpoint(kpd_->context(), 0, &length, &delay), kEngineEndpointingInactive);
}

TEST_F(KpdEndpointTest, CompensationMovesTheEndPointAndNeverWraps) {
  struct Case {
    int32_t compensation;
    uint32_t frame;
    uint32_t delay;
  };
  // Without compensation the end point is 54 - 34 = 20, and compensation is added to that: 10
  // gives 30, with a delay of 54 - 30 = 24 frames. The result is held between 0 and the counter,
  // 54. A result of 0 doubles as no end point, and for those rows the listed delay is not expected
  // from the query.
  const Case cases[] = {
      {10, 30, 24 * 160},
      {33, 53, 1 * 160},
      {34, 54, 0},  // at the stable count: the counter itself
      {40, 54, 0},
      {-20, 0, 54 * 160},  // exactly frame 0: no end point
      {-21, 0, 55 * 160},  // -1, clamped at 0
      {-30, 0, 64 * 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compensation);
    StartTracking(34, c.compensation);
    for (int f = 23; f <= 55; ++f) ASSERT_EQ(kpd_->Frame(), kEngineSuccess);
    EXPECT_EQ(model().endpoint_tracking, 0);
    EXPECT_EQ(model().endpoint_frame, c.frame);
    // Both start at 1, so a reported 0 must have been written by the call.
    uint32_t length = 1, delay = 1;
    EXPECT_EQ(KpdGetEndpoint(kpd_->context(), 0, &length, &delay, true), kEngineSuccess);
    EXPECT_EQ(length, c.frame * 160);
    // The delay is reported only with an end point.
    EXPECT_EQ(delay, c.frame != 0 ? c.delay : 0u);
  }
}

TEST_F(KpdEndpointTest, ChangedMaximumRestartsTheCount) {
  // The limit of 5 is chosen close to the count reached below: after three frames the count is 4,
  // and one more stable frame would end tracking.
  StartTracking(5, 0);
  for (int f = 0; f < 3; ++f) ASSERT_EQ(kpd_->Frame(), kEngineSuccess);
  EXPECT_EQ(model().endpoint_stable_frames, 4u);
  // A new maximum (the frame's score of 0 beats a lowered running maximum):
  // the count starts again from 1.
  model().max_score = -1000;
  // The maximum was just lowered to -1000, so this frame's score of 0 becomes the new maximum. The
  // count goes back to 1 on the very frame that would otherwise have completed the 5.
  ASSERT_EQ(kpd_->Frame(), kEngineSuccess);
  EXPECT_EQ(model().max_score, 0);
  EXPECT_EQ(model().endpoint_stable_frames, 1u);
  EXPECT_EQ(model().endpoint_tracking, 1);
}

TEST_F(KpdEndpointTest, FinalizeForcesTheEndPoint) {
  StartTracking(34, 3);
  for (int f = 0; f < 5; ++f) ASSERT_EQ(kpd_->Frame(), kEngineSuccess);  // stable 6, counter 27
  uint32_t length = 0, delay = 0;
  EXPECT_EQ(KpdFinalizeEndpoint(kpd_->context(), 0, &length, &delay), kEngineSuccess);
  EXPECT_EQ(model().endpoint_tracking, 0);
  // The frames are already counted when the call is made, so the counter is 27 and the peak comes
  // out at 27 - 6 = 21, one more than when tracking ends inside a frame. Compensation of 3 moves
  // it to 24, which leaves a delay of 27 - 24 = 3 frames.
  EXPECT_EQ(model().endpoint_frame, 27u - 6u + 3u);
  EXPECT_EQ(length, 24u * 160);
  EXPECT_EQ(delay, 3u * 160);
  // The first call ended tracking, so a second one has nothing to finalise and says so. It is not
  // treated as an error in the arguments.
  EXPECT_EQ(KpdFinalizeEndpoint(kpd_->context(), 0, nullptr, nullptr), kEngineEndpointingInactive);
  EXPECT_EQ(KpdFinalizeEndpoint(kpd_->context(), 1, nullptr, nullptr), kEngineInvalidParameter);
  EXPECT_EQ(KpdFinalizeEndpoint(nullptr, 0, nullptr, nullptr), kEngineInvalidParameter);
  // A disabled model answers not ready to both end point calls, even though it holds a finished
  // end point.
  kpd_->context()->model_enabled[0] = 0;
  EXPECT_EQ(KpdFinalizeEndpoint(kpd_->context(), 0, nullptr, nullptr), kEngineNotReady);
  EXPECT_EQ(KpdGetEndpoint(kpd_->context(), 0, &length, &delay, false), kEngineNotReady);
}

TEST_F(KpdEndpointTest, ResetFinalisesAndTheNextQueryReportsAndClearsOnce) {
  StartTracking(34, 0);
  for (int f = 0; f < 9; ++f) ASSERT_EQ(kpd_->Frame(), kEngineSuccess);  // stable 10, counter 31
  // The reset finalises a running end point before it clears the frames. The value is 31 - 10 =
  // 21, which needs the counter from before the reset.
  KpdReset(kpd_->context());
  EXPECT_EQ(model().endpoint_tracking, 0);
  EXPECT_EQ(model().endpoint_frame, 21u);
  EXPECT_EQ(model().endpoint_report_pending, 1);
  uint32_t length = 0, delay = 0;
  // keep = true reports without clearing.
  EXPECT_EQ(KpdGetEndpoint(kpd_->context(), 0, &length, &delay, true), kEngineSuccess);
  EXPECT_EQ(length, 21u * 160);
  // The delay is still 10 frames although the reset has set the counter back to 0, so it cannot be
  // worked out from the current counter.
  EXPECT_EQ(delay, 10u * 160);
  // With keep = false and a report pending, the call first returns the end point and then clears
  // it, along with the pending mark. The stable count returns to its starting value of 1.
  EXPECT_EQ(KpdGetEndpoint(kpd_->context(), 0, &length, &delay, false), kEngineSuccess);
  EXPECT_EQ(length, 21u * 160);
  EXPECT_EQ(model().endpoint_frame, 0u);
  EXPECT_EQ(model().endpoint_stable_frames, 1u);
  EXPECT_EQ(model().endpoint_report_pending, 0);
  // After the clearing, the query still succeeds. A length of 0 is how a caller learns that there
  // is no end point.
  EXPECT_EQ(KpdGetEndpoint(kpd_->context(), 0, &length, &delay, false), kEngineSuccess);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(delay, 0u);
}

// Each call has one bad argument. The null cases are told apart by their log lines, as the
// returned status is the same for all of them.
TEST_F(KpdEndpointTest, QueriesRefuseBadArgumentsWithTheirLines) {
  StartTracking(34, 0);
  uint32_t value = 0;
  capture_.TakeTexts();
  EXPECT_EQ(KpdGetEndpoint(nullptr, 0, &value, &value, false), kEngineInvalidParameter);
  EXPECT_EQ(KpdGetEndpoint(kpd_->context(), 0, nullptr, &value, false), kEngineInvalidParameter);
  EXPECT_EQ(KpdGetEndpoint(kpd_->context(), 0, &value, nullptr, false), kEngineInvalidParameter);
  EXPECT_EQ(KpdGetEndpoint(kpd_->context(), 1, &value, &value, false), kEngineInvalidParameter);
  EXPECT_EQ(KpdSetEndpointingParameters(nullptr, 1, 1), kEngineInvalidParameter);
  const std::vector<std::string> lines = capture_.TakeTexts();
  EXPECT_TRUE(HasLineEnding(lines, "[KpdGetEndpoint] Context is null\n"));
  EXPECT_TRUE(HasLineEnding(lines, "[KpdGetEndpoint] Length samples context is null\n"));
  EXPECT_TRUE(HasLineEnding(lines, "[KpdGetEndpoint] Detection delay samples context is null\n"));
  EXPECT_TRUE(HasLineEnding(lines, "[KpdSetEndpointingParameters] Context is null!\n"));
}

// ---- Malformed input ------------------------------------------------------------------

// Random byte faults in a phrase model's payload: every record is either
// refused or decoded without reading or writing outside its memory.
TEST_F(KpdTest, MalformedPhraseModelsAreRefusedOrRunClean) {
  // The starting record uses optional silences, jumps to 0 and format 1337, so that the byte
  // faults can hit those parts of the payload as well.
  const std::vector<uint8_t> valid = KpModelBuilder()
                                         .Phrase({2, 3, 4, 2})
                                         .OptSilences({1, 3})
                                         .JumpsTo0({2, 5})
                                         .Version(1337)
                                         .RecordBytes();
  // A fixed seed gives the same sequence of faults on every run, so a failing trial can be
  // repeated.
  std::mt19937 rng(3);
  int accepted = 0;
  for (int trial = 0; trial < 1500; ++trial) {
    std::vector<uint8_t> record = valid;
    const int faults = 1 + trial % 3;
    for (int i = 0; i < faults; ++i) {
      // The position is drawn from behind the TLV header. The record's type and length stay
      // intact, and the fault lands in the payload that the model check has to judge.
      const size_t at = kTlvHeaderSize + rng() % (record.size() - kTlvHeaderSize);
      // Every fifth trial writes 0xFF, which turns counts and indices into large or negative
      // values. The other trials write random bytes, which may happen to equal the byte they
      // replace.
      record[at] = static_cast<uint8_t>(trial % 5 == 0 ? 0xFF : rng());
    }
    KpdTestContext kpd({}, {{1 << 24, -(1 << 24), 3 << 22, -(1 << 20), 1 << 26}});
    ASSERT_EQ(kpd.Init(), kEngineSuccess);
    const int32_t status = kpd.AddRecord(record);
    if (status != kEngineSuccess) {
      // A refused record must not be counted as a model, whatever stage of the checks it got to.
      EXPECT_EQ(kpd.context()->models_count, 0);
      continue;
    }
    ++accepted;
    // The lowest threshold detects even a missing score, so the segment query below runs on a
    // model with a detection. The query's result is not checked, as a damaged model may have no
    // sensible segment.
    KpdInitDetectionThreshold(kpd.context(), 0, -1e10f);
    for (int f = 0; f < 4; ++f) ASSERT_EQ(kpd.Frame(), kEngineSuccess);
    uint32_t start = 0, end = 0;
    GetKeyPhraseSegments(kpd.context(), 0, &start, &end);
  }
  // Without an accepted record the frame loop would never have run, and the test would pass
  // without decoding anything.
  EXPECT_GT(accepted, 0);
}

// Random byte faults in a DNN file: refused at initialisation, or frames
// that run clean.
TEST_F(KpdTest, MalformedDnnPayloadsAreRefusedOrRunClean) {
  const std::vector<uint8_t> valid =
      test_support::WriteDnnModelFile(test_support::MakeRandomDnnModel({143, 12, 6}));
  std::mt19937 rng(9);
  int accepted = 0;
  for (int trial = 0; trial < 400; ++trial) {
    std::vector<uint8_t> file = valid;
    // Mostly the header and the layer table, where the sizes live.
    const size_t span = trial % 2 == 0 ? std::min<size_t>(file.size(), 400) : file.size();
    const size_t at = rng() % span;
    file[at] = static_cast<uint8_t>(rng());
    // Every seventh trial also cuts the file to a random shorter length, possibly to nothing. The
    // cut can remove the byte changed just before.
    if (trial % 7 == 0) file.resize(rng() % file.size());
    KpdTestContext::Options options;
    options.external = false;
    options.dnn_file = file;
    options.rejection = {1};
    options.silence = {0};
    KpdTestContext kpd(options);
    if (kpd.Init() != kEngineSuccess) continue;
    ++accepted;
    if (kpd.AddModel(KpModelBuilder().Phrase({2, 3})) != kEngineSuccess) continue;
    // Ten frames fill the usual window of 11, so the remaining three are scored. Not ready is
    // accepted throughout the loop, and any other failure ends the test.
    for (int f = 0; f < 13; ++f) {
      const int32_t status = kpd.Frame();
      ASSERT_TRUE(status == kEngineSuccess || status == kEngineNotReady) << status;
    }
  }
  EXPECT_GT(accepted, 0);
}

// ---- Pool budget -----------------------------------------------------------------------

// 100 models of the largest chain (512 states) and a DNN of four 256-wide
// layers must fit the session pool together. The figures go to the test log.
TEST_F(KpdTest, HundredLargestModelsAndARealisticDnnFitTheSessionPool) {
  KpdTestContext::Options options;
  options.external = false;
  options.dnn_file =
      test_support::WriteDnnModelFile(test_support::MakeRandomDnnModel({143, 256, 256, 256, 256}));
  KpdTestContext kpd(options);
  ASSERT_EQ(kpd.Init(), kEngineSuccess);
  // Taken before the first model is added, so it covers the table of 100 models and the working
  // memory of the DNN.
  const uint64_t after_init = kpd.pool_used();
  std::vector<int16_t> states(512, 2);
  states[0] = 0;
  for (int i = 0; i < 100; ++i) {
    // Each model has N = 510 and 512 states, the largest that AddModelStateLimits accepts.
    ASSERT_EQ(kpd.AddModel(KpModelBuilder().Sequences({510}).States(states)), kEngineSuccess) << i;
  }
  const uint64_t used = kpd.pool_used();
  // Per model, 4 * 512 + 16 = 2064 bytes of chain buffer on top of its table slot. Alignment gaps
  // are not part of this figure, whereas used is read from the pool and includes them.
  const uint64_t models = 100 * sizeof(KpModel) + 100 * (4 * 512 + 16);
  const uint64_t dnn = after_init - 100 * sizeof(KpModel);
  // uint64_t is not the same type on every platform, so the values are cast to match %llu.
  std::printf("sizeof(KpModel) = %zu; 100 models with 512 states: %llu bytes; DNN 143-256x4 "
              "working memory: %llu bytes; pool used %llu of %u, free %llu\n",
              sizeof(KpModel), static_cast<unsigned long long>(models),
              static_cast<unsigned long long>(dnn), static_cast<unsigned long long>(used),
              kSessionMemoryPoolSize, static_cast<unsigned long long>(kSessionMemoryPoolSize - used));
  EXPECT_LE(used, kSessionMemoryPoolSize);
  // Models and network must also work together and not just fit: ten frames fill the window and
  // the last two are decoded with all 100 models, which gives the counter of 2.
  for (int f = 0; f < 12; ++f) ASSERT_EQ(kpd.Frame(), f < 10 ? kEngineNotReady : kEngineSuccess);
  EXPECT_EQ(kpd.context()->frame_counter, 2u);
}

}  // namespace
