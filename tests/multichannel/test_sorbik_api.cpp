// The detector through the shipped library only, as a host sees it: the
// library loaded with dlopen, the four exports, the public header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "engine/linear_model.h"
#include "tests/multichannel/support/fake_host_config.h"
#include "tests/multichannel/support/recording_event_sink.h"
#include "tests/multichannel/support/recording_logger.h"
#include "tests/multichannel/support/sorbik_library.h"
#include "tests/support/host_configuration.h"
#include "tests/support/keyphrase_scenario.h"
#include "tests/support/scenario_configuration.h"

namespace {

using mc_test::AudioOf;
using mc_test::DetectorPtr;
using mc_test::FakeHostConfig;
using mc_test::Interleave;
using mc_test::RecordingEventSink;
using mc_test::RecordingLogger;
using mc_test::SorbikLibrary;
using test_support::Audio;
using test_support::ScenarioAudio;

// Samples per channel in one frame.
constexpr uint32_t kFrame = 160;
// How far a reported begin or end may lie from the true tone boundary. Signed, to match what
// Distance returns.
constexpr int32_t kFewFrames = 5;
// Event type for the start of a phrase; the tests expect it first, followed by one event of type
// kEnd.
constexpr uint32_t kStart = 0;
constexpr uint32_t kEnd = 2;

const SorbikLibrary& Lib() { return SorbikLibrary::Get(); }

FakeHostConfig ScenarioConfig() { return FakeHostConfig(test_support::ScenarioHostConfiguration()); }

// Owns whatever get_instance hands out. A caller that passes status can check the code itself; the
// others rely on the pointer being null after a failure.
DetectorPtr Create(const ISorbikConfig* config, uint8_t channels, ISorbikLogger* logger,
                   ESorbikStatusCode* status = nullptr) {
  ISorbik* raw = nullptr;
  const ESorbikStatusCode s = Lib().get_instance(config, logger, channels, raw);
  if (status != nullptr) *status = s;
  return DetectorPtr(raw);
}

// Every event through the sink, whose operations come in their fixed order.
std::vector<DetectionEvent> TakeEvents(ISorbik& detector) {
  // The full list is compared, so a missing, repeated or reordered setter call fails the check for
  // that event.
  static const std::vector<std::string> kOrder = {"SetEventType", "SetChannel",      "SetConfigId",
                                                  "SetScores",    "SetSegmentation", "SetRms"};
  std::vector<DetectionEvent> events;
  // Reading an event does not remove it. The index rises against a count that is asked again each
  // time, so with two events a consuming read would end the loop after the first.
  for (uint64_t i = 0; i < detector.GetDetectedEventsCount(); ++i) {
    // A new sink for each event, so its list of calls starts empty and matches kOrder exactly.
    RecordingEventSink sink;
    EXPECT_EQ(detector.GetDetectedEvent(static_cast<uint8_t>(i), &sink), kSorbikSuccess);
    EXPECT_EQ(sink.calls(), kOrder);
    events.push_back(sink.event());
  }
  return events;
}

// The first two vectors run in parallel, one entry per event, while statuses has one entry per
// Feed call.
struct FeedResult {
  std::vector<DetectionEvent> events;
  std::vector<size_t> event_call;  // the Feed call (0-based) that produced each event
  std::vector<ESorbikStatusCode> statuses;
};

// Feeds the samples in blocks of frames_per_call whole frames.
FeedResult FeedAll(ISorbik& detector, const std::vector<int16_t>& samples, uint32_t channels,
                   uint32_t frames_per_call = 10) {
  FeedResult result;
  // In samples over all channels: ten frames on two channels make 3200.
  const size_t block = static_cast<size_t>(frames_per_call) * kFrame * channels;
  // Drops an incomplete frame at the end, which Feed would refuse as bad input. With 1000 samples
  // on two channels, 1000 / 320 gives 3 and 960 samples are fed.
  const size_t whole = samples.size() / (kFrame * channels) * kFrame * channels;
  for (size_t offset = 0; offset < whole; offset += block) {
    // The last block may be shorter but still holds whole frames, since both block and whole are
    // multiples of one frame.
    const size_t n = std::min(block, whole - offset);
    result.statuses.push_back(detector.Feed(AudioOf(samples, offset, n)));
    // Events have to be collected after each call, because the detector only offers those of the
    // latest one. That is also why none is gathered twice here.
    for (DetectionEvent& e : TakeEvents(detector)) {
      result.events.push_back(std::move(e));
      result.event_call.push_back(result.statuses.size() - 1);
    }
  }
  return result;
}

// Also true for an empty list, so it says nothing about whether anything was fed.
bool AllSucceeded(const std::vector<ESorbikStatusCode>& statuses) {
  return std::all_of(statuses.begin(), statuses.end(), [](ESorbikStatusCode s) { return s == kSorbikSuccess; });
}

// Both values become signed before the subtraction, so a report ahead of the reference does not
// wrap: 95 against 100 gives 5.
int32_t Distance(uint32_t a, size_t b) { return std::abs(static_cast<int32_t>(a) - static_cast<int32_t>(b)); }

// The RMS of one channel over frames begin..end as the detector defines it,
// computed from the samples: the voice-activity frame energy round(sum s^2
// / 256) / 32768, the first 15 frames faded in, the last 20 faded out.
float IndependentRms(const Audio& channel, uint32_t begin, uint32_t end) {
  // Both ends are included: frames 10 to 12 make 3.
  const uint32_t n = end - begin + 1;
  float sum = 0.0f;
  uint32_t fade_in = 0, fade_out = 0;
  for (uint32_t f = begin; f <= end; ++f) {
    double squares = 0;
    for (uint32_t s = 0; s < kFrame; ++s) {
      const size_t i = static_cast<size_t>(f) * kFrame + s;
      // Frames past the end of the audio count as silence, so the span may reach beyond the
      // samples given.
      const double v = i < channel.size() ? channel[i] : 0;
      squares += v * v;
    }
    // A frame of constant amplitude 1600 has a sum of squares of 409,600,000. Divided by 256 that
    // is 1,600,000, and scaled by 1/32768 about 48.83.
    const float energy = static_cast<float>(std::llround(squares / 256.0)) * (1.0f / 32768.0f);
    float w = 1.0f;
    if (f <= begin + 14) {
      // Weights run from 0 to 14/15, so the very first frame adds nothing.
      w = static_cast<float>(fade_in++) / 15.0f;
    } else if (f + 19 >= end) {
      // Weights run from 1 down to 0.05 over the last 20 frames. Fade-in wins where the two
      // overlap, and this ramp then still starts at 1: in a span of 20 frames, the last five get
      // 1, 0.95, 0.9, 0.85 and 0.8.
      w = static_cast<float>(1.0 - static_cast<double>(static_cast<float>(fade_out++) / 20.0f));
    }
    sum += w * energy;
  }
  // Divides by the full number of samples in the span; the fade weights are not compensated for.
  return std::sqrt(sum / static_cast<float>(n * kFrame));
}

// ---- Exports ---------------------------------------------------------------------

TEST(SorbikApi, ExportsResolveAndReportTheirVersions) {
  // The exports are function pointers, and the calls below would crash on a null one, so a missing
  // export ends the test here.
  ASSERT_NE(Lib().get_instance, nullptr);
  ASSERT_NE(Lib().release_instance, nullptr);
  ASSERT_NE(Lib().api_version, nullptr);
  ASSERT_NE(Lib().build_version, nullptr);
  EXPECT_STREQ(Lib().api_version(), "2.5");
  EXPECT_STREQ(Lib().build_version(), "2.5.900.25");
  Lib().release_instance(nullptr);  // harmless
}

// ---- Rejections ------------------------------------------------------------------

struct Rejection {
  const char* name;
  // Damages one thing in a configuration that is otherwise valid, so the expected line can be put
  // down to that change alone.
  void (*spoil)(FakeHostConfig&);
  const char* validator_line;
};

TEST(SorbikApi, RejectedConfigurationsGiveTwoAndNoDetector) {
  const Rejection cases[] = {
      {"bad trailer", [](FakeHostConfig& c) { c.acoustic_model.back() ^= 0x5A; }, "Acoustic model validation failed!"},
      {"uid mismatch",
       [](FakeHostConfig& c) {
         // The model header starts after the 16 bytes of the record header, so the field's offset
         // is added to 16. Flipping one bit is sure to change the byte, whatever value it holds.
         c.detection_configs[0].model[16 + offsetof(LinearModelHeader, acoustic_model_uid)] ^= 1;
       },
       "UIDs of acoustic model package and phrase model do not match!"},
      {"no algorithm configuration", [](FakeHostConfig& c) { c.algo_config.clear(); },
       "Validation of algo-config failed!"},
  };
  for (const Rejection& rejection : cases) {
    SCOPED_TRACE(rejection.name);
    FakeHostConfig config = ScenarioConfig();
    rejection.spoil(config);
    RecordingLogger logger;
    ISorbik* instance = reinterpret_cast<ISorbik*>(&logger);  // must be overwritten
    EXPECT_EQ(Lib().get_instance(&config, &logger, 1, instance), kSorbikConfigRejected);
    EXPECT_EQ(instance, nullptr);
    const std::vector<std::string> errors = logger.Messages(1);
    // The specific reason and the general "Invalid config" may stand anywhere among the errors;
    // only the closing status line has a fixed place.
    EXPECT_NE(std::find(errors.begin(), errors.end(), rejection.validator_line), errors.end());
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Invalid config"), errors.end());
    EXPECT_EQ(errors.back(), "Sorbik instance initialization failed. Status Code: 2");
  }

  // A null configuration gets its own block, since there is no object for a spoil function to
  // change. The pointer must be overwritten with null here as well.
  RecordingLogger logger;
  ISorbik* instance = reinterpret_cast<ISorbik*>(&logger);
  EXPECT_EQ(Lib().get_instance(nullptr, &logger, 2, instance), kSorbikConfigRejected);
  EXPECT_EQ(instance, nullptr);
  const std::vector<std::string> errors = logger.Messages(1);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), "Missing config!");
}

