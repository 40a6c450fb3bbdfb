// The SDK's operations through their public entry. The SDK object, its ids
// and its non-operational state live once per process and have no reset, so
// every test runs its body in a fresh process.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "sdk/output_providers.h"
#include "sdk/sdk_api.h"
#include "sdk/sdk_configuration_handler.h"
#include "sdk/sdk_errors.h"
#include "tests/support/audio.h"
#include "tests/support/fresh_process.h"
#include "tests/support/keyphrase_scenario.h"
#include "tests/support/kp_model_builder.h"
#include "tests/support/scenario_configuration.h"
#include "tests/support/sdk_api_scenario.h"
#include "tests/support/sdk_records.h"
#include "tests/support/trace_capture.h"

namespace {

using test_support::FrontReads;
using test_support::HasLineEnding;
using test_support::KeyphraseScenario;
using test_support::RunInFreshProcess;

constexpr uint32_t kUnknownSession = 42;

SdkApiImpl& Sdk() { return SdkApiImpl::GetInstance(); }

std::string Tail(const char* level, const std::string& operation, const std::string& message) {
  return std::string("[") + level + "] [SDK ] [SdkApiImpl::" + operation + "] " + message + "\n";
}

std::string InvalidStateTail(const std::string& operation) {
  return Tail("CRI", operation, "GorviZub SDK is in invalid state. Please restart the application.");
}

// Every line the SDK logs, captured for the body.
struct Lines {
  Lines() {
    test_support::EnsureSdkTraceProviderRegistered();
    capture.Take();
  }
  std::vector<std::string> Take() { return capture.TakeTexts(); }

