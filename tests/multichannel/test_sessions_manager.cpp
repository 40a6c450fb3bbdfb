// The sessions manager on the scripted SDK: call sequences of each
// initialization level, the per-frame tables with their prefills and the
// frame-index bias, flushing rounds, missing sessions, and every line.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/tlv.h"
#include "multichannel/sessions_manager.h"
#include "sdk/algo_config_text.h"
#include "tests/multichannel/support/fake_host_config.h"
#include "tests/multichannel/support/recording_logger.h"
#include "tests/multichannel/support/scripted_sdk.h"
#include "tests/support/host_configuration.h"

namespace {

using mc_test::ExpectedLine;
using mc_test::FakeHostConfig;
using mc_test::ScriptedSdk;
using mc_test::SdkOp;

// Levels as the logger receives them; a smaller number is more severe.
constexpr uint32_t kError = 1;
constexpr uint32_t kInfo = 3;
constexpr uint32_t kDetail = 4;
// Serves as -1 in the unsigned tables, as the answer for a channel out of range, and as "any" for
// the scripted SDK's session and key filters.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// Each level includes the steps of the ones below it: full runs the global and session setup, then
// the partial steps, then the on-the-fly ones.
constexpr uint32_t kFull = 3;
constexpr uint32_t kPartial = 2;
constexpr uint32_t kOnTheFly = 1;

const char* const kUpdate = "ZubSessionsManager::UpdateConfiguration";
const char* const kGlobal = "ZubSessionsManager::SetupGlobalConfig";
const char* const kCreate = "ZubSessionsManager::CreateSessions";
const char* const kInitialize = "ZubSessionsManager::InitializeSessions";
const char* const kLogParameters = "ZubSessionsManager::UpdateLogParameters";
const char* const kThresholds = "ZubSessionsManager::UpdateThresholds";
const char* const kMetrics = "ZubSessionsManager::GetMetrics";

// Builds a host configuration with exactly the wanted number of phrases, repeating the scenario's
// first one or dropping surplus ones. The copies have equal bytes but buffers of their own, so a
// test can tell them apart by address. Thresholds are 0.25, 1.25 and so on, which float holds
// exactly.
FakeHostConfig MakeConfig(bool vad_enabled, size_t phrases = 1) {
  FakeHostConfig config(test_support::ScenarioHostConfiguration());
  config.vad_enabled = vad_enabled;
  config.log_level = 3;
  config.log_mask = 255;
  // Needs at least one phrase in the scenario, as front() on an empty vector is undefined.
  while (config.detection_configs.size() < phrases) {
    config.detection_configs.push_back(config.detection_configs.front());
  }
  config.detection_configs.resize(phrases);
  for (size_t i = 0; i < phrases; ++i) config.detection_configs[i].threshold = 0.25f + i;
  return config;
}

// The scripted SDK is installed first and removed last, so that the
// manager's sessions are destroyed into it.
struct Harness {
  explicit Harness(bool with_logger = true, uint32_t channels = 2)
      : manager(with_logger ? &logger : nullptr, channels) {}

  // One frame is 160 samples of 16 bits.
  std::vector<short> Silence() const { return std::vector<short>(160, 0); }
  std::vector<std::vector<short>> Frames(uint32_t channels) const {
    return std::vector<std::vector<short>>(channels, Silence());
  }

  // Members are built in this order and destroyed in reverse, whatever the initializer list says.
  // The logger therefore has to stand before the manager too, which is given its address.
  ScriptedSdk sdk;
  mc_test::RecordingLogger logger;
  ZubSessionsManager manager;
};

// The calls of the global setup, in order: reset, log file, buffering, acoustic model, algorithm
// configuration and the three endpointing values. A full initialization makes them before it
// creates a session.
std::vector<std::string> GlobalCalls(bool vad_enabled) {
  std::vector<std::string> calls = {"SetAttribute 30=(null)", "SetAttribute 23=SorbikSdk.log",
                                    "SetAttribute 33=0",      "SetBinAttribute 1",
                                    "SetBinAttribute 4",      "SetAttribute 25=850",
                                    "SetAttribute 28=34",     "SetAttribute 29=0"};
  // Voice activity is switched off by two more attributes; when it is on, nothing extra is set
  // here.
  if (!vad_enabled) {
    calls.push_back("SetAttribute 1=2");
    calls.push_back("SetAttribute 3=0");
  }
  return calls;
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// --- Call sequences --------------------------------------------------------------

TEST(SessionsManagerCalls, FullInitializationOrderWithVoiceActivityOffAndOn) {
  for (const bool vad : {false, true}) {
    SCOPED_TRACE(vad ? "voice activity on" : "voice activity off");
    Harness h;
    const FakeHostConfig config = MakeConfig(vad);
    ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);

    // The first initialization reads no frame indexes: there are no sessions.
    std::vector<std::string> first = GlobalCalls(vad);
    Append(first, {"InitSession", "InitSession"});
    // Component 2 is voice activity and component 4 key phrase detection. Within a session 2 comes
    // first, and both sessions have their components before the first model is set.
    if (vad) {
      Append(first, {"Init 1 2", "Init 1 4", "Init 2 2", "Init 2 4"});
    } else {
      Append(first, {"Init 1 4", "Init 2 4"});
    }
    Append(first, {"SetModel 1", "SetModel 2", "SetAttribute 13=3", "SetAttribute 14=255",
                   "SetModelThreshold 1 0", "SetModelThreshold 2 0"});
    EXPECT_EQ(h.sdk.Described(), first);
    // With no earlier sessions there is no count to carry over, so the bias stays 0.
    EXPECT_EQ(h.manager.GetFrameIndexBias(), 0);

    // Again on a manager that has sessions.
    h.sdk.ClearCalls();
    ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
    // The frame indexes are read before anything else, because the old sessions that hold them are
    // destroyed further on.
    std::vector<std::string> again = {"GetIntOutput 1 11", "GetIntOutput 2 11"};
    Append(again, GlobalCalls(vad));
    // Old sessions go before new ones are created, and only after the global setup. The scripted
    // SDK does not reuse ids, so the new sessions are 3 and 4.
    Append(again, {"DestroySession 1", "DestroySession 2", "InitSession", "InitSession"});
    if (vad) {
      Append(again, {"Init 3 2", "Init 3 4", "Init 4 2", "Init 4 4"});
    } else {
      Append(again, {"Init 3 4", "Init 4 4"});
    }
    Append(again, {"SetModel 3", "SetModel 4", "SetAttribute 13=3", "SetAttribute 14=255",
                   "SetModelThreshold 3 0", "SetModelThreshold 4 0"});
    EXPECT_EQ(h.sdk.Described(), again);
  }
}

TEST(SessionsManagerCalls, RecordsAndValuesReachTheSdkAsGiven) {
  Harness h;
  const FakeHostConfig config = MakeConfig(false, 2);
  ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
  std::vector<const void*> bin_records;
  std::vector<const void*> models;
  std::vector<float> thresholds;
  // Collects addresses rather than contents, since the point is that the host's own records are
  // passed on and not copies.
  for (const mc_test::SdkCall& call : h.sdk.calls()) {
    if (call.op == SdkOp::kSetBinAttribute) bin_records.push_back(call.record);
    if (call.op == SdkOp::kSetModel) models.push_back(call.record);
    if (call.op == SdkOp::kSetModelThreshold) thresholds.push_back(call.threshold);
  }
  EXPECT_EQ(bin_records,
            (std::vector<const void*>{config.acoustic_model.data(), config.algo_config.data()}));
  // Model i of every session is configuration i.
  const void* m0 = config.detection_configs[0].model.data();
  const void* m1 = config.detection_configs[1].model.data();
  // The outer loop runs over the models and the inner one over the sessions: model 0 goes to both
  // sessions before model 1 goes to either.
  EXPECT_EQ(models, (std::vector<const void*>{m0, m0, m1, m1}));
  // The thresholds follow the same order as the models.
  EXPECT_EQ(thresholds, (std::vector<float>{0.25f, 0.25f, 1.25f, 1.25f}));
  EXPECT_EQ(h.manager.GetSessionIds(), (std::vector<uint32_t>{1, 2}));
}

TEST(SessionsManagerCalls, LowerLevelsTouchOnlyTheExistingSessions) {
  Harness h;
  const FakeHostConfig config = MakeConfig(true);
  ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);