// ---- Detection -------------------------------------------------------------------

struct DetectionCase {
  uint8_t channels;
  // Gain in dB per phrase channel; the other channels carry noise alone.
  std::vector<std::pair<uint8_t, double>> phrase_channels;
};

// Returns void so that it can use fatal assertions. Runs one detector over generated audio and
// checks events, channel choice, scores and RMS for the given layout.
void ExpectOneDetection(const DetectionCase& c, ISorbikLogger* logger) {
  std::vector<Audio> channels(c.channels);
  ScenarioAudio reference;
  for (uint8_t ch = 0; ch < c.channels; ++ch) {
    // Every channel gets noise first, with a last argument that differs per channel; the next loop
    // then replaces the phrase channels.
    channels[ch] = test_support::MakeNoiseBursts(3, 0, 11 + ch).samples;
  }
  for (const auto& [ch, gain] : c.phrase_channels) {
    // The reference kept is that of the last phrase channel. Its tone boundaries serve for
    // whichever channel detects, since all of them carry the same sequence and differ in gain and
    // the last argument.
    reference = test_support::MakeToneSequence({0, 1, 2}, gain, 3 + ch);
    channels[ch] = reference.samples;
  }
  const FakeHostConfig config = ScenarioConfig();
  ESorbikStatusCode status;
  DetectorPtr detector = Create(&config, c.channels, logger, &status);
  ASSERT_EQ(status, kSorbikSuccess);
  ASSERT_NE(detector, nullptr);

  const FeedResult run = FeedAll(*detector, Interleave(channels), c.channels);
  EXPECT_TRUE(AllSucceeded(run.statuses));
  // One start and one end in total, even when two channels carry the phrase, as in the
  // eight-channel case.
  ASSERT_EQ(run.events.size(), 2u);
  const DetectionEvent& start = run.events[0];
  const DetectionEvent& end = run.events[1];
  EXPECT_EQ(start.type, kStart);
  EXPECT_EQ(end.type, kEnd);
  EXPECT_EQ(start.channel, end.channel);
  EXPECT_EQ(start.configId, 0);
  EXPECT_EQ(start.beginFrame, end.beginFrame);
  // Begin is measured on the start event, but the end frame only on the end event.
  EXPECT_LE(Distance(start.beginFrame, reference.onsets[0]), kFewFrames) << start.beginFrame;
  EXPECT_LE(Distance(end.endFrame, reference.offsets[2]), kFewFrames) << end.endFrame;

  // The detecting channel is the best-scoring phrase channel (the lower one on a tie).
  ASSERT_EQ(end.scores.size(), c.channels);
  ASSERT_EQ(end.rms.size(), c.channels);
  // std::max_element returns the first of equal maxima, which gives the lower channel on a tie.
  const size_t best = static_cast<size_t>(std::max_element(start.scores.begin(), start.scores.end()) -
                                          start.scores.begin());
  EXPECT_EQ(start.channel, best);
  // The best score alone would also fit a detection on a noise channel; this check rules that out.
  EXPECT_TRUE(std::any_of(c.phrase_channels.begin(), c.phrase_channels.end(),
                          [&](const auto& p) { return p.first == start.channel; }));
  for (uint8_t ch = 0; ch < c.channels; ++ch) {
    // The end event carries an RMS for every channel over the detecting channel's span, so the
    // noise channels are recomputed too. The plus sign turns the uint8_t into an int, so that it
    // prints as a number and not as a character.
    EXPECT_NEAR(end.rms[ch], IndependentRms(channels[ch], end.beginFrame, end.endFrame), 1e-5) << "channel " << +ch;
  }
}

