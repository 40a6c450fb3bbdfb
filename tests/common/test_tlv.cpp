#include "common/tlv.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/tlv_builder.h"

namespace {

const uint32_t* Table() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    BuildCrc32Table(t.data());
    return t;
  }();
  return table.data();
}

struct ParseResult {
  int32_t code;
  const uint8_t* next;
  TlvParseContext context;
};

// Parses [begin, end) the way the SDK does: zeroed context, CRC check on,
// strict alignment off, *next primed with the record start.
ParseResult Parse(const uint8_t* begin, const uint8_t* end, bool verify_crc = true,
                  bool strict = false, const uint32_t* table = Table()) {
  ParseResult r{};
  r.context.verify_crc = verify_crc ? 1 : 0;
  r.context.strict_alignment = strict ? 1 : 0;
  r.context.crc_table = table;
  r.next = begin;
  r.code = ParseTlvElement(begin, end, &r.next, &r.context);
  return r;
}

ParseResult Parse(const ExactBlob& blob, bool verify_crc = true, bool strict = false) {
  return Parse(blob.data(), blob.end(), verify_crc, strict);
}

// Offset of a slot's record inside the blob.
ptrdiff_t At(const ExactBlob& blob, const TlvHeader* record) {
  return reinterpret_cast<const uint8_t*>(record) - blob.data();
}

TlvRecord Model() { return TlvRecord::Leaf(kTlvTypeDnnModel, 0, TlvTestPayload(64, 1)); }
TlvRecord Kp(uint8_t seed) { return TlvRecord::Leaf(kTlvTypeKpModel, 6, TlvTestPayload(24, seed)); }
TlvRecord Silence() { return TlvRecord::Leaf(kTlvTypeSilenceStates, 0, TlvTestPayload(8, 2)); }
TlvRecord Rejection() { return TlvRecord::Leaf(kTlvTypeRejectionStates, 0, TlvTestPayload(8, 3)); }
TlvRecord Descriptor() {
  return TlvRecord::Leaf(kTlvTypeScoringDescriptor, 1, TlvTestPayload(12, 4));
}
TlvRecord Algo() { return TlvRecord::Leaf(kTlvTypeAlgoConfig, 1, TlvTestPayload(8, 5)); }
TlvRecord Package(uint16_t version, std::vector<TlvRecord> children) {
  return TlvRecord::Container(kTlvTypePackage, version, std::move(children));
}
TlvRecord Box(uint16_t version, std::vector<TlvRecord> children) {
  return TlvRecord::Container(kTlvTypeContainer, version, std::move(children));
}

// ---------------------------------------------------------------- CRC-32

