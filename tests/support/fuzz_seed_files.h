// Fuzz seed files kept equal to the builders that make them: a test compares
// each seed with its builder's bytes, and with KWS_WRITE_FUZZ_SEEDS set in
// the environment writes it afresh first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// fuzz/seeds/<target>/<name> in the source tree.
std::string FuzzSeedPath(const std::string& target, const std::string& name);
// The file's bytes; empty when it cannot be read.
std::vector<uint8_t> ReadFuzzSeed(const std::string& path);
// Writes bytes to the seed when KWS_WRITE_FUZZ_SEEDS is set; then true when
// the seed file holds exactly bytes.
bool FuzzSeedMatches(const std::string& target, const std::string& name,
                     const std::vector<uint8_t>& bytes);

}  // namespace test_support