TEST(SorbikApi, DetectsThePhraseOnOneTwoAndEightChannels) {
  // In the eight-channel case the phrase is on channel 2 at -6 dB and on channel 5 at 0 dB, so the
  // detector has to choose between two candidates.
  const DetectionCase cases[] = {
      {1, {{0, 0.0}}},
      {2, {{1, 0.0}}},
      {8, {{2, -6.0}, {5, 0.0}}},
  };
  for (const DetectionCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels");
    RecordingLogger logger;
    ExpectOneDetection(c, &logger);
  }
}

TEST(SorbikApi, ANullLoggerChangesNothing) { ExpectOneDetection({2, {{1, 0.0}}}, nullptr); }

// ---- Flush and reset -------------------------------------------------------------

TEST(SorbikApi, FlushEndsAPhraseAtTheEndOfTheAudioAndResetRestartsTheFrames) {
  const ScenarioAudio phrase = test_support::MakeToneSequence({0, 1, 2});
  // Stops one frame short of the third tone's offset: for an offset of 90, 89 frames or 14240
  // samples are kept. The phrase is therefore still open when the audio runs out.
  const Audio cut(phrase.samples.begin(), phrase.samples.begin() + (phrase.offsets[2] - 1) * kFrame);
  const FakeHostConfig config = ScenarioConfig();
  RecordingLogger logger;
  DetectorPtr detector = Create(&config, 1, &logger);
  ASSERT_NE(detector, nullptr);

  const FeedResult fed = FeedAll(*detector, cut, 1);
  EXPECT_TRUE(AllSucceeded(fed.statuses));
  // The start event may come while feeding or only in the flush, so the two lists are joined
  // below. The end event must not come before the flush.
  EXPECT_TRUE(std::none_of(fed.events.begin(), fed.events.end(), [](const DetectionEvent& e) { return e.type == kEnd; }));

  EXPECT_EQ(detector->Flush(), kSorbikSuccess);
  // Has to be read before Reset, which empties the event list.
  std::vector<DetectionEvent> flushed = TakeEvents(*detector);
  std::vector<DetectionEvent> all = fed.events;
  all.insert(all.end(), flushed.begin(), flushed.end());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].type, kStart);
  EXPECT_EQ(all[1].type, kEnd);
  ASSERT_FALSE(flushed.empty());
  EXPECT_EQ(flushed.back().type, kEnd);

  // The sessions stay in flush mode until a reset.
  const Audio silence(10 * kFrame, 0);
  EXPECT_EQ(detector->Feed(AudioOf(silence)), kSorbikProcessingFailure);
  // Fed twice to show that a refused call does not itself end flush mode.
  EXPECT_EQ(detector->Feed(AudioOf(silence)), kSorbikProcessingFailure);
  EXPECT_EQ(detector->Reset(), kSorbikSuccess);
  EXPECT_EQ(detector->GetDetectedEventsCount(), 0u);

  const FeedResult again = FeedAll(*detector, phrase.samples, 1);
  EXPECT_TRUE(AllSucceeded(again.statuses));
  ASSERT_EQ(again.events.size(), 2u);
  // Compared with the bare onset, without adding the frames fed earlier, because Reset starts the
  // count at zero.
  EXPECT_LE(Distance(again.events[0].beginFrame, phrase.onsets[0]), kFewFrames) << again.events[0].beginFrame;
}