TEST(TlvCrc32, GoldenValuesAndTable) {
  const char* check = "123456789";
  EXPECT_EQ(Crc32(Table(), reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
  EXPECT_EQ(Crc32(Table(), nullptr, 0), 0u);
  EXPECT_EQ(Table()[0], 0u);
  EXPECT_EQ(Table()[1], 0x77073096u);
  EXPECT_EQ(Table()[128], 0xEDB88320u);
  EXPECT_EQ(Table()[255], 0x2D02EF8Du);
}

TEST(TlvCrc32, TableDrivenMatchesBitwiseReference) {
  const std::vector<uint8_t> data = TlvTestPayload(1100, 9);
  for (size_t n = 0; n <= data.size(); n += (n < 64 ? 1 : 37)) {
    ASSERT_EQ(Crc32(Table(), data.data(), n), ReferenceCrc32(data.data(), n)) << n;
  }
}

// ------------------------------------------------------------ CheckTlvCrc

TEST(TlvCheckCrc, MatchMismatchAndNoTable) {
  const ExactBlob good(Box(0, {Model()}).Serialize());
  const auto* record = reinterpret_cast<const TlvHeader*>(good.data());
  EXPECT_EQ(CheckTlvCrc(record, Table()), kTlvOk);
  EXPECT_EQ(CheckTlvCrc(record, nullptr), kTlvErrNoCrcTable);

  const ExactBlob bad(Box(0, {Model()}).WithWrongTrailer().Serialize());
  EXPECT_EQ(CheckTlvCrc(reinterpret_cast<const TlvHeader*>(bad.data()), Table()),
            kTlvErrCrcMismatch);
  // A flipped payload byte is caught as well as a flipped trailer.
  const ExactBlob flipped(Box(0, {Model()}).XorByte(16 + 20, 0x01).Serialize());
  EXPECT_EQ(CheckTlvCrc(reinterpret_cast<const TlvHeader*>(flipped.data()), Table()),
            kTlvErrCrcMismatch);
}

// A CRC region of exactly 1024 bytes (length 1028) is never computed and stands
// as 0; the neighbouring sizes are computed normally.
TEST(TlvCheckCrc, Region1024StandsAsZero) {
  struct Case {
    size_t region;
    bool zero_trailer;
    int32_t expected;
  };
  const Case cases[] = {
      {1024, true, kTlvOk},  {1024, false, kTlvErrCrcMismatch},
      {1023, true, kTlvErrCrcMismatch}, {1023, false, kTlvOk},
      {1025, true, kTlvErrCrcMismatch}, {1025, false, kTlvOk},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> region = TlvTestPayload(c.region, 7);
    TlvRecord record = TlvRecord::Leaf(kTlvTypeContainer, 0, region);
    record.WithTrailer(c.zero_trailer ? 0u : ReferenceCrc32(region.data(), region.size()));
    const ExactBlob blob(record.Serialize());
    EXPECT_EQ(CheckTlvCrc(reinterpret_cast<const TlvHeader*>(blob.data()), Table()), c.expected)
        << "region " << c.region << " zero trailer " << c.zero_trailer;
  }
}

// No room for a trailer: refused without reading past the record (the blob
// ends right after the payload, so ASan would report any such read).
TEST(TlvCheckCrc, LengthBelowFourIsRefusedWithoutReading) {
  for (uint32_t length = 0; length < 4; ++length) {
    const ExactBlob blob(
        TlvRecord::Leaf(kTlvTypeContainer, 0, TlvTestPayload(length)).Serialize());
    EXPECT_EQ(CheckTlvCrc(reinterpret_cast<const TlvHeader*>(blob.data()), Table()),
              kTlvErrFormat)
        << length;
  }
}

// ------------------------------------------------------ version table

TEST(TlvVersion, AcceptedVersionsPerType) {
  struct Case {
    uint16_t type;
    std::vector<uint16_t> accepted;
  };
  const Case cases[] = {
      {2, {0}},          {4, {5, 6, 1337}}, {9, {0}},       {101, {0}},
      {102, {0}},        {103, {0}},        {104, {0}},     {105, {0}},
      {106, {1}},        {107, {1, 2}},     {200, {0, 1}},  {202, {0, 1}},
      {203, {0, 1, 1337}},
      {0, {0}},          {1, {0}},          {3, {0}},       {201, {0}},
      {204, {0}},        {0xFFFF, {0}},
  };
  const uint16_t probes[] = {0, 1, 2, 3, 4, 5, 6, 7, 1336, 1337, 1338, 0xFFFF};
  for (const Case& c : cases) {
    for (uint16_t version : probes) {
      bool expected = false;
      for (uint16_t a : c.accepted) expected = expected || a == version;
      EXPECT_EQ(IsTlvVersionSupported(c.type, version), expected)
          << "type " << c.type << " version " << version;
    }
  }
}

// ----------------------------------------------- single records by type

TEST(TlvParse, SingleRecordByTypeAndVersion) {
  struct Case {
    const char* name;
    TlvRecord record;
    int32_t expected;
  };
  const Case cases[] = {
      {"kp v6", Kp(1), kTlvOk},
      {"kp v5", TlvRecord::Leaf(4, 5, TlvTestPayload(8)), kTlvOk},
      {"kp v1337", TlvRecord::Leaf(4, 1337, TlvTestPayload(8)), kTlvOk},
      {"kp v7", TlvRecord::Leaf(4, 7, TlvTestPayload(8)), kTlvErrVersion},
      {"type 1 v0 passes the version check", TlvRecord::Leaf(1, 0, {}), kTlvErrFormat},
      {"type 1 v1", TlvRecord::Leaf(1, 1, {}), kTlvErrVersion},
      {"type 0", TlvRecord::Leaf(0, 0, {}), kTlvErrFormat},
      {"type 3", TlvRecord::Leaf(3, 0, {}), kTlvErrFormat},
      {"z-norm item", TlvRecord::Leaf(103, 0, TlvTestPayload(8)), kTlvErrFormat},
      {"z-norm population", TlvRecord::Leaf(202, 1, TlvTestPayload(8)), kTlvErrFormat},
      {"type 201", TlvRecord::Leaf(201, 0, {}), kTlvErrFormat},
      {"type 204", TlvRecord::Leaf(204, 0, {}), kTlvErrFormat},
      {"tdnn", TlvRecord::Leaf(9, 0, TlvTestPayload(8)), kTlvOk},
      {"acoustic model 105", TlvRecord::Leaf(105, 0, TlvTestPayload(8)), kTlvOk},
      {"dnn v1", TlvRecord::Leaf(2, 1, TlvTestPayload(8)), kTlvErrVersion},
      {"descriptor v0", TlvRecord::Leaf(106, 0, TlvTestPayload(8)), kTlvErrVersion},
      {"algo length 8", Algo(), kTlvOk},
      {"algo v2", TlvRecord::Leaf(107, 2, TlvTestPayload(8)), kTlvOk},
      {"algo length 7", TlvRecord::Leaf(107, 1, TlvTestPayload(7)), kTlvErrFormat},
      {"record16 length 16", TlvRecord::Leaf(104, 0, TlvTestPayload(16)), kTlvOk},
      {"record16 length 15", TlvRecord::Leaf(104, 0, TlvTestPayload(15)), kTlvErrFormat},
      {"record16 length 17", TlvRecord::Leaf(104, 0, TlvTestPayload(17)), kTlvErrFormat},
      {"reserved field is not read", Model().SetReserved(0xDEADBEEF), kTlvOk},
      {"empty payload", TlvRecord::Leaf(101, 0, {}), kTlvOk},
  };
  for (const Case& c : cases) {
    const ExactBlob blob(c.record.Serialize());
    const ParseResult r = Parse(blob);
    EXPECT_EQ(r.code, c.expected) << c.name;
    if (r.code == kTlvOk) {
      EXPECT_EQ(r.next, blob.end()) << c.name;
    }
  }
}

// ------------------------------------------------------ a whole package

TEST(TlvParse, PackageFillsEverySlot) {
  for (uint16_t version : {0, 1, 1337}) {
    const ExactBlob blob(Package(version, {
        Model(), Silence(), Rejection(), Descriptor(), Algo(),
        TlvRecord::Leaf(104, 0, TlvTestPayload(16)),
        Kp(1), Kp(2),
        Box(1, {Kp(3), Kp(4)}),  // a nested container, with its own trailer
        Kp(5),
    }).Serialize());
    const ParseResult r = Parse(blob);
    ASSERT_EQ(r.code, kTlvOk) << version;
    EXPECT_EQ(r.next, blob.end());
    const TlvParseContext& c = r.context;
    EXPECT_EQ(At(blob, c.package_record), 0);
    EXPECT_EQ(At(blob, c.model_record), 16);
    EXPECT_EQ(At(blob, c.silence_record), 16 + 80);
    EXPECT_EQ(At(blob, c.rejection_record), 16 + 80 + 24);
    EXPECT_EQ(At(blob, c.descriptor_record), 16 + 80 + 24 + 24);
    EXPECT_EQ(At(blob, c.algo_config_record), 16 + 80 + 24 + 24 + 28);
    ASSERT_EQ(c.kp_model_count, 5u);
    const ptrdiff_t first_kp = 16 + 80 + 24 + 24 + 28 + 24 + 32;
    const ptrdiff_t kp_offsets[5] = {first_kp, first_kp + 40, first_kp + 80 + 16,
                                     first_kp + 80 + 16 + 40, first_kp + 80 + 16 + 80 + 4};
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(At(blob, c.kp_model_records[i]), kp_offsets[i]) << i;
      EXPECT_EQ(c.kp_model_records[i]->type, kTlvTypeKpModel);
    }
    EXPECT_EQ(c.skipped_bytes, 0u);
  }
}

TEST(TlvParse, SlotRules) {
  struct Case {
    const char* name;
    TlvRecord record;
    int32_t expected;
  };
  const Case cases[] = {
      {"sixth kp model", Package(1, {Model(), Silence(), Rejection(), Kp(1), Kp(2), Kp(3),
                                     Kp(4), Kp(5), Kp(6)}), kTlvErrFormat},
      {"five kp models", Package(1, {Model(), Kp(1), Kp(2), Kp(3), Kp(4), Kp(5)}), kTlvOk},
      {"model slot shared by 2 and 9",
       Package(1, {Model(), TlvRecord::Leaf(9, 0, TlvTestPayload(8))}), kTlvErrFormat},
      {"model slot shared by 2 and 105",
       Package(1, {Model(), TlvRecord::Leaf(105, 0, TlvTestPayload(8))}), kTlvErrFormat},
      {"second silence", Package(1, {Silence(), Silence()}), kTlvErrFormat},
      {"second rejection", Package(1, {Rejection(), Rejection()}), kTlvErrFormat},
      {"second descriptor", Package(1, {Descriptor(), Descriptor()}), kTlvErrFormat},
      {"second algo config", Package(1, {Algo(), Algo()}), kTlvErrFormat},
      {"record16 kept nowhere, may repeat",
       Package(1, {TlvRecord::Leaf(104, 0, TlvTestPayload(16)),
                   TlvRecord::Leaf(104, 0, TlvTestPayload(16))}), kTlvOk},
      {"model before a package at the same level", Box(0, {Model(), Package(1, {Kp(1)})}),
       kTlvErrFormat},
      {"package before a model at the same level", Box(0, {Package(1, {Kp(1)}), Model()}),
       kTlvOk},
      {"package inside a package", Package(1, {Package(1, {Kp(1)})}), kTlvErrFormat},
      {"two packages side by side", Box(0, {Package(1, {Kp(1)}), Package(1, {Kp(2)})}),
       kTlvErrFormat},
      {"z-norm population inside a package", Package(1, {TlvRecord::Leaf(202, 0, {})}),
       kTlvErrFormat},
      {"bad version deep inside", Package(1, {Box(0, {Box(1, {Kp(1).SetVersion(7)})})}),
       kTlvErrVersion},
  };
  for (const Case& c : cases) {
    const ExactBlob blob(c.record.Serialize());
    EXPECT_EQ(Parse(blob).code, c.expected) << c.name;
  }
}

// The sixth model is refused after the first five were collected.
TEST(TlvParse, SixthKpModelFailsAtTheSixth) {
  const ExactBlob blob(Package(1, {Model(), Silence(), Rejection(), Kp(1), Kp(2), Kp(3),
                                   Kp(4), Kp(5), Kp(6), Kp(7)}).Serialize());
  const ParseResult r = Parse(blob);
  EXPECT_EQ(r.code, kTlvErrFormat);
  EXPECT_EQ(r.context.kp_model_count, 5u);
}

// ------------------------------------------------ magic search and padding

TEST(TlvParse, StrayBytesBeforeAMagicAreSkipped) {
  for (size_t stray = 0; stray <= 4; ++stray) {
    const ExactBlob blob(
        Package(0, {Model(), Kp(1).LeadingBytes(stray), Kp(2)}).Serialize());
    const ParseResult r = Parse(blob);
    if (stray <= 3) {
      ASSERT_EQ(r.code, kTlvOk) << stray;
      EXPECT_EQ(r.context.skipped_bytes, stray);
      EXPECT_EQ(At(blob, r.context.kp_model_records[0]),
                static_cast<ptrdiff_t>(16 + 80 + stray));
      EXPECT_EQ(r.next, blob.end());
    } else {
      EXPECT_EQ(r.code, kTlvErrFormat) << stray;
    }
  }
  // The same at the top level; next is still the record's end.
  const ExactBlob top(Model().LeadingBytes(3).Serialize());
  const ParseResult r = Parse(top);
  ASSERT_EQ(r.code, kTlvOk);
  EXPECT_EQ(r.context.skipped_bytes, 3u);
  EXPECT_EQ(At(top, r.context.model_record), 3);
  EXPECT_EQ(r.next, top.end());
}

// A magic found 1 to 3 bytes on whose header would not fit inside the limit is
// not taken; none of these blobs is read past its end.
TEST(TlvParse, MagicSearchStaysInsideTheLimit) {
  for (size_t stray = 1; stray <= 3; ++stray) {
    std::vector<uint8_t> bytes = Model().LeadingBytes(stray).Serialize();
    bytes.resize(stray + 16 - 1);  // header cut by one byte
    const ExactBlob blob(bytes);
    EXPECT_EQ(Parse(blob).code, kTlvErrFormat) << stray;
  }
  // Fewer than 16 bytes at all, with or without a magic at the start.
  for (size_t size = 0; size < 16; ++size) {
    std::vector<uint8_t> bytes = TlvRecord::Leaf(101, 0, {}).Serialize();
    bytes.resize(size);
    const ExactBlob blob(bytes);
    EXPECT_EQ(Parse(blob).code, kTlvErrFormat) << size;
    EXPECT_EQ(Parse(blob, true, true).code, kTlvErrFormat) << size;
  }
}

TEST(TlvParse, PaddingBeforeAContainerEnd) {
  struct Case {
    TlvRecord record;
    int32_t expected;
    uint32_t skipped;
  };
  // Children ending 1 to 3 bytes before the trailer (or end) are padding.
  const Case cases[] = {
      {Package(1, {Model(), Kp(1).PaddingAfter(2).LeadingBytes(2)}), kTlvOk, 4},
      {Package(1, {Kp(1).PaddingAfter(4)}), kTlvErrFormat, 0},
      {Box(0, {Kp(1).PaddingAfter(1)}), kTlvOk, 1},
      {Box(0, {Kp(1).PaddingAfter(2)}), kTlvOk, 2},
      {Box(0, {Kp(1).PaddingAfter(3)}), kTlvOk, 3},
      {Box(0, {Kp(1).PaddingAfter(4)}), kTlvErrFormat, 0},
      {Box(0, {Kp(1).PaddingAfter(5)}), kTlvErrFormat, 0},
      {Box(0, {Kp(1).PaddingAfter(12)}), kTlvErrFormat, 0},
      {Box(0, {Kp(1).PaddingAfter(15)}), kTlvErrFormat, 0},
      {Package(0, {Kp(1).PaddingAfter(3)}), kTlvOk, 3},
      {Package(0, {Kp(1).PaddingAfter(5)}), kTlvErrFormat, 0},
      {Package(0, {Kp(1).PaddingAfter(16)}), kTlvErrFormat, 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const ExactBlob blob(cases[i].record.Serialize());
    const ParseResult r = Parse(blob);
    EXPECT_EQ(r.code, cases[i].expected) << i;
    if (r.code == kTlvOk) {
      EXPECT_EQ(r.context.skipped_bytes, cases[i].skipped) << i;
      EXPECT_EQ(r.next, blob.end()) << i;
    }
  }
}

TEST(TlvParse, ContainerWithoutChildFails) {
  // Three bytes of padding and a valid trailer, but no child: the padding
  // rule must not turn an empty container into a valid one.
  std::vector<uint8_t> padding_only = {0, 0, 0};
  const uint32_t crc = ReferenceCrc32(padding_only.data(), padding_only.size());
  for (int i = 0; i < 4; ++i) padding_only.push_back(static_cast<uint8_t>(crc >> (8 * i)));

  const TlvRecord cases[] = {
      Box(0, {}),                                // only the trailer, length 4
      Box(1, {}),
      Package(1, {}),
      Package(0, {}),                            // length 0
      Package(0, {}).WithComputedTrailer(),      // 4 bytes that are no child
      TlvRecord::Leaf(kTlvTypeContainer, 0, padding_only),
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const ExactBlob blob(cases[i].Serialize());
    EXPECT_EQ(Parse(blob).code, kTlvErrFormat) << i;
    EXPECT_EQ(Parse(blob, false).code, kTlvErrFormat) << i;
  }
}

// ------------------------------------------------------------ trailers

TEST(TlvParse, WrongTrailerFailsBeforeAnyChildIsRead) {
  // The child is faulty too; the CRC is checked first, so -10 wins.
  const ExactBlob blob(Package(1, {Model().SetVersion(3), Kp(1)}).WithWrongTrailer().Serialize());
  const ParseResult r = Parse(blob);
  EXPECT_EQ(r.code, kTlvErrCrcMismatch);
  EXPECT_EQ(r.context.model_record, nullptr);
  EXPECT_EQ(r.context.kp_model_count, 0u);

  const ExactBlob v1337(Package(1337, {Model()}).WithWrongTrailer().Serialize());
  EXPECT_EQ(Parse(v1337).code, kTlvErrCrcMismatch);
  const ExactBlob nested(Package(1, {Box(0, {Model()}).WithWrongTrailer()}).Serialize());
  EXPECT_EQ(Parse(nested).code, kTlvErrCrcMismatch);

  // Without verification the trailer is only skipped.
  EXPECT_EQ(Parse(blob, false).code, kTlvErrVersion);
  const ExactBlob wrong_only(Package(1, {Model()}).WithWrongTrailer().Serialize());
  EXPECT_EQ(Parse(wrong_only, false).code, kTlvOk);
}

TEST(TlvParse, VersionZeroPackageHasNoTrailer) {
  // Its last bytes are the last child, not a trailer, and no CRC is computed.
  const ExactBlob blob(Package(0, {Model(), Kp(1)}).Serialize());
  const ParseResult r = Parse(blob);
  ASSERT_EQ(r.code, kTlvOk);
  EXPECT_EQ(r.context.kp_model_count, 1u);
  // Given a trailer anyway, those 4 bytes are not a child: format error.
  const ExactBlob with_trailer(Package(0, {Model()}).WithComputedTrailer().Serialize());
  EXPECT_EQ(Parse(with_trailer).code, kTlvErrFormat);
  // And a v0 package is never CRC-checked, so a null table does not matter.
  EXPECT_EQ(Parse(blob.data(), blob.end(), true, false, nullptr).code, kTlvOk);
}

TEST(TlvParse, CrcCheckWithoutTableFails) {
  const ExactBlob blob(Package(1, {Model()}).Serialize());
  EXPECT_EQ(Parse(blob.data(), blob.end(), true, false, nullptr).code, kTlvErrNoCrcTable);
  EXPECT_EQ(Parse(blob.data(), blob.end(), false, false, nullptr).code, kTlvOk);
}

TEST(TlvParse, Container1028PassesOnlyWithZeroTrailer) {
  // Children of exactly 1024 bytes: the CRC region that is never computed.
  const TlvRecord child = TlvRecord::Leaf(kTlvTypeDnnModel, 0, TlvTestPayload(1024 - 16));
  const ExactBlob zero(Box(0, {child}).Serialize());  // builder writes 0 here
  EXPECT_EQ(TlvLoadHeader(zero.data()).length, 1028u);
  EXPECT_EQ(Parse(zero).code, kTlvOk);

  const std::vector<uint8_t> child_bytes = child.Serialize();
  const uint32_t crc = ReferenceCrc32(child_bytes.data(), child_bytes.size());
  const ExactBlob real_crc(Box(0, {child}).WithTrailer(crc).Serialize());
  EXPECT_EQ(Parse(real_crc).code, kTlvErrCrcMismatch);
  EXPECT_EQ(Parse(real_crc, false).code, kTlvOk);
}

// A trailer container shorter than its trailer is a format error, with or
// without CRC checking, and nothing after the record is read.
TEST(TlvParse, TrailerContainerShorterThanTrailer) {
  for (uint16_t type : {kTlvTypeContainer, kTlvTypePackage}) {
    for (uint32_t length = 0; length < 4; ++length) {
      // Keep the end 4-byte aligned so that the alignment rule does not decide.
      const size_t misalign = (4 - length % 4) % 4;
      const uint16_t version = 1;
      const ExactBlob blob(TlvRecord::Leaf(type, version, TlvTestPayload(length)).Serialize(),
                           misalign);
      EXPECT_EQ(Parse(blob).code, kTlvErrFormat) << type << " " << length;
      EXPECT_EQ(Parse(blob, false).code, kTlvErrFormat) << type << " " << length;
    }
  }
}

// ------------------------------------------------------------ alignment

TEST(TlvParse, TrailerContainerEndAlignment) {
  struct Case {
    const char* name;
    TlvRecord record;
    bool strict;
    int32_t unaligned_end;  // result when the container ends 2 bytes off
  };
  // Children sized so that the record ends 2 bytes past a multiple of 4.
  const TlvRecord odd_kp = TlvRecord::Leaf(kTlvTypeKpModel, 6, TlvTestPayload(22));
  const Case cases[] = {
      {"package v1", Package(1, {odd_kp}), false, kTlvErrAlignment},
      {"package v1337", Package(1337, {odd_kp}), false, kTlvErrAlignment},
      {"container v1", Box(1, {odd_kp}), false, kTlvErrAlignment},
      {"container v0", Box(0, {odd_kp}), false, kTlvOk},
      {"package v0 has no trailer", Package(0, {odd_kp}), false, kTlvOk},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = c.record.Serialize();
    ASSERT_EQ(bytes.size() % 4, 2u) << c.name;
    EXPECT_EQ(Parse(ExactBlob(bytes, 0)).code, c.unaligned_end) << c.name;
    EXPECT_EQ(Parse(ExactBlob(bytes, 2)).code, kTlvOk) << c.name << " aligned end";
  }
}

TEST(TlvParse, StrictAlignment) {
  // A record at an odd address.
  const std::vector<uint8_t> model = Model().Serialize();
  for (size_t misalign : {1, 2, 3}) {
    EXPECT_EQ(Parse(ExactBlob(model, misalign), true, true).code, kTlvErrAlignment) << misalign;
    EXPECT_EQ(Parse(ExactBlob(model, misalign), true, false).code, kTlvOk) << misalign;
  }
  // No magic search: stray bytes before an aligned position are refused.
  EXPECT_EQ(Parse(ExactBlob(Model().LeadingBytes(4).Serialize()), true, true).code,
            kTlvErrFormat);
  EXPECT_EQ(Parse(ExactBlob(Model().LeadingBytes(2).Serialize()), true, true).code,
            kTlvErrFormat);

  // Payloads are padded to 4 bytes: the padding belongs to the record and is
  // not counted as skipped; without strict alignment it is found by search.
  const TlvRecord five = TlvRecord::Leaf(kTlvTypeKpModel, 6, TlvTestPayload(5));
  const ExactBlob padded(Package(1, {TlvRecord(five).PaddingAfter(3), Model()}).Serialize());
  const ParseResult strict = Parse(padded, true, true);
  ASSERT_EQ(strict.code, kTlvOk);
  EXPECT_EQ(strict.context.skipped_bytes, 0u);
  EXPECT_EQ(At(padded, strict.context.model_record), 16 + 24);
  const ParseResult loose = Parse(padded, true, false);
  ASSERT_EQ(loose.code, kTlvOk);
  EXPECT_EQ(loose.context.skipped_bytes, 3u);

  // Any trailer container must end aligned, version 0 included.
  const TlvRecord odd_kp = TlvRecord::Leaf(kTlvTypeKpModel, 6, TlvTestPayload(22));
  EXPECT_EQ(Parse(ExactBlob(Box(0, {odd_kp}).Serialize()), true, true).code,
            kTlvErrAlignment);

  // A record whose padding would lie past the limit is refused rather than
  // reporting a next pointer outside the blob.
  EXPECT_EQ(Parse(ExactBlob(five.Serialize()), true, true).code, kTlvErrFormat);
  EXPECT_EQ(Parse(ExactBlob(five.Serialize()), true, false).code, kTlvOk);
  const ExactBlob roomy(TlvRecord(five).PaddingAfter(3).Serialize());
  const ParseResult r = Parse(roomy, true, true);
  EXPECT_EQ(r.code, kTlvOk);
  EXPECT_EQ(r.next, roomy.end());
}

// ------------------------------------------------------- lengths and bounds

TEST(TlvParse, LengthsThatOverrunTheLimit) {
  const uint32_t model_length = 64;
  struct Case {
    const char* name;
    TlvRecord record;
  };
  const Case cases[] = {
      {"one byte past", Model().SetLength(model_length + 1)},
      {"huge", Model().SetLength(0xFFFFFFFFu)},
      {"near wrap", Model().SetLength(0xFFFFFFF0u)},
      {"truncated payload", Model().Truncate(16 + 10)},
      {"child runs into the trailer",
       Package(1, {Kp(1), Model().SetLength(model_length + 4)})},
      {"child runs past the parent", Box(0, {Model().SetLength(model_length + 200)})},
      {"child huge", Package(1, {Model().SetLength(0xFFFFFFFFu)})},
      {"package length past the blob", Package(1, {Model()}).SetLength(0xFFFFFFFCu)},
  };
  for (const Case& c : cases) {
    const ExactBlob blob(c.record.Serialize());
    EXPECT_EQ(Parse(blob, false).code, kTlvErrFormat) << c.name;
  }
}

TEST(TlvParse, BrokenMagic) {
  for (size_t byte = 0; byte < 4; ++byte) {
    const ExactBlob top(Model().XorByte(byte, 0x20).Serialize());
    EXPECT_EQ(Parse(top).code, kTlvErrFormat) << byte;
    const ExactBlob child(Package(0, {Kp(1), Model().XorByte(byte, 0x20)}).Serialize());
    EXPECT_EQ(Parse(child).code, kTlvErrFormat) << byte;
  }
  EXPECT_EQ(Parse(ExactBlob(Model().SetMagic(0).Serialize())).code, kTlvErrFormat);
}

TEST(TlvParse, NestingDepthIsBounded) {
  auto nest = [](uint32_t containers) {
    TlvRecord record = Kp(1);
    for (uint32_t i = 0; i < containers; ++i) record = Box(i % 2, {record});
    return record.Serialize();
  };
  ASSERT_EQ(kTlvMaxNestingDepth, 32u);
  const ExactBlob deepest(nest(kTlvMaxNestingDepth));
  const ParseResult ok = Parse(deepest);
  EXPECT_EQ(ok.code, kTlvOk);
  EXPECT_EQ(ok.context.kp_model_count, 1u);
  EXPECT_EQ(ok.next, deepest.end());
  EXPECT_EQ(Parse(ExactBlob(nest(kTlvMaxNestingDepth + 1))).code, kTlvErrFormat);
  EXPECT_EQ(Parse(ExactBlob(nest(kTlvMaxNestingDepth + 1)), false).code, kTlvErrFormat);
  EXPECT_EQ(Parse(ExactBlob(nest(200)), false).code, kTlvErrFormat);
}

// ------------------------------------------------------- caller contract

TEST(TlvParse, NextIsTheRecordEndNotTheLimit) {
  // A record followed by more bytes: the parse succeeds and next stops at the
  // record's end, so a caller that requires next == end of blob refuses it.
  std::vector<uint8_t> bytes = Package(1, {Model()}).Serialize();
  const size_t record_size = bytes.size();
  bytes.insert(bytes.end(), 8, 0xAA);
  const ExactBlob blob(bytes);
  const ParseResult r = Parse(blob);
  ASSERT_EQ(r.code, kTlvOk);
  EXPECT_EQ(r.next, blob.data() + record_size);
  EXPECT_NE(r.next, blob.end());

  // On failure next is left as the caller primed it.
  const ExactBlob bad(Model().SetVersion(9).Serialize());
  const ParseResult f = Parse(bad);
  EXPECT_EQ(f.code, kTlvErrVersion);
  EXPECT_EQ(f.next, bad.data());

  // Null arguments and an inverted range are format errors.
  TlvParseContext context{};
  const uint8_t* next = nullptr;
  EXPECT_EQ(ParseTlvElement(nullptr, nullptr, &next, &context), kTlvErrFormat);
  EXPECT_EQ(ParseTlvElement(blob.data(), blob.end(), nullptr, &context), kTlvErrFormat);
  EXPECT_EQ(ParseTlvElement(blob.data(), blob.end(), &next, nullptr), kTlvErrFormat);
  EXPECT_EQ(ParseTlvElement(blob.end(), blob.data(), &next, &context), kTlvErrFormat);
}

// Slots may point at any address; headers are read without alignment faults
// (UBSan checks this build).
TEST(TlvParse, UnalignedRecordsAreReadable) {
  for (size_t misalign : {1, 3}) {
    const ExactBlob blob(Package(0, {Model(), Kp(1).LeadingBytes(1), Kp(2)}).Serialize(),
                         misalign);
    const ParseResult r = Parse(blob);
    ASSERT_EQ(r.code, kTlvOk);
    // Fields are copied out: a reference to a packed field at an odd address
    // is itself misaligned.
    EXPECT_EQ(TlvLoadHeader(r.context.model_record).length, 64u);
    EXPECT_EQ(TlvLoadHeader(r.context.kp_model_records[0]).version, 6);
    EXPECT_EQ(TlvLoadHeader(r.context.kp_model_records[1]).type, kTlvTypeKpModel);
    EXPECT_EQ(TlvPayload(r.context.model_record), blob.data() + 16 + 16);
  }
}

}  // namespace
