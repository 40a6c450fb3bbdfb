/*
 * Checks that an eight-byte configuration payload is read as four 16-bit values, written back to
 * the same bytes, and refused when it is short or null.
 */
#include "engine/algo_config.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(AlgoConfig, PayloadIsFourLittleEndianValuesInOrder) {
  const uint8_t payload[8] = {0x02, 0x00, 0x01, 0x00, 0x03, 0x00, 0xD8, 0xFF};
  AlgoConfig config{};
  ASSERT_TRUE(ReadAlgoConfigPayload(payload, sizeof payload, &config));
  EXPECT_EQ(config.mfcc.freq_range, 2);
  EXPECT_EQ(config.mfcc.mel_filters, 1);
  EXPECT_EQ(config.kpd.dnn_frame_skipping_mode, 3);
  EXPECT_EQ(config.kpd.feature_vector_size, 0xFFD8);
  // 0xD8 0xFF is read as 0xFFD8 = 65496; taken as a signed 16-bit value that is 65496 - 65536 =
  // -40.
  EXPECT_EQ(FeatureVectorSizeSigned(config.kpd), -40);

  uint8_t written[8] = {};
  WriteAlgoConfigPayload(config, written);
  EXPECT_EQ(0, memcmp(written, payload, sizeof payload));
}

TEST(AlgoConfig, DefaultAndShortPayload) {
  EXPECT_EQ(kDefaultAlgoConfig.mfcc.freq_range, 0);
  EXPECT_EQ(kDefaultAlgoConfig.mfcc.mel_filters, 0);
  EXPECT_EQ(kDefaultAlgoConfig.kpd.dnn_frame_skipping_mode, 2);
  EXPECT_EQ(kDefaultAlgoConfig.kpd.feature_vector_size, 13);
  uint8_t payload[8] = {};
  AlgoConfig config = kDefaultAlgoConfig;
  // Seven bytes are one short of four 16-bit values.
  EXPECT_FALSE(ReadAlgoConfigPayload(payload, 7, &config));
  EXPECT_FALSE(ReadAlgoConfigPayload(nullptr, 8, &config));
  EXPECT_EQ(config.kpd.feature_vector_size, 13);  // untouched on failure
}

}  // namespace