  h.sdk.ClearCalls();
  // A partial update keeps sessions 1 and 2 and makes no global call, but initializes the
  // components and sets the models again.
  ASSERT_EQ(h.manager.UpdateConfiguration(&config, kPartial), kSorbikSuccess);
  EXPECT_EQ(h.sdk.Described(),
            (std::vector<std::string>{"Init 1 2", "Init 1 4", "Init 2 2", "Init 2 4", "SetModel 1",
                                      "SetModel 2", "SetAttribute 13=3", "SetAttribute 14=255",
                                      "SetModelThreshold 1 0", "SetModelThreshold 2 0"}));

  h.sdk.ClearCalls();
  // On the fly, only the log settings and the thresholds are sent; components and models stay as
  // they are.
  ASSERT_EQ(h.manager.UpdateConfiguration(&config, kOnTheFly), kSorbikSuccess);
  EXPECT_EQ(h.sdk.Described(),
            (std::vector<std::string>{"SetAttribute 13=3", "SetAttribute 14=255",
                                      "SetModelThreshold 1 0", "SetModelThreshold 2 0"}));

  h.sdk.ClearCalls();
  h.logger.Clear();
  // Values outside 1 to 3 mean that nothing changed: the call succeeds, leaves the SDK alone and
  // logs one line.
  for (const uint32_t kind : {0u, 4u, 0xFFFFFFFFu}) {
    ASSERT_EQ(h.manager.UpdateConfiguration(&config, kind), kSorbikSuccess);
  }
  EXPECT_TRUE(h.sdk.calls().empty());
  EXPECT_EQ(h.logger.Messages(kInfo),
            std::vector<std::string>(3, "Configuration not changed. Initialization not needed"));
}

