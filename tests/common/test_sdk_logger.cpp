/*
 * Drives the process-wide logger and compares the lines a trace capture receives with exact
 * expected texts under a fixed clock. A line has to pass the logger's own level and component
 * filters and then the enable bits set by the trace session, so the tests hold one gate open while
 * probing another. Logger settings outlive a test, which is why the fixture resets them on both
 * sides. The enable callback is tested on a local context, and integer formatting needs no shared
 * state.
 */
#include "common/sdk_logger.h"

#include <gtest/gtest.h>

#include <string>

#include "common/int_to_string.h"
#include "common/trace_provider.h"
#include "tests/support/trace_capture.h"

namespace {

using test_support::TraceCapture;

// Two adjacent fields hold 2 but the stamp prints a single 02 before the hour, so one of them is
// not printed. The last field, 6, appears as 006.
constexpr platform::LocalTime kTime{2024, 1, 2, 2, 3, 4, 5, 6};
const std::string kStamp = "2024-01-02 03:04:05:006 ";

// Each test starts from the logger's defaults with the provider registered.
class SdkLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::EnsureSdkTraceProviderRegistered();
    logger().ExchangeMaxLevel(SdkLogger::kDefaultMaxLevel);
    logger().ExchangeComponentMask(SdkLogger::kDefaultComponentMask);
  }
  // Restores the defaults again, so a raised level or narrowed mask cannot leak into later tests
  // in the same process.
  void TearDown() override { SetUp(); }
  static SdkLogger& logger() { return SdkLogger::GetInstance(); }

  // As a fixture member it is constructed before SetUp and destroyed after TearDown, so it spans
  // the whole test body.
  test_support::FixedClock clock_{kTime};
};

TEST_F(SdkLoggerTest, FormatsTheLineAsTheInformationEvent) {
  TraceCapture capture;
  logger().Log(3, 4, "Fn", "x=%d", 5);
  std::vector<test_support::CapturedLine> lines = capture.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "2024-01-02 03:04:05:006 [INF] [SDK ] [Fn] x=5\n");
  EXPECT_TRUE(lines[0].zero_terminated);
  EXPECT_EQ(lines[0].event_id, kInformationEvent.id);
}

TEST_F(SdkLoggerTest, LevelFilterAndNames) {
  TraceCapture capture;
  logger().Log(4, 0, "F", "verbose");  // dropped by the default level 3
  logger().Log(3, 0, "F", "info");
  // Taking the texts also empties the capture: the next comparison expects just the lines logged
  // after this point.
  EXPECT_EQ(capture.TakeTexts(), std::vector<std::string>{kStamp + "[INF] [VAD ] [F] info\n"});

  logger().ExchangeMaxLevel(9);
  logger().Log(9, 7, "F", "a");
  logger().Log(6, 5, "F", "b");
  logger().Log(0, 1, "F", "c");
  logger().Log(10, 0, "F", "d");  // above the raised level
  EXPECT_EQ(capture.TakeTexts(), (std::vector<std::string>{kStamp + "[ALL] [UNKN] [F] a\n",
                                                            kStamp + "[TRC] [OTHR] [F] b\n",
                                                            kStamp + "[CRI] [MFCC] [F] c\n"}));
}

// Mask 0x0010 has bit 4 alone, so component 3 is dropped. Component 68 passes because 68 % 64 = 4,
// yet its name comes from the full number and reads UNKN, not SDK.
TEST_F(SdkLoggerTest, ComponentMaskTestsBitComponentModulo64) {
  TraceCapture capture;
  logger().ExchangeComponentMask(0x0010);
  logger().Log(3, 3, "F", "sess");
  logger().Log(3, 4, "F", "sdk");
  logger().Log(3, 68, "F", "sixty-eight");
  EXPECT_EQ(capture.TakeTexts(), (std::vector<std::string>{kStamp + "[INF] [SDK ] [F] sdk\n",
                                                            kStamp + "[INF] [UNKN] [F] sixty-eight\n"}));
  logger().ExchangeComponentMask(SdkLogger::kDefaultComponentMask);
  logger().Log(3, 32, "F", "bit 32 is off by default");
  EXPECT_TRUE(capture.TakeTexts().empty());
}

// The limit covers the formatted message alone: 300 characters become 255, while the prefix and
// the newline are still written whole.
TEST_F(SdkLoggerTest, LongMessageIsCutTo255Characters) {
  TraceCapture capture;
  const std::string long_text(300, 'z');
  logger().Log(3, 4, "F", "%s", long_text.c_str());
  std::vector<std::string> texts = capture.TakeTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], kStamp + "[INF] [SDK ] [F] " + std::string(255, 'z') + "\n");
}

