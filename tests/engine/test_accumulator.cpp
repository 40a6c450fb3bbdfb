#include "engine/accumulator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/sdk_logger.h"
#include "engine/engine_status.h"
#include "tests/support/audio.h"
#include "tests/support/trace_capture.h"

namespace {

using test_support::Audio;
using test_support::FrameNumberOf;
using test_support::FramePtr;

// The bytes of a context, padding included, to show that nothing changed.
template <typename T>
std::vector<unsigned char> Bytes(const T& value) {
  const auto* p = reinterpret_cast<const unsigned char*>(&value);
  return std::vector<unsigned char>(p, p + sizeof value);
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The session's settings: 3 frames of minimum speech, 70 of maximum
// silence, a leader of 32 frames and a ring of 36 frames.
struct Settings {
  uint16_t min_speech = 3;
  uint16_t max_silence = 70;
  uint16_t leader = 32;
  uint16_t ring_samples = kAccumulatorRingSamples;
};

class AccumulatorTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::EnsureSdkTraceProviderRegistered(); }

  void Init(const Settings& s = Settings()) {
    ASSERT_EQ(AccumulatorInit(&ctx_, s.min_speech, s.max_silence, s.leader, ring_, s.ring_samples, 1),
              kEngineSuccess);
  }

  // Feeds the next frame of numbered audio (frame i holds the value i).
  int32_t Feed(uint32_t vad) {
    const Audio frame = test_support::FrameNumbered(1, next_frame_++);
    return AccumulatorFeed(&ctx_, frame.data(), vad);
  }

  // One character per frame: 'S' speech (0), 'N' non-speech (1), 'X' any
  // other decision (2). Returns the results as '0' / '1'.
  std::string Run(const std::string& pattern) {
    std::string results;
    for (char c : pattern) {
      const uint32_t vad = c == 'S' ? 0u : (c == 'N' ? 1u : 2u);
      results += static_cast<char>('0' + Feed(vad));
    }
    return results;
  }

  // The frame numbers a window was cut from, with the samples taken from
  // each, e.g. {{4, 160}, {5, 160}, {6, 80}}.
  static std::vector<std::pair<uint32_t, int>> WindowFrames(const int16_t* window) {
    std::vector<std::pair<uint32_t, int>> runs;
    for (uint32_t i = 0; i < kAccumulatorWindowSamples; ++i) {
      const uint32_t frame = FrameNumberOf(window[i]);
      if (runs.empty() || runs.back().first != frame) runs.emplace_back(frame, 0);
      ++runs.back().second;
    }
    return runs;
  }
  static std::vector<std::pair<uint32_t, int>> Expected(uint32_t first) {
    return {{first, 160}, {first + 1, 160}, {first + 2, 80}};
  }

  // Speech through the leader (which ignores it) and then min_speech + 1
  // speech frames, the last of which begins the utterance.
  void FillLeaderAndBegin(const Settings& s) {
    ASSERT_EQ(Run(std::string(s.leader, 'S')), std::string(s.leader, '1'));
    ASSERT_EQ(Run(std::string(s.min_speech + 1u, 'S')), std::string(s.min_speech, '1') + "0");
  }

  AccumulatorContext ctx_{};
  alignas(4) int16_t ring_[kAccumulatorRingSamples + 8] = {};
  uint32_t next_frame_ = 0;
  int16_t window_[kAccumulatorWindowSamples] = {};
};

// ---- Initialisation ---------------------------------------------------------