  test_support::ScopedLogLevel level{6};
  test_support::TraceCapture capture;
};

// A session with the scenario's configuration, VAD, accumulator and decoder
// but no phrase model yet.
uint32_t SessionWithoutModel() {
  const auto& records = KeyphraseScenario::Get().records;
  EXPECT_EQ(test_support::SetScenarioAttributes(Sdk(), records), kSdkSuccess);
  uint32_t id = 0;
  EXPECT_EQ(Sdk().IZubInitSession(&id), kSdkSuccess);
  EXPECT_EQ(Sdk().IZubInit(id, 2), kSdkSuccess);
  EXPECT_EQ(Sdk().IZubInit(id, 4), kSdkSuccess);
  return id;
}

uint32_t ScenarioSession() {
  uint32_t id = 0;
  const auto& records = KeyphraseScenario::Get().records;
  EXPECT_EQ(test_support::SetScenarioAttributes(Sdk(), records), kSdkSuccess);
  EXPECT_EQ(test_support::OpenScenarioSession(Sdk(), records, &id), kSdkSuccess);
  return id;
}

// One operation that takes a session id, called on the given id.
struct SessionCall {
  const char* name;
  std::function<int32_t(uint32_t)> call;
};

std::vector<SessionCall> SessionCalls() {
  static const test_support::Audio frame(test_support::kFrameSamples, 0);
  static const std::vector<uint8_t> model = KeyphraseScenario::Get().records.phrases[0];
  return {
      {"IZubReset", [](uint32_t id) { return Sdk().IZubReset(id, 0); }},
      {"IZubInit", [](uint32_t id) { return Sdk().IZubInit(id, 4); }},
      {"IZubSetModel",
       [](uint32_t id) { return Sdk().IZubSetModel(id, static_cast<const void*>(model.data())); }},
      {"IZubSetModelThreshold", [](uint32_t id) { return Sdk().IZubSetModelThreshold(id, 0, 0.5f); }},
      {"IZubFeedAudioFrame", [](uint32_t id) { return Sdk().IZubFeedAudioFrame(id, frame.data()); }},
      {"IZubGetScores",
       [](uint32_t id) {
         float v[8];
         uint32_t size = 8;
         return Sdk().IZubGetScores(id, v, &size);
       }},
      {"IZubGetIntOutput",
       [](uint32_t id) {
         int32_t v[8];
         uint32_t size = 8;
         return Sdk().IZubGetIntOutput(id, kOutputFrameIndex, v, &size);
       }},
      {"IZubGetFloatOutput",
       [](uint32_t id) {
         float v[8];
         uint32_t size = 8;
         return Sdk().IZubGetFloatOutput(id, kOutputFrameEnergy, v, &size);
       }},
      {"IZubFlush", [](uint32_t id) { return Sdk().IZubFlush(id); }},
  };
}

TEST(SdkApiTest, IdsCountUpAndAreNeverReissued) {
  RunInFreshProcess([] {
    uint32_t a = 0, b = 0, c = 0;
    ASSERT_EQ(Sdk().IZubInitSession(&a), kSdkSuccess);
    ASSERT_EQ(Sdk().IZubInitSession(&b), kSdkSuccess);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    Sdk().IZubDestroySession(1);
    ASSERT_EQ(Sdk().IZubInitSession(&c), kSdkSuccess);
    EXPECT_EQ(c, 3u);
    // The destroyed id is gone; the others answer.
    EXPECT_EQ(Sdk().IZubFlush(1), kSdkInvalidSession);
    EXPECT_EQ(Sdk().IZubReset(2, 0), kSdkSuccess);
    EXPECT_EQ(Sdk().IZubReset(3, 0), kSdkSuccess);

    Lines lines;
    Sdk().IZubDestroySession(kUnknownSession);
    const std::vector<std::string> logged = lines.Take();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(HasLineEnding(logged, Tail("INF", "IZubDestroySession", "Destroying session (id = 42)")));
    EXPECT_EQ(Sdk().IZubReset(2, 0), kSdkSuccess);
  });
}

TEST(SdkApiTest, EveryOperationRefusesAnUnknownIdNamingIt) {
  RunInFreshProcess([] {
    uint32_t id = 0;
    ASSERT_EQ(Sdk().IZubInitSession(&id), kSdkSuccess);
    Lines lines;
    for (const SessionCall& c : SessionCalls()) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.call(kUnknownSession), kSdkInvalidSession);
      EXPECT_TRUE(HasLineEnding(lines.Take(),
                                Tail("ERR", c.name, "Invalid session id (session_id = 42)!")));
    }
    // An id beyond the signed range is named unsigned.
    EXPECT_EQ(Sdk().IZubFlush(0xFFFFFFF0u), kSdkInvalidSession);
    EXPECT_TRUE(HasLineEnding(lines.Take(),
                              Tail("ERR", "IZubFlush", "Invalid session id (session_id = 4294967280)!")));
    // The typed refusals left the SDK operational.
    EXPECT_EQ(Sdk().IZubReset(id, 0), kSdkSuccess);
  });
}