// ---- Updates ---------------------------------------------------------------------

// Feeds frame by frame until the start-of-phrase event; the frames fed.
size_t FeedUntilStart(ISorbik& detector, const Audio& samples) {
  // One frame per call, so the detector is left right after the start event and in the middle of
  // the phrase. The result f + 1 is also the index of the first frame not yet fed, which callers
  // can use to cut the remaining audio.
  for (size_t f = 0; f < samples.size() / kFrame; ++f) {
    EXPECT_EQ(detector.Feed(AudioOf(samples, f * kFrame, kFrame)), kSorbikSuccess);
    for (const DetectionEvent& e : TakeEvents(detector)) {
      if (e.type == kStart) return f + 1;
    }
  }
  // Records the failure without needing a void function. Returning the full frame count then
  // leaves the caller an empty remainder instead of a range past the end.
  ADD_FAILURE() << "no start-of-phrase event";
  return samples.size() / kFrame;
}

TEST(SorbikApi, AnUpdateDuringAPhraseWaitsForItsEnd) {
  const ScenarioAudio phrase = test_support::MakeToneSequence({0, 1, 2});
  const FakeHostConfig config = ScenarioConfig();
  RecordingLogger logger;
  DetectorPtr detector = Create(&config, 1, &logger);
  ASSERT_NE(detector, nullptr);

  const size_t fed = FeedUntilStart(*detector, phrase.samples);
  FakeHostConfig deaf = ScenarioConfig();
  deaf.detection_configs[0].threshold = 100.0f;  // detects nothing once applied
  deaf.vad_enabled = !config.vad_enabled;        // a partial initialization
  // Removes the lines from creation, so that the update messages looked for below belong to this
  // update.
  logger.Clear();
  // Success here means accepted, not applied: the log line checked next says that the update is
  // waiting.
  EXPECT_EQ(detector->UpdateConfiguration(&deaf), kSorbikSuccess);
  EXPECT_EQ(logger.Messages(3).back(), "Detection in progress - Configuration update delayed");

  const Audio rest(phrase.samples.begin() + fed * kFrame, phrase.samples.end());
  // Fed frame by frame, so that the end event and the delayed update fall in a call of their own
  // rather than inside a larger block.
  const FeedResult tail = FeedAll(*detector, rest, 1, 1);
  EXPECT_TRUE(AllSucceeded(tail.statuses));
  ASSERT_EQ(tail.events.size(), 1u);  // the end event survives the delayed update
  EXPECT_EQ(tail.events[0].type, kEnd);
  const std::vector<std::string> info = logger.Messages(3);
  EXPECT_NE(std::find(info.begin(), info.end(), "Updating configuration started"), info.end());

  // Applied: the phrase is no longer detected.
  const FeedResult after = FeedAll(*detector, phrase.samples, 1);
  EXPECT_TRUE(AllSucceeded(after.statuses));
  EXPECT_TRUE(after.events.empty());
}

