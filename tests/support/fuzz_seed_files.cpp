/*
 * Locates, reads and optionally rewrites seed files in the source tree, then compares them with
 * expected bytes. The comparison rereads the file even after a write, so it tests what is on disk.
 */
#include "tests/support/fuzz_seed_files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace test_support {

std::string FuzzSeedPath(const std::string& target, const std::string& name) {
  return std::string(KWS_SOURCE_DIR) + "/fuzz/seeds/" + target + "/" + name;
}

std::vector<uint8_t> ReadFuzzSeed(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  // An int keeps the byte 0xFF (255) distinct from EOF, which is negative.
  int c;
  while ((c = std::fgetc(file)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  std::fclose(file);
  return bytes;
}

bool FuzzSeedMatches(const std::string& target, const std::string& name,
                     const std::vector<uint8_t>& bytes) {
  const std::string path = FuzzSeedPath(target, name);
  // Only the variable's presence counts, so setting it to 0 also rewrites the seeds.
  if (std::getenv("KWS_WRITE_FUZZ_SEEDS") != nullptr) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    if (written != bytes.size()) return false;
  }
  return ReadFuzzSeed(path) == bytes;
}

std::vector<uint8_t> WithKernelSetByte(const std::vector<uint8_t>& rest) {
  // The zero fill supplies the leading byte: {5, 6} becomes {0, 5, 6}.
  std::vector<uint8_t> input(rest.size() + 1, 0);
  std::copy(rest.begin(), rest.end(), input.begin() + 1);
  return input;
}

}  // namespace test_support