TEST(SdkApiTest, EntryAndExitLines) {
  RunInFreshProcess([] {
    const uint32_t id = ScenarioSession();
    const test_support::Audio frame(test_support::kFrameSamples, 0);
    int32_t ints[8];
    float floats[8];
    uint32_t size = 8;
    const char* version = nullptr;
    struct Case {
      const char* name;
      std::function<int32_t()> call;
      std::string entry;
      std::string exit;
    };
    const Case cases[] = {
        {"IZubSetAttribute", [] { return Sdk().IZubSetAttribute(kAttrVadLeader, "32"); },
         Tail("VRB", "IZubSetAttribute", "(attribute_id = 3, value = 32)"),
         Tail("VRB", "IZubSetAttribute", "return=0")},
        {"IZubSetAttribute", [] { return Sdk().IZubSetAttribute(kAttrLogFile, nullptr); },
         Tail("VRB", "IZubSetAttribute", "(attribute_id = 23, value = )"),
         Tail("VRB", "IZubSetAttribute", "return=0")},
        {"IZubGetAttribute", [&] { return Sdk().IZubGetAttribute(21, &version); },
         Tail("VRB", "IZubGetAttribute", "(attribute_id = 21)"),
         Tail("VRB", "IZubGetAttribute", "return=0")},
        {"IZubSetBinAttribute",
         [] {
           const std::vector<uint8_t> record = test_support::AlgoConfigRecord().RecordBytes();
           return Sdk().IZubSetBinAttribute(kBinAttrAlgoConfig, static_cast<const void*>(record.data()));
         },
         Tail("VRB", "IZubSetBinAttribute", "(attribute_id = 4)"),
         Tail("VRB", "IZubSetBinAttribute", "return=0")},
        {"IZubReset", [&] { return Sdk().IZubReset(id, 4); },
         Tail("INF", "IZubReset", "session_id = " + std::to_string(id) + ", component = 4"),
         Tail("INF", "IZubReset", "Return = 0")},
        {"IZubSetModelThreshold", [&] { return Sdk().IZubSetModelThreshold(id, 0, 1.02f); },
         Tail("VRB", "IZubSetModelThreshold", "(session_id = " + std::to_string(id) + ")"),
         Tail("VRB", "IZubSetModelThreshold", "return=0")},
        {"IZubFeedAudioFrame", [&] { return Sdk().IZubFeedAudioFrame(id, frame.data()); },
         Tail("DBG", "IZubFeedAudioFrame", "(session_id = " + std::to_string(id) + ")"),
         Tail("VRB", "IZubFeedAudioFrame", "return=0")},
        {"IZubGetScores",
         [&] {
           size = 8;
           return Sdk().IZubGetScores(id, floats, &size);
         },
         Tail("DBG", "IZubGetScores", "(session_id = " + std::to_string(id) + ")"),
         Tail("VRB", "IZubGetScores", "return=-1")},
        {"IZubGetIntOutput",
         [&] {
           size = 8;
           return Sdk().IZubGetIntOutput(id, kOutputFrameIndex, ints, &size);
         },
         Tail("DBG", "IZubGetIntOutput", "(session_id = " + std::to_string(id) + ", type = 11)"),
         Tail("VRB", "IZubGetIntOutput", "return=0")},
        {"IZubGetFloatOutput",
         [&] {
           size = 8;
           return Sdk().IZubGetFloatOutput(id, kOutputFrameEnergy, floats, &size);
         },
         Tail("DBG", "IZubGetFloatOutput", "(session_id = " + std::to_string(id) + ", type = 12)"),
         Tail("VRB", "IZubGetFloatOutput", "return=0")},
        {"IZubFlush", [&] { return Sdk().IZubFlush(id); },
         Tail("VRB", "IZubFlush", "(session_id = " + std::to_string(id) + ")"),
         Tail("VRB", "IZubFlush", "return=-1")},
        {"IZubInit", [&] { return Sdk().IZubInit(id, 2); },
         Tail("INF", "IZubInit", "(session_id = " + std::to_string(id) + ", component = 2)"),
         Tail("INF", "IZubInit", "return = 0")},
        {"IZubSetModel",
         [&] {
           return Sdk().IZubSetModel(
               id, static_cast<const void*>(KeyphraseScenario::Get().records.phrases[0].data()));
         },
         Tail("VRB", "IZubSetModel", "(session_id = " + std::to_string(id)),
         Tail("VRB", "IZubSetModel", "return=0")},
        {"IZubInitSession",
         [&] {
           uint32_t other = 0;
           return Sdk().IZubInitSession(&other);
         },
         Tail("VRB", "IZubInitSession", "Session Initialization"),
         Tail("VRB", "IZubInitSession", "return=0")},
    };
    Lines lines;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const int32_t status = c.call();
      const std::vector<std::string> logged = lines.Take();
      ASSERT_GE(logged.size(), 2u);
      EXPECT_TRUE(HasLineEnding({logged.front()}, c.entry)) << logged.front();
      EXPECT_TRUE(HasLineEnding({logged.back()}, c.exit)) << logged.back();
      EXPECT_LE(status, 0);
    }
    uint32_t created = 0;
    Sdk().IZubInitSession(&created);
    EXPECT_TRUE(HasLineEnding(lines.Take(), Tail("VRB", "IZubInitSession",
                                                 "new session_id = " + std::to_string(created))));
    EXPECT_STREQ(version, "2.5");
  });
}