TEST_F(AccumulatorTest, InitRefusesBadSettingsWithTheirLine) {
  struct Case {
    const char* name;
    Settings settings;
    int32_t status;
    const char* line;
  };
  const Case cases[] = {
      {"silence below leader", {3, 10, 11, 5760}, kEngineInvalidParameter,
       "] max_silence_frames = 10 is expected to be >= leader_frames = 11\n"},
      {"silence 0", {3, 0, 0, 5760}, kEngineInvalidParameter, "] max_silence_frames equals 0!\n"},
      {"speech 0", {0, 70, 32, 5760}, kEngineInvalidParameter, "] min_speech_frames equals 0!\n"},
      {"leader 33", {3, 70, 33, 5760}, kEngineInvalidParameter,
       "] AcumulatorGetBufferSamplesCount returned 5920, buffer.samples_count = 5760, expected equality!\n"},
      // (410 + 1) * 160 = 65760 would wrap to 224 in 16 bits.
      {"silence beyond 16 bits", {3, 410, 32, 5760}, kEngineInvalidParameter,
       "] max_silence_frames = 410 gives 65760 samples, maximum is 65535!\n"},
      {"speech beyond 16 bits", {409, 409, 0, 5760}, kEngineInvalidParameter,
       "] min_speech_frames = 409 gives 65600 samples, maximum is 65535!\n"},
      {"ring not whole frames", {3, 70, 0, 5000}, kEngineInvalidParameter,
       "] ring_samples = 5000 is not a multiple of 160!\n"},
      {"ring shorter than a window", {1, 1, 0, 320}, kEngineInvalidParameter,
       "] ring_samples = 320 is shorter than a window of 400 samples!\n"},
      {"ring of 0", {1, 1, 0, 0}, kEngineInvalidParameter,
       "] AcumulatorGetBufferSamplesCount returned 320, buffer.samples_count = 0, expected equality!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TraceCapture capture;
    const Settings& s = c.settings;
    EXPECT_EQ(AccumulatorInit(&ctx_, s.min_speech, s.max_silence, s.leader, ring_, s.ring_samples, 1), c.status);
    const std::vector<std::string> lines = capture.TakeTexts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(EndsWith(lines[0], c.line)) << lines[0];
    EXPECT_NE(lines[0].find("[ERR] [VAD ] [AccumulatorInit]"), std::string::npos) << lines[0];
    // A refused context takes no frames: none can be written into its ring.
    const std::vector<int16_t> frame(kAccumulatorFrameSamples, 100);
    EXPECT_EQ(AccumulatorFeed(&ctx_, frame.data(), 0), kEngineNo);
    EXPECT_EQ(ctx_.input_frame_id, 0u);
  }
}

TEST_F(AccumulatorTest, InitRefusesNullAndMisalignedMemory) {
  test_support::TraceCapture capture;
  EXPECT_EQ(AccumulatorInit(nullptr, 3, 70, 32, ring_, 5760, 1), kEngineInvalidParameter);
  EXPECT_EQ(AccumulatorInit(&ctx_, 3, 70, 32, nullptr, 5760, 1), kEngineInvalidParameter);
  // Only the addresses are checked; nothing is accessed through them.
  alignas(8) unsigned char storage[sizeof(AccumulatorContext) + 8] = {};
  EXPECT_EQ(AccumulatorInit(reinterpret_cast<AccumulatorContext*>(storage + 2), 3, 70, 32, ring_, 5760, 1),
            kEngineAlignment);
  EXPECT_EQ(AccumulatorInit(&ctx_, 3, 70, 32, reinterpret_cast<int16_t*>(reinterpret_cast<char*>(ring_) + 1), 5760, 1),
            kEngineAlignment);
  const std::vector<std::string> lines = capture.TakeTexts();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("] Incorrect parameters, buf = "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("] Incorrect parameters, buf = "), std::string::npos) << lines[1];
  EXPECT_TRUE(EndsWith(lines[2], "] VerifyMemoryAlignment returned false!\n")) << lines[2];
  EXPECT_TRUE(EndsWith(lines[3], "] VerifyMemoryAlignment returned false!\n")) << lines[3];
  for (unsigned char byte : storage) EXPECT_EQ(byte, 0);
}

TEST_F(AccumulatorTest, InitStoresSampleCountsAndLogsThem) {
  std::memset(&ctx_, 0x5A, sizeof ctx_);
  test_support::TraceCapture capture;
  const uint16_t previous = SdkLogger::GetInstance().ExchangeMaxLevel(kLogTrace);
  const int32_t status = AccumulatorInit(&ctx_, 3, 70, 32, ring_, 5760, 0);
  SdkLogger::GetInstance().ExchangeMaxLevel(previous);
  ASSERT_EQ(status, kEngineSuccess);

  EXPECT_EQ(ctx_.ring, ring_);
  EXPECT_EQ(ctx_.min_speech_samples, 640);
  EXPECT_EQ(ctx_.max_silence_samples, 11360);
  EXPECT_EQ(ctx_.leader_samples, 5120);
  EXPECT_EQ(ctx_.ring_samples, 5760);
  EXPECT_EQ(ctx_.buffering_enabled, 0);
  EXPECT_EQ(ctx_.state, kAccumulatorSilence);
  EXPECT_EQ(ctx_.leader_filled, 0u);
  EXPECT_EQ(ctx_.reading_active, 0u);
  EXPECT_EQ(ctx_.read_index, 0);
  EXPECT_EQ(ctx_.write_index, 0);
  EXPECT_EQ(ctx_.overflow_count, 0u);
  EXPECT_EQ(ctx_.input_frame_id, 0u);
  EXPECT_EQ(ctx_.write_stream_pos, 0);

  const std::vector<std::string> expected = {
      "] Accumulator initialized with params:\n",    "] min_speech: frames = 3, samples = 640\n",
      "] max_silence: frames = 70, samples = 11360\n", "] leader: frames = 32, samples = 5120\n",
      "] buffer samples count: 5760\n",
  };
  const std::vector<std::string> lines = capture.TakeTexts();
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(EndsWith(lines[i], expected[i])) << lines[i];
    EXPECT_NE(lines[i].find("[DBG] [VAD ] [AccumulatorInit]"), std::string::npos) << lines[i];
  }

  EXPECT_EQ(AccumulatorReadFrame(&ctx_, window_), kEngineNotReady);

  // The smallest ring that holds a window, and a leader of 0 (filled at once).
  ASSERT_EQ(AccumulatorInit(&ctx_, 1, 1, 0, ring_, 480, 1), kEngineSuccess);
  EXPECT_EQ(ctx_.leader_filled, 1u);
  EXPECT_EQ(ctx_.buffering_enabled, 1);
}