TEST(SessionsManagerCalls, DestructionDestroysEverySessionInChannelOrder) {
  // Stands outside the block because it has to outlive the manager, whose destructor still calls
  // it.
  ScriptedSdk sdk;
  {
    ZubSessionsManager manager(nullptr, 3);
    const FakeHostConfig config = MakeConfig(true);
    ASSERT_EQ(manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
    // Cleared as the last step of the block, so that only the destructor's calls are left to
    // compare.
    sdk.ClearCalls();
  }
  EXPECT_EQ(sdk.Described(),
            (std::vector<std::string>{"DestroySession 1", "DestroySession 2", "DestroySession 3"}));
}

// --- Lines of a full initialization ----------------------------------------------

std::vector<ExpectedLine> FullInitializationLines(const FakeHostConfig& config, bool vad) {
  std::string description;
  // The description comes from the SDK's own function, so the expected text follows the record.
  // EXPECT is used because ASSERT cannot stand in a function that returns a value.
  EXPECT_EQ(DescribeAlgoConfig(reinterpret_cast<const TlvHeader*>(config.algo_config.data()),
                               &description),
            0);
  std::vector<ExpectedLine> lines = {
      {kInfo, kUpdate, "Performing actions specific to full initialization"},
      {kInfo, kGlobal, "Setting up global config"},
      {kInfo, kGlobal, "Reseting Zub global configuration"},
      {kInfo, kGlobal, "Setting Zub log file to SorbikSdk.log"},
      {kInfo, kGlobal, "Disabling buffering in accumulator"},
      {kInfo, kGlobal, "Loading and setting acoustic model"},
      {kInfo, kGlobal, "Loading and setting algo-config"},
      {kInfo, kGlobal, description},
      {kInfo, kGlobal, "Endpointing activation"}};
  // Only switching voice activity off is logged during the global setup; switching it on shows up
  // later, per session.
  if (!vad) lines.push_back({kInfo, kGlobal, "User requested to disable VAD."});
  const std::vector<ExpectedLine> rest = {
      {kInfo, kCreate, "Creating sessions"},
      {kInfo, kCreate, "ZUB Session 1 for channel 0 created"},
      {kInfo, kCreate, "ZUB Session 2 for channel 1 created"},
      {kInfo, "ZubSessionsManager::InitializeEnergyProvider", "Creating Energy Provider"},
      {kInfo, "ZubSessionsManager::InitializeEnergyProvider", "Allocated Audio Energy Buffer: 512"},
      {kInfo, kUpdate, "Performing actions specific to partial initialization"},
      {kInfo, kInitialize, "Initializing sessions"}};
  lines.insert(lines.end(), rest.begin(), rest.end());
  // One line for each of the two sessions.
  if (vad) {
    lines.push_back({kInfo, kInitialize, "VAD enabled."});
    lines.push_back({kInfo, kInitialize, "VAD enabled."});
  }
  const std::vector<ExpectedLine> tail = {
      {kInfo, kUpdate, "Performing actions specific to on-the-fly initialization"},
      {kInfo, kLogParameters, "Setting Zub log level to 3"},
      {kInfo, kLogParameters, "Setting Zub log components mask to 255"},
      {kInfo, kThresholds, "Updating thresholds"},
      {kDetail, kThresholds, "Setting kpd threshold 0.25 to kpd model 0 for session with id 1"},
      {kDetail, kThresholds, "Setting kpd threshold 0.25 to kpd model 0 for session with id 2"}};
  lines.insert(lines.end(), tail.begin(), tail.end());
  return lines;
}

TEST(SessionsManagerLines, FullInitializationLogsEveryStep) {
  for (const bool vad : {false, true}) {
    SCOPED_TRACE(vad ? "voice activity on" : "voice activity off");
    Harness h;
    const FakeHostConfig config = MakeConfig(vad);
    ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
    // Compares the whole log, so an added, dropped or moved line fails the test.
    EXPECT_EQ(h.logger.Expected(), FullInitializationLines(config, vad));
  }
}

TEST(SessionsManagerLines, MissingModelsAreLoggedAndStillSent) {
  Harness h;
  FakeHostConfig config = MakeConfig(true);
  config.acoustic_model.clear();
  config.algo_config.clear();
  ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
  const std::vector<std::string> errors = h.logger.Messages(kError);
  EXPECT_EQ(errors, std::vector<std::string>{"No acoustic model"});
  // The empty acoustic model still goes to the SDK; an empty algorithm
  // configuration is not set at all.
  const std::vector<std::string> bin = h.sdk.Described({SdkOp::kSetBinAttribute});
  EXPECT_EQ(bin, std::vector<std::string>{"SetBinAttribute 1"});
  // Call 3 is the acoustic model's, after the three attributes for reset, log file and buffering.
  // The missing model reaches the SDK as a null record.
  EXPECT_EQ(h.sdk.calls()[3].record, nullptr);
}

TEST(SessionsManagerLines, AnUnreadableAlgorithmConfigurationIsOnlyLogged) {
  Harness h;
  FakeHostConfig config = MakeConfig(true);
  // A payload shorter than its record: the description fails.
  std::vector<uint8_t> algo(kTlvHeaderSize, 0);
  std::memcpy(algo.data(), config.algo_config.data(), 8);  // type and version
  config.algo_config = algo;
  std::string expected;
  // The description function writes its reason into the same string when it fails. The assertion
  // makes sure that it did fail, so that expected holds a reason and not a description.
  ASSERT_NE(DescribeAlgoConfig(reinterpret_cast<const TlvHeader*>(algo.data()), &expected), 0);
  ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
  EXPECT_EQ(h.logger.Messages(kError),
            std::vector<std::string>{"Parsing algo config failed due to " + expected});
  // The record goes to the SDK in spite of the failed description, which serves the log only.
  EXPECT_EQ(h.sdk.Described({SdkOp::kSetBinAttribute}),
            (std::vector<std::string>{"SetBinAttribute 1", "SetBinAttribute 4"}));
}

// --- Failures of the configuration steps -------------------------------------------

struct StepFailure {
  // One refused SDK call, with the status the manager must return and the end of the log it must
  // leave.
  const char* name;
  SdkOp op;
  uint32_t key;  // attribute or component; kNone for any
  bool vad;
  ESorbikStatusCode status;
  std::vector<ExpectedLine> lines;  // the last lines, in order
};

TEST(SessionsManagerLines, EveryRefusedStepGivesItsStatusAndLines) {
  // Steps of the global setup share this closing line, logged by UpdateConfiguration after the
  // step's own error.
  const std::string couldnt_global = "Couldn't setup global config";
  // Refusals of the reset, the log file, buffering, the two records and the log settings map to
  // kSorbikBadInput; endpointing, voice activity, sessions, components, models and thresholds map
  // to kSorbikConfigNotApplied. The two rows that refuse attributes 1 and 3 need voice activity
  // off, because otherwise those calls are not made.
  const std::vector<StepFailure> cases = {
      {"reset",
       SdkOp::kSetAttribute,
       30,
       true,
       kSorbikBadInput,
       {{kError, kGlobal, "Couldn't reset configuration to default"},
        {kError, kUpdate, couldnt_global}}},
      {"log file",
       SdkOp::kSetAttribute,
       23,
       true,
       kSorbikBadInput,
       {{kError, kGlobal, "Couldn't set log file"}, {kError, kUpdate, couldnt_global}}},
      {"buffering",
       SdkOp::kSetAttribute,
       33,
       true,
       kSorbikBadInput,
       {{kError, kGlobal, "Couldn't disable buffering in accumulator"},
        {kError, kUpdate, couldnt_global}}},
      {"acoustic model",
       SdkOp::kSetBinAttribute,
       1,
       true,
       kSorbikBadInput,
       {{kError, kGlobal, "Couldn't set acoustic model"}, {kError, kUpdate, couldnt_global}}},
      {"algo config",
       SdkOp::kSetBinAttribute,
       4,
       true,
       kSorbikBadInput,
       {{kError, kGlobal, "Couldn't set algo-config"}, {kError, kUpdate, couldnt_global}}},
      {"timeout",
       SdkOp::kSetAttribute,
       25,
       true,
       kSorbikConfigNotApplied,
       {{kError, kGlobal, "Couldn't activate endpointing (Timeout)"},
        {kError, kUpdate, couldnt_global}}},
      {"stability",
       SdkOp::kSetAttribute,
       28,
       true,
       kSorbikConfigNotApplied,
       {{kError, kGlobal, "Couldn't activate endpointing (Score stability)"},
        {kError, kUpdate, couldnt_global}}},
      {"compensation",
       SdkOp::kSetAttribute,
       29,
       true,
       kSorbikConfigNotApplied,
       {{kError, kGlobal, "Couldn't activate endpointing (Endpoint compensation)"},
        {kError, kUpdate, couldnt_global}}},
      {"min speech",
       SdkOp::kSetAttribute,
       1,
       false,
       kSorbikConfigNotApplied,
       {{kError, kGlobal, "Couldn't disable VAD (min speech)"}, {kError, kUpdate, couldnt_global}}},
      {"leader",
       SdkOp::kSetAttribute,
       3,
       false,
       kSorbikConfigNotApplied,
       {{kError, kGlobal, "Couldn't disable VAD (leader frames)"},
        {kError, kUpdate, couldnt_global}}},
      {"session",
       SdkOp::kInitSession,
       kNone,
       true,
       kSorbikConfigNotApplied,
       {{kError, kCreate, "Couldn't create ZUB session for channel 0"},
        {kError, kUpdate, "Couldn't create sessions"}}},
      {"vad component",
       SdkOp::kInit,
       2,
       true,
       kSorbikConfigNotApplied,
       {{kError, kInitialize, "Couldn't initialize VAD component for session 1"},
        {kError, kUpdate, "Couldn't initialize sessions"}}},
      {"kpd component",
       SdkOp::kInit,
       4,
       true,
       kSorbikConfigNotApplied,
       {{kError, kInitialize, "Couldn't initialize KPD component for session 1"},
        {kError, kUpdate, "Couldn't initialize sessions"}}},
      {"model",
       SdkOp::kSetModel,
       kNone,
       true,
       kSorbikConfigNotApplied,
       {{kError, kInitialize, "Couldn't add KP model for session 1"},
        {kError, kUpdate, "Couldn't initialize sessions"}}},
      {"log level",
       SdkOp::kSetAttribute,
       13,
       true,
       kSorbikBadInput,
       {{kError, kLogParameters, "Couldn't set log level"},
        {kError, kUpdate, "Couldn't update log parameters"}}},
      {"log mask",
       SdkOp::kSetAttribute,
       14,
       true,
       kSorbikBadInput,
       {{kError, kLogParameters, "Couldn't set log components"},
        {kError, kUpdate, "Couldn't update log parameters"}}},
      {"threshold",
       SdkOp::kSetModelThreshold,
       kNone,
       true,
       kSorbikConfigNotApplied,
       {{kDetail, kThresholds, "Setting kpd threshold 0.25 to kpd model 0 for session with id 1"},
        {kError, kThresholds, "Couldn't add KP model threshold for session 1"},
        {kError, kUpdate, "Couldn't update model thresholds"}}},
  };
  for (const StepFailure& c : cases) {
    // The second round runs without a logger: status and calls have to be the same when nothing
    // can be logged.
    for (const bool with_logger : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (with_logger ? "" : ", null logger"));
      Harness h(with_logger);
      // The SDK's 5 is only a refusal; the manager returns a status of its own and does not hand
      // the 5 on.
      h.sdk.Answer(c.op, 5).OnKey(c.key);
      const FakeHostConfig config = MakeConfig(c.vad);
      EXPECT_EQ(h.manager.UpdateConfiguration(&config, kFull), c.status);
      // Nothing after the refused call.
      EXPECT_EQ(h.sdk.calls().back().op, c.op);
      if (!with_logger) continue;
      const std::vector<ExpectedLine>& all = h.logger.Expected();
      // Guards the iterator arithmetic below, which would start before the first element if the
      // log were too short.
      ASSERT_GE(all.size(), c.lines.size());
      EXPECT_EQ(std::vector<ExpectedLine>(all.end() - c.lines.size(), all.end()), c.lines);
    }
  }
}