TEST(SdkApiTest, Attributes) {
  RunInFreshProcess([] {
    Lines lines;
    // Values up to 9999 characters reach the handler; 10000 are refused
    // before the entry line.
    const std::string long_value(9999, '1');
    EXPECT_EQ(Sdk().IZubSetAttribute(kAttrVadThreshold, long_value.c_str()), kSdkInvalidArgument);
    std::vector<std::string> logged = lines.Take();
    // The logger cuts the line to its message capacity.
    EXPECT_NE(logged.front().find("[SdkApiImpl::IZubSetAttribute] (attribute_id = 0, value = 1111"),
              std::string::npos);
    EXPECT_TRUE(HasLineEnding(logged, Tail("VRB", "IZubSetAttribute", "return=6")));
    const std::string too_long(10000, '1');
    EXPECT_EQ(Sdk().IZubSetAttribute(kAttrVadThreshold, too_long.c_str()), kSdkInvalidArgument);
    logged = lines.Take();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(HasLineEnding(logged, Tail("ERR", "IZubSetAttribute",
                                           "Too large argument passed to set attribute method! "
                                           "(attribute_id = 0)")));

    EXPECT_EQ(Sdk().IZubSetAttribute(kAttrVadThreshold, "300"), kSdkSuccess);
    EXPECT_EQ(Sdk().IZubSetAttribute(kAttrVadThreshold, "many"), kSdkInvalidArgument);
    EXPECT_EQ(Sdk().IZubSetAttribute(4, "1"), kSdkInvalidArgument);

    // The read side: only the version, and nothing written for anything else.
    const char* text = "untouched";
    EXPECT_EQ(Sdk().IZubGetAttribute(21, nullptr), kSdkInvalidArgument);
    EXPECT_TRUE(HasLineEnding(lines.Take(), "[ERR] [SDK ] [SdkConfigurationHandler::GetAttribute] "
                                            "Reference to the output cannot be NULL\n"));
    EXPECT_EQ(Sdk().IZubGetAttribute(kAttrVadThreshold, &text), kSdkInvalidArgument);
    EXPECT_STREQ(text, "untouched");
    EXPECT_TRUE(HasLineEnding(lines.Take(), Tail("ERR", "IZubGetAttribute", "Unknown attribute id")));
    EXPECT_EQ(Sdk().IZubGetAttribute(21, &text), kSdkSuccess);
    EXPECT_STREQ(text, "2.5");

    // A record a rule refuses gives the rule's code and the SDK stays usable.
    const std::vector<uint8_t> wrong_version = test_support::AlgoConfigRecord({}, 7).RecordBytes();
    EXPECT_EQ(Sdk().IZubSetBinAttribute(kBinAttrAlgoConfig, static_cast<const void*>(wrong_version.data())),
              kSdkUnsupportedVersion);
    EXPECT_EQ(Sdk().IZubSetBinAttribute(kBinAttrAlgoConfig, static_cast<const void*>(nullptr)),
              kSdkInvalidArgument);
    EXPECT_EQ(Sdk().IZubSetBinAttribute(77, static_cast<const void*>(wrong_version.data())),
              kSdkInvalidArgument);
    const std::vector<uint8_t> good = test_support::AlgoConfigRecord().RecordBytes();
    EXPECT_EQ(Sdk().IZubSetBinAttribute(kBinAttrAlgoConfig, static_cast<const void*>(good.data())),
              kSdkSuccess);
  });
}