// Which enable bit and event each level uses: WRN needs bit 2; INF and DBG need
// bit 1 and go out as the information and the verbose event.
TEST_F(SdkLoggerTest, EventsFollowTheEnableBits) {
  // Level 6 is the highest in the table, so the logger's own filter passes every case and the
  // session level alone decides.
  logger().ExchangeMaxLevel(6);
  struct Case {
    uint8_t session_level;
    uint16_t log_level;
    bool written;
    uint16_t event_id;
  };
  // Rows with written false carry event_id 0 as a filler that is not compared.
  const Case cases[] = {
      {2, 0, true, 0}, {2, 1, true, 0}, {2, 2, false, 0}, {2, 3, false, 0},
      {3, 2, true, 2}, {3, 3, false, 0}, {3, 5, false, 0},
      {4, 3, true, 1}, {4, 5, true, 3}, {4, 6, true, 3}, {4, 2, true, 2},
  };
  for (const Case& c : cases) {
    TraceCapture capture(c.session_level);
    logger().Log(c.log_level, 4, "F", "m");
    std::vector<test_support::CapturedLine> lines = capture.Take();
    SCOPED_TRACE(testing::Message() << "session level " << int{c.session_level} << ", log level " << c.log_level);
    // Must be fatal, since lines[0] is read next.
    ASSERT_EQ(lines.size(), c.written ? 1u : 0u);
    if (c.written) {
      EXPECT_EQ(lines[0].event_id, c.event_id);
    }
  }
}

TEST_F(SdkLoggerTest, NothingIsWrittenWhileNoSessionEnablesTheProvider) {
  TraceCapture capture;
  capture.Disable();
  EXPECT_EQ(SdkTraceContext().enable_bits.load(), 0u);
  // Level 1 passes the default filter of 3, so the drop comes from the cleared enable bits.
  logger().Log(1, 4, "F", "dropped");
  EXPECT_TRUE(capture.Take().empty());
  EXPECT_TRUE(logger().IsTraceProviderRegistered());
  EXPECT_TRUE(logger().RegisterTraceProvider());  // a second registration is a no-op
}

TEST(TraceEnableCallback, SetsBitsByLevelAndKeywords) {
  TraceContext context;
  struct Case {
    uint32_t code;
    uint8_t level;
    uint64_t any, all;
    uint32_t bits;
  };
  // Bits do not follow level order: bit 0 appears from level 2, bit 2 from level 3 and bit 1 by
  // level 5, hence 0b101 at level 3.
  const Case cases[] = {
      {1, 0, 0, 0, 0b000},                         // keyword test fails
      {1, 0, kSdkTraceKeyword, 0, 0b111},          // level 0 means every level
      {1, 3, kSdkTraceKeyword, 0, 0b101},          // error and warning, not information
      {1, 2, kSdkTraceKeyword, 0, 0b001},
      {1, 5, kSdkTraceKeyword, kSdkTraceKeyword, 0b111},
      {1, 5, kSdkTraceKeyword, kSdkTraceKeyword | 1, 0b000},  // match-all not satisfied
  };
  for (const Case& c : cases) {
    // The context is reused across rows, so each call must replace the earlier bits. The enabled
    // flag becomes 1 even where the keyword test leaves no bit set.
    EtwEnableCallback(nullptr, c.code, c.level, c.any, c.all, nullptr, &context);
    EXPECT_EQ(context.enable_bits.load(), c.bits) << "level " << int{c.level} << " any " << c.any;
    EXPECT_EQ(context.is_enabled.load(), 1u);
    EXPECT_EQ(context.level.load(), c.level);
  }
  EtwEnableCallback(nullptr, 7, 4, kSdkTraceKeyword, 0, nullptr, &context);  // unknown code: unchanged
  EXPECT_EQ(context.enable_bits.load(), 0u);
  // Enables first, so that the disable call below has state to clear; it zeroes the stored keyword
  // although a non-zero one is passed in.
  EtwEnableCallback(nullptr, 1, 4, kSdkTraceKeyword, 0, nullptr, &context);
  EtwEnableCallback(nullptr, 0, 4, kSdkTraceKeyword, 0, nullptr, &context);
  EXPECT_EQ(context.enable_bits.load(), 0u);
  EXPECT_EQ(context.is_enabled.load(), 0u);
  EXPECT_EQ(context.match_any_keyword.load(), 0u);
  EtwEnableCallback(nullptr, 1, 4, kSdkTraceKeyword, 0, nullptr, nullptr);  // no context: nothing
}

TEST(IntToString, Decimal) {
  EXPECT_EQ(IntToString(-1), "-1");
  EXPECT_EQ(IntToString(100), "100");
  EXPECT_EQ(IntToString(0), "0");
  // The magnitude 2147483648 does not fit in int32, so negating the value in that type before
  // converting would overflow.
  EXPECT_EQ(IntToString(INT32_MIN), "-2147483648");
  EXPECT_EQ(IntToString(INT32_MAX), "2147483647");
}

}  // namespace