TEST(SessionsManagerLines, AConfigurationTheHostNoLongerDeliversGivesThree) {
  // Request 0 of index 1 is the models' pass, request 1 the thresholds'.
  for (const mc_test::DetectionFault fault :
       {mc_test::DetectionFault::kFail, mc_test::DetectionFault::kNull}) {
    // The manager asks the host for each configuration anew in both passes, so a configuration can
    // be there for the models and gone for the thresholds.
    for (const uint32_t from_request : {0u, 1u}) {
      SCOPED_TRACE(testing::Message()
                   << "fault " << static_cast<int>(fault) << " from request " << from_request);
      Harness h;
      FakeHostConfig config = MakeConfig(true, 2);
      // The host still counts two configurations; only fetching index 1 goes wrong, by a failure
      // or by a null result.
      config.SetFault(1, fault, from_request);
      EXPECT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikConfigNotApplied);
      const char* function = from_request == 0 ? kInitialize : kThresholds;
      const char* step =
          from_request == 0 ? "Couldn't initialize sessions" : "Couldn't update model thresholds";
      const std::vector<ExpectedLine> tail = {{kError, function, "No configuration 1 available"},
                                              {kError, kUpdate, step}};
      const std::vector<ExpectedLine>& all = h.logger.Expected();
      EXPECT_EQ(std::vector<ExpectedLine>(all.end() - 2, all.end()), tail);
      // Configuration 0 reached every session before the failure.
      EXPECT_EQ(h.sdk.Described({from_request == 0 ? SdkOp::kSetModel : SdkOp::kSetModelThreshold}),
                from_request == 0
                    ? (std::vector<std::string>{"SetModel 1", "SetModel 2"})
                    : (std::vector<std::string>{"SetModelThreshold 1 0", "SetModelThreshold 2 0"}));
    }
  }
}

// --- Missing sessions ------------------------------------------------------------

TEST(SessionsManagerMissingSessions, ASecondSessionRefusedLeavesOneAndNothingIsCalled) {
  for (const bool with_logger : {true, false}) {
    SCOPED_TRACE(with_logger ? "logger" : "null logger");
    Harness h(with_logger);
    // Calls are counted from 0, so this refuses the second session, that of channel 1.
    h.sdk.Answer(SdkOp::kInitSession, 7).OnCall(1);
    const FakeHostConfig config = MakeConfig(true);
    EXPECT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikConfigNotApplied);
    // The session already created is kept, which leaves the manager with fewer sessions than
    // channels. The calls below must notice this state and refuse to work.
    EXPECT_EQ(h.manager.GetSessionIds(), std::vector<uint32_t>{1});
    // The energy provider is created after the sessions, so it does not exist when they fail.
    EXPECT_EQ(h.manager.GetEnergyProvider(), nullptr);
    if (with_logger) {
      const std::vector<ExpectedLine>& all = h.logger.Expected();
      const std::vector<ExpectedLine> tail = {
          {kError, kCreate, "Couldn't create ZUB session for channel 1"},
          {kError, kUpdate, "Couldn't create sessions"}};
      EXPECT_EQ(std::vector<ExpectedLine>(all.end() - 2, all.end()), tail);
    }

    h.sdk.ClearCalls();
    h.logger.Clear();
    const std::vector<short> frame = h.Silence();
    EXPECT_FALSE(h.manager.FeedSingleChannel(frame.data()));
    EXPECT_FALSE(h.manager.FeedMultiChannel(h.Frames(2)));
    EXPECT_FALSE(h.manager.Flush());
    EXPECT_FALSE(h.manager.GetMetrics());
    std::vector<float> rms;
    EXPECT_FALSE(h.manager.GetRms(0, 40, rms));
    // The output still gets one zero per channel, so a caller that ignores the false result reads
    // no stale values.
    EXPECT_EQ(rms, std::vector<float>(2, 0.0f));
    EXPECT_TRUE(h.sdk.calls().empty());
    if (with_logger) {
      // The count of sessions is compared with the count of channels before any SDK call, also in
      // FeedSingleChannel, which would need the first session only.
      const std::string missing = "Missing sessions: 1 of 2 channels have one";
      const std::vector<ExpectedLine> lines = {
          {kError, "ZubSessionsManager::FeedSingleChannel", missing},
          {kError, "ZubSessionsManager::FeedMultiChannel", missing},
          {kError, "ZubSessionsManager::Flush", missing},
          {kError, kMetrics, missing},
          {kError, "ZubSessionsManager::GetRms", "No Energy Provider created"}};
      EXPECT_EQ(h.logger.Expected(), lines);
    }

    // A later full initialization replaces the one session it has.
    h.sdk.ClearCalls();
    EXPECT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
    // The refused creation used up no id, so after session 1 the new ones are 2 and 3.
    EXPECT_EQ(h.manager.GetSessionIds(), (std::vector<uint32_t>{2, 3}));
    EXPECT_TRUE(h.manager.FeedMultiChannel(h.Frames(2)));
  }
}

TEST(SessionsManagerMissingSessions, NothingIsFedBeforeTheFirstInitialization) {
  Harness h(true, 1);
  const std::vector<short> frame = h.Silence();
  EXPECT_FALSE(h.manager.FeedSingleChannel(frame.data()));
  EXPECT_FALSE(h.manager.Flush());
  // The bound is 0 although the manager has one channel: the table of frame indexes has no rows
  // before the first full initialization, so even channel 0 is out of range.
  EXPECT_EQ(h.manager.GetProcessedFrameIdx(0), kNone);
  EXPECT_TRUE(h.sdk.calls().empty());
  EXPECT_EQ(h.logger.Messages(kError),
            (std::vector<std::string>{"Missing sessions: 0 of 1 channels have one",
                                      "Missing sessions: 0 of 1 channels have one",
                                      "Given channel index(0) is out of upper bound(0)"}));
}