TEST(SorbikApi, ADirectUpdateSupersedesAnOlderDelayedOne) {
  const ScenarioAudio phrase = test_support::MakeToneSequence({0, 1, 2});
  FakeHostConfig config = ScenarioConfig();
  RecordingLogger logger;
  DetectorPtr detector = Create(&config, 1, &logger);
  ASSERT_NE(detector, nullptr);

  // Leaves the detector inside a phrase, the state in which an update is put off.
  FeedUntilStart(*detector, phrase.samples);
  FakeHostConfig deaf = ScenarioConfig();
  deaf.detection_configs[0].threshold = 100.0f;
  EXPECT_EQ(detector->UpdateConfiguration(&deaf), kSorbikSuccess);  // delayed
  EXPECT_EQ(detector->Reset(), kSorbikSuccess);                      // keeps the delayed copy
  // Makes the configuration differ from the one in force, since offering the same one again would
  // change nothing.
  config.log_level = 2;
  EXPECT_EQ(detector->UpdateConfiguration(&config), kSorbikSuccess);  // applied now

  // The older delayed copy is gone: both phrases are detected.
  const FeedResult first = FeedAll(*detector, phrase.samples, 1);
  EXPECT_EQ(first.events.size(), 2u);
  // The second run is the telling one. A delayed copy left over would take effect when the first
  // phrase ends: the first run would still give two events and the second none.
  const FeedResult second = FeedAll(*detector, phrase.samples, 1);
  EXPECT_EQ(second.events.size(), 2u);
}

