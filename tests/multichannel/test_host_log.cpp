/*
 * Checks that HOST_LOG puts function and source line in front of the quoted message, passes the
 * level on, and evaluates no argument when the logger is null. A RecordingLogger keeps the raw
 * format, the finished text and the parts split out of it.
 */
#include "multichannel/host_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/multichannel/support/recording_logger.h"

namespace {

TEST(HostLog, FormatCarriesFunctionAndLineThenTheQuotedMessage) {
  mc_test::RecordingLogger logger;
  const uint64_t frames = 12345678901ull;
  // Has to stand directly above the HOST_LOG call, since the expected source line is this one plus
  // 1.
  const int line = __LINE__ + 1;
  HOST_LOG(&logger, kHostLogError, "Sorbik::Reset", "frames %llu of %s", static_cast<unsigned long long>(frames), "data");
  ASSERT_EQ(logger.lines().size(), 1u);
  const mc_test::LoggedLine& logged = logger.lines()[0];
  EXPECT_EQ(logged.level, 1u);
  // The prefix and the quotes are already part of the format the logger receives, so one call
  // carries it all.
  EXPECT_EQ(logged.format, "%s:%d: \"frames %llu of %s\"");
  EXPECT_EQ(logged.text, "Sorbik::Reset:" + std::to_string(line) + ": \"frames 12345678901 of data\"");
  EXPECT_EQ(logged.function, "Sorbik::Reset");
  EXPECT_EQ(logged.line, line);
  EXPECT_EQ(logged.message, "frames 12345678901 of data");
}

TEST(HostLog, MessageWithoutArgumentsAndQuotesInside) {
  mc_test::RecordingLogger logger;
  // The message holds quotes of its own, which must not end it early when the text is split.
  HOST_LOG(&logger, kHostLogInfo, "`anonymous-namespace'::CheckGorviZubSdkVersion", "size: %d, \" \"null: %d", 3, 0);
  HOST_LOG(&logger, kHostLogDetail, "F", "done");
  ASSERT_EQ(logger.lines().size(), 2u);
  EXPECT_EQ(logger.lines()[0].function, "`anonymous-namespace'::CheckGorviZubSdkVersion");
  EXPECT_EQ(logger.lines()[0].message, "size: 3, \" \"null: 0");
  EXPECT_EQ(logger.lines()[1].level, 4u);
  EXPECT_EQ(logger.lines()[1].message, "done");
}

TEST(HostLog, NullLoggerEvaluatesNothing) {
  int evaluated = 0;
  // Counts its own calls, which makes a skipped evaluation visible.
  auto argument = [&evaluated] { return ++evaluated; };
  ISorbikLogger* logger = nullptr;
  HOST_LOG(logger, kHostLogError, "F", "value %d", argument());
  EXPECT_EQ(evaluated, 0);
  mc_test::RecordingLogger recording;
  HOST_LOG(&recording, kHostLogError, "F", "value %d", argument());
  EXPECT_EQ(evaluated, 1);
}

}  // namespace