// --- Feeding ---------------------------------------------------------------------

TEST(SessionsManagerFeed, EachChannelGetsItsBufferThenSixReadsPerSession) {
  Harness h;
  const FakeHostConfig config = MakeConfig(true, 2);
  ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
  h.sdk.ClearCalls();
  std::vector<std::vector<short>> frames = h.Frames(2);
  ASSERT_TRUE(h.manager.FeedMultiChannel(frames));
  // All channels are fed before any result is read. Five reads per session follow, and the frame
  // indexes (type 11) of both sessions come last, in a pass of their own.
  EXPECT_EQ(h.sdk.Described(),
            (std::vector<std::string>{
                "FeedAudioFrame 1", "FeedAudioFrame 2", "GetScores 1", "GetIntOutput 1 10",
                "GetIntOutput 1 9", "GetFloatOutput 1 12", "GetIntOutput 1 13", "GetScores 2",
                "GetIntOutput 2 10", "GetIntOutput 2 9", "GetFloatOutput 2 12", "GetIntOutput 2 13",
                "GetIntOutput 1 11", "GetIntOutput 2 11"}));
  // The room offered is each table's row: n scores, 2n segmentation and
  // end-point values, one energy, n flags, two frame indexes.
  std::vector<uint32_t> rooms;
  for (const mc_test::SdkCall& call : h.sdk.calls()) {
    if (call.op != SdkOp::kFeedAudioFrame) rooms.push_back(call.room);
  }
  // With two phrases a session is offered 2, 4, 4, 1 and 2 values; the last two entries are the
  // frame-index reads, with room for 2 in each session.
  EXPECT_EQ(rooms, (std::vector<uint32_t>{2, 4, 4, 1, 2, 2, 4, 4, 1, 2, 2, 2}));
}