TEST(SdkApiTest, OperationsInTheWrongOrder) {
  RunInFreshProcess([] {
    const test_support::Audio frame(test_support::kFrameSamples, 0);
    int32_t ints[FrontReads::kRoom];
    uint32_t size = FrontReads::kRoom;

    // A bare session: no component initialised.
    uint32_t bare = 0;
    ASSERT_EQ(Sdk().IZubInitSession(&bare), kSdkSuccess);
    EXPECT_EQ(Sdk().IZubSetModelThreshold(bare, 0, 0.5f), kSdkNotAllocated);
    for (uint32_t type : {kOutputEndpoints, kOutputSegmentation, kOutputDetectionEvents}) {
      size = FrontReads::kRoom;
      EXPECT_EQ(Sdk().IZubGetIntOutput(bare, type, ints, &size), kSdkNoData) << type;
      EXPECT_EQ(size, FrontReads::kRoom);
    }

    // Decoder without a model.
    const uint32_t id = SessionWithoutModel();
    EXPECT_EQ(Sdk().IZubSetModelThreshold(id, 0, 0.5f), kSdkNotAllocated);
    EXPECT_EQ(Sdk().IZubFeedAudioFrame(id, frame.data()), kSdkNotConfigured);
    EXPECT_EQ(Sdk().IZubFeedAudioFrame(id, nullptr), kSdkInvalidArgument);

    // One model: index 1 is beyond it.
    ASSERT_EQ(Sdk().IZubSetModel(id, static_cast<const void*>(
                                         KeyphraseScenario::Get().records.phrases[0].data())),
              kSdkSuccess);
    EXPECT_EQ(Sdk().IZubSetModelThreshold(id, 1, 0.5f), kSdkInvalidArgument);
    EXPECT_EQ(Sdk().IZubSetModelThreshold(id, 0, 0.5f), kSdkSuccess);
    EXPECT_EQ(Sdk().IZubFeedAudioFrame(id, frame.data()), kSdkSuccess);

    // Output reads: unknown type, size query, too small a buffer.
    size = 8;
    EXPECT_EQ(Sdk().IZubGetIntOutput(id, 1, ints, &size), kSdkInvalidArgument);
    EXPECT_EQ(Sdk().IZubGetIntOutput(id, kOutputFrameIndex, ints, nullptr), kSdkInvalidArgument);
    float floats[8];
    EXPECT_EQ(Sdk().IZubGetFloatOutput(id, kOutputFrameIndex, floats, &size), kSdkInvalidArgument);
    size = 0;
    EXPECT_EQ(Sdk().IZubGetIntOutput(id, kOutputFrameIndex, nullptr, &size), kSdkSuccess);
    EXPECT_EQ(size, 2u);
    size = 1;
    EXPECT_EQ(Sdk().IZubGetIntOutput(id, kOutputFrameIndex, ints, &size), kSdkIncorrectSize);
    EXPECT_EQ(size, 2u);
    // Enrollment outputs outside enrollment.
    size = 8;
    EXPECT_EQ(Sdk().IZubGetIntOutput(id, kOutputEnrollmentQuality, ints, &size),
              kSdkInvalidOutputOperation);

    // Flush mode refuses frames before looking at them; any reset ends it.
    while (Sdk().IZubFlush(id) == kSdkSuccess) {
    }
    EXPECT_EQ(Sdk().IZubFeedAudioFrame(id, nullptr), kSdkInvalidOperation);
    EXPECT_EQ(Sdk().IZubFeedAudioFrame(id, frame.data()), kSdkInvalidOperation);
    EXPECT_EQ(Sdk().IZubReset(id, 3), kSdkNotAllocated);
    EXPECT_EQ(Sdk().IZubFeedAudioFrame(id, frame.data()), kSdkSuccess);

    // Null pointers: a status, never a crash.
    EXPECT_EQ(Sdk().IZubInitSession(nullptr), kSdkInvalidArgument);
    EXPECT_EQ(Sdk().IZubSetModel(id, nullptr), kSdkInvalidKpFormat);
    EXPECT_EQ(Sdk().IZubGetScores(id, floats, nullptr), kSdkInvalidArgument);
    EXPECT_EQ(Sdk().IZubGetFloatOutput(id, kOutputFrameEnergy, floats, nullptr), kSdkInvalidArgument);

    // All of it typed: the SDK is still operational, and the refused
    // creation issued no id.
    uint32_t next = 0;
    EXPECT_EQ(Sdk().IZubInitSession(&next), kSdkSuccess);
    EXPECT_EQ(next, id + 1);
  });
}

