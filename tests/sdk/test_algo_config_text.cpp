/*
 * Checks the text forms of the algorithm configuration in both directions. A payload of four
 * 16-bit values is read into a tree, dumped as lines and formatted as a description; text lines
 * are applied one by one to a tree, which is then serialised back to a payload. The status codes
 * tell the failing stage: ParseAlgoConfigText gives -4 for a refused line and -3 when no payload
 * can be produced. Failed parses must leave the caller's payload alone.
 */
#include "sdk/algo_config_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/algo_config.h"
#include "sdk/algo_config_tree.h"
#include "sdk/tunable_node_dumper.h"
#include "tests/support/comma_locale.h"
#include "tests/support/tlv_builder.h"

namespace {

// The size is passed signed but stored in an unsigned field, so -1 becomes 65535 in the payload.
// Tests can then name negative sizes directly.
std::vector<uint8_t> Payload(uint16_t freq, uint16_t mel, uint16_t skip, int16_t size) {
  AlgoConfig config{{freq, mel}, {skip, static_cast<uint16_t>(size)}};
  std::vector<uint8_t> bytes(kAlgoConfigPayloadSize);
  WriteAlgoConfigPayload(config, bytes.data());
  return bytes;
}

// A literal with every byte, NULs included.
template <size_t N>
std::string Raw(const char (&text)[N]) {
  // The length is given because a string built from the pointer alone would end at the first NUL
  // inside. N counts the closing NUL, which is left off.
  return std::string(text, N - 1);
}

std::vector<uint8_t> Artifact(const std::vector<uint8_t>& payload) {
  return TlvRecord::Leaf(kTlvTypeAlgoConfig, 1, payload).RecordBytes();
}

int Describe(const std::vector<uint8_t>& record, std::string* out, size_t misalign = 0) {
  // The block is as long as the record and may start at a shifted address, so the description can
  // rely neither on alignment nor on bytes after the end.
  ExactBlob blob(record, misalign);
  return DescribeAlgoConfig(reinterpret_cast<const TlvHeader*>(blob.data()), out);
}

std::string Dump(const std::vector<uint8_t>& payload) {
  auto root = tunable::NewAlgoConfigTree();
  // EXPECT rather than ASSERT: a function that returns a value cannot use the ASSERT macros, which
  // return nothing. A failed read is reported and the dump goes on.
  EXPECT_EQ(root->Deserialize(payload.data(), payload.size()), 0);
  tunable::helpers::TunableNodeDumper dumper;
  root->Accept(dumper);
  return dumper.GetText();
}

// Dump lines joined by a literal backslash-n, as a host would write them in
// one text attribute.
std::string JoinWithEscapedNewlines(const std::string& dump) {
  std::string joined;
  // SplitString drops empty pieces, so the newline that ends a dump leaves no separator at the end
  // of the joined text.
  for (const std::string& line : SplitString(dump, '\n')) {
    if (!joined.empty()) joined += "\\n";
    joined += line;
  }
  return joined;
}

// The items follow the payload's four values in order, 0, 0, 2 and 13, joined by spaces into one
// line.
TEST(AlgoConfigText, DescribesTheDefaultPayload) {
  std::string out;
  EXPECT_EQ(Describe(Artifact(Payload(0, 0, 2, 13)), &out), 0);
  EXPECT_EQ(out,
            "Algo config content: module=mfcc,parameters=freq_range:0 "
            "module=mfcc,parameters=mel_filters:0 "
            "module=kpd,parameters=dnn_frame_skipping_mode:2 "
            "module=kpd,parameters=feature_vector_size:13");
}

TEST(AlgoConfigText, DescriptionReadsOnlyTheRecordsLength) {
  std::string out;
  // Odd address, exact-size block: a 6-byte payload is refused without
  // reading past it.
  std::vector<uint8_t> short_record = Artifact({0, 0, 0, 0, 2, 0});
  // Six bytes hold three of the four values, so the feature vector size is missing and the whole
  // record is refused.
  EXPECT_EQ(Describe(short_record, &out, 1), -1);
  EXPECT_EQ(out, "Deserialization of algo config fails with status code:1");
  // A longer payload is read from its first 8 bytes.
  std::vector<uint8_t> longer = Payload(2, 1, 3, 40);
  longer.push_back(0xAB);
  longer.push_back(0xCD);
  EXPECT_EQ(Describe(Artifact(longer), &out, 3), 0);
  EXPECT_EQ(out,
            "Algo config content: module=mfcc,parameters=freq_range:2 "
            "module=mfcc,parameters=mel_filters:1 "
            "module=kpd,parameters=dnn_frame_skipping_mode:3 "
            "module=kpd,parameters=feature_vector_size:40");
  // A member number that no member has.
  EXPECT_EQ(Describe(Artifact(Payload(3, 0, 2, 13)), &out), -1);
  // The frequency range has the members 0 to 2, so 3 fails with the same text as a payload that is
  // too short.
  EXPECT_EQ(out, "Deserialization of algo config fails with status code:1");
  EXPECT_EQ(DescribeAlgoConfig(nullptr, &out), -4);
  EXPECT_EQ(out, "algo config is null");
  const std::vector<uint8_t> record = Artifact(Payload(0, 0, 2, 13));
  EXPECT_EQ(DescribeAlgoConfig(reinterpret_cast<const TlvHeader*>(record.data()), nullptr), -4);
}

TEST(AlgoConfigText, FormatChecksEachLine) {
  struct Case {
    const char* dump;
    int status;
    const char* out;
  };
  // The number of colons decides which check fails, and the message quotes what is left after the
  // part already consumed: "a:b" is reported as "b", "a::b" as ":b". One bad line spoils the whole
  // text: in the last case the good first line is not in the output.
  const Case cases[] = {
      {"", 0, "Algo config content:"},
      {"\n\n", 0, "Algo config content:"},
      {":IZubAlgoConfig:mfcc:freq_range:0\n", 0,
       "Algo config content: module=mfcc,parameters=freq_range:0"},
      // Everything after the module is the parameters text.
      {"r:m:a:b:c", 0, "Algo config content: module=m,parameters=a:b:c"},
      // An empty module: the next ':' ends it.
      {"r::x:5", 0, "Algo config content: module=,parameters=5"},
      // A backslash-n pair is ordinary text here.
      {"r:m:a:1\\nr:m:b:2", 0, "Algo config content: module=m,parameters=a:1\\nr:m:b:2"},
      {"x", -1, "Algo config string format seems to be wrong in line: x"},
      {":abc", -1, "Algo config string format seems to be wrong in line: :abc"},
      {"a:b", -1, "Second check, algo config string format seems to be wrong in line: b"},
      {"a::b", -1, "Third check, algo config string format seems to be wrong in line: :b"},
      {"r:m:a:1\nbad", -1, "Algo config string format seems to be wrong in line: bad"},
  };
  for (const Case& c : cases) {
    // The old text must be replaced, not appended to, on success and on failure alike.
    std::string out = "stale";
    EXPECT_EQ(FormatAlgoConfigText(c.dump, &out), c.status) << c.dump;
    EXPECT_EQ(out, c.out) << c.dump;
  }
  EXPECT_EQ(FormatAlgoConfigText("r:m:a:1", nullptr), -1);
}

TEST(AlgoConfigText, ParsesLinesSeparatedByEitherForm) {
  std::vector<uint8_t> payload;
  EXPECT_EQ(ParseAlgoConfigText("IZubAlgoConfig:mfcc:freq_range:0\\n"
                                "IZubAlgoConfig:mfcc:mel_filters:0\\n"
                                "IZubAlgoConfig:kpd:dnn_frame_skipping_mode:2",
                                &payload),
            0);
  // No line set the feature vector size, so the 13 is the tree's own default. The frame skipping
  // mode has no such default, as the refusals below show.
  EXPECT_EQ(payload, Payload(0, 0, 2, 13));
  // Mixes real newlines with the two characters backslash and n, and adds blank lines and a
  // leading colon. The space before 39.9 is skipped when the number is read.
  EXPECT_EQ(ParseAlgoConfigText("\n:IZubAlgoConfig:mfcc:freq_range:2\n\n"
                                "IZubAlgoConfig:mfcc:mel_filters:1\\n"
                                "IZubAlgoConfig:kpd:dnn_frame_skipping_mode:3\n"
                                "IZubAlgoConfig:kpd:feature_vector_size:40\n"
                                "IZubAlgoConfig:kpd:feature_vector_size: 39.9\n",
                                &payload),
            0);
  // Later lines overwrite; 39.9 truncates to 39.
  EXPECT_EQ(payload, Payload(2, 1, 3, 39));
}

TEST(AlgoConfigText, ParseRefusals) {
  // Sets both front end values but not the frame skipping mode. Alone it fails with -3, so a -4
  // below comes from the added line and not from the missing value.
  const std::string base =
      "IZubAlgoConfig:mfcc:freq_range:0\nIZubAlgoConfig:mfcc:mel_filters:0\n";
  struct Case {
    std::string text;
    int status;
  };
  // The value 4294967298 is 2^32 + 2: cut to 32 bits it would be the valid member 2, so the
  // overflow must be noticed while reading. The size 3e9 fits a float but not a signed 32-bit
  // integer, whose maximum is 2147483647, and so fails later, at serialisation.
  const Case cases[] = {
      // The enumeration without a value cannot be serialised.
      {base, -3},
      {"", -3},
      {base + "IZubAlgoConfig:kpd:dnn_frame_skipping_mode:DNN_FRAME_SKIP_EXTRAPOLATION", -4},
      {base + "IZubAlgoConfig:kpd:dnn_frame_skipping_mode:x2", -4},
      {base + "IZubAlgoConfig:kpd:dnn_frame_skipping_mode:6", -4},
      {base + "IZubAlgoConfig:kpd:dnn_frame_skipping_mode:-1", -4},
      {base + "IZubAlgoConfig:kpd:dnn_frame_skipping_mode:4294967298", -4},  // overflows int32
      {base + "izubalgoconfig:kpd:dnn_frame_skipping_mode:2", -4},
      {base + "IZubAlgoConfig:KPD:dnn_frame_skipping_mode:2", -4},
      {base + "IZubAlgoConfig:kpd:frame_skipping:2", -4},
      {base + "IZubAlgoConfig:mfcc:dnn_frame_skipping_mode:2", -4},
      {base + "IZubAlgoConfig:kpd:dnn_frame_skipping_mode", -4},
      {base + "IZubAlgoConfig", -4},
      {base + "IZubAlgoConfig:2", -4},
      {base + "IZubAlgoConfig:kpd:extra:dnn_frame_skipping_mode:2", -4},
      // Names match in full: a NUL byte does not end them early.
      {base + Raw("IZubAlgoConfig\0x:kpd:dnn_frame_skipping_mode:2"), -4},
      {base + Raw("IZubAlgoConfig:kpd\0x:dnn_frame_skipping_mode:2"), -4},
      {base + Raw("IZubAlgoConfig:kpd:dnn_frame_skipping_mode\0x:2"), -4},
      {base + "IZubAlgoConfig:kpd:dnn_frame_skipping_mode:2\nIZubAlgoConfig:kpd:feature_vector_size:x", -4},
      // A float beyond f32 overflows the extraction.
      {base + "IZubAlgoConfig:kpd:dnn_frame_skipping_mode:2\nIZubAlgoConfig:kpd:feature_vector_size:1e39", -4},
      // Representable as f32 but beyond 32 bits: refused by the serialisation.
      {base + "IZubAlgoConfig:kpd:dnn_frame_skipping_mode:2\nIZubAlgoConfig:kpd:feature_vector_size:3e9", -3},
      {base + "IZubAlgoConfig:kpd:dnn_frame_skipping_mode:2\nIZubAlgoConfig:kpd:feature_vector_size:-3e9", -3},
  };
  for (const Case& c : cases) {
    // A marker byte that a refused parse has to leave in place, even when earlier lines of the
    // text were good.
    std::vector<uint8_t> payload = {0xCC};
    EXPECT_EQ(ParseAlgoConfigText(c.text, &payload), c.status) << c.text;
    EXPECT_EQ(payload, std::vector<uint8_t>{0xCC}) << c.text;
  }
  // The text is complete this time, so the status comes from the null output alone.
  EXPECT_EQ(ParseAlgoConfigText(base + "IZubAlgoConfig:kpd:dnn_frame_skipping_mode:2", nullptr),
            -3);
}

TEST(AlgoConfigText, NumbersReadAsTheStreamReadsThem) {
  const std::string base =
      "IZubAlgoConfig:mfcc:freq_range:0\nIZubAlgoConfig:mfcc:mel_filters:1\n";
  std::vector<uint8_t> payload;
  // A trailing character stops the number; the member number 1 selects
  // MFCC_MEL_FILTERS_40.
  EXPECT_EQ(ParseAlgoConfigText(base + "IZubAlgoConfig:kpd:dnn_frame_skipping_mode:2x", &payload),
            0);
  EXPECT_EQ(payload, Payload(0, 1, 2, 13));
  // In-range sizes keep their wrap and truncation.
  EXPECT_EQ(ParseAlgoConfigText(base +
                                    "IZubAlgoConfig:kpd:dnn_frame_skipping_mode:0\n"
                                    "IZubAlgoConfig:kpd:feature_vector_size:70000",
                                &payload),
            0);
  // 70000 does not fit 16 bits and wraps: 70000 - 65536 = 4464.
  EXPECT_EQ(payload, Payload(0, 1, 0, 4464));
  EXPECT_EQ(ParseAlgoConfigText(base +
                                    "IZubAlgoConfig:kpd:dnn_frame_skipping_mode:0\n"
                                    "IZubAlgoConfig:kpd:feature_vector_size:-1.5",
                                &payload),
            0);
  // Truncation goes toward zero, so -1.5 becomes -1 and not -2.
  EXPECT_EQ(payload, Payload(0, 1, 0, -1));
}

// Applying a single line gives 0 or 1, unlike the negative codes of the calls that handle a whole
// text.
TEST(AlgoConfigText, ApplyLineOnAGivenRoot) {
  auto root = tunable::NewAlgoConfigTree();
  EXPECT_EQ(ApplyAlgoConfigLine(nullptr, "IZubAlgoConfig:kpd:feature_vector_size:4"), 1);
  EXPECT_EQ(ApplyAlgoConfigLine(root.get(), "IZubAlgoConfig:kpd:feature_vector_size:4"), 0);
  EXPECT_EQ(root->GetModule("kpd")->GetParameter("feature_vector_size")->GetValue(), 4.0f);
  // Extra colons vanish when the line is split, leaving the root, the module, the parameter and
  // the value.
  EXPECT_EQ(ApplyAlgoConfigLine(root.get(), ":::IZubAlgoConfig::mfcc:::freq_range:2:"), 0);
  // The text gives the member by number, but the tree holds and returns its name; number 2 is this
  // one.
  EXPECT_STREQ(root->GetModule("mfcc")->GetEnumeration("freq_range")->GetValue(),
               "OBSOLETE_MFCC_FREQ_130_6800_Hz");
  // A refused line leaves the value as it was.
  EXPECT_EQ(ApplyAlgoConfigLine(root.get(), "IZubAlgoConfig:mfcc:freq_range:7"), 1);
  EXPECT_STREQ(root->GetModule("mfcc")->GetEnumeration("freq_range")->GetValue(),
               "OBSOLETE_MFCC_FREQ_130_6800_Hz");
  // A line naming no module searches the root, which holds no parameter.
  EXPECT_EQ(ApplyAlgoConfigLine(root.get(), "IZubAlgoConfig:freq_range:0"), 1);
}

TEST(AlgoConfigText, SplitDropsEmptyPieces) {
  EXPECT_EQ(SplitString("", ':'), std::vector<std::string>{});
  EXPECT_EQ(SplitString(":::", ':'), std::vector<std::string>{});
  // The extra parentheses keep the comma between "a" and "b" from splitting the macro's argument.
  EXPECT_EQ(SplitString(":a::b:", ':'), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitString("a b", ':'), std::vector<std::string>{"a b"});
}

// payload -> tree -> dump lines joined by backslash-n -> text parse gives the
// same bytes, and the engine reads the values the tree holds.
TEST(AlgoConfigText, DumpLinesRoundTripForEveryMemberCombination) {
  // Both ends of the signed 16-bit range and values between. With 3 * 2 * 6 member combinations
  // the loops make 216 round trips.
  const int16_t sizes[] = {-32768, -1, 0, 13, 40, 32767};
  for (uint16_t freq = 0; freq < 3; ++freq) {
    for (uint16_t mel = 0; mel < 2; ++mel) {
      for (uint16_t skip = 0; skip < 6; ++skip) {
        for (int16_t size : sizes) {
          const std::vector<uint8_t> payload = Payload(freq, mel, skip, size);
          const std::string text = JoinWithEscapedNewlines(Dump(payload));
          std::vector<uint8_t> parsed;
          ASSERT_EQ(ParseAlgoConfigText(text, &parsed), 0) << text;
          ASSERT_EQ(parsed, payload) << text;
          AlgoConfig config{};
          ASSERT_TRUE(ReadAlgoConfigPayload(parsed.data(), parsed.size(), &config));
          EXPECT_EQ(config.mfcc.freq_range, freq);
          EXPECT_EQ(config.mfcc.mel_filters, mel);
          EXPECT_EQ(config.kpd.dnn_frame_skipping_mode, skip);
          // The engine's field is unsigned, so the signed value has to come through the helper;
          // for -1 the field itself holds 65535.
          EXPECT_EQ(FeatureVectorSizeSigned(config.kpd), size);
        }
      }
    }
  }
}

// A host that switched its global locale to one with a decimal comma and
// digit grouping must not change the text forms.
TEST(AlgoConfigText, TextFormsIgnoreTheGlobalLocale) {
  // Stays in place to the end of the test, so that the description and the parse both run under
  // the changed locale.
  ScopedCommaLocale comma;
  std::string out;
  const int describe = Describe(Artifact(Payload(0, 0, 2, 32767)), &out);
  std::vector<uint8_t> payload;
  const int parse = ParseAlgoConfigText(
      "IZubAlgoConfig:mfcc:freq_range:0\nIZubAlgoConfig:mfcc:mel_filters:0\n"
      "IZubAlgoConfig:kpd:dnn_frame_skipping_mode:2\nIZubAlgoConfig:kpd:feature_vector_size:12.5",
      &payload);
  EXPECT_EQ(describe, 0);
  // Digit grouping would put a separator inside 32767, so finding the five digits in a row shows
  // that the locale was ignored.
  EXPECT_NE(out.find("feature_vector_size:32767"), std::string::npos) << out;
  EXPECT_EQ(parse, 0);
  EXPECT_EQ(payload, Payload(0, 0, 2, 12));
}

}  // namespace