// ---- State machine ----------------------------------------------------------------

TEST_F(AccumulatorTest, UtteranceBeginsAfterLeaderAndMinimumSpeech) {
  struct Case {
    const char* name;
    Settings settings;
    std::string pattern;
    std::string results;
  };
  const Case cases[] = {
      // The 32 leader frames never start an utterance; the 4th speech frame after them does.
      {"leader then speech", {}, std::string(36, 'S'), std::string(35, '1') + "0"},
      {"speech interrupted", {3, 70, 0, 5760}, "SSSNSSSSS", "111111100"},
      {"other decision ends a candidate", {3, 70, 0, 5760}, "SSSXSSSS", "11111110"},
      {"minimum speech of 1", {1, 70, 0, 5760}, "NSNSS", "11110"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Init(c.settings);
    EXPECT_EQ(Run(c.pattern), c.results);
    EXPECT_EQ(ctx_.state, kAccumulatorUtterance);
    EXPECT_EQ(ctx_.reading_active, 1u);
  }

  Init();
  Run(std::string(32, 'S'));
  EXPECT_EQ(ctx_.state, kAccumulatorSilence);
  EXPECT_EQ(ctx_.leader_filled, 1u);
  Run("S");
  EXPECT_EQ(ctx_.state, kAccumulatorSpeechCandidate);
}

TEST_F(AccumulatorTest, UtteranceEndsAfterMaximumSilence) {
  Settings s;
  Init(s);
  FillLeaderAndBegin(s);
  // 70 non-speech frames keep the hangover; a speech frame or any decision
  // other than exactly 1 inside the utterance restarts the count.
  EXPECT_EQ(Run(std::string(50, 'N') + "S" + "X" + std::string(70, 'N')), std::string(122, '0'));
  EXPECT_EQ(ctx_.state, kAccumulatorHangover);
  EXPECT_EQ(Run("X"), "1");  // counts as non-speech in the hangover: the 71st ends it
  EXPECT_EQ(ctx_.state, kAccumulatorSilence);
  EXPECT_EQ(ctx_.reading_active, 1u);  // the tail is still to be drained
  EXPECT_EQ(ctx_.samples_left, 5760);  // nothing was read: the whole ring

  Init(s);
  FillLeaderAndBegin(s);
  // Reading one window per frame and advancing the read position, as the
  // session driver does.
  const auto read = [this] {
    ASSERT_EQ(AccumulatorReadFrame(&ctx_, window_), kEngineSuccess);
    ctx_.read_stream_pos += 160;
  };
  read();
  test_support::TraceCapture capture;
  const uint16_t previous = SdkLogger::GetInstance().ExchangeMaxLevel(kLogTrace);
  std::string results;
  for (int i = 0; i < 71; ++i) {
    results += static_cast<char>('0' + Feed(1));
    read();
    if (i == 69) {
      EXPECT_TRUE(capture.TakeTexts().empty());
    }
  }
  SdkLogger::GetInstance().ExchangeMaxLevel(previous);
  EXPECT_EQ(results, std::string(70, '0') + "1");
  EXPECT_EQ(ctx_.state, kAccumulatorSilence);
  // The end frame is counted before its window is read.
  EXPECT_EQ(ctx_.samples_left, 5760);
  const std::vector<std::string> lines = capture.TakeTexts();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(EndsWith(lines[0], "[DBG] [VAD ] [AccumulatorFeed] UTTERANCE END (NON - SPEECH DETECTED)!\n")) << lines[0];
  // 36 + 71 frames written, read position 36 frames behind.
  EXPECT_TRUE(EndsWith(lines[1], "] ... STREAM_POS WRITE: 17120 [sa] / 1070 [ms], READ: 11360 [sa] / 710 [ms]\n"))
      << lines[1];
}

// ---- Windows ----------------------------------------------------------------------

TEST_F(AccumulatorTest, DefaultBeginLeavesWholeRingUnreadAndWindowsWrap) {
  Settings s;
  Init(s);
  test_support::TraceCapture capture;
  const uint16_t previous = SdkLogger::GetInstance().ExchangeMaxLevel(kLogTrace);
  FillLeaderAndBegin(s);
  SdkLogger::GetInstance().ExchangeMaxLevel(previous);

  EXPECT_EQ(ctx_.read_index, ctx_.write_index);
  EXPECT_EQ(ctx_.write_index, 0);
  EXPECT_EQ(ctx_.input_frame_id, 36u);
  EXPECT_EQ(ctx_.write_stream_pos, 5760);
  EXPECT_EQ(ctx_.read_stream_pos, 0);
  EXPECT_EQ(ctx_.processed_frame_id, 0xFFFFFFFFu);  // the first window read gets id 0
  const std::vector<std::string> lines = capture.TakeTexts();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(EndsWith(lines[0], "[DBG] [VAD ] [AccumulatorFeed] UTTERANCE BEGIN (SPEECH DETECTED)!\n")) << lines[0];
  EXPECT_TRUE(EndsWith(lines[1], "] ... STREAM_POS WRITE: 5760 [sa] / 360 [ms], READ: 0 [sa] / 0 [ms]\n")) << lines[1];

  // One window per fed frame; window k starts at frame k. Windows 34 and 35
  // wrap the ring end, and the pattern repeats each ring.
  for (uint32_t k = 0; k < 100; ++k) {
    SCOPED_TRACE(k);
    if (k > 0) {
      ASSERT_EQ(Feed(0), 0);
    }
    ASSERT_EQ(AccumulatorReadFrame(&ctx_, window_), kEngineSuccess);
    EXPECT_EQ(WindowFrames(window_), Expected(k));
    EXPECT_EQ(ctx_.processed_frame_id, k);
  }
  EXPECT_EQ(ctx_.overflow_count, 0u);
}

TEST_F(AccumulatorTest, ShortLeaderBeginsReadingAtTheLeaderStart) {
  Settings s{3, 70, 10, 5760};
  Init(s);
  ASSERT_EQ(Run(std::string(20, 'N') + "SSSS"), std::string(23, '1') + "0");
  // Speech began at frame 20, the leader at frame 10: 14 frames unread.
  EXPECT_EQ(ctx_.read_index, 1600);
  EXPECT_EQ(ctx_.write_index, 3840);
  EXPECT_EQ(ctx_.read_stream_pos, 1600);
  EXPECT_EQ(ctx_.processed_frame_id, 9u);
  ASSERT_EQ(AccumulatorReadFrame(&ctx_, window_), kEngineSuccess);
  EXPECT_EQ(WindowFrames(window_), Expected(10));
  EXPECT_EQ(ctx_.processed_frame_id, 10u);
}

TEST_F(AccumulatorTest, TooLittleUnreadAudioGivesNotReadyAndChangesNothing) {
  // Leader 0, minimum speech 1: 320 samples unread at the begin.
  Init({1, 70, 0, 5760});
  ASSERT_EQ(Run("SS"), "10");
  const std::vector<unsigned char> before = Bytes(ctx_);
  EXPECT_EQ(AccumulatorReadFrame(&ctx_, window_), kEngineNotReady);
  EXPECT_EQ(Bytes(ctx_), before);
  ASSERT_EQ(Run("S"), "0");
  ASSERT_EQ(AccumulatorReadFrame(&ctx_, window_), kEngineSuccess);
  EXPECT_EQ(WindowFrames(window_), Expected(0));

  // The same with the unread span wrapping the ring end: 320 samples from
  // slot 35 to the end of slot 0.
  Init({1, 70, 0, 5760});
  next_frame_ = 0;
  ASSERT_EQ(Run(std::string(35, 'N') + "SS"), std::string(36, '1') + "0");
  EXPECT_EQ(ctx_.read_index, 5600);
  EXPECT_EQ(ctx_.write_index, 160);
  const std::vector<unsigned char> wrapped = Bytes(ctx_);
  EXPECT_EQ(AccumulatorReadFrame(&ctx_, window_), kEngineNotReady);
  EXPECT_EQ(Bytes(ctx_), wrapped);
  ASSERT_EQ(Run("S"), "0");
  ASSERT_EQ(AccumulatorReadFrame(&ctx_, window_), kEngineSuccess);
  EXPECT_EQ(WindowFrames(window_), Expected(35));
  EXPECT_EQ(ctx_.read_index, 0);
}

TEST_F(AccumulatorTest, UnreadRingOverflowsAndRestartsFromTheOldestAudio) {
  Settings s{3, 70, 10, 5760};
  Init(s);
  // Before an utterance the ring wraps freely.
  ASSERT_EQ(Run(std::string(100, 'N') + "SSSS"), std::string(103, '1') + "0");
  EXPECT_EQ(ctx_.overflow_count, 0u);
  // 14 frames unread, room for 22 more; the 23rd covers the read position.
  const uint16_t read = ctx_.read_index;
  test_support::TraceCapture capture;
  ASSERT_EQ(Run(std::string(22, 'S')), std::string(22, '0'));
  EXPECT_EQ(ctx_.overflow_count, 0u);
  EXPECT_EQ(ctx_.read_index, read);
  EXPECT_TRUE(capture.TakeTexts().empty());

  ASSERT_EQ(Run("S"), "0");
  EXPECT_EQ(ctx_.overflow_count, 1u);
  EXPECT_EQ(ctx_.read_index, ctx_.write_index);
  const std::vector<std::string> lines = capture.TakeTexts();
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected = "[WRN] [VAD ] [AccumulatorWriteFrame] Accumulator buffer overflow: read_index: " +
                               std::to_string(read) + ", write_index: " + std::to_string(ctx_.write_index) + "\n\n";
  EXPECT_TRUE(EndsWith(lines[0], expected)) << lines[0];

  // The next window starts at the oldest frame still in the ring: the 36
  // frames 91 .. 126 are held, 127 frames having been fed.
  ASSERT_EQ(AccumulatorReadFrame(&ctx_, window_), kEngineSuccess);
  EXPECT_EQ(WindowFrames(window_), Expected(127 - 36));

  // With the defaults the whole ring is unread at the begin, so the very next
  // frame overflows unless a window was read.
  Init();
  next_frame_ = 0;
  FillLeaderAndBegin(Settings());
  Run("S");
  EXPECT_EQ(ctx_.overflow_count, 1u);
}

// ---- Null arguments, reset and replay ------------------------------------------

TEST_F(AccumulatorTest, NullArgumentsChangeNothing) {
  Init({3, 70, 0, 5760});
  Run("NSSS");
  const std::vector<unsigned char> before = Bytes(ctx_);
  const Audio frame = test_support::FrameNumbered(1, 7);
  EXPECT_EQ(AccumulatorFeed(nullptr, frame.data(), 0), kEngineNo);
  EXPECT_EQ(AccumulatorFeed(&ctx_, nullptr, 0), kEngineNo);
  EXPECT_EQ(AccumulatorWriteFrame(&ctx_, nullptr), kEngineInvalidParameter);
  EXPECT_EQ(AccumulatorReadFrame(&ctx_, nullptr), kEngineInvalidParameter);
  EXPECT_EQ(AccumulatorReadFrame(nullptr, window_), kEngineInvalidParameter);
  EXPECT_EQ(Bytes(ctx_), before);

  // A context that was never initialised has no ring.
  AccumulatorContext blank{};
  EXPECT_EQ(AccumulatorFeed(&blank, frame.data(), 0), kEngineNo);
  EXPECT_EQ(blank.input_frame_id, 0u);

  test_support::TraceCapture capture;
  EXPECT_EQ(AccumulatorReset(nullptr), kEngineInvalidParameter);
  const std::vector<std::string> lines = capture.TakeTexts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(EndsWith(lines[0], "[ERR] [VAD ] [AccumulatorReset] AccumulatorReset has failed! Context is null!\n"))
      << lines[0];
}

TEST_F(AccumulatorTest, ReplayAfterResetGivesTheSameResultsAndWindows) {
  Settings s{3, 20, 8, 5760};
  Init(s);
  std::string pattern = std::string(12, 'N') + std::string(30, 'S') + std::string(25, 'N') + "SSNSSSSS" +
                        std::string(10, 'N') + std::string(40, 'S') + std::string(21, 'N') + std::string(30, 'N');
  struct Step {
    int32_t fed, read;
    uint32_t state;
    uint16_t read_index, write_index;
    std::vector<int16_t> window;
  };
  // Drives it like the session driver: a window per frame inside an
  // utterance, then the tail while samples_left lasts.
  const auto run = [&] {
    std::vector<Step> steps;
    const Audio audio = test_support::FrameNumbered(pattern.size(), 100);
    for (size_t f = 0; f < pattern.size(); ++f) {
      Step step{};
      step.fed = AccumulatorFeed(&ctx_, FramePtr(audio, f), pattern[f] == 'S' ? 0u : 1u);
      step.read = kEngineNotReady;
      if (ctx_.state >= kAccumulatorUtterance || ctx_.samples_left != 0) {
        step.read = AccumulatorReadFrame(&ctx_, window_);
        if (step.read == kEngineSuccess && ctx_.state < kAccumulatorUtterance) {
          ctx_.samples_left = static_cast<uint16_t>(ctx_.samples_left - 160);
          if (ctx_.samples_left == 0) ctx_.reading_active = 0;
        }
      }
      step.state = ctx_.state;
      step.read_index = ctx_.read_index;
      step.write_index = ctx_.write_index;
      if (step.read == kEngineSuccess) step.window.assign(window_, window_ + kAccumulatorWindowSamples);
      steps.push_back(std::move(step));
    }
    return steps;
  };
  const std::vector<Step> first = run();
  int windows = 0;
  for (const Step& step : first) windows += step.read == kEngineSuccess;
  EXPECT_GT(windows, 100);
  EXPECT_EQ(ctx_.reading_active, 0u);  // the last tail was drained

  const uint32_t frames = ctx_.input_frame_id;
  const int64_t position = ctx_.write_stream_pos;
  ASSERT_EQ(AccumulatorReset(&ctx_), kEngineSuccess);
  EXPECT_EQ(ctx_.input_frame_id, frames);       // kept
  EXPECT_EQ(ctx_.write_stream_pos, position);   // kept
  EXPECT_EQ(ctx_.leader_filled, 0u);
  EXPECT_EQ(ctx_.write_index, 0);

  const std::vector<Step> second = run();
  ASSERT_EQ(second.size(), first.size());
  for (size_t f = 0; f < first.size(); ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(second[f].fed, first[f].fed);
    EXPECT_EQ(second[f].read, first[f].read);
    EXPECT_EQ(second[f].state, first[f].state);
    EXPECT_EQ(second[f].read_index, first[f].read_index);
    EXPECT_EQ(second[f].write_index, first[f].write_index);
    EXPECT_EQ(second[f].window, first[f].window);
  }
}

}  // namespace