TEST(SdkApiTest, AFatalCallLeavesEveryOperationAt12) {
  RunInFreshProcess([] {
    const uint32_t id = ScenarioSession();
    Lines lines;
    EXPECT_EQ(Sdk().IZubInit(id, 1), kSdkUnrecoverable);
    EXPECT_TRUE(HasLineEnding(lines.Take(), Tail("CRI", "IZubInit",
                                                 "An error has occurred! Inner message: Invalid "
                                                 "component in terms of initialization")));

    for (const SessionCall& c : SessionCalls()) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.call(id), kSdkUnrecoverable);
      const std::vector<std::string> logged = lines.Take();
      EXPECT_TRUE(HasLineEnding(logged, InvalidStateTail(c.name)));
      EXPECT_TRUE(HasLineEnding({logged.back()}, "] return=12\n") ||
                  HasLineEnding({logged.back()}, "] return = 12\n") ||
                  HasLineEnding({logged.back()}, "] Return = 12\n"))
          << logged.back();
    }
    uint32_t untouched = 77;
    EXPECT_EQ(Sdk().IZubInitSession(&untouched), kSdkUnrecoverable);
    EXPECT_EQ(untouched, 77u);
    EXPECT_EQ(Sdk().IZubSetAttribute(kAttrVadThreshold, "300"), kSdkUnrecoverable);
    const char* text = "untouched";
    EXPECT_EQ(Sdk().IZubGetAttribute(21, &text), kSdkUnrecoverable);
    EXPECT_STREQ(text, "untouched");
    const std::vector<uint8_t> record = test_support::AlgoConfigRecord().RecordBytes();
    EXPECT_EQ(Sdk().IZubSetBinAttribute(kBinAttrAlgoConfig, static_cast<const void*>(record.data())),
              kSdkUnrecoverable);
    lines.Take();

    // A destroy only logs; the 10000-character refusal still comes first.
    Sdk().IZubDestroySession(id);
    std::vector<std::string> logged = lines.Take();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_TRUE(HasLineEnding({logged[1]}, InvalidStateTail("IZubDestroySession")));
    const std::string too_long(10000, 'x');
    EXPECT_EQ(Sdk().IZubSetAttribute(kAttrVadThreshold, too_long.c_str()), kSdkInvalidArgument);
    EXPECT_EQ(lines.Take().size(), 1u);
    EXPECT_EQ(Sdk().IZubReset(id, 0), kSdkUnrecoverable);
  });
}