TEST(SorbikApi, DirectUpdatesBetweenPhrases) {
  const ScenarioAudio phrase = test_support::MakeToneSequence({0, 1, 2});
  FakeHostConfig config = ScenarioConfig();
  RecordingLogger logger;
  DetectorPtr detector = Create(&config, 1, &logger);
  ASSERT_NE(detector, nullptr);
  ASSERT_EQ(FeedAll(*detector, phrase.samples, 1).events.size(), 2u);

  // The same configuration again changes nothing.
  EXPECT_EQ(detector->UpdateConfiguration(&config), kSorbikSuccess);
  // A higher threshold stops the detection.
  config.detection_configs[0].threshold = 100.0f;
  EXPECT_EQ(detector->UpdateConfiguration(&config), kSorbikSuccess);
  EXPECT_TRUE(FeedAll(*detector, phrase.samples, 1).events.empty());

  // Back to the scenario's threshold with a log-level change: detected again,
  // frames counted on from the first phrase.
  config.detection_configs[0].threshold = test_support::ScenarioHostConfiguration().thresholds[0];
  config.log_level = 2;
  EXPECT_EQ(detector->UpdateConfiguration(&config), kSorbikSuccess);
  const FeedResult third = FeedAll(*detector, phrase.samples, 1);
  ASSERT_EQ(third.events.size(), 2u);
  // Counts whole frames only, just as FeedAll feeds them, so the expected positions stay exact
  // over several runs.
  const size_t frames = phrase.samples.size() / kFrame;
  // Two runs came before this one, including the one that detected nothing. With 120 frames per
  // run and an onset at 20, begin is expected near 260.
  EXPECT_LE(Distance(third.events[0].beginFrame, 2 * frames + phrase.onsets[0]), kFewFrames);

  // Another acoustic-model package (the same models, no identifier) re-creates
  // the sessions; the frame indexes run on.
  config.acoustic_model =
      test_support::ScenarioAcousticModelPackage(test_support::KeyphraseScenario::Get().records);
  EXPECT_EQ(detector->UpdateConfiguration(&config), kSorbikSuccess);
  const FeedResult fourth = FeedAll(*detector, phrase.samples, 1);
  EXPECT_TRUE(AllSucceeded(fourth.statuses));
  ASSERT_EQ(fourth.events.size(), 2u);
  // Three runs now precede it; with the same numbers, begin is expected near 380 although the
  // sessions are new.
  EXPECT_LE(Distance(fourth.events[0].beginFrame, 3 * frames + phrase.onsets[0]), kFewFrames);
  EXPECT_LE(Distance(fourth.events[1].endFrame, 3 * frames + phrase.offsets[2]), kFewFrames);
}

TEST(SorbikApi, AnOversizedPhraseModelIsRefusedUntilAValidConfiguration) {
  const ScenarioAudio phrase = test_support::MakeToneSequence({0, 1, 2});
  const FakeHostConfig config = ScenarioConfig();
  RecordingLogger logger;
  DetectorPtr detector = Create(&config, 1, &logger);
  ASSERT_NE(detector, nullptr);

  // Valid as a record (the validator passes it), beyond the SDK's 50,000 bytes.
  FakeHostConfig oversized = ScenarioConfig();
  std::vector<uint8_t>& model = oversized.detection_configs[0].model;
  const uint32_t payload = 50001;
  // Grows the record to 50017 bytes: 16 for the header and 50001 of payload, with the added bytes
  // set to zero.
  model.resize(16 + payload, 0);
  // Byte 8 of the record header holds the payload length. It has to agree with the new size, or
  // the validator would reject the record and the SDK's own limit would not be reached.
  std::memcpy(model.data() + 8, &payload, sizeof payload);
  EXPECT_EQ(detector->UpdateConfiguration(&oversized), kSorbikConfigNotApplied);
  // Offered twice, because a refused configuration must not be remembered as applied and then pass
  // as unchanged.
  EXPECT_EQ(detector->UpdateConfiguration(&oversized), kSorbikConfigNotApplied);

  // This is the configuration the detector started with. The phrase fed afterwards shows that the
  // two refusals left nothing behind that hinders detection.
  EXPECT_EQ(detector->UpdateConfiguration(&config), kSorbikSuccess);
  const FeedResult restored = FeedAll(*detector, phrase.samples, 1);
  EXPECT_TRUE(AllSucceeded(restored.statuses));
  EXPECT_EQ(restored.events.size(), 2u);
}

