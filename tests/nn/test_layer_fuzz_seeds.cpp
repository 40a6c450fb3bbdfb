// The layer factory's fuzz seeds are the builders' record runs: each seed
// file equals its builder's bytes (after the kernel-set byte) and loads. KWS_WRITE_FUZZ_SEEDS=1 writes
// them afresh after a builder changed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/nn/layer_chain_records.h"
#include "tests/support/fuzz_seed_files.h"
#include "tests/support/layer_record_builder.h"

namespace {

using namespace test_support;

// Holds a table of named record lists and checks two things for each entry: that the seed file on
// disk holds the bytes the builders give now, and that the list loads as a layer stack. Seeds()
// builds the table afresh, SeedPath() maps an entry's name to its file, and ReadFile() fetches the
// bytes to compare. In write mode the file is rewritten first, so the comparison then only shows
// that the bytes reached the disk.
struct Seed {
  const char* name;
  LayerRecordList list;
};

std::vector<Seed> Seeds() {
  return {
      {"five_records", FiveRecordList()},
      {"every_fixed_point_type", EveryTypeList()},
      {"absent_blocks", LayerRecordList()
                            .Add(LayerRecordBuilder(8).Sizes(5, 5).AbsentBlock(24))
                            .Add(Shift16(5, 0))
                            .Add(LayerRecordBuilder(601)
                                     .Sizes(5, 5)
                                     .AbsentBlock(24)
                                     .Block(28, std::vector<int16_t>(5, 9))
                                     .Word(32, 1))},
      {"wrapped_first_layer", LayerRecordList()
                                  .Add(AddShift16(12))
                                  .Add(MakeWrapperRecord(12, 12, 2, 0, 0))
                                  .Add(ReNorm16(12, 0.5f))},
      {"count_below_records", LayerRecordList(FiveRecordList()).LayerCount(2)},
      {"no_layers", LayerRecordList().LayerCount(0)},
      {"pooling_and_relu", LayerRecordList()
                               .Add(Rescale16(24))
                               .Add(MaxPool32(8, 24, 3, 3, 1))
                               .Add(Activation16(8, 2))
                               .Add(BatchNorm16(8, 5))},
  };
}

std::string SeedPath(const char* name) {
  return std::string(KWS_SOURCE_DIR) + "/fuzz/seeds/fuzz_nn_layers/" + name;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  uint8_t buffer[4096];
  size_t n;
  // A read error ends the loop just as the end of the file does, so it shows up as missing bytes
  // in the caller's comparison.
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(file);
  return bytes;
}

TEST(LayerFuzzSeedsTest, SeedsAreTheBuildersRunsAndLoad) {
  // Only the variable's presence counts: even an empty value or 0 turns writing on.
  const bool write = std::getenv("KWS_WRITE_FUZZ_SEEDS") != nullptr;
  for (const Seed& seed : Seeds()) {
    SCOPED_TRACE(seed.name);
    const std::vector<uint8_t> input = WithKernelSetByte(seed.list.FuzzInput());
    if (write) {
      FILE* file = std::fopen(SeedPath(seed.name).c_str(), "wb");
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(std::fwrite(input.data(), 1, input.size(), file), input.size());
      // Closing flushes the buffered bytes; the read below would otherwise see a short file.
      std::fclose(file);
    }
    // A missing file reads as empty and fails here, because the input has at least the list's four
    // count bytes.
    EXPECT_EQ(ReadFile(SeedPath(seed.name)), input);
    LoadedStack stack(seed.list);
    EXPECT_TRUE(stack);
  }
}

}  // namespace