TEST(SdkApiTest, RefusedComponents) {
  // IZubInit has no typed handler for a refused component: fatal. IZubReset
  // gives 7 and the SDK stays operational.
  struct Case {
    const char* name;
    std::function<int32_t(uint32_t)> call;
    int32_t status;
    bool fatal;
  };
  const Case cases[] = {
      {"IZubInit 1", [](uint32_t id) { return Sdk().IZubInit(id, 1); }, kSdkUnrecoverable, true},
      {"IZubInit 3", [](uint32_t id) { return Sdk().IZubInit(id, 3); }, kSdkUnrecoverable, true},
      {"IZubInit 5", [](uint32_t id) { return Sdk().IZubInit(id, 5); }, kSdkUnrecoverable, true},
      {"IZubReset 3", [](uint32_t id) { return Sdk().IZubReset(id, 3); }, kSdkNotAllocated, false},
      {"IZubReset 9", [](uint32_t id) { return Sdk().IZubReset(id, 9); }, kSdkNotAllocated, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunInFreshProcess([&] {
      const uint32_t id = ScenarioSession();
      EXPECT_EQ(c.call(id), c.status);
      EXPECT_EQ(Sdk().IZubReset(id, 0), c.fatal ? kSdkUnrecoverable : kSdkSuccess);
    });
  }
}

TEST(SdkApiTest, ASessionThatCannotBeBuiltIsFatal) {
  RunInFreshProcess([] {
    // A time-delay acoustic model and no algorithm configuration.
    const std::vector<uint8_t> package = test_support::AcousticModelPackageBuilder().Tdnn(6).Bytes();
    ASSERT_EQ(Sdk().IZubSetBinAttribute(kBinAttrAcousticModel, static_cast<const void*>(package.data())),
              kSdkSuccess);
    Lines lines;
    uint32_t id = 77;
    EXPECT_EQ(Sdk().IZubInitSession(&id), kSdkUnrecoverable);
    EXPECT_EQ(id, 0u);
    EXPECT_TRUE(HasLineEnding(lines.Take(),
                              Tail("CRI", "IZubInitSession",
                                   "An error has occurred! Inner message: Init error: algo-config "
                                   "artifact is required for T-DNN acoustic model!")));
    id = 77;
    EXPECT_EQ(Sdk().IZubInitSession(&id), kSdkUnrecoverable);
    EXPECT_EQ(id, 77u);
  });
}

// Frames (10 ms) a boundary may lie away from the tone edge it marks.
constexpr int32_t kFewFrames = 5;

int32_t Distance(int32_t frame, size_t edge) {
  return std::abs(frame - static_cast<int32_t>(edge));
}

// Rising edges of model i's detection flag.
size_t CountDetections(const std::vector<FrontReads>& frames, uint32_t model) {
  size_t count = 0;
  bool previous = false;
  for (const FrontReads& r : frames) {
    const bool now = r.status[5] == kSdkSuccess && r.size[5] > model && r.ints[3][model] != 0;
    if (now && !previous) ++count;
    previous = now;
  }
  return count;
}

TEST(SdkApiTest, TheTonePhraseThroughTheOperationsMatchesTheFacade) {
  RunInFreshProcess([] {
    const auto& records = KeyphraseScenario::Get().records;
    const test_support::ScenarioAudio audio = test_support::MakeToneSequence({0, 1, 2});
    const size_t frames = test_support::FrameCount(audio.samples);

    test_support::ScenarioChannel channel(records);
    ASSERT_EQ(channel.status(), 0);
    std::vector<FrontReads> expected(frames);
    for (size_t f = 0; f < frames; ++f) {
      channel.facade().ProcessFrame(test_support::FramePtr(audio.samples, f), false);
      test_support::ReadFrontOutputs(channel.outputs(), &expected[f]);
    }

    const uint32_t id = ScenarioSession();
    std::vector<FrontReads> got(frames);
    for (size_t f = 0; f < frames; ++f) {
      ASSERT_EQ(Sdk().IZubFeedAudioFrame(id, test_support::FramePtr(audio.samples, f)), kSdkSuccess) << f;
      test_support::ReadFrontOutputs(Sdk(), id, &got[f]);
      ASSERT_TRUE(got[f] == expected[f]) << "frame " << f;
    }

    // One detection, and its segment from the first tone's onset to the
    // third tone's offset.
    EXPECT_EQ(CountDetections(got, 0), 1u);
    int32_t begin = -1, end = -1;
    for (const FrontReads& r : got) {
      if (r.status[2] == kSdkSuccess && r.SegmentEnd() >= 0) {
        begin = r.SegmentBegin();
        end = r.SegmentEnd();
      }
    }
    EXPECT_LE(Distance(begin, audio.onsets[0]), kFewFrames) << begin;
    EXPECT_LE(Distance(end, audio.offsets[2]), kFewFrames) << end;

    // Draining: silent frames while the held-back samples last, then the
    // final check; the session refuses frames meanwhile.
    int32_t delay[1];
    uint32_t size = 1;
    ASSERT_EQ(Sdk().IZubGetIntOutput(id, kOutputProcessingDelay, delay, &size), kSdkSuccess);
    int steps = 0;
    while (steps < 1000 && Sdk().IZubFlush(id) == kSdkSuccess) ++steps;
    EXPECT_LT(steps, 1000);
    int expected_steps = 0;
    for (int32_t counter = delay[0] - 160; counter >= 560; counter -= 160) ++expected_steps;
    EXPECT_GE(steps, expected_steps);
    EXPECT_LE(steps, expected_steps + 1);
    EXPECT_EQ(Sdk().IZubFlush(id), kSdkNoData);
    EXPECT_EQ(Sdk().IZubFeedAudioFrame(id, test_support::FramePtr(audio.samples, 0)), kSdkInvalidOperation);

    Sdk().IZubDestroySession(id);
    EXPECT_EQ(Sdk().IZubFlush(id), kSdkInvalidSession);
  });
}

TEST(SdkApiTest, ARefusedModelLeavesTheModelsBeforeAndAfterIt) {
  RunInFreshProcess([] {
    const auto& records = KeyphraseScenario::Get().records;
    const std::vector<uint8_t>& a = records.phrases[0];
    // A state beyond the DNN's five outputs: the cutting refuses it.
    const std::vector<uint8_t> beyond = KpModelBuilder()
                                            .Phrase({2, 3, 7}, test_support::kScenarioSilenceOutput)
                                            .NormalizationScale(KeyphraseScenario::Get().normalization_scale)
                                            .RecordBytes();
    const uint32_t id = SessionWithoutModel();
    ASSERT_EQ(Sdk().IZubSetModel(id, static_cast<const void*>(a.data())), kSdkSuccess);
    ASSERT_EQ(Sdk().IZubSetModelThreshold(id, 0, records.thresholds[0]), kSdkSuccess);
    EXPECT_EQ(Sdk().IZubSetModel(id, static_cast<const void*>(beyond.data())), kSdkInvalidOperation);
    // Model C: the same phrase with a threshold it cannot reach.
    ASSERT_EQ(Sdk().IZubSetModel(id, static_cast<const void*>(a.data())), kSdkSuccess);
    EXPECT_EQ(Sdk().IZubSetModelThreshold(id, 2, 1.0f), kSdkInvalidArgument);
    ASSERT_EQ(Sdk().IZubSetModelThreshold(id, 1, 100.0f), kSdkSuccess);

    const test_support::ScenarioAudio audio = test_support::MakeToneSequence({0, 1, 2});
    std::vector<FrontReads> got(test_support::FrameCount(audio.samples));
    for (size_t f = 0; f < got.size(); ++f) {
      ASSERT_EQ(Sdk().IZubFeedAudioFrame(id, test_support::FramePtr(audio.samples, f)), kSdkSuccess) << f;
      test_support::ReadFrontOutputs(Sdk(), id, &got[f]);
      ASSERT_EQ(got[f].size[5], 2u) << f;
      if (got[f].status[0] == kSdkSuccess) {
        ASSERT_EQ(got[f].size[0], 2u) << f;
      }
    }
    // A kept its threshold through the rebuild and detects; C scored the
    // same up to the detection but stayed below its own threshold.
    EXPECT_EQ(CountDetections(got, 0), 1u);
    EXPECT_EQ(CountDetections(got, 1), 0u);
    size_t scored = 0;
    for (size_t f = 0; f < got.size() && !got[f].Detected(); ++f) {
      if (got[f].status[0] != kSdkSuccess) continue;
      EXPECT_EQ(got[f].scores[0], got[f].scores[1]) << f;
      ++scored;
    }
    EXPECT_GT(scored, 50u);
  });
}

}  // namespace