// ---- Bad input -------------------------------------------------------------------

TEST(SorbikApi, BadInputGetsItsStatus) {
  const FakeHostConfig config = ScenarioConfig();
  RecordingLogger logger;
  DetectorPtr two = Create(&config, 2, &logger);
  ASSERT_NE(two, nullptr);
  const std::vector<int16_t> samples(3 * 2 * kFrame, 0);
  struct FeedCase {
    const char* name;
    DataBufferTemplate<const short> audio;
    ESorbikStatusCode status;
  };
  // Two channels need a multiple of 320 samples. 480 is a multiple of 160 but not of 320, and 638
  // and 642 lie just beside two frames. An empty buffer is accepted, yet only with a non-null
  // pointer.
  const FeedCase feeds[] = {
      {"null data", {nullptr, 320}, kSorbikBadInput},
      {"null empty", {nullptr, 0}, kSorbikBadInput},
      {"642 samples", AudioOf(samples, 0, 642), kSorbikBadInput},
      {"641 samples", AudioOf(samples, 0, 641), kSorbikBadInput},
      {"638 samples", AudioOf(samples, 0, 638), kSorbikBadInput},
      {"three channels' frame", AudioOf(samples, 0, 480), kSorbikBadInput},
      {"640 samples", AudioOf(samples, 0, 640), kSorbikSuccess},
      {"no samples", AudioOf(samples, 0, 0), kSorbikSuccess},
  };
  for (const FeedCase& f : feeds) EXPECT_EQ(two->Feed(f.audio), f.status) << f.name;

  RecordingEventSink sink;
  // A marker value: the refused calls below must leave it as it is.
  float score = 7.0f;
  // Only silence has been fed, so there is no event and even index 0 is out of range. The sink
  // must not be called at all.
  EXPECT_EQ(two->GetDetectedEvent(0, &sink), kSorbikBadInput);
  EXPECT_TRUE(sink.calls().empty());
  // Channels count from zero, so 2 is the first invalid one on this detector.
  EXPECT_EQ(two->GetMaxScore(2, &score), kSorbikBadInput);
  EXPECT_EQ(two->GetMaxScore(0, nullptr), kSorbikBadInput);
  EXPECT_EQ(score, 7.0f);
  EXPECT_EQ(two->GetMaxScore(1, &score), kSorbikSuccess);

  // A one-channel detector takes any whole number of frames.
  DetectorPtr one = Create(&config, 1, nullptr);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->Feed(AudioOf(samples, 0, 0)), kSorbikSuccess);
  EXPECT_EQ(one->Feed(AudioOf(samples, 0, 161)), kSorbikBadInput);
  EXPECT_EQ(one->Feed({nullptr, 0}), kSorbikBadInput);
  EXPECT_EQ(one->GetMaxScore(1, &score), kSorbikBadInput);

  // Without channels nothing is fed and nothing divided.
  ESorbikStatusCode status;
  // Zero channels is a valid request that yields a working object; Flush and Reset then succeed,
  // while Feed and GetMaxScore report bad input.
  DetectorPtr none = Create(&config, 0, &logger, &status);
  ASSERT_EQ(status, kSorbikSuccess);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->Feed(AudioOf(samples, 0, 320)), kSorbikBadInput);
  EXPECT_EQ(none->Flush(), kSorbikSuccess);
  EXPECT_EQ(none->GetMaxScore(0, &score), kSorbikBadInput);
  EXPECT_EQ(none->Reset(), kSorbikSuccess);
}

TEST(SorbikApi, NoDetectionConfigurationLeavesAnEmptyScoreRow) {
  FakeHostConfig config = ScenarioConfig();
  config.detection_configs.clear();
  RecordingLogger logger;
  DetectorPtr detector = Create(&config, 1, &logger);
  ASSERT_NE(detector, nullptr);
  float score = 7.0f;
  // Channel 0 exists, but without a detection configuration it has no score to take a maximum of.
  // The call reports bad input and leaves the output untouched.
  EXPECT_EQ(detector->GetMaxScore(0, &score), kSorbikBadInput);
  EXPECT_EQ(score, 7.0f);
}

}  // namespace