TEST(SessionsManagerFeed, RefusedFramesAndBadContainers) {
  Harness h;
  const FakeHostConfig config = MakeConfig(true);
  ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
  h.sdk.ClearCalls();
  h.logger.Clear();

  // Channel 1 refuses: later channels and the metrics are skipped.
  {
    // Takes over the SDK calls until the block ends, after which h.sdk records again. It is
    // declared before its manager, so that the sessions are destroyed into it.
    ScriptedSdk sdk;  // a three-channel manager of its own
    ZubSessionsManager manager(&h.logger, 3);
    ASSERT_EQ(manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
    sdk.ClearCalls();
    h.logger.Clear();
    // Session 2 belongs to channel 1, so channel 2 is never fed and no metrics are read.
    sdk.Answer(SdkOp::kFeedAudioFrame, 11).OnSession(2);
    EXPECT_FALSE(manager.FeedMultiChannel(h.Frames(3)));
    EXPECT_EQ(sdk.Described(), (std::vector<std::string>{"FeedAudioFrame 1", "FeedAudioFrame 2"}));
    EXPECT_EQ(h.logger.Expected(),
              (std::vector<ExpectedLine>{
                  {kError, "ZubSessionsManager::FeedMultiChannel",
                   "Error during feeding with audio frame: channel 1, session 2, status 11"}}));
  }
  h.logger.Clear();
  h.sdk.ClearCalls();

  // The wrong number of buffers, or a buffer shorter than a frame.
  std::vector<std::vector<short>> short_buffer = h.Frames(2);
  // One sample short of a frame.
  short_buffer[1].resize(159);
  // The container is checked as a whole before the first feed. Otherwise channel 0 would have
  // taken a frame that channel 1 never got, and the sessions would drift apart.
  for (const auto& frames : {h.Frames(1), h.Frames(3), short_buffer}) {
    EXPECT_FALSE(h.manager.FeedMultiChannel(frames));
  }
  EXPECT_TRUE(h.sdk.calls().empty());
  EXPECT_EQ(h.logger.Messages(),
            std::vector<std::string>(3, "Incorrect audio data container given"));

  h.logger.Clear();
  h.sdk.Answer(SdkOp::kFeedAudioFrame, 9).OnSession(1);
  const std::vector<short> frame = h.Silence();
  // Feeds the first session only and stops at the refusal without reading any metrics.
  EXPECT_FALSE(h.manager.FeedSingleChannel(frame.data()));
  EXPECT_EQ(h.sdk.Described(), std::vector<std::string>{"FeedAudioFrame 1"});
  EXPECT_EQ(h.logger.Expected(),
            (std::vector<ExpectedLine>{
                {kError, "ZubSessionsManager::FeedSingleChannel",
                 "Error during feeding single channel with audio frame: session 1, status 9"}}));
}

// --- Metrics -----------------------------------------------------------------------

TEST(SessionsManagerMetrics, TablesKeepTheirPrefillWhereTheSdkWritesNothing) {
  Harness h;
  const FakeHostConfig config = MakeConfig(true, 2);
  ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
  // Frame 0: everything written on session 1; session 2 has nothing (-1).
  h.sdk.OutputFloats(SdkOp::kGetScores, 1, kNone, std::vector<float>{1.5f, -2.0f}).OnFrame(0);
  h.sdk.OutputInts(SdkOp::kGetIntOutput, 1, 10, {4, 30, -1, -1}).OnFrame(0);
  h.sdk.OutputInts(SdkOp::kGetIntOutput, 1, 9, {0, 0, 7, 9}).OnFrame(0);
  h.sdk.OutputFloats(SdkOp::kGetFloatOutput, 1, 12, std::vector<float>{123.0f}).OnFrame(0);
  h.sdk.OutputInts(SdkOp::kGetIntOutput, 1, 13, {1, 0}).OnFrame(0);
  ASSERT_TRUE(h.manager.FeedMultiChannel(h.Frames(2)));
  // Scores start at -100000, segmentation and end points at 0xFFFFFFFF, events and energies at 0.
  // Session 2 shows these prefills untouched.
  EXPECT_EQ(h.manager.GetScores(),
            (std::vector<std::vector<float>>{{1.5f, -2.0f}, {-100000.0f, -100000.0f}}));
  EXPECT_EQ(
      h.manager.GetKpdSegmentation(),
      (std::vector<std::vector<uint32_t>>{{4, 30, kNone, kNone}, {kNone, kNone, kNone, kNone}}));
  EXPECT_EQ(h.manager.GetEndpoints(),
            (std::vector<std::vector<uint32_t>>{{0, 0, 7, 9}, {kNone, kNone, kNone, kNone}}));
  EXPECT_EQ(h.manager.GetKeyPhraseDetectionEvents(),
            (std::vector<std::vector<uint32_t>>{{1, 0}, {0, 0}}));
  EXPECT_EQ(h.manager.GetFrameEnergies(), (std::vector<float>{123.0f, 0.0f}));
  // A frame is pushed once for all channels, with 0 for a session that gave no energy, so the ring
  // counts frames and not answers.
  EXPECT_EQ(h.manager.GetEnergyProvider()->frames_written(), 1u);
  EXPECT_EQ(h.manager.GetEnergyProvider()->slot_value(0, 0), 123.0f);

  // Frame 1: session 1 answers -1 everywhere; the last frame's values do
  // not survive, and a -1 score stays below every real one.
  const float* scores_row = h.manager.GetScores()[0].data();
  h.sdk.Answer(SdkOp::kGetScores, -1).OnSession(1).OnFrame(1);
  ASSERT_TRUE(h.manager.FeedMultiChannel(h.Frames(2)));
  // The row is filled again before each read. Without that, the 1.5 of frame 0 would look like a
  // score of frame 1.
  EXPECT_EQ(h.manager.GetScores()[0], (std::vector<float>{-100000.0f, -100000.0f}));
  EXPECT_EQ(h.manager.GetKpdSegmentation()[0], (std::vector<uint32_t>(4, kNone)));
  EXPECT_EQ(h.manager.GetKeyPhraseDetectionEvents()[0], (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(h.manager.GetFrameEnergies(), (std::vector<float>{0.0f, 0.0f}));
  // Only overwritten, never reallocated.
  EXPECT_EQ(h.manager.GetScores()[0].data(), scores_row);
  // The count starts at 1 with the first frame, so after two frames it is 2.
  EXPECT_EQ(h.manager.GetCurrentFrameIdx(), 2u);
  EXPECT_EQ(h.manager.GetProcessedFrameIdx(1), 2u);
}

TEST(SessionsManagerMetrics, TablesFollowTheCountOfTheLastFullInitialization) {
  Harness h;
  // The row sizes are fixed here, by a full initialization with one phrase.
  FakeHostConfig config = MakeConfig(true, 1);
  ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
  // A host that later reports three configurations at a partial level: the
  // rows keep their size, and the room offered stays theirs.
  config = MakeConfig(true, 3);
  ASSERT_EQ(h.manager.UpdateConfiguration(&config, kPartial), kSorbikSuccess);
  h.sdk.ClearCalls();
  // Three scores do not fit into the row's single place, so the scripted SDK refuses with status 2
  // and writes nothing past the end.
  h.sdk.OutputFloats(SdkOp::kGetScores, 1, kNone, std::vector<float>{1.0f, 2.0f, 3.0f});
  h.logger.Clear();
  EXPECT_FALSE(h.manager.FeedMultiChannel(h.Frames(2)));
  EXPECT_EQ(h.manager.GetScores()[0].size(), 1u);
  // Calls 0 and 1 are the two feeds; call 2 is the first read of the scores.
  EXPECT_EQ(h.sdk.calls()[2].room, 1u);
  EXPECT_EQ(
      h.logger.Messages(kError),
      std::vector<std::string>{"Error when fetching scores. channel=0, session_id=1, status=2"});
}

// type selects the output among reads that share an op; GetScores has none and uses kNone.
struct ReadFailure {
  SdkOp op;
  uint32_t type;
  std::string message;
};

TEST(SessionsManagerMetrics, EveryFailedReadStopsTheFrameWithItsLine) {
  // Types 10 and 9 report the same text, so the log alone does not tell a failed segmentation read
  // from a failed end-point read.
  const std::vector<ReadFailure> cases = {
      {SdkOp::kGetScores, kNone, "Error when fetching scores. channel=1, session_id=2, status=6"},
      {SdkOp::kGetIntOutput, 10,
       "Error when fetching segmentation. channel=1, session_id=2, status=6"},
      {SdkOp::kGetIntOutput, 9,
       "Error when fetching segmentation. channel=1, session_id=2, status=6"},
      {SdkOp::kGetFloatOutput, 12,
       "Error when fetching frame energy. channel=1, session_id=2, status=6"},
      {SdkOp::kGetIntOutput, 13,
       "Error when fetching key phrase detection data. channel=1, session_id=2, status=6"},
  };
  for (const ReadFailure& c : cases) {
    for (const bool with_logger : {true, false}) {
      SCOPED_TRACE(c.message + (with_logger ? "" : ", null logger"));
      Harness h(with_logger);
      const FakeHostConfig config = MakeConfig(true);
      ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
      h.logger.Clear();
      // Only the second session fails, when the values of the first one have already been read.
      h.sdk.Answer(c.op, 6).OnSession(2).OnKey(c.type);
      EXPECT_FALSE(h.manager.FeedMultiChannel(h.Frames(2)));
      // The frame's energies are not pushed.
      EXPECT_EQ(h.manager.GetEnergyProvider()->frames_written(), 0u);
      if (with_logger) {
        EXPECT_EQ(h.logger.Expected(), (std::vector<ExpectedLine>{{kError, kMetrics, c.message}}));
      }
    }
  }
}

TEST(SessionsManagerMetrics, FrameIndexesThatCannotBeReadFailTheFrame) {
  Harness h;
  const FakeHostConfig config = MakeConfig(true);
  ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
  h.logger.Clear();
  // -1 (nothing to return) fails this read, unlike the others.
  h.sdk.Answer(SdkOp::kGetIntOutput, -1).OnSession(2).OnKey(11);
  EXPECT_FALSE(h.manager.FeedMultiChannel(h.Frames(2)));
  EXPECT_EQ(h.logger.Expected(),
            (std::vector<ExpectedLine>{{kError, "ZubSessionsManager::UpdateRelativeFramesIdx",
                                        "Error when fetching frames indexes"}}));
  // The energies were pushed before the indexes were read.
  EXPECT_EQ(h.manager.GetEnergyProvider()->frames_written(), 1u);
}

TEST(SessionsManagerMetrics, ProcessedFrameOfAChannelOutOfRange) {
  Harness h;
  const FakeHostConfig config = MakeConfig(true);
  ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
  h.logger.Clear();
  // With two channels the valid indexes are 0 and 1, and 2 is the first one refused. A bad index
  // gives 0xFFFFFFFF and a line in the log.
  EXPECT_EQ(h.manager.GetProcessedFrameIdx(2), kNone);
  EXPECT_EQ(h.manager.GetProcessedFrameIdx(255), kNone);
  EXPECT_EQ(h.logger.Expected(),
            (std::vector<ExpectedLine>{{kError, "ZubSessionsManager::GetProcessedFrameIdx",
                                        "Given channel index(2) is out of upper bound(2)"},
                                       {kError, "ZubSessionsManager::GetProcessedFrameIdx",
                                        "Given channel index(255) is out of upper bound(2)"}}));
}

TEST(SessionsManagerMetrics, EnergiesThatDoNotFitTheRingAreNotPushed) {
  // The ring counts channels in a byte; a manager of 256 channels gets a
  // ring of none.
  Harness h(true, 256);
  const FakeHostConfig config = MakeConfig(true);
  ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
  h.logger.Clear();
  // The 256 energies do not match a ring of 0 channels, so the push is refused. Feeding and
  // reading have gone through by then, and only the last step fails the frame.
  EXPECT_FALSE(h.manager.FeedMultiChannel(h.Frames(256)));
  EXPECT_EQ(h.logger.Expected(),
            (std::vector<ExpectedLine>{
                {kError, kMetrics, "Incorrect size of energy input vector (256)"}}));
  EXPECT_EQ(h.manager.GetEnergyProvider()->frames_written(), 0u);
}

// --- Frame-index bias --------------------------------------------------------------

TEST(SessionsManagerBias, AFullInitializationAfterAHundredFramesContinuesTheCount) {
  for (const bool with_logger : {true, false}) {
    SCOPED_TRACE(with_logger ? "logger" : "null logger");
    Harness h(with_logger);
    const FakeHostConfig config = MakeConfig(true);
    ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
    // Without a script, a session of the scripted SDK reports as its index the number of frames
    // fed to it.
    for (int f = 0; f < 100; ++f) ASSERT_TRUE(h.manager.FeedMultiChannel(h.Frames(2)));
    EXPECT_EQ(h.manager.GetCurrentFrameIdx(), 100u);

    h.logger.Clear();
    ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
    EXPECT_EQ(h.manager.GetFrameIndexBias(), 100);
    if (with_logger) {
      EXPECT_EQ(h.logger.Expected()[1],
                (ExpectedLine{kDetail, "ZubSessionsManager::PrepareFrameIndexCalculation",
                              "Updating frame index bias from 0 to 100"}));
    }
    // The new sessions count from 1 again; the tables continue at 101.
    h.sdk.OutputInts(SdkOp::kGetIntOutput, 3, 10, {40, -1}).OnFrame(0);
    ASSERT_TRUE(h.manager.FeedMultiChannel(h.Frames(2)));
    EXPECT_EQ(h.manager.GetCurrentFrameIdx(), 101u);
    EXPECT_EQ(h.manager.GetProcessedFrameIdx(0), 101u);
    EXPECT_EQ(h.manager.GetKpdSegmentation()[0][0], 140u);
    EXPECT_EQ(h.manager.GetKpdSegmentation()[0][1], kNone);
    // Lower levels leave the bias alone.
    ASSERT_EQ(h.manager.UpdateConfiguration(&config, kPartial), kSorbikSuccess);
    EXPECT_EQ(h.manager.GetFrameIndexBias(), 100);
    h.manager.ResetFrameIndexBias();
    EXPECT_EQ(h.manager.GetFrameIndexBias(), 0);
  }
}

TEST(SessionsManagerBias, UnreadableFrameIndexesKeepTheBias) {
  Harness h;
  const FakeHostConfig config = MakeConfig(true);
  ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
  ASSERT_TRUE(h.manager.FeedMultiChannel(h.Frames(2)));
  // Status 8 hits the read at the start of the next full initialization.
  h.sdk.Answer(SdkOp::kGetIntOutput, 8).OnSession(1).OnKey(11);
  h.logger.Clear();
  // The failed read is logged and does not stop the initialization. The bias stays at 0, so the
  // frame already processed is no longer counted.
  EXPECT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
  EXPECT_EQ(h.manager.GetFrameIndexBias(), 0);
  EXPECT_EQ(h.logger.Expected()[1],
            (ExpectedLine{kError, "ZubSessionsManager::UpdateRelativeFramesIdx",
                          "Error when fetching frames indexes"}));
}

// Brings the manager to bias 500 with fresh sessions 3 and 4.
void ReachBias500(Harness& h, const FakeHostConfig& config) {
  ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
  // The bias comes from the last session, here session 2 with 500; the 498 beside it is the
  // processed frame, which the bias does not use.
  h.sdk.OutputInts(SdkOp::kGetIntOutput, 2, 11, {500, 498});
  ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
  // A failed ASSERT leaves only this function, and the calling test would go on with a wrong bias.
  ASSERT_EQ(h.manager.GetFrameIndexBias(), 500);
}

TEST(SessionsManagerBias, WithBias500OutgoingIndexesGrowAndMarksStay) {
  Harness h;
  const FakeHostConfig config = MakeConfig(true);
  ReachBias500(h, config);
  // The first value is the current frame and the second the processed one, so the processed frame
  // of channel 0 is 500 + 20 = 520.
  h.sdk.OutputInts(SdkOp::kGetIntOutput, 3, 11, {21, 20});
  h.sdk.OutputInts(SdkOp::kGetIntOutput, 3, 10, {3, -1});
  h.sdk.OutputInts(SdkOp::kGetIntOutput, 3, 9, {0, 15});
  ASSERT_TRUE(h.manager.FeedMultiChannel(h.Frames(2)));
  EXPECT_EQ(h.manager.GetProcessedFrameIdx(0), 520u);
  // 3 becomes 503, while -1 is kept as it is.
  EXPECT_EQ(h.manager.GetKpdSegmentation()[0], (std::vector<uint32_t>{503, kNone}));
  // An end point of 0 is a mark too and stays 0; only the 15 moves, to 515.
  EXPECT_EQ(h.manager.GetEndpoints()[0], (std::vector<uint32_t>{0, 515}));
  // The current frame is the last session's.
  EXPECT_EQ(h.manager.GetCurrentFrameIdx(), 501u);
}

TEST(SessionsManagerBias, RmsRequestsLoseTheBiasOnTheirWayToTheRing) {
  Harness h;
  const FakeHostConfig config = MakeConfig(true);
  ReachBias500(h, config);
  // The frames land in ring slots 0 to 39, because the ring is new and knows nothing of the bias.
  // The two channels get different energies, so a swap would show.
  for (uint32_t f = 0; f < 40; ++f) {
    h.sdk.OutputFloats(SdkOp::kGetFloatOutput, 3, 12, std::vector<float>{100.0f * (f + 1)})
        .OnFrame(f);
    h.sdk.OutputFloats(SdkOp::kGetFloatOutput, 4, 12, std::vector<float>{7.0f * f}).OnFrame(f);
    ASSERT_TRUE(h.manager.FeedMultiChannel(h.Frames(2)));
  }
  std::vector<float> expected;
  // Asks the ring directly, with its own frame numbers, for the values the manager must return for
  // 510 to 530. The span has 21 frames, fewer than the 35 needed for status 0.
  ASSERT_EQ(h.manager.GetEnergyProvider()->GetRms(10, 30, expected), 1);  // short span
  h.logger.Clear();
  std::vector<float> rms;
  // A short span is still a result: the manager returns true and the values, although it logs the
  // status as an error.
  EXPECT_TRUE(h.manager.GetRms(510, 530, rms));
  EXPECT_EQ(rms, expected);
  EXPECT_GT(rms[0], 0.0f);
  EXPECT_EQ(h.logger.Expected(),
            (std::vector<ExpectedLine>{{kError, "ZubSessionsManager::GetRms",
                                        "RMS calculation for audio segment returned status: 1"}}));

  // 40 frames are enough for both fades, so the status is 0 and the manager logs nothing.
  ASSERT_EQ(h.manager.GetEnergyProvider()->GetRms(0, 39, expected), 0);
  h.logger.Clear();
  EXPECT_TRUE(h.manager.GetRms(500, 539, rms));
  EXPECT_EQ(rms, expected);
  EXPECT_TRUE(h.logger.lines().empty());

  // Negative statuses: zeros and false. The subtraction wraps instead of
  // overflowing: INT32_MIN - 500 is a large positive index.
  const int32_t lowest = std::numeric_limits<int32_t>::min();
  // Without the bias the first four spans are 31 to 30, -1 to 30, 10 to 40 with 39 the newest
  // frame, and 0 to 19. In the last two the lowest value wraps to 2147483148: as a begin it lies
  // after the end 30, and as an end it lies past the newest frame.
  const std::vector<std::pair<int32_t, int32_t>> refused = {
      {531, 530}, {499, 530}, {510, 540}, {500, 519}, {lowest, 530}, {510, lowest}};
  const std::vector<std::string> statuses = {"-2", "-3", "-4", "-1", "-2", "-4"};
  h.logger.Clear();
  for (const auto& span : refused) {
    // Five stale values for two channels show that a refused call still resizes and clears the
    // output.
    rms.assign(5, 1.0f);
    EXPECT_FALSE(h.manager.GetRms(span.first, span.second, rms));
    EXPECT_EQ(rms, std::vector<float>(2, 0.0f));
  }
  std::vector<std::string> messages;
  for (const std::string& s : statuses) {
    messages.push_back("RMS calculation for audio segment returned status: " + s);
  }
  EXPECT_EQ(h.logger.Messages(kError), messages);
}

TEST(SessionsManagerBias, BiasArithmeticWrapsAt32Bits) {
  Harness h;
  const FakeHostConfig config = MakeConfig(true);
  ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
  // Sessions whose own count is near the top of the range, twice.
  h.sdk.OutputInts(SdkOp::kGetIntOutput, kNone, 11, {0x7FFFFFF0, 0x7FFFFFF0});
  ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
  ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
  // The first initialization had no sessions to read, so the value is added twice: 0x7FFFFFF0 +
  // 0x7FFFFFF0 = 0xFFFFFFE0, which is -32 as a signed number. A signed addition would overflow
  // here, which is undefined, so the sum has to be formed unsigned.
  EXPECT_EQ(h.manager.GetFrameIndexBias(), static_cast<int32_t>(0xFFFFFFE0u));
  h.sdk.OutputInts(SdkOp::kGetIntOutput, kNone, 10, {0x30, -1});
  ASSERT_TRUE(h.manager.FeedMultiChannel(h.Frames(2)));
  // 0x30 is 48, and 48 - 32 = 16 = 0x10.
  EXPECT_EQ(h.manager.GetKpdSegmentation()[0][0], 0x10u);
  EXPECT_EQ(h.manager.GetCurrentFrameIdx(), 0x7FFFFFF0u + 0xFFFFFFE0u);
}

// --- Flushing ----------------------------------------------------------------------

TEST(SessionsManagerFlush, RoundsEndOnlyWhenEverySessionHasFinished) {
  for (const bool with_logger : {true, false}) {
    SCOPED_TRACE(with_logger ? "logger" : "null logger");
    Harness h(with_logger);
    const FakeHostConfig config = MakeConfig(true);
    ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
    h.sdk.ClearCalls();
    h.logger.Clear();
    // Round 0: session 1 drains a step, session 2 is done: metrics are read.
    h.sdk.Answer(SdkOp::kFlush, 0).OnSession(1).OnFrame(0);
    // true tells the caller to flush again. One session with something left is enough.
    EXPECT_TRUE(h.manager.Flush());
    const std::vector<std::string> first = h.sdk.Described();
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(first[0], "Flush 1");
    EXPECT_EQ(first[1], "Flush 2");
    EXPECT_EQ(first[2], "GetScores 1");
    // A flushing round that reads metrics pushes a frame into the ring, just as a fed frame does.
    EXPECT_EQ(h.manager.GetEnergyProvider()->frames_written(), 1u);

    // Round 1, mixed: session 1 fails (5), session 2 answers -1 again. Both
    // are finished: no metrics.
    h.sdk.ClearCalls();
    // An error counts as finished, so that a broken session cannot keep the caller flushing for
    // ever.
    h.sdk.Answer(SdkOp::kFlush, 5).OnSession(1).OnFrame(1);
    EXPECT_FALSE(h.manager.Flush());
    EXPECT_EQ(h.sdk.Described(), (std::vector<std::string>{"Flush 1", "Flush 2"}));
    if (with_logger) {
      // Only the failure is logged; the -1 of session 2 is the normal end and leaves no line.
      ASSERT_EQ(h.logger.lines().size(), 1u);
      const mc_test::LoggedLine& line = h.logger.lines()[0];
      EXPECT_EQ(line.level, kError);
      EXPECT_EQ(line.function, "ZubSessionsManager::Flush");
      // A blank, a backslash and an n: no line break.
      EXPECT_EQ(line.message, "Encountered error during flush: session 1, status 5 \\n");
    }
    // A finished session is flushed again in every round.
    h.sdk.ClearCalls();
    // The manager does not remember who has finished: session 2 answers 0 again after two rounds
    // of -1, and the round counts as unfinished.
    h.sdk.Answer(SdkOp::kFlush, 0).OnSession(2).OnFrame(2);
    EXPECT_TRUE(h.manager.Flush());
    EXPECT_EQ(h.sdk.Described()[0], "Flush 1");
    EXPECT_EQ(h.sdk.Described()[1], "Flush 2");
  }
}

TEST(SessionsManagerFlush, FailedMetricsEndTheFlush) {
  Harness h;
  const FakeHostConfig config = MakeConfig(true);
  ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
  // Both sessions drain a step, so the flush alone would give true.
  h.sdk.Answer(SdkOp::kFlush, 0);
  h.sdk.Answer(SdkOp::kGetIntOutput, 7).OnKey(13);
  // The failed read turns the result into false, so a caller that loops while Flush returns true
  // stops here. false therefore does not prove that the sessions are drained.
  EXPECT_FALSE(h.manager.Flush());
}

// --- Energy ring ---------------------------------------------------------------------

TEST(SessionsManagerEnergy, AFullInitializationStartsAnEmptyRing) {
  Harness h;
  const FakeHostConfig config = MakeConfig(true);
  ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
  // Used only until the next full initialization; after that the test asks the manager for the
  // provider again instead of keeping this pointer.
  const EnergyProvider* first = h.manager.GetEnergyProvider();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->channels(), 2u);
  for (int f = 0; f < 3; ++f) ASSERT_TRUE(h.manager.FeedMultiChannel(h.Frames(2)));
  EXPECT_EQ(first->frames_written(), 3u);
  ASSERT_EQ(h.manager.UpdateConfiguration(&config, kPartial), kSorbikSuccess);
  // A partial update keeps the energies, which fits the unchanged bias: frame numbers handed out
  // earlier still name the same ring frames.
  EXPECT_EQ(h.manager.GetEnergyProvider()->frames_written(), 3u);
  ASSERT_EQ(h.manager.UpdateConfiguration(&config, kFull), kSorbikSuccess);
  // The new ring starts at 0 together with the new sessions. GetRms subtracts the bias for this
  // reason, and frames from before the initialization can no longer be asked for.
  EXPECT_EQ(h.manager.GetEnergyProvider()->frames_written(), 0u);
}

}  // namespace
